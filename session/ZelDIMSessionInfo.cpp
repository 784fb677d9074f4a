/*
 * Holds one front-end session: its connections, its measurement manager with a time device of its
 * own, its locked devices, and the command mutex that serialises the session's commands. Device
 * events from the global devices manager arrive on other threads. Removals and trigger stops are
 * queued and carried out under the command mutex, either at once when the mutex is free or by the
 * command that holds it once that command finishes. A static counter tracks live sessions. When
 * the last one is destroyed, a shared timer is armed to run the "shutdown" command unless a
 * session exists when the delay ends.
 */
#include "session/ZelDIMSessionInfo.h"

#include "common/Command.h"
#include "common/TextHelpers.h"
#include "session/Connection.h"
#include "core/Adapter.h"
#include "core/Device.h"
#include "core/GlobalDevicesManager.h"
#include "core/TimeAdapter.h"
#include "core/Trigger.h"
#include "core/containers/Container.h"
#include "core/containers/DeviceContainer.h"
#include "net/ExperimentDownloader.h"
#include "net/UpdateChecker.h"
#include "session/User.h"
#include "session/FrontendMessage.h"
#include "session/SessionDatasharing.h"
#include "session/SessionMap.h"
#include "session/ShutdownTimer.h"
#include "session/TaskPool.h"
#include "store/SQLiteDatabase.h"

#include <boost/property_tree/ptree.hpp>

#include <iostream>

std::atomic<int> CZelDIMSessionInfo::s_sessionCounter{0};

namespace {

// The delay is kept as an atomic count, so setShutdownDelay() and a destructor may run on
// different threads.
std::atomic<std::chrono::milliseconds::rep> g_shutdownDelayMs{2000};

CShutdownTimer& shutdownTimer()
{
    // One timer serves every session. Arming it when another last session ends replaces the
    // pending shutdown and restarts the delay.
    static CShutdownTimer timer;
    return timer;
}

}  // namespace

void CZelDIMSessionInfo::setShutdownDelay(std::chrono::milliseconds delay)
{
    g_shutdownDelayMs = delay.count();
}

void CZelDIMSessionInfo::stopShutdownTimer()
{
    shutdownTimer().stop();
}

void CZelDIMSessionInfo::shutdownIfIdle()
{
    // Runs on the timer's thread after the delay. A session created meanwhile makes the counter
    // non-zero, and the shutdown is skipped. With no command registry, nothing happens.
    if (s_sessionCounter.load() != 0)
        return;
    if (auto registry = zelvo::command::getInstance())
        registry->execute("shutdown", boost::property_tree::ptree());
}

// m_sessionNumber is the number of live sessions before this one was created.
CZelDIMSessionInfo::CZelDIMSessionInfo(CSessionMap* sessionMap)
    : m_sessionNumber(s_sessionCounter.fetch_add(1)),
      m_sessionMap(sessionMap),
      m_datasharing(std::make_unique<CSessionDatasharing>(*this))
{
    m_measurementManager.configure(0, 1, 4, 250, 4);
    CGlobalDevicesManager::getInstance()->addListener(this);
    m_timeDevice = std::make_shared<core::CDevice>(std::make_shared<core::CTimeAdapter>());
    m_timeDevice->setLocked(false);
    // The time device's container is named after the session number and reports its data to this
    // session.
    if (auto* container = m_measurementManager.addDevice("time" + std::to_string(m_sessionNumber), m_timeDevice))
        container->setDataListener(this);
}

CZelDIMSessionInfo::~CZelDIMSessionInfo()
{
    try {
        // The update check sends on a connection of its own; it ends first.
        setUpdateCheck(nullptr);
        // A request the experiment task waits for is cut short; the task is joined.
        stopExperiments();
        // No peer reaches the session any more; an import under way ends
        // first, as it may wait for the command mutex taken below.
        m_datasharing->shutdown();
        // A task still running may wait for the command mutex taken below.
        m_backgroundJob.cancelAndJoin();
        // The counter is decremented before the broadcast, so every tab receives the new count.
        s_sessionCounter.fetch_sub(1);
        broadcastSessionCount();
        CGlobalDevicesManager::getInstance()->removeListener(this);
        // No command of this session may still run while its members go. The
        // command mutex comes before the connection mutex, as everywhere.
        std::lock_guard commandLock(m_commandMutex);
        stopMeasurement();
        for (const auto& container : m_measurementManager.getDataContainerSet())
            m_measurementManager.removeContainerByName(container->getName());
        // Elements let go of their containers first, so no container ends on
        // its own thread.
        releaseBindings();
        // Every container thread ends here, before the members it reports to
        // go and before the devices' units are unlocked under it.
        m_measurementManager.releaseAll();
        // Each device this session locked is unlocked and announced. The id is the sensor id text
        // followed by the serial: sensor 3 with serial "A12" gives "3A12".
        for (const auto& locked : m_lockedDevices) {
            CGlobalDevicesManager::getInstance()->unlockDevice(locked.device);
            sendLockPush("unlockdevice", "deviceunlocked",
                         std::to_string(locked.sensorId) + (locked.device ? locked.device->getSerial() : ""));
        }

        std::lock_guard connectionLock(m_connectionMutex);
        // The timer is armed only when this was the last session, and shutdownIfIdle() checks the
        // counter again when the timer fires.
        if (s_sessionCounter.load() == 0) {
            shutdownTimer().arm(std::chrono::milliseconds(g_shutdownDelayMs.load()), &CZelDIMSessionInfo::shutdownIfIdle);
        }
    } catch (const std::exception& e) {
        // A destructor must not throw, so a failure is only logged, and the remaining steps are
        // skipped.
        std::cout << "session " << m_sessionNumber << " ended with: " << e.what() << std::endl;
    } catch (...) {
    }
}

void CZelDIMSessionInfo::addConnection(const std::shared_ptr<CConnection>& connection)
{
    std::lock_guard lock(m_connectionMutex);
    // A second connection with the same handle replaces the first.
    m_connections[connection->getHandle()] = connection;
}

std::shared_ptr<CConnection> CZelDIMSessionInfo::findConnection(const ConnectionHandle& handle)
{
    std::lock_guard lock(m_connectionMutex);
    auto it = m_connections.find(handle);
    return it == m_connections.end() ? nullptr : it->second;
}

void CZelDIMSessionInfo::removeConnection(const ConnectionHandle& handle)
{
    std::lock_guard lock(m_connectionMutex);
    m_connections.erase(handle);
}

// Callers get a copy, so they can send on each connection without holding the connection mutex.
std::vector<std::shared_ptr<CConnection>> CZelDIMSessionInfo::getConnections()
{
    std::lock_guard lock(m_connectionMutex);
    std::vector<std::shared_ptr<CConnection>> connections;
    connections.reserve(m_connections.size());
    for (const auto& [handle, connection] : m_connections)
        connections.push_back(connection);
    return connections;
}

std::mutex& CZelDIMSessionInfo::getCommandMutex(bool& accepting)
{
    // accepting reports whether the session still takes commands; the caller locks the returned
    // mutex itself.
    accepting = !m_closing;
    return m_commandMutex;
}

bool CZelDIMSessionInfo::runAsCommand(const std::function<void()>& work)
{
    if (m_closing)
        return false;
    {
        std::lock_guard lock(m_commandMutex);
        work();
    }
    // This runs after the lock is released, so work put off while this command ran can now take
    // the mutex.
    onCommandFinished();
    return true;
}

void CZelDIMSessionInfo::addCommandText(const std::string& text)
{
    // Each entry is cut to kCommandLogEntryBytes at a UTF-8 boundary. The oldest entries are then
    // dropped until both the entry count and the byte total are within their limits, so one long
    // entry can push out several short ones.
    m_commandLog.push_back(utf8Prefix(text, kCommandLogEntryBytes));
    m_commandLogBytes += m_commandLog.back().size();
    while (m_commandLog.size() > kCommandLogLimit || m_commandLogBytes > kCommandLogBytes) {
        m_commandLogBytes -= m_commandLog.front().size();
        m_commandLog.pop_front();
    }
}

std::vector<std::string> CZelDIMSessionInfo::getCommandLog() const
{
    return {m_commandLog.begin(), m_commandLog.end()};
}

void CZelDIMSessionInfo::broadcastSessionCount()
{
    if (!m_sessionMap)
        return;
    boost::property_tree::ptree count;
    count.put("answere.count", s_sessionCounter.load());
    const auto message = CFrontendMessage::fromAnswerTree(25, count);
    // Each session in the map gets the message on the connection of its map entry, if that session
    // still knows the connection.
    for (const auto& [handle, session] : m_sessionMap->entries()) {
        if (!session)
            continue;
        if (auto connection = session->findConnection(handle))
            connection->sendMessage(message);
    }
}

void CZelDIMSessionInfo::pushToAll(const CFrontendMessage& message)
{
    std::lock_guard lock(m_connectionMutex);
    for (const auto& [handle, connection] : m_connections)
        connection->sendMessage(message);
}

void CZelDIMSessionInfo::onDeviceRemoved(const std::shared_ptr<core::CDevice>& device)
{
    if (!device)
        return;
    boost::property_tree::ptree tree;
    tree.put("serial", device->getSerial());
    tree.put("type", device->getType());
    pushToAll(CFrontendMessage::fromTree(tree, 22));

    // The container is released under the command mutex: now when no command
    // runs, otherwise by the running command when it ends. Waiting here could
    // deadlock with a command that waits for the device manager.
    {
        std::lock_guard lock(m_removalMutex);
        m_removedDevices.push_back(device);
    }
    runDeferredWork(true);
}

void CZelDIMSessionInfo::onCommandFinished()
{
    runDeferredWork(true);
}

void CZelDIMSessionInfo::runDeferredWork(bool mayReleaseContainers)
{
    // The loop is needed because another thread whose try_lock failed against ours returns and
    // leaves its queued work to us. The lock is released at the end of each pass and the queues
    // are checked again, so that work is not left behind.
    for (;;) {
        bool removals = false;
        if (mayReleaseContainers) {
            std::lock_guard lock(m_removalMutex);
            removals = !m_removedDevices.empty();
        }
        if (!removals && !m_triggerStopPending)
            return;
        std::unique_lock command(m_commandMutex, std::try_to_lock);
        if (!command.owns_lock())
            return;  // the command that holds it takes over
        // Both steps clear their pending state before anything that may throw, so a failed pass
        // does not make the loop repeat forever.
        try {
            processTriggerStop();
            if (mayReleaseContainers)
                processDeviceRemovals();
        } catch (const std::exception& e) {
            std::cout << "session " << m_sessionNumber << ": " << e.what() << std::endl;
        }
    }
}

void CZelDIMSessionInfo::processTriggerStop()
{
    // exchange() reads and clears the flag in one step, so a trigger stop is handled once even
    // when several threads get here.
    if (!m_triggerStopPending.exchange(false))
        return;
    if (!stopMeasurement())
        return;
    const std::string text =
        "<error><code>" + std::to_string(m_triggerStopCode.load()) + "</code><msg>Trigger Stopped</msg></error>\n";
    for (const auto& connection : getConnections())
        connection->sendText(text);
}

void CZelDIMSessionInfo::processDeviceRemovals()
{
    std::vector<std::shared_ptr<core::CDevice>> removed;
    {
        std::lock_guard lock(m_removalMutex);
        // The whole queue is taken at once; devices removed while this runs wait for the next
        // pass.
        removed.swap(m_removedDevices);
    }
    for (const auto& device : removed) {
        for (const auto& container : m_measurementManager.getDeviceContainers()) {
            auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
            if (deviceContainer && deviceContainer->getDevice() == device) {
                // What the container recorded until the device went is kept.
                if (m_measurementManager.getState() == 1 && m_project.getId() >= 0) {
                    container->stop();
                    storeRecordings({container});
                }
                releaseDeviceContainer(container);
                // Only the first container found for the device is released.
                break;
            }
        }
    }
}

int CZelDIMSessionInfo::onDeviceAdded(const std::shared_ptr<core::CDevice>& device)
{
    if (!device)
        return -2;
    auto* devices = CGlobalDevicesManager::getInstance();
    for (const auto& [key, known] : devices->getDevices()) {
        if (!known || known->getSerial() != device->getSerial() || known->getType() == device->getType())
            continue;
        if (known->getType() == 20) {  // the same Quivo sensor is already known on USB
            devices->prepareDevice(std::dynamic_pointer_cast<core::CDeviceWithSensor>(known));
            // The known device is prepared in place of the new one, which is neither prepared nor
            // announced.
            return -1;
        }
        // When the new device is the type-20 one, it is kept and prepared below.
        if (device->getType() == 20)
            break;
    }
    devices->prepareDevice(std::dynamic_pointer_cast<core::CDeviceWithSensor>(device));
    pushToAll(CFrontendMessage::fromTree(buildDeviceEntry(device), 18));
    return 0;
}

boost::property_tree::ptree CZelDIMSessionInfo::buildDeviceEntry(const std::shared_ptr<core::CDevice>& device)
{
    // What the device list shows of it (an interface's address, a lock held
    // on another computer), with this engine's own lock as well.
    boost::property_tree::ptree entry = CGlobalDevicesManager::getInstance()->getDeviceJson(device);
    if (device->isLocked())
        entry.put("locked", true);
    bool mine = false;
    for (const auto& locked : m_lockedDevices)
        mine = mine || locked.device == device;
    // Devices of type 13 never show mylock, whoever holds the lock.
    entry.put("mylock", device->getType() != 13 && mine);
    entry.put("devicenumber", "1");
    if (auto* withSensor = dynamic_cast<core::CDeviceWithSensor*>(device.get())) {
        // A device without a sensor reports mode 0 and sensor 255, and a negative mode is shown as
        // 0.
        const int mode = withSensor->getSensor() ? withSensor->getSensorMode() : 0;
        entry.put("mode", mode < 0 ? 0 : mode);
        entry.put("sensor", withSensor->getSensor() ? withSensor->getSensorId() : 255);
    }
    return entry;
}

void CZelDIMSessionInfo::onDeviceLockChanged(const std::shared_ptr<core::CDevice>& device, bool locked)
{
    // A lock this engine already holds was made by a session's lock command,
    // which pushed it itself.
    if (!device || (locked && device->isLocked()))
        return;
    auto* withSensor = dynamic_cast<core::CDeviceWithSensor*>(device.get());
    // Uses the same id form as the destructor's unlock push, with 255 when the device has no
    // sensor interface.
    const std::string id = std::to_string(withSensor ? withSensor->getSensorId() : 255) + device->getSerial();
    const char* name = locked ? "devicelocked" : "deviceunlocked";
    sendLockPush(name, name, id);
}

void CZelDIMSessionInfo::sendLockPush(const std::string& ownName, const std::string& otherName,
                                      const std::string& containerId)
{
    boost::property_tree::ptree own, other;
    using Path = boost::property_tree::ptree::path_type;
    // The path uses '\x01' as its separator, so a dot in a name is not split into nested keys.
    own.put(Path(ownName + '\x01' + "containerid", '\x01'), containerId);
    other.put(Path(otherName + '\x01' + "containerid", '\x01'), containerId);
    const auto ownMessage = CFrontendMessage::fromTree(own, 23);
    const auto otherMessage = CFrontendMessage::fromTree(other, 23);
    if (!m_sessionMap)
        return;
    // This session's tabs get ownName, and the tabs of every other session get otherName.
    for (const auto& [handle, session] : m_sessionMap->entries()) {
        if (!session)
            continue;
        if (auto connection = session->findConnection(handle))
            connection->sendMessage(session.get() == this ? ownMessage : otherMessage);
    }
}
