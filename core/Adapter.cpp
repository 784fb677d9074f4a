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

}  // namespace core
