#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace database {
class DBFile;
}

namespace core {

class CContainer;
class CDevice;

// The measurement control of one session: its containers by kind and name,
// its measuring rate, and the start, stop and hold measurement of all
// containers together. State 0 idle, 1 measuring, 2 hold measurement.
//
// The mutex guards the factories, lookups and removals; start, stop, rate and
// hold walk the sets without it, serialised by the session's command mutex.
class CMeasurementManager {
public:
    using ContainerSet = std::set<std::shared_ptr<CContainer>>;
    using Clock = std::chrono::steady_clock;

    CMeasurementManager();
    ~CMeasurementManager();
    CMeasurementManager(const CMeasurementManager&) = delete;
    CMeasurementManager& operator=(const CMeasurementManager&) = delete;

    void configure(int a, int b, int c, int d, int e);
    void setRate(float rateHz);
    float getMeasuringRateInHz() const { return m_rate; }
    int getState() const { return m_state; }
    void setState(int state) { m_state = state; }

    bool startMeasurement();
    bool stopMeasurement();
    bool startHoldMeasurement();
    bool holdValue(float seconds);
    bool stopHoldMeasurement();
    bool restartHoldClock();
    // Nanoseconds and seconds since the hold measurement started.
    std::pair<long long, float> getHoldElapsed() const;

    CContainer* addDevice(const std::string& name, const std::shared_ptr<CDevice>& device);
    // A device container for a device with a sensor unit, else a software container.
    std::shared_ptr<CContainer> createDeviceContainer(const std::string& name, const std::shared_ptr<CDevice>& device);
    void addVirtualContainer(const std::shared_ptr<CContainer>& container);
    // A calculated channel registered under the name (an earlier container of that name leaves).
    std::shared_ptr<CContainer> createCalculatedChannel(const std::string& name);
    // A data container over a stored data set, registered under the name (an
    // earlier container of that name leaves); empty when the file is no data set.
    std::shared_ptr<CContainer> createDataContainer(const std::string& name,
                                                    const std::shared_ptr<database::DBFile>& file);
    std::shared_ptr<CContainer> getContainer(const std::string& name, bool exact);
    std::shared_ptr<CContainer> findContainer(const std::string& name, bool exact, bool requireChannel);
    ContainerSet getDeviceContainers() const;
    ContainerSet getDataContainerSet() const;
    ContainerSet getVirtualContainers() const;
    ContainerSet getCalculatedChannels() const;
    bool removeContainer(const std::shared_ptr<CContainer>& container);
    // Detaches every container from its listener and releases them all; the
    // containers' threads are joined before this returns, unless a caller
    // still holds a container.
    void releaseAll();
    void removeContainerByName(const std::string& name);

private:
    // A copy of one of the sets, taken under m_mutex.
    ContainerSet lockedCopy(const ContainerSet& set) const;

    // Stops the containers of the sets in parallel and waits for all.
    void stopAll(bool withVirtual);

    ContainerSet m_deviceContainers;
    ContainerSet m_dataContainers;
    ContainerSet m_virtualContainers;
    ContainerSet m_calculatedChannels;
    std::unordered_map<std::string, std::shared_ptr<CContainer>> m_names;
    mutable std::mutex m_mutex;
    float m_rate = 4.0f;
    int m_settings[4] = {0, 0, 0, 0};
    std::atomic<int> m_state{0};  // read by container threads through the session
    Clock::time_point m_holdStart = Clock::now();
};

}  // namespace core
