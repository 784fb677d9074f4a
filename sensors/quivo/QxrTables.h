#pragma once

#include <vector>

namespace core::qxr_tables {

// A look-up table of raw values x and results y, x ascending.
struct Table {
    std::vector<float> x;
    std::vector<float> y;
    int size() const { return static_cast<int>(x.size()); }
};

// Table A: raw readings of the high-precision conductivity sensor's
// temperature element at 0, 1, ..., 40 °C.
const Table& temperatureTableA();
// Table B: the same element as the conductivity compensation sees it (and
// the drop counter's temperature), 0 to 40 °C.
const Table& temperatureTableB();
// A Pt1000 element (IEC 60751) in tenths of an ohm, -50 to 400 °C in steps
// of 1 °C, the row of 0 °C twice: 452 points.
const Table& platinumTable();
// The thermocouple sensor's cold-junction element, -50 to 150 °C: 201 points.
const Table& coldJunctionTable();

}  // namespace core::qxr_tables
