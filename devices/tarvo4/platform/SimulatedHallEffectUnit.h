#pragma once

// Switches of the simulated Hall-effect units.
#include <string>

namespace sim {

// Takes the sample out of the simulated Hall-effect unit with that serial or
// puts it back (every unit starts with a sample): without one the unit
// answers every channel-values request with the "no sample" reply 0x39.
void setHallEffectSamplePresent(const std::string& serial, bool present);

}  // namespace sim
