/*
 * Shared base of every adapter: it holds the plugged unit under the adapter mutex, passes progress
 * reports to the listener and keeps a counter of data arrivals. Record threads call waitForData
 * with the last count they saw, and the receive side calls notifyData to raise the count and wake
 * them.
 */
#include "core/Adapter.h"

#include "core/DataListener.h"
#include "core/Sensor.h"

namespace core {

CAdapter::~CAdapter() = default;

std::string CAdapter::getTriggerSettings()
{
    return "\"\"";
}

void CAdapter::setStopFlag()
{
    m_stopFlag = true;
}

void CAdapter::setSensor(std::shared_ptr<CSensor> sensor)
{
    // previous is declared before the lock, so it is destroyed after the lock is released and the
    // old unit is freed outside the adapter mutex.
    std::shared_ptr<CSensor> previous;
    std::lock_guard lock(m_adapterMutex);
    previous.swap(m_sensor);
    m_sensor = std::move(sensor);
}

std::shared_ptr<CSensor> CAdapter::getSensor() const
{
    std::lock_guard lock(m_adapterMutex);
    return m_sensor;
}

void CAdapter::setSoftwareInfo(const std::string& text)
{
    std::lock_guard lock(m_adapterMutex);
    m_softwareInfo = text;
}

void CAdapter::reportProgress(const std::string& text, float percent)
{
    if (m_listener)
        m_listener->onProgress(text, percent);
}

std::uint64_t CAdapter::dataArrivals() const
{
    std::lock_guard lock(m_dataMutex);
    return m_dataArrivals;
}

bool CAdapter::waitForData(std::uint64_t seen, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_dataMutex);
    // The predicate covers spurious wakeups and an arrival that lands between dataArrivals() and
    // this wait. For example, with seen 5, a notifyData that makes the count 6 returns true; a
    // timeout returns false.
    return m_dataArrived.wait_for(lock, limit, [&] { return m_dataArrivals != seen; });
}

void CAdapter::notifyData()
{
    {
        std::lock_guard lock(m_dataMutex);
        ++m_dataArrivals;
    }
    // Waiters are notified after the data mutex is released.
    m_dataArrived.notify_all();
}

}  // namespace core
