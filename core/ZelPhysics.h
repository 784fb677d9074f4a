#pragma once

#include <string>

// Conversions between unit codes (EUnit) of the same quantity.
class CZelPhysics {
public:
    CZelPhysics() = default;
    virtual ~CZelPhysics() = default;

    // Time value given in sourceUnit expressed in targetUnit (ns 2, µs 3, ms 4,
    // s 5, min 6, h 7). Either code outside 2..7 gives 0. Target comes first.
    float convertTime(int targetUnit, int sourceUnit, float value) const;
    // Between a milli unit (mV 16, mA 17) and its base unit: x1000 into a milli
    // unit, /1000 out of one, unchanged otherwise.
    float convertMilli(int targetUnit, int sourceUnit, float value) const;
};

// Symbol of the quantity a unit code measures ("t" for time units, "U" for
// volts, ...); "SensorUnit not present" for codes without one or out of range.
std::string getSensorTypeSymbol(int unitCode);
