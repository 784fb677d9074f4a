#pragma once

namespace core {

class IDevicesListener;

// One transport's device manager (USB, network or Bluetooth) as the global
// device manager drives it.
class IDevicesManager {
public:
    virtual ~IDevicesManager() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void addListener(IDevicesListener* listener) = 0;
    virtual void removeListener(IDevicesListener* listener) = 0;
    // Rescan after the set of attached devices changed.
    virtual void onDevicesWereChanged() {}
};

}  // namespace core
