#pragma once

#include "core/DeviceInfo.h"

#include <memory>

namespace core {

class CDevice;
class CDeviceWithSensor;

// Receives device arrivals, removals and lock changes from the device
// managers, on the managers' threads.
class IDevicesListener {
public:
    virtual ~IDevicesListener() = default;

    // A scan in which devices came or went.
    virtual void onDeviceListChanged(const DeviceInfoList& devices) {}
    virtual void onDeviceRemoved(const std::shared_ptr<CDevice>& device) = 0;
    virtual int onDeviceAdded(const std::shared_ptr<CDevice>& device) = 0;
    virtual void onSensorDeviceAdded(const std::shared_ptr<CDeviceWithSensor>& device) {}
    virtual void onDeviceDetached(const std::shared_ptr<CDevice>& device) {}
    virtual void onDeviceLockChanged(const std::shared_ptr<CDevice>& device, bool locked) = 0;
    virtual void onDeviceNotice() {}
};

}  // namespace core
