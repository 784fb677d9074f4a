#pragma once

#include "core/DevicesManager.h"

#include <array>
#include <memory>

namespace core {
class IDevicesListener;
}

// Process-wide facade over the USB (kind 0), network (kind 1) and Bluetooth
// (kind 2) device managers.
class CGlobalDevicesManager {
public:
    enum Kind { kUsb = 0, kNetwork = 1, kBluetooth = 2 };

    CGlobalDevicesManager() = default;
    virtual ~CGlobalDevicesManager();

    static CGlobalDevicesManager* getInstance();

    // Installs the manager of one transport kind; a kind without one is skipped.
    void setManager(int kind, std::unique_ptr<core::IDevicesManager> manager);
    core::IDevicesManager* getManager(int kind) const;

    void start(int kind);
    void stop(int kind);
    void stopAll();
    void addListener(core::IDevicesListener* listener);
    void removeListener(core::IDevicesListener* listener);
    void onUsbDevicesChanged();

private:
    std::array<std::unique_ptr<core::IDevicesManager>, 3> m_managers;
};
