#pragma once

#include "core/DataListener.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quivotest {

// A session's data-listener face that keeps what the adapter tells it.
class RecordingListener : public IDataListener {
public:
    explicit RecordingListener(int number = 1) : m_number(number) {}

    void onError(int code, const std::string& text) override
    {
        if (throws)
            throw std::runtime_error("connection gone");
        std::lock_guard lock(mutex);
        messages.emplace_back(code, text);
    }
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

}  // namespace quivotest
