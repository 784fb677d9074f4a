/*
 * Test doubles that keep what the adapter reports to a session, so tests can read it back
 * afterwards. RecordingListener stores each onError code and text under its mutex and counts
 * onStopping calls; every other data-listener callback does nothing and returns a neutral value.
 * DeviceEvents turns each device callback into one "<event> <serial>" string. take() then hands
 * over everything gathered so far and starts an empty list.
 */
#pragma once

#include "core/DataListener.h"
#include "core/Device.h"
#include "core/DevicesListener.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quivotest {

// A session's data-listener face that keeps what the adapter tells it.
class RecordingListener : public IDataListener {
public:
    // The number is what getSessionNumber reports, so several sessions on one adapter can be told
    // apart.
    explicit RecordingListener(int number = 1) : m_number(number) {}

    void onError(int code, const std::string& text) override
    {
        // With throws set, the call fails before anything is stored, so messages only ever holds
        // errors that were delivered.
        if (throws)
            throw std::runtime_error("connection gone");
        std::lock_guard lock(mutex);
        messages.emplace_back(code, text);
    }
    // stops is atomic because onStopping does not take the mutex.
    void onStopping() override { ++stops; }
    int getSessionNumber() override { return m_number; }

    void onChannelValues(const std::string&, const ChannelValue*, int) override {}
    void onRawValues(const std::string&, int, const mathcore::SingleChannelDataRange&, float) override {}
    void onDataFrame(const std::string&, int, const std::string&, int, float) override {}
    void onErrorTree(int, const boost::property_tree::ptree&) override {}
    int getMeasurementState() override { return 0; }
    void onProgress(const std::string&, float) override {}
    bool startMeasurement() override { return false; }
    void onRecordingEnded(int) override {}
    void onScopeAnalysis(const std::string&, int, const std::string&, const ScopeAnalysis&) override {}
    void onTriggerSample(const std::string&, int, bool*, mathcore::MultiChannelDataBuffer*, bool*, float,
                         float) override
    {
    }
    int onTriggerStopped(mathcore::MultiChannelDataBuffer*, const std::string&, std::vector<int>&, float*, float*,
                         bool*) override
    {
        return 0;
    }
    bool hasActiveTrigger() override { return false; }
    database::CVisualElement* getVisualElement(int) override { return nullptr; }

    // Returns a copy taken under the lock, so the caller can walk it while the adapter keeps
    // reporting.
    std::vector<std::pair<int, std::string>> received()
    {
        std::lock_guard lock(mutex);
        return messages;
    }

    bool throws = false;
    std::atomic<int> stops{0};
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> messages;

private:
    int m_number;
};

// A session's device face that keeps what it is told, as "<event> <serial>".
class DeviceEvents : public core::IDevicesListener {
public:
    void onDeviceRemoved(const std::shared_ptr<core::CDevice>& device) override { add("removed", device); }
    int onDeviceAdded(const std::shared_ptr<core::CDevice>& device) override
    {
        add("added", device);
        return 0;
    }
    void onSensorDeviceAdded(const std::shared_ptr<core::CDeviceWithSensor>& device) override
    {
        add("created", device);
    }
    void onDeviceDetached(const std::shared_ptr<core::CDevice>& device) override { add("detached", device); }
    void onDeviceLockChanged(const std::shared_ptr<core::CDevice>& device, bool locked) override
    {
        add(locked ? "locked" : "unlocked", device);
    }

    std::vector<std::string> take()
    {
        std::lock_guard lock(m_eventsMutex);
        // Swapping in an empty vector under the same lock means no event is lost or returned twice
        // between two takes.
        return std::exchange(m_events, {});
    }

private:
    void add(const char* what, const std::shared_ptr<core::CDevice>& device)
    {
        std::lock_guard lock(m_eventsMutex);
        // A null device is recorded as "none" rather than dereferenced.
        m_events.push_back(std::string(what) + " " + (device ? device->getSerial() : "none"));
    }
    std::mutex m_eventsMutex;
    std::vector<std::string> m_events;
};

}  // namespace quivotest
