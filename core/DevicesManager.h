#pragma once

#include "core/DeviceInfo.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace core {

class CDevice;
class CDeviceWithSensor;
class IDevicesListener;

using DeviceMap = std::map<std::string, std::shared_ptr<CDevice>>;

// One transport's device manager (USB, network or Bluetooth) as the global
// device manager drives it. Each guards its own lists.
class IDevicesManager {
public:
    virtual ~IDevicesManager() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void addListener(IDevicesListener* listener) = 0;
    virtual void removeListener(IDevicesListener* listener) = 0;
    // Locks the device with that serial for a session and appends it to the list.
    virtual void lockDevice(const std::string& serial, std::vector<std::shared_ptr<CDeviceWithSensor>>& locked) = 0;
    virtual int unlockDevice(const std::shared_ptr<CDevice>& device) = 0;
    virtual DeviceInfoList getDeviceInfoList() { return {}; }
    // The manager's devices by key (serial, or device key for Bluetooth).
    virtual DeviceMap getDevices() = 0;
    // Rescan after the set of attached devices changed.
    virtual void onDevicesWereChanged() {}
    virtual void prepareDevice(const std::string& serial) {}

    // What the device list shows of a device beyond the device itself.
    virtual bool isShownLocked(const std::shared_ptr<CDevice>& device);
    virtual int getRunningNumber(const std::shared_ptr<CDevice>& device);
    virtual std::optional<std::string> getAddress(const std::shared_ptr<CDevice>& device) { return std::nullopt; }
    virtual std::optional<int> getSignalStrength(const std::shared_ptr<CDevice>& device) { return std::nullopt; }
};

}  // namespace core
