#pragma once

#include "devices/quivo/platform/SimulatedQuivoKind.h"

#include <cstdint>
#include <vector>

// The simulated standard Quivo sensors: one channel each, recording a fixed
// cycle of raw readings (idle values read the first of them).
namespace sim::standard {

// The raw readings a standard kind streams, over and over from the start;
// empty for a type id that is not one of them.
const std::vector<std::uint16_t>& rawCycle(int typeId);

}  // namespace sim::standard

namespace sim {

std::vector<SimulatedQuivoKind> simulatedStandardKinds();

}  // namespace sim
