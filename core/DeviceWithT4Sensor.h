#pragma once

#include "core/Device.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace core {

// The sensor-unit classes of the Tarvo4 range by sensor id. Ids without a
// registered class get a plain unit without channels.
class CT4SensorFactory {
public:
    using Creator = std::function<CSensor*(const std::shared_ptr<CAdapter>&)>;

    static CT4SensorFactory& instance();
    // Installs the creator for the id (an empty one removes the id's unit)
    // and returns the one it replaces.
    Creator registerUnit(int sensorId, Creator creator);
    bool hasUnit(int sensorId) const;
    // Builds and attaches the unit for the id to the adapter.
    CSensor* create(int sensorId, const std::shared_ptr<CAdapter>& adapter) const;

private:
    mutable std::mutex m_mutex;  // guards m_creators and m_reportedUnknown
    std::map<int, Creator> m_creators;
    mutable std::set<int> m_reportedUnknown;  // unknown ids said once on the console
};

// The device kind of every Tarvo4 interface: builds the unit of the plugged
// sensor id, polls current values at most every 201 ms and reads recorded samples.
class CDeviceWithT4Sensor : public CDeviceWithSensor {
public:
    using Clock = std::chrono::steady_clock;

    explicit CDeviceWithT4Sensor(std::shared_ptr<CAdapter> adapter);
    ~CDeviceWithT4Sensor() override;

    // The id of the unit made last, 255 without one; never asks the interface.
    int getSensorId() override;
    int getSensorMode() override;
    void createSensor(int sensorId) override;
    int poll() override;
    int readValues() override;
    virtual CSensor* getSensor() { return m_sensor; }
    int removeSensor();

    // The time source of the poll interval.
    void setClock(std::function<Clock::time_point()> clock);

private:
    std::function<Clock::time_point()> m_clock;
    Clock::time_point m_lastPoll;  // guarded by m_deviceMutex
    std::atomic<int> m_sensorId{255};  // read by any thread without the device mutex
};

}  // namespace core
