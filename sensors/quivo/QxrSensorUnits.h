#pragma once

namespace core {

// Registers every Quivo sensor-unit class of this library with the Quivo
// sensor-unit factory under its type id. Safe to call more than once.
void registerQxrSensorUnits();

}  // namespace core
