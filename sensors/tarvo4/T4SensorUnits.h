#pragma once

namespace core {

// Registers every Tarvo4 sensor-unit class of this library with the
// sensor-unit factory under its sensor id. Safe to call more than once.
void registerT4SensorUnits();

}  // namespace core
