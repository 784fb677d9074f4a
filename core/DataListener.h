#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>
#include <utility>
#include <vector>

namespace database {
class CVisualElement;
}
namespace mathcore {
class MultiChannelDataBuffer;
struct SingleChannelDataRange;
}  // namespace mathcore

// One current value of a channel.
struct ChannelValue {
    int channel;
    float value;
};

// Results of a scope analysis of one channel.
struct ScopeAnalysis {
    float frequency = 0.0f;
    float period = 0.0f;
    float peakPeak = 0.0f;
    float eff = 0.0f;
    float offset = 0.0f;
};

// What recordings produce, reported to the front-end session, and the few
// questions containers and adapters ask it. Called from many threads.
class IDataListener {
public:
    virtual ~IDataListener() = default;

    // Current values of a container's channels while no recording runs.
    virtual void onChannelValues(const std::string& containerName, const ChannelValue* values, int count) = 0;
    virtual void onRawValues(const std::string& containerName, int visualElementId,
                             const mathcore::SingleChannelDataRange& block, float time) = 0;
    virtual void onDataFrame(const std::string& containerName, int visualElementId, const std::string& frame,
                             int endIndex, float time) = 0;
    virtual void onError(int code, const std::string& text) = 0;
    virtual void onErrorTree(int code, const boost::property_tree::ptree& tree) = 0;
    // 0 idle, 1 measuring, 2 hold measurement.
    virtual int getMeasurementState() = 0;
    // A recording ended on the device side.
    virtual void onStopping() = 0;
    virtual int getSessionNumber() = 0;
    virtual void onProgress(const std::string& event, float percent) = 0;
    virtual bool startMeasurement() = 0;
    // The recording has to end; the argument is not read.
    virtual void onRecordingEnded(int reason) = 0;
    virtual void onScopeAnalysis(const std::string& containerId, int channel, const std::string& spectrum,
                                 const ScopeAnalysis& values) = 0;
    // Every new sample of a channel that may carry a trigger condition.
    virtual void onTriggerSample(const std::string& containerName, int channelIndex, bool* fired,
                                 mathcore::MultiChannelDataBuffer* buffer, bool* stopped, float value,
                                 float time) = 0;
    // A stop fired: which channels to keep and from when.
    virtual int onTriggerStopped(mathcore::MultiChannelDataBuffer* buffer, const std::string& containerName,
                                 std::vector<int>& channels, float* startTime, float* window, bool* fft) = 0;
    virtual bool hasActiveTrigger() = 0;
    // The visual element of the open project with that document id, or null.
    virtual database::CVisualElement* getVisualElement(int id) = 0;
};
