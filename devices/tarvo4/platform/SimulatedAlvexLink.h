#pragma once

// What tests can do to the simulated four-input meters.
#include <cstdint>
#include <string>

namespace sim {

// The raw values the simulated meters stream and answer: a range code in
// the value itself, as the meter sends them.
struct AlvexRaw {
    // Current inputs (24 bits): range code in bits 14-16, a 14-bit value.
    static constexpr int kCurrentRange = 2;  // 1 A full scale
    static constexpr int kCurrentBase = 2000;  // about 0.3 A
    // Voltage inputs (16 bits): range code in bits 12-14, a 12-bit value.
    static constexpr int kVoltageRange = 2;  // about 12 V full scale
    static constexpr int kVoltageBase = 829;  // about 5 V
    static constexpr int kSwing = 100;

    static int rangeOf(int input, std::uint32_t raw) { return input < 2 ? (raw >> 14) & 7 : (raw >> 12) & 7; }
    static int valueOf(int input, std::uint32_t raw) { return input < 2 ? raw & 0x3FFF : raw & 0xFFF; }
};

// The next count calibration-block requests of the simulated meter with that
// serial are answered with bytes that are no frame (0 clears it).
void setAlvexCalibrationFaults(const std::string& serial, int count);

}  // namespace sim
