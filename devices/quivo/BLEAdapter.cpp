#include "devices/quivo/BLEAdapter.h"

#include "core/DataListener.h"
#include "mathcore/JsonText.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace core {

CBLEAdapter::CBLEAdapter()
{
    m_deviceType = 18;
    m_mode = 0;
}

CBLEAdapter::~CBLEAdapter() = default;

void CBLEAdapter::setSleep(Sleep sleep)
{
    std::lock_guard lock(m_statusMutex);
    m_sleep = std::move(sleep);
}

void CBLEAdapter::pause(std::chrono::milliseconds duration)
{
    Sleep sleep;
    {
        std::lock_guard lock(m_statusMutex);
        sleep = m_sleep;
    }
    if (sleep)
        sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

int CBLEAdapter::send(const std::string& text, bool wait, std::pair<int, int> pair)
{
    SendFunction function;
    {
        std::lock_guard lock(m_statusMutex);
        function = m_sendFunction;
    }
    if (!function)
        return -1;
    try {
        return function(text, wait, pair);
    } catch (const std::exception&) {
        return -1;
    }
}

std::string CBLEAdapter::statusText(const char* key, int value)
{
    // The serial holds characters of the advertised name.
    return "{\"serial\":\"" + mathcore::jsonEscape(getSerial()) + "\",\"" + key + "\":" + std::to_string(value) + "}";
}

IDataListener* CBLEAdapter::listener() const
{
    std::lock_guard lock(m_listenerMutex);
    return m_listener;
}

void CBLEAdapter::setListener(IDataListener* listener)
{
    std::lock_guard lock(m_listenerMutex);
    m_listener = listener;
    if (!listener)
        return;
    while (!m_queuedReports.empty()) {
        const auto [code, text] = m_queuedReports.front();
        m_queuedReports.pop_front();
        try {
            listener->onError(code, text);
        } catch (const std::exception&) {
            m_listener = nullptr;
            return;
        }
        pause(std::chrono::milliseconds(100));
    }
}

void CBLEAdapter::notify(const std::string& text, int code)
{
    const bool hasSession = sessionCount() > 0;
    std::lock_guard lock(m_listenerMutex);
    if (!m_listener) {
        if (m_queuedReports.size() >= kMaxHeldReports)
            m_queuedReports.pop_front();
        m_queuedReports.emplace_back(code, text);
        return;
    }
    if (!hasSession) {
        m_listener = nullptr;
        return;
    }
    try {
        while (!m_queuedReports.empty()) {
            const auto [heldCode, heldText] = m_queuedReports.front();
            m_queuedReports.pop_front();
            m_listener->onError(heldCode, heldText);
        }
        m_listener->onError(code, text);
    } catch (const std::exception&) {
        m_listener = nullptr;
    }
}

void CBLEAdapter::setRssi(int value)
{
    int stored;
    {
        std::lock_guard lock(m_statusMutex);
        m_rssi = value + 120;
        stored = m_rssi;
    }
    notify(statusText("rssi", stored), kRssiCode);
}

int CBLEAdapter::getRssi() const
{
    std::lock_guard lock(m_statusMutex);
    return m_rssi;
}

void CBLEAdapter::setBattery(int level)
{
    {
        std::lock_guard lock(m_statusMutex);
        m_battery = level;
    }
    notify(statusText("battery", level), kBatteryCode);
}

void CBLEAdapter::setMemory(int level)
{
    {
        std::lock_guard lock(m_statusMutex);
        m_memory = level;
    }
    notify(statusText("memory", level), kMemoryCode);
}

int CBLEAdapter::getBattery() const
{
    std::lock_guard lock(m_statusMutex);
    return m_battery;
}

int CBLEAdapter::getMemory() const
{
    std::lock_guard lock(m_statusMutex);
    return m_memory;
}

void CBLEAdapter::setSendFunction(SendFunction function)
{
    std::lock_guard lock(m_statusMutex);
    m_sendFunction = std::move(function);
}

void CBLEAdapter::addSession(IDataListener* session)
{
    std::lock_guard lock(m_sessionMutex);
    m_sessions.push_back(session);
}

void CBLEAdapter::removeSession(IDataListener* session)
{
    if (!session)
        return;
    {
        std::lock_guard lock(m_listenerMutex);
        if (m_listener && m_listener->getSessionNumber() == session->getSessionNumber())
            m_listener = nullptr;
    }
    std::lock_guard lock(m_sessionMutex);
    m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), session), m_sessions.end());
}

std::size_t CBLEAdapter::sessionCount() const
{
    std::lock_guard lock(m_sessionMutex);
    return m_sessions.size();
}

bool CBLEAdapter::stopMeasurement()
{
    // The listener is told on the caller's thread: no thread outlives the call.
    IDataListener* current = listener();
    if (!current)
        return false;
    current->onStopping();
    m_mode = 0;
    return true;
}

}  // namespace core
