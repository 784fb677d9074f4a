#pragma once

namespace core {

// The sensor type id of the type code a Quivo sensor reports; -1 for a code
// that names no known sensor.
int qxrSensorIdFromTypeCode(int code);

}  // namespace core
