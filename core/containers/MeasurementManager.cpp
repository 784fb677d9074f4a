/*
 * Holds a session's containers in four sets by kind, plus a name map, under one mutex. The
 * factories register a container under its name, and those for data, virtual and calculated
 * containers replace an earlier one of that name. Start, stop and hold walk the sets in fixed
 * orders and move `m_state` between 0 idle, 1 measuring and 2 hold. Virtual containers whose names
 * contain "dataset" are left out of start and hold, and data containers are never started or
 * stopped here. Replaced and released containers are dropped only after the mutex is free.
 */
#include "core/containers/MeasurementManager.h"

#include "core/Device.h"
#include "core/containers/CalculatedChannel.h"
#include "core/containers/Container.h"
#include "core/containers/DataContainer.h"
#include "core/containers/DeviceContainer.h"
#include "core/containers/SoftwareContainer.h"
#include "mathcore/DataSetDescriptor.h"

#include <future>
#include <vector>

namespace core {

namespace {

bool isDataset(const std::shared_ptr<CContainer>& container)
{
    // Any name with the substring "dataset" anywhere in it counts as a data set.
    return container->getName().find("dataset") != std::string::npos;
}

}  // namespace

CMeasurementManager::CMeasurementManager()
{
    m_names.max_load_factor(1.0f);
}

CMeasurementManager::~CMeasurementManager()
{
    releaseAll();
}

// The sets are swapped out under the lock, then every container loses its listener before the
// local copies drop their references when this returns.
void CMeasurementManager::releaseAll()
{
    ContainerSet devices, data, virtuals, calculated;
    std::unordered_map<std::string, std::shared_ptr<CContainer>> names;
    {
        std::lock_guard lock(m_mutex);
        devices.swap(m_deviceContainers);
        data.swap(m_dataContainers);
        virtuals.swap(m_virtualContainers);
        calculated.swap(m_calculatedChannels);
        names.swap(m_names);
    }
    for (const auto* set : {&devices, &data, &virtuals, &calculated})
        for (const auto& container : *set)
            container->setDataListener(nullptr);
    // The containers go here, outside the lock: their destructors join their threads.
}

// The third argument is not stored; `d` and `e` land in slots 2 and 3.
void CMeasurementManager::configure(int a, int b, int, int d, int e)
{
    m_settings[0] = a;
    m_settings[1] = b;
    m_settings[2] = d;
    m_settings[3] = e;
}

void CMeasurementManager::setRate(float rateHz)
{
    // The rate is kept so that calculated channels created later start with it.
    m_rate = rateHz;
    for (const auto* set : {&m_deviceContainers, &m_calculatedChannels, &m_dataContainers, &m_virtualContainers})
        for (const auto& container : *set)
            container->setRate(rateHz);
}

bool CMeasurementManager::startMeasurement()
{
    // A start is accepted only when idle and with at least one named container.
    if (m_state != 0 || m_names.empty())
        return false;
    try {
        for (const auto& container : m_deviceContainers)
            container->start();
        for (const auto& container : m_calculatedChannels)
            container->start();
        for (const auto& container : m_virtualContainers)
            if (!isDataset(container))
                container->start();
    } catch (const std::exception&) {
        // Any exception while starting stops every container started so far and leaves the manager
        // idle.
        stopAll(true);
        m_state = 0;
        return false;
    }
    // Containers with nothing bound to them do not record; a start in which
    // no container records is no recording and must not be reported as one.
    bool recording = false;
    // Data containers are not counted; one device, calculated or virtual container in state 1 is
    // enough.
    for (const auto* set : {&m_deviceContainers, &m_calculatedChannels, &m_virtualContainers})
        for (const auto& container : *set)
            recording = recording || container->getState() == 1;
    if (!recording) {
        stopAll(true);
        m_state = 0;
        return false;
    }
    m_state = 1;
    return true;
}

void CMeasurementManager::stopAll(bool withVirtual)
{
    std::vector<std::future<void>> jobs;
    // Each `stop` runs on its own async thread, so the containers stop in parallel. Every future
    // is then awaited before returning.
    auto stopEach = [&jobs](const ContainerSet& set) {
        for (const auto& container : set)
            jobs.push_back(std::async(std::launch::async, [container] { container->stop(); }));
    };
    stopEach(m_deviceContainers);
    stopEach(m_calculatedChannels);
    if (withVirtual)
        stopEach(m_virtualContainers);
    for (auto& job : jobs) {
        try {
            job.get();
        } catch (const std::exception&) {
            // A container that fails to stop must not keep the others running.
        }
    }
}

bool CMeasurementManager::stopMeasurement()
{
    if (m_state != 1)
        return false;
    stopAll(true);
    m_state = 0;
    return true;
}

bool CMeasurementManager::startHoldMeasurement()
{
    // The hold clock restarts even when the hold start is refused.
    m_holdStart = Clock::now();
    if (m_state != 0 || m_names.empty())
        return false;
    try {
        for (const auto& container : m_virtualContainers)
            if (!isDataset(container))
                container->startHold();
        for (const auto& container : m_deviceContainers)
            container->startHold();
        for (const auto& container : m_calculatedChannels)
            container->startHold();
        // The state becomes 2 before the first value, because `holdValue` refuses to run in any
        // other state. The first value is taken at 0 s.
        m_state = 2;
        holdValue(0.0f);
    } catch (const std::exception&) {
        // Setting state 2 lets `stopHoldMeasurement` pass its own check so it can undo the partial
        // start. Any exception it throws is dropped.
        m_state = 2;
        try {
            stopHoldMeasurement();
        } catch (const std::exception&) {
        }
        m_state = 0;
        return false;
    }
    return true;
}

bool CMeasurementManager::holdValue(float seconds)
{
    if (m_state != 2)
        return false;
    if (seconds < 0.0f)
        seconds = getHoldElapsed().second;
    for (const auto& container : m_deviceContainers)
        container->holdValue(seconds);
    for (const auto& container : m_calculatedChannels)
        container->holdValue(seconds);
    for (const auto& container : m_virtualContainers)
        if (!isDataset(container))
            container->holdValue(seconds);
    return m_state == 2;
}

bool CMeasurementManager::stopHoldMeasurement()
{
    if (m_state != 2)
        return false;
    for (const auto& container : m_deviceContainers)
        container->stopHold();
    for (const auto& container : m_virtualContainers)
        if (!isDataset(container))
            container->stopHold();
    for (const auto& container : m_calculatedChannels)
        container->stopHold();
    m_state = 0;
    return true;
}

bool CMeasurementManager::restartHoldClock()
{
    m_holdStart = Clock::now();
    return true;
}

std::pair<long long, float> CMeasurementManager::getHoldElapsed() const
{
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - m_holdStart).count();
    // The same span is given twice: 1,500,000,000 ns also gives 1.5 s.
    return {nanoseconds, static_cast<float>(nanoseconds / 1e9)};
}

CContainer* CMeasurementManager::addDevice(const std::string& name, const std::shared_ptr<CDevice>& device)
{
    // The raw pointer stays usable only while the manager, or some caller, keeps the container.
    return createDeviceContainer(name, device).get();
}

std::shared_ptr<CContainer> CMeasurementManager::createDeviceContainer(const std::string& name,
                                                                       const std::shared_ptr<CDevice>& device)
{
    std::lock_guard lock(m_mutex);
    std::shared_ptr<CContainer> container;
    if (auto withSensor = std::dynamic_pointer_cast<CDeviceWithSensor>(device))
        container = std::make_shared<CDeviceContainer>(name, withSensor);
    else
        container = std::make_shared<CSoftwareContainer>(name, device);
    // `emplace` leaves an existing entry of that name in place, while the new container still
    // joins the device set.
    m_names.emplace(name, container);
    m_deviceContainers.insert(container);
    return container;
}

std::shared_ptr<CContainer> CMeasurementManager::createDataContainer(const std::string& name,
                                                                     const std::shared_ptr<database::DBFile>& file)
{
    std::shared_ptr<CContainer> container;
    try {
        // The container is built outside the lock. A C string or standard exception thrown by its
        // constructor makes the result empty.
        container = std::make_shared<CDataContainer>(name, file);
    } catch (const char*) {
        return nullptr;  // not a data set
    } catch (const std::exception&) {
        return nullptr;
    }
    std::shared_ptr<CContainer> previous;  // released outside the lock
    std::lock_guard lock(m_mutex);
    // `operator[]` creates an empty slot for a new name. An earlier container is kept in
    // `previous`, which is destroyed after the lock guard releases the mutex.
    auto& slot = m_names[name];
    if (slot) {
        m_dataContainers.erase(slot);
        previous = slot;
    }
    slot = container;
    m_dataContainers.insert(container);
    return container;
}

void CMeasurementManager::addVirtualContainer(const std::shared_ptr<CContainer>& container)
{
    if (!container)
        return;
    std::shared_ptr<CContainer> previous;
    std::lock_guard lock(m_mutex);
    // Only the virtual set loses the earlier container of that name; the new one takes its name
    // slot.
    auto& slot = m_names[container->getName()];
    if (slot) {
        m_virtualContainers.erase(slot);
        previous = slot;
    }
    slot = container;
    m_virtualContainers.insert(container);
}

std::shared_ptr<CContainer> CMeasurementManager::createCalculatedChannel(const std::string& name)
{
    auto container = std::make_shared<CCalculatedChannel>(name);
    container->setRate(m_rate);
    std::shared_ptr<CContainer> previous;  // released outside the lock
    std::lock_guard lock(m_mutex);
    auto& slot = m_names[name];
    if (slot) {
        previous = slot;
        m_calculatedChannels.erase(slot);
        // The earlier container is taken from both the calculated and the virtual sets, since a
        // name may have been registered through either path.
        m_virtualContainers.erase(slot);
    }
    slot = container;
    m_calculatedChannels.insert(container);
    return container;
}

std::shared_ptr<CContainer> CMeasurementManager::getContainer(const std::string& name, bool exact)
{
    return findContainer(name, exact, false);
}

std::shared_ptr<CContainer> CMeasurementManager::findContainer(const std::string& name, bool exact,
                                                               bool requireChannel)
{
    std::lock_guard lock(m_mutex);
    // An exact lookup is a plain map find. Otherwise the first container whose name contains
    // `name` wins, in the map's unordered iteration order.
    if (exact) {
        auto it = m_names.find(name);
        return it == m_names.end() ? nullptr : it->second;
    }
    for (const auto& [key, container] : m_names) {
        if (container->getName().find(name) == std::string::npos)
            continue;
        // With `requireChannel`, only containers whose first data set descriptor has a valid x
        // buffer index qualify. A descriptor call that throws skips the container.
        if (requireChannel) {
            try {
                auto* descriptor = container->getDataSetDescriptorList(0);
                if (!descriptor || descriptor->getXBufferIndex() < 0)
                    continue;
            } catch (const std::exception&) {
                continue;
            }
        }
        return container;
    }
    return nullptr;
}

CMeasurementManager::ContainerSet CMeasurementManager::lockedCopy(const ContainerSet& set) const
{
    std::lock_guard lock(m_mutex);
    // A copy is returned, so callers iterate without holding the mutex.
    return set;
}

CMeasurementManager::ContainerSet CMeasurementManager::getDeviceContainers() const
{
    return lockedCopy(m_deviceContainers);
}

CMeasurementManager::ContainerSet CMeasurementManager::getDataContainerSet() const
{
    return lockedCopy(m_dataContainers);
}

CMeasurementManager::ContainerSet CMeasurementManager::getVirtualContainers() const
{
    return lockedCopy(m_virtualContainers);
}

CMeasurementManager::ContainerSet CMeasurementManager::getCalculatedChannels() const
{
    return lockedCopy(m_calculatedChannels);
}

bool CMeasurementManager::removeContainer(const std::shared_ptr<CContainer>& container)
{
    if (!container)
        return false;
    // The container is stopped before the lock is taken.
    container->stop();
    std::lock_guard lock(m_mutex);
    auto named = m_names.find(container->getName());
    // The name entry goes only if it still maps to this container, so a same-named replacement
    // keeps its entry.
    if (named != m_names.end() && named->second == container)
        m_names.erase(named);
    // Only device containers are detached from their visual elements.
    if (m_deviceContainers.erase(container))
        container->detachFromVisualElements();
    m_dataContainers.erase(container);
    m_virtualContainers.erase(container);
    m_calculatedChannels.erase(container);
    return true;
}

void CMeasurementManager::removeContainerByName(const std::string& name)
{
    // An unknown name yields an empty pointer, for which `removeContainer` does nothing.
    removeContainer(getContainer(name, true));
}

}  // namespace core
