/*
 * Implements the parts of the sensor base that every unit shares. The sensor mode and the names
 * are read and written under the settings mutex, and channel users and dependencies under the
 * recursive channel lock. The sample area's two halves are allocated on first use and reset
 * between reads. A change of measuring mode runs the unit's start or stop hook before the new mode
 * is stored.
 */
#include "core/Sensor.h"

#include <cmath>
#include <limits>

namespace core {

CSensor::CSensor(std::shared_ptr<CAdapter> adapter) : CSensor(std::move(adapter), 255) {}

CSensor::CSensor(std::shared_ptr<CAdapter> adapter, int sensorType)
    : m_adapter(adapter), m_sensorType(sensorType)
{
    // -1 marks an empty slot of the active list; readers skip it.
    m_activeChannels.fill(-1);
}

CSensor::~CSensor() = default;

// Bodies of pure operations; the unit base of both families (CUnitSensor) calls them explicitly.
void CSensor::setMode(int mode)
{
    // Only modes 1 and 0 run a hook, and the hook still sees the previous m_measuringMode; other
    // values are stored without a hook.
    if (mode == 1)
        onMeasuringStarted();
    else if (mode == 0)
        onMeasuringStopped();
    m_measuringMode = mode;
}

int CSensor::getSensorMode()
{
    std::lock_guard lock(m_settingsMutex);
    return m_sensorMode;
}

bool CSensor::setSensorMode(int mode)
{
    std::lock_guard lock(m_settingsMutex);
    m_sensorMode = mode;
    return true;
}

void CSensor::setName(const std::string& name)
{
    std::lock_guard lock(m_settingsMutex);
    m_name = name;
}

void CSensor::setIconPath(const std::string& path)
{
    std::lock_guard lock(m_settingsMutex);
    m_iconPath = path;
}

std::string CSensor::getName()
{
    std::lock_guard lock(m_settingsMutex);
    return m_name;
}

std::string CSensor::getIconPath()
{
    std::lock_guard lock(m_settingsMutex);
    return m_iconPath;
}

std::string CSensor::getAdapterSerial() const
{
    return m_adapter ? m_adapter->getSerial() : std::string();
}

std::set<int> CSensor::getActiveChannelsWithDependents()
{
    std::lock_guard lock(m_channelLock);
    std::set<int> result;
    // Each active index and its dependents go into one ordered set, so a dependent shared by two
    // channels appears once.
    for (int index : m_activeChannels) {
        if (index == -1)
            continue;
        result.insert(index);
        auto dependents = m_channelDependencies.find(index);
        if (dependents != m_channelDependencies.end())
            result.insert(dependents->second.begin(), dependents->second.end());
    }
    return result;
}

void CSensor::addChannelUser(int channelIndex, int userId)
{
    // -1 means no user and is not recorded.
    if (userId == -1)
        return;
    std::lock_guard lock(m_channelLock);
    m_channelUsers[channelIndex].insert(userId);
}

void CSensor::removeChannelUser(int channelIndex, int userId)
{
    std::lock_guard lock(m_channelLock);
    auto users = m_channelUsers.find(channelIndex);
    // The channel's set stays in the map even when it becomes empty; countUsedChannels skips empty
    // sets.
    if (users != m_channelUsers.end())
        users->second.erase(userId);
}

void CSensor::removeUserFromAllChannels(int userId)
{
    std::lock_guard lock(m_channelLock);
    for (auto& [channel, users] : m_channelUsers)
        users.erase(userId);
}

int CSensor::countUsedChannels()
{
    std::lock_guard lock(m_channelLock);
    int used = 0;
    for (const auto& [channel, users] : m_channelUsers)
        if (!users.empty())
            ++used;
    return used;
}

std::unordered_map<int, std::unordered_set<int>> CSensor::getChannelDependencies()
{
    std::lock_guard lock(m_channelLock);
    // Returned as a copy, so callers can read it after the lock is released.
    return m_channelDependencies;
}

void CSensor::setChannelDependencies(int channelIndex, const std::set<int>& dependents)
{
    std::lock_guard lock(m_channelLock);
    // emplace leaves an existing entry unchanged, so a second call for the same channel keeps the
    // first set; addChannelDependency adds to an entry instead.
    m_channelDependencies.emplace(channelIndex, std::unordered_set<int>(dependents.begin(), dependents.end()));
}

void CSensor::addChannelDependency(int channelIndex, int dependent)
{
    std::lock_guard lock(m_channelLock);
    m_channelDependencies[channelIndex].insert(dependent);
}

void CSensor::resetSampleArea()
{
    std::lock_guard lock(m_channelLock);
    // Before first use the vectors are empty and these fills do nothing.
    std::fill(m_converted.begin(), m_converted.end(), std::numeric_limits<float>::quiet_NaN());
    std::fill(m_raw.begin(), m_raw.end(), -1);
    m_singleValues.fill(0);
    m_activeChannels.fill(-1);
}

float* CSensor::convertedSamples()
{
    // The first call sizes the area to kSampleCapacity NaNs; later calls return the same storage.
    if (m_converted.empty())
        m_converted.assign(kSampleCapacity, std::numeric_limits<float>::quiet_NaN());
    return m_converted.data();
}

std::int32_t* CSensor::rawSamples()
{
    if (m_raw.empty())
        m_raw.assign(kSampleCapacity, -1);
    return m_raw.data();
}

}  // namespace core
