#pragma once

#include "common/CallGate.h"
#include "core/DevicesManager.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Process-wide facade over the USB (kind 0), network (kind 1) and Bluetooth
// (kind 2) device managers.
class CGlobalDevicesManager {
public:
    enum Kind { kUsb = 0, kNetwork = 1, kBluetooth = 2 };

    CGlobalDevicesManager() = default;
    virtual ~CGlobalDevicesManager();

    static CGlobalDevicesManager* getInstance();

    // Installs the manager of one transport kind; a kind without one is
    // skipped. The manager it replaces is destroyed once the calls into it
    // under way have returned; later calls reach the new one. Not from a call
    // into a manager.
    void setManager(int kind, std::unique_ptr<core::IDevicesManager> manager);
    // Valid until setManager replaces it.
    core::IDevicesManager* getManager(int kind) const;

    void start(int kind);
    void stop(int kind);
    void stopAll();
    void addListener(core::IDevicesListener* listener);
    void removeListener(core::IDevicesListener* listener);
    void lockDevice(const std::string& serial, std::vector<std::shared_ptr<core::CDeviceWithSensor>>& locked);
    // The result of the manager that lists the device; a device none lists
    // goes to all three, their results combined by bitwise or.
    int unlockDevice(const std::shared_ptr<core::CDevice>& device);
    // USB records followed by network records.
    core::DeviceInfoList getDeviceInfoList();
    static std::string getDeviceTypeName(int type, int fallback);
    boost::property_tree::ptree getDevicesJson();
    // One device's entry of that list, from the manager that lists it (one
    // that no manager lists yet: from the manager of its type).
    boost::property_tree::ptree getDeviceJson(const std::shared_ptr<core::CDevice>& device);
    void onUsbDevicesChanged();
    void prepareDevice(const std::shared_ptr<core::CDeviceWithSensor>& device);
    std::set<std::string> getSerials();
    // Every device of the three managers by key.
    core::DeviceMap getDevices();

private:
    // A device's entry of the device list; without a manager, from the device alone.
    static boost::property_tree::ptree deviceEntry(core::IDevicesManager* manager,
                                                   const std::shared_ptr<core::CDevice>& device);
    // Runs call(manager) while the kind's manager is installed; false without one.
    template <class Call>
    bool with(int kind, Call&& call) const;
    template <class Call>
    void forEach(Call&& call) const;

    mutable std::mutex m_mutex;  // guards the two arrays, not the calls
    std::array<std::unique_ptr<core::IDevicesManager>, 3> m_managers;
    // Every call into a manager holds its gate; closed before it is destroyed.
    std::array<std::shared_ptr<CallGate>, 3> m_gates;
};
