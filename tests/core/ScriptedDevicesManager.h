#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/DevicesManager.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

// A transport manager holding a fixed set of devices.
class ScriptedManager : public core::IDevicesManager {
public:
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void addListener(core::IDevicesListener* listener) override { listeners.push_back(listener); }
    void removeListener(core::IDevicesListener* listener) override
    {
        listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
    }
    void lockDevice(const std::string& serial, std::vector<std::shared_ptr<core::CDeviceWithSensor>>& locked) override
    {
        auto it = devices.find(serial);
        if (it == devices.end())
            return;
        auto device = std::dynamic_pointer_cast<core::CDeviceWithSensor>(it->second);
        device->setLocked(true);
        locked.push_back(device);
    }
    int unlockDevice(const std::shared_ptr<core::CDevice>& device) override
    {
        for (auto& [key, known] : devices)
            if (known == device) {
                device->setLocked(false);
                return unlockAnswer;
            }
        return 0;
    }
    core::DeviceInfoList getDeviceInfoList() override { return infos; }
    core::DeviceMap getDevices() override { return devices; }
    void onDevicesWereChanged() override { ++rescans; }
    std::optional<std::string> getAddress(const std::shared_ptr<core::CDevice>&) override { return address; }
    int getRunningNumber(const std::shared_ptr<core::CDevice>&) override { return 2; }

    std::shared_ptr<core::CDeviceWithT4Sensor> add(const std::string& serial, int type)
    {
        auto adapter = std::make_shared<ScriptedT4Adapter>();
        adapter->serial = serial;
        adapter->deviceType = type;
        auto device = std::make_shared<core::CDeviceWithT4Sensor>(adapter);
        devices[serial] = device;
        return device;
    }

    core::DeviceMap devices;
    core::DeviceInfoList infos;
    std::vector<core::IDevicesListener*> listeners;
    std::optional<std::string> address;
    int unlockAnswer = 1;
    int starts = 0, stops = 0, rescans = 0;
};


