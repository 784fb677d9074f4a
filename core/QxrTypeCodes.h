#pragma once

#include <string>

namespace core {

// The sensor type id of the type code a Quivo sensor reports; -1 for a code
// that names no known sensor.
int qxrSensorIdFromTypeCode(int code);

// The sensor type id a sensor's name gives: "VK3391" anywhere is the
// Stirling engine 50968; otherwise "C" and up to four characters read as a
// decimal number, plus 10000. false for names that name no known sensor
// (type then holds the rejected id when the name begins with "C").
bool qxrSensorTypeFromName(const std::wstring& name, int& type);

}  // namespace core
