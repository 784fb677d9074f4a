// Measurement control and triggers of a session.
#include "core/Trigger.h"
#include "database/ProjectSettings.h"
#include "store/SQLiteDatabase.h"
#include "core/containers/Container.h"
#include "session/FrontendMessage.h"
#include "session/ZelDIMSessionInfo.h"

#include <cmath>
#include <iostream>

std::shared_ptr<CTrigger> CZelDIMSessionInfo::getActiveTrigger() const
{
    // Each trigger getter reads under m_triggerMutex and returns a copy, so the caller can use the
    // trigger after the lock is released.
    std::lock_guard lock(m_triggerMutex);
    return m_activeTrigger;
}

int CZelDIMSessionInfo::getTriggerCount() const
{
    std::lock_guard lock(m_triggerMutex);
    return static_cast<int>(m_triggers.size());
}

int CZelDIMSessionInfo::getActiveTriggerNumber() const
{
    std::lock_guard lock(m_triggerMutex);
    // This is -1 while no trigger is active, which is the value removeTrigger leaves.
    return m_activeTriggerNumber;
}

bool CZelDIMSessionInfo::startMeasurement()
{
    // A trigger stop still waiting belongs to the recording that has ended.
    m_triggerStopPending = false;
    // The active trigger, if any, is reset before the manager starts, whether or not the start
    // then succeeds.
    if (auto trigger = getActiveTrigger())
        trigger->reset();
    const bool started = m_measurementManager.startMeasurement();
    // The front end hears "Recording" only for a recording that runs.
    if (started)
        pushToAll(CFrontendMessage::fromText("Recording", 17, 5));
    return started;
}

bool CZelDIMSessionInfo::stopMeasurement()
{
    // Only in manager state 1 is the recording stopped and stored; the result of saveRecordedData
    // is not passed on to the caller.
    if (m_measurementManager.getState() == 1) {
        m_measurementManager.stopMeasurement();
        saveRecordedData();
        return true;
    }
    // Otherwise a pending stop is cleared and counts as success once; a second call then returns
    // false.
    if (m_stopPending.exchange(false))
        return true;
    return false;
}

int CZelDIMSessionInfo::getMeasurementState()
{
    return m_measurementManager.getState();
}

bool CZelDIMSessionInfo::startHoldMeasurement()
{
    // Unlike startMeasurement, the message goes out before the start and whatever its result.
    pushToAll(CFrontendMessage::fromText("Recording", 26, 5));
    return m_measurementManager.startHoldMeasurement();
}

bool CZelDIMSessionInfo::stopHoldMeasurement()
{
    // Both hold operations act only in manager state 2 and return false otherwise.
    if (m_measurementManager.getState() != 2)
        return false;
    m_measurementManager.stopHoldMeasurement();
    saveRecordedData();
    return true;
}

bool CZelDIMSessionInfo::holdValue()
{
    if (m_measurementManager.getState() != 2)
        return false;
    return m_measurementManager.holdValue(-1.0f);
}

int CZelDIMSessionInfo::addTrigger(unsigned count)
{
    std::lock_guard lock(m_triggerMutex);
    // count is the wanted total, and at most one trigger is added per call: with 2 triggers, count
    // 2 adds none and returns 2, while count 5 adds one and returns 3.
    if (m_triggers.size() >= count)
        return static_cast<int>(m_triggers.size());
    auto trigger = std::make_shared<CTrigger>();
    // The new trigger takes the rate of the first settings document when that document is a
    // CProjectSettings; otherwise it keeps its own rate.
    const auto settings = m_project.getFilesByType(database::kFileSettings);
    if (!settings.empty())
        if (auto* projectSettings = dynamic_cast<database::CProjectSettings*>(settings.front().get()))
            trigger->setRate(projectSettings->getRateInHz());
    m_triggers.push_back(std::move(trigger));
    return static_cast<int>(m_triggers.size());
}

bool CZelDIMSessionInfo::removeTrigger(unsigned number)
{
    std::lock_guard lock(m_triggerMutex);
    if (number >= 1 && number <= m_triggers.size())
        m_triggers.erase(m_triggers.begin() + (number - 1));
    // Compared as the front end's unsigned number: without a number (-1) and
    // without an active trigger (-1) the two are equal. The active number is
    // not renumbered when a trigger below it goes.
    const bool wasActive = number == static_cast<unsigned>(m_activeTriggerNumber);
    if (wasActive) {
        m_activeTrigger.reset();
        m_activeTriggerNumber = -1;
        m_triggerArmed = false;
    }
    return wasActive;
}

bool CZelDIMSessionInfo::selectTrigger(int number)
{
    std::lock_guard lock(m_triggerMutex);
    // Selecting the number that is already active, or any number when there are no triggers,
    // returns false and changes nothing.
    if (m_triggers.empty() || number == m_activeTriggerNumber)
        return false;
    if (number < 1 || number > static_cast<int>(m_triggers.size()))
        return false;
    m_activeTrigger = m_triggers[number - 1];
    m_activeTriggerNumber = number;
    m_triggerArmed = m_activeTrigger != nullptr;
    return true;
}

int CZelDIMSessionInfo::setTriggerCondition(int sensorId, const std::string& serial, unsigned number,
                                            const TriggerCondition& condition)
{
    // Sensor id 256 selects a calculated-channel container name. The result is -2 when the manager
    // has no such container, -1 for a number outside 1..size, and the number otherwise.
    const std::string name = sensorId == 256 ? buildContainerName("calculatedchannel", 256, serial)
                                             : buildContainerName("channel", sensorId, serial);
    if (!m_measurementManager.getContainer(name, true))
        return -2;
    // The trigger is copied out under the lock and updated after the lock is released.
    std::shared_ptr<CTrigger> trigger;
    {
        std::lock_guard lock(m_triggerMutex);
        if (number == 0 || number > m_triggers.size())
            return -1;
        trigger = m_triggers[number - 1];
    }
    trigger->updateCondition(serial, condition);
    return static_cast<int>(number);
}

void CZelDIMSessionInfo::setTriggerValues(int type, int value)
{
    auto trigger = getActiveTrigger();
    if (!trigger)
        return;
    // Type 0 enables the window with 0, type 1 enables it with value, and type 2 disables it with
    // value; other types change nothing.
    if (type == 0)
        trigger->setPretriggerWindow(true, 0);
    else if (type == 1)
        trigger->setPretriggerWindow(true, value);
    else if (type == 2)
        trigger->setPretriggerWindow(false, value);
}

bool CZelDIMSessionInfo::setMeasuringRate(bool single, float rateHz)
{
    {
        std::lock_guard lock(m_triggerMutex);
        for (const auto& trigger : m_triggers)
            trigger->setRate(std::isfinite(rateHz) ? std::trunc(rateHz) : rateHz);
    }
    // A missing rate keeps the one the project has.
    if (std::isfinite(rateHz) && rateHz > 0.0f) {
        auto settings = getProjectSettings();
        settings->setRate(single, rateHz);
        try {
            // Only a project with a stored id is written. A failed save and an exception both
            // report error 8, and the method carries on either way.
            if (m_project.getId() >= 0 && !SQLiteDatabase::getInstance().saveFile(*settings)) {
                std::cout << "session " << m_sessionNumber << ": the rate could not be saved" << std::endl;
                onError(8, kSaveFailed);
            }
        } catch (const std::exception& e) {
            std::cout << "session " << m_sessionNumber << ": " << e.what() << std::endl;
            onError(8, kSaveFailed);
        }
    }
    // The manager gets the untruncated rate, even one that is not finite or not positive, and the
    // call always returns true.
    m_measurementManager.setRate(rateHz);
    return true;
}
