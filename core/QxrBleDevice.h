#pragma once

#include "core/Device.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace core {

// The Quivo sensor-unit classes by sensor type id. Ids without a registered
// class get the generic unit: no channels and no rate. Sensors of the types
// 10007 and 10009 get no unit.
class CQxrSensorFactory {
public:
    // Builds the unit for the type id and attaches it to the adapter.
    using Creator = std::function<CSensor*(const std::shared_ptr<CAdapter>&, int typeId)>;

    static CQxrSensorFactory& instance();
    void registerUnit(int typeId, Creator creator);
    bool hasUnit(int typeId) const;
    // Whether sensors of the type id are measured without a unit.
    static bool hasNoUnit(int typeId);
    // The unit for the type id, attached to the adapter; null for the types
    // without a unit.
    CSensor* create(int typeId, const std::shared_ptr<CAdapter>& adapter) const;

private:
    mutable std::mutex m_mutex;  // guards m_creators and m_reportedUnknown
    std::map<int, Creator> m_creators;
    mutable std::set<int> m_reportedUnknown;  // unknown ids said once on the console
};

// One connected Quivo sensor, over Bluetooth LE or USB: its adapter and the
// unit that the factory made for the sensor's type id. The device mutex
// serialises creating the unit, polling, reading and the release at the end;
// locking and mode changes go to the adapter and the unit without it.
class CQxrBleDevice : public CDeviceWithSensor {
public:
    explicit CQxrBleDevice(std::shared_ptr<CAdapter> adapter);
    ~CQxrBleDevice() override;

    // Bluetooth: the peripheral's name as the controller keeps it; USB: the
    // key of the scan.
    void setIdentifier(const std::string& identifier);
    std::string getIdentifier() const;
    // Passes the signal strength to a Bluetooth LE adapter.
    void setRssi(int rssi);

    // The unit's type id, 255 without a unit.
    int getSensorId() override;
    // The unit's sensor mode, 0 without a unit.
    int getSensorMode() override;
    // Makes the unit of the type id (once, right after the device is built).
    void createSensor(int typeId) override;
    // Idle values of an active unit: its answer; -1 without an active unit.
    int poll() override;
    // Recorded values: the unit's answer; -1 without a unit.
    int readValues() override;

private:
    mutable std::mutex m_identifierMutex;
    std::string m_identifier;  // guarded by m_identifierMutex
    std::atomic<int> m_typeId{255};  // read by any thread without the device mutex
};

}  // namespace core
