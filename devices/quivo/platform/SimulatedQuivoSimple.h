#pragma once

#include <cstdint>
#include <vector>

// The readings the simulated simple Quivo sensors send, for the tests that
// check what arrives.
namespace sim {

struct SimulatedQuivoKind;

std::vector<SimulatedQuivoKind> simulatedSimpleKinds();

namespace conductivity {
// Conductivity reading (tenths of µS/cm through the sensor's 1:1 record):
// its lowest bit does not survive a float of the packed sample.
constexpr std::uint32_t kReading = 36865;
constexpr int kExponent = 1;
// The cell's element at 25 °C in the compensation's table.
constexpr std::uint32_t kCellReading = 2024;
}  // namespace conductivity

namespace thermocouple {
// 3.130 mV (counts of µV) on a cold junction at 25 °C (0.9656 mV of the
// reference polynomial): 4.0956 mV, 100 °C.
constexpr std::uint32_t kReading = 3130;
constexpr std::uint32_t kColdJunction = 2133;
}  // namespace thermocouple

namespace co2 {
constexpr int kReading = 400;
}  // namespace co2

namespace surface {
// 0 °C in the thermistor's table.
constexpr int kReading = 10451;
}  // namespace surface

namespace ion {
// Electrode readings at 10 and 100 mg/l (hundredths), limits 0.01 and 1000 mg/l.
constexpr int kExponent = 2;
constexpr int kRaw1 = 500, kRaw2 = 441;
constexpr int kValue1 = 1000, kValue2 = 10000;
constexpr int kLower = 1, kUpper = 100000;
}  // namespace ion

namespace weather {
// The position in ten-thousandths of a degree, sent as 24-bit two's complement.
constexpr int kLatitudeChannel = 14, kLongitudeChannel = 15;
constexpr int kLatitude = 470707, kLongitude = -154395;
}  // namespace weather

}  // namespace sim
