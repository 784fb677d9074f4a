#pragma once

#include <optional>
#include <string>
#include <vector>

namespace core {

// A device on one port of a hub interface.
struct DevicePortInfo {
    int deviceType = 0;
    std::string name;
    int deviceNumber = -2;
    std::optional<int> sensorId;
};

// What an adapter reports about its interface for the device lists.
struct DeviceInfo {
    int deviceType = 0;
    std::string serial;
    int deviceNumber = -2;
    std::optional<int> sensorId;  // absent: no unit plugged; -1: unreadable
    bool locked = false;
    std::vector<DevicePortInfo> ports;
};

using DeviceInfoList = std::vector<DeviceInfo>;

}  // namespace core
