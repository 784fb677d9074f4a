/*
 * Builds the one table of every simulated kind. The kinds without behaviour of their own are
 * listed here, and the lists of the other groups are appended to them. The whole table is sorted
 * by type id, built once on first use and then only read. Lookup by type id is a linear scan over
 * it.
 */
#include "devices/quivo/platform/SimulatedQuivoKind.h"
#include "devices/quivo/platform/SimulatedQuivoPhotogate.h"
#include "devices/quivo/platform/SimulatedQuivoRadioactivity.h"
#include "devices/quivo/platform/SimulatedQuivoRotary.h"
#include "devices/quivo/platform/SimulatedQuivoStandard.h"
#include "devices/quivo/platform/SimulatedQuivoSimple.h"
#include "devices/quivo/platform/SimulatedQuivoStirling.h"

#include <algorithm>

namespace sim {

std::vector<SimulatedQuivoKind> simulatedPreciseKinds();
std::vector<SimulatedQuivoKind> simulatedGasKinds();
std::vector<SimulatedQuivoKind> simulatedDropColorKinds();
std::vector<SimulatedQuivoKind> simulatedSoundKinds();
std::vector<SimulatedQuivoKind> simulatedSpecialKinds();

namespace {

// Kinds whose sensors say nothing beyond the common messages.
std::vector<SimulatedQuivoKind> plainKinds() {
    // Channel fields, in order: exponent, raw low and high, value low and high, range low and
    // high, then the signal's base, amplitude, period and scale, and the temperature coding flag.
    // An empty behaviour means the sensor does only the common handling.
    return {
        {10001, 30, "Temperature", {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         {{2, 0, 10000, 0, 10000, -20, 110, 22.5, 1.5, 120.0, 100.0, true}}, {}},
        {10003, 60, "Voltage", {20, 25, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
         {{3, 0, 10000, 0, 10000, -10, 10, 0.5, 2.0, 1.0, 1000.0, false}}, {}},
        // x, y and z in g; 4096 counts per g, negative as 65536 + r.
        {10012, 105, "Acceleration", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
         {{3, 0, 4096, 0, 1000, -8, 8, 0.0, 1.0, 2.0, 4096.0, false},
          {3, 0, 4096, 0, 1000, -8, 8, 0.5, 0.5, 3.0, 4096.0, false},
          {3, 0, 4096, 0, 1000, -8, 8, -1.0, 0.2, 5.0, 4096.0, false}}, {}},
        {10054, 59, "High current", {26, 24, 21, 20, 25, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
         {{3, 0, 10000, 0, 10000, -10, 10, 1.0, 0.5, 0.02, 1000.0, false}}, {}},
    };
}

// Each group of kinds with behaviour of its own adds its list here.
std::vector<SimulatedQuivoKind> allKinds() {
    std::vector<SimulatedQuivoKind> kinds = plainKinds();
    for (auto* group : {&simulatedPreciseKinds, &simulatedGasKinds})
        for (auto& kind : group()) kinds.push_back(std::move(kind));
    for (auto& kind : simulatedDropColorKinds()) kinds.push_back(std::move(kind));
    for (auto& kind : simulatedPhotogateKinds()) kinds.push_back(std::move(kind));
    // These lists are copied into the table, while the other groups are moved from their
    // temporaries. Either way the table ends up with the same kinds.
    for (auto more : {simulatedRadioactivityKinds(), simulatedRotaryKinds(), simulatedStirlingKinds()})
        kinds.insert(kinds.end(), more.begin(), more.end());
    for (auto& kind : simulatedSoundKinds()) kinds.push_back(std::move(kind));
    for (auto& kind : simulatedStandardKinds()) kinds.push_back(std::move(kind));
    for (auto& kind : simulatedSimpleKinds()) kinds.push_back(std::move(kind));
    for (auto& kind : simulatedSpecialKinds()) kinds.push_back(std::move(kind));
    // std::sort is not stable, so kinds sharing a type id could land in any order.
    // findSimulatedQuivoKind then returns whichever of them comes first.
    std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.typeId < b.typeId; });
    return kinds;
}

}  // namespace

const std::vector<SimulatedQuivoKind>& simulatedQuivoKinds() {
    // A function-local static is initialised once, thread-safely, on first call. The references
    // and pointers handed out stay valid for the rest of the program.
    static const std::vector<SimulatedQuivoKind> kinds = allKinds();
    return kinds;
}

// Returns null when no kind has this type id.
const SimulatedQuivoKind* findSimulatedQuivoKind(int typeId) {
    for (const auto& kind : simulatedQuivoKinds())
        if (kind.typeId == typeId) return &kind;
    return nullptr;
}

}  // namespace sim
