// Simulated special sensors that speak only the common messages: the
// spirometer (one flow channel whose reading the program turns into flow
// and volume) and the 3-axis magnetic field sensor (six channels: X, Y, Z in
// range 0, then in range 1).
#include "devices/quivo/platform/SimulatedQuivoKind.h"

#include <vector>

namespace sim {

std::vector<SimulatedQuivoKind> simulatedSpecialKinds() {
    const std::vector<int> upTo100Hz = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    std::vector<SimulatedQuivoKind> kinds;

    // Spirometer: a steady reading of 100 over the raw offset 0, with the
    // flow factor 1530 / (1530 - 0) = 1.
    kinds.push_back({10020, 148, "Spirometer", upTo100Hz,
                     {{0, 0, 1530, 0, 1530, -20, 20, 100.0, 0.0, 1.0, 1.0, false, 0}}, {}});

    // 3-axis magnetic field: hundredths of a mT (a tenth through the record,
    // a tenth after it); range 1 reads the same field.
    const SimulatedQuivoChannel x{1, 0, 1000, 0, 1000, -100, 100, 0.5, 0.3, 2.0, 100.0, false, 0};
    const SimulatedQuivoChannel y{1, 0, 1000, 0, 1000, -100, 100, -0.4, 0.2, 3.0, 100.0, false, 0};
    const SimulatedQuivoChannel z{1, 0, 1000, 0, 1000, -100, 100, 1.2, 0.5, 5.0, 100.0, false, 0};
    kinds.push_back({10036, 163, "3-axis magnetic field", {20, 25, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
                     {x, y, z, x, y, z}, {}});
    return kinds;
}

}  // namespace sim
