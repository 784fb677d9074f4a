#pragma once

#include "core/QxrCalibrationRecord.h"
#include "core/QxrChannel.h"
#include "core/Sensor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace core {

class IQXRAdapter;
class IQxrBleOperations;

// Base of every Quivo sensor unit: a single sensor reached over Bluetooth LE
// or USB through a Quivo adapter. Reads recorded and idle values through the
// adapter and converts each through its channel, gives and applies the
// settings with the sensor's rates and calibrations, and reads experiments
// stored in the sensor.
//
// Channel numbers count from 1; a channel's index is its number minus 1. The
// active-channel list and every channel mask hold indexes (bit i stands for
// index i). The recursive channel lock guards the channel list, the active
// list, the calibration points and every walk over the channels; a channel's
// own mutex is taken only inside it, after the channel lock.
class CQxrSensor : public CSensor {
public:
    static constexpr float kMaxRateHz = 100.0f;

    explicit CQxrSensor(std::shared_ptr<CAdapter> adapter);
    CQxrSensor(std::shared_ptr<CAdapter> adapter, int sensorType);
    ~CQxrSensor() override;

    void onMeasuringStarted() override {}
    void onRecordingStarted() override {}
    void onMeasuringStopped() override {}
    void onRecordingStopped() override {}
    void onCreated() override {}
    void onDetached() override {}
    int getSensorType() override { return m_sensorType; }
    // On: sets the sensor's clock, reads the adapter's channel mask and builds
    // the channels (once); off: the unit becomes inactive and frees its channels.
    void activate(bool on) override;
    // Reads and converts the channels' idle values; the adapter's answer, -1
    // when inactive, disabled or failing.
    int readCurrentValues() override;
    IChannel* getChannelAt(int index) override;
    void setMode(int mode) override;
    int getMode() override { return m_measuringMode; }
    int getChannelCount(int withInterfaceChannels) override;
    int getSensorMode() override;
    bool setSensorMode(int mode) override;
    bool setSensorModeByName(const std::string& name) override { return false; }
    boost::property_tree::ptree getSettings() override;
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    void setName(const std::string& name) override;
    void setIconPath(const std::string& path) override;
    std::string getName() override;
    std::string getIconPath() override;
    // Active channels with their dependents.
    int getActiveChannelCount(int withInterfaceChannels) override;
    // Stores the mask in the adapter and rebuilds the active list from it;
    // setActiveChannels answers the resulting count.
    void setChannelMask(int port, int mask) override;
    // The adapter's mask, applied to the active list; -1 without a Quivo adapter.
    int readChannelMask() override;
    int getActiveChannelPosition(int channelIndex) override;
    IChannel* getChannelByNumber(int channelNumber) override;
    std::pair<int, const float*> getSamples() override;
    // Tells the adapter to forget its channels, then frees them.
    void clearChannels() override;

    // Reads the recorded data and converts it, row by row, into the sample
    // area; the adapter's sample counter, or a negative code.
    virtual int readValues();
    virtual std::pair<int, int> getChannelModeAndIndex(const IChannel* channel);
    virtual void convertChannelValue(int channelIndex, float& value, int status);
    virtual void getChannels(std::vector<CQxrChannel*>& channels);
    // Reads stored experiment `index` of the sensor: one time per row into
    // `times`, one list per channel into `values`. Blocks for the transfer.
    virtual void readOfflineExperiment(int index, std::vector<float>& times, std::vector<std::vector<float>>& values,
                                       const std::string& progressId, bool moreToFollow, float rateHz);
    virtual float getMaxRate();
    virtual float getMinRate();
    virtual float getDefaultRate();
    virtual int setActiveChannels(int mask);
    virtual std::pair<const int*, int> getActiveChannels();
    // Sends a channel's raw offset to the sensor.
    virtual void sendAdapterValue(int channelIndex, float value);
    // Writes the record to the sensor and installs it in its channel; nothing
    // while inactive; "channel not present" when the record names no channel.
    virtual void setChannelCalibration(QxrCalibrationRecord record);
    virtual void resetCalibration();
    virtual boost::property_tree::ptree getSensorProperties(const boost::property_tree::ptree& request);
    // Replaces the channel at the index. The replaced channel lives on until
    // the channels are cleared, since the adapter may still hold it.
    virtual void setChannel(int index, std::unique_ptr<CQxrChannel> channel);

    // Appends a channel (a null one too, keeping the positions); the unit owns it.
    CQxrChannel* addChannel(std::unique_ptr<CQxrChannel> channel);
    template <class Channel, class... Args>
    Channel* addChannel(Args&&... args)
    {
        auto channel = std::make_unique<Channel>(std::forward<Args>(args)...);
        Channel* raw = channel.get();
        addChannel(std::unique_ptr<CQxrChannel>(std::move(channel)));
        return raw;
    }
    CQxrChannel* getChannel(int index);
    int getStatus() const { return m_status; }
    bool isOfflineReadActive() const { return m_offlineReadActive; }

protected:
    // Per-sensor units create their channels here (numbers 1, 2, ...), set
    // the channel mask (allChannelsMask) and enable idle values. Called by
    // activate, under the channel lock, only while the unit has no channels.
    virtual void buildChannels() {}
    // Every wait of the offline read goes through here.
    virtual void pause(std::chrono::milliseconds duration);
    // One bit for each channel index.
    int allChannelsMask();

    IQXRAdapter* quivoAdapter() const;
    IQxrBleOperations* bleOperations() const;

    std::atomic<int> m_status{0};  // the adapter's sample counter of the last readValues
    std::atomic<bool> m_idleValuesEnabled{false};
    bool m_setClockOnActivate = true;
    std::atomic<bool> m_offlineReadActive{false};
    std::vector<std::unique_ptr<CQxrChannel>> m_channels;         // guarded by m_channelLock
    std::vector<std::unique_ptr<CQxrChannel>> m_retiredChannels;  // guarded by m_channelLock
    std::mutex m_conditionMutex;  // for per-sensor units
    std::condition_variable m_condition;
    // Two-point calibration: raw stage value and scaled target of each point;
    // guarded by m_channelLock.
    float m_calibrationRaw1 = 0.0f;
    float m_calibrationTarget1 = 0.0f;
    float m_calibrationRaw2 = 0.0f;
    float m_calibrationTarget2 = 0.0f;

private:
    void applyChange(const boost::property_tree::ptree& change, int channelField);
    void calibrate(const boost::property_tree::ptree& diff);
    void calibrateOffset(int index, CQxrChannel& channel, float target);
    void calibrateTwoPoint(CQxrChannel& channel, int point, float target1, float target2);
};

}  // namespace core
