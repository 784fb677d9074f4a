#pragma once

#include "core/QxrCalibrationRecord.h"
#include "core/QxrChannel.h"
#include "core/UnitSensor.h"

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
class CQxrSensor : public CUnitSensor<CQxrChannel> {
public:
    static constexpr float kMaxRateHz = 100.0f;

    // A unit class's base: up to 100 Hz until the unit sets its own rate.
    explicit CQxrSensor(std::shared_ptr<CAdapter> adapter);
    // The generic unit of a sensor type without a unit class: no channels and
    // no rate (0 Hz).
    CQxrSensor(std::shared_ptr<CAdapter> adapter, int sensorType);
    ~CQxrSensor() override;

    // On: sets the sensor's clock, reads the adapter's channel mask and builds
    // the channels (once); off: the unit becomes inactive and frees its channels.
    void activate(bool on) override;
    // Reads and converts the channels' idle values; the adapter's answer, -1
    // when inactive, disabled or failing.
    int readCurrentValues() override;
    boost::property_tree::ptree getSettings() override;
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // Active channels with their dependents.
    int getActiveChannelCount(int withInterfaceChannels) override;
    // Stores the mask in the adapter and rebuilds the active list from it;
    // setActiveChannels answers the resulting count.
    void setChannelMask(int port, int mask) override;
    // The adapter's mask, applied to the active list; -1 without a Quivo adapter.
    int readChannelMask() override;
    int getActiveChannelPosition(int channelIndex) override;
    // Tells the adapter to forget its channels, then frees them.
    void clearChannels() override;

    // Reads the recorded data and converts it, row by row, into the sample
    // area; the adapter's sample counter, or a negative code.
    virtual int readValues();
    virtual std::pair<int, int> getChannelModeAndIndex(const IChannel* channel);
    virtual void getChannels(std::vector<CQxrChannel*>& channels);
    // Reads stored experiment `index` of the sensor: one time per row into
    // `times`, one list per channel into `values`. Blocks for the transfer.
    virtual void readOfflineExperiment(int index, std::vector<float>& times, std::vector<std::vector<float>>& values,
                                       const std::string& progressId, bool moreToFollow, float rateHz);
    int setActiveChannels(int mask) override;
    // Sends a channel's raw offset to the sensor.
    virtual void sendAdapterValue(int channelIndex, float value);
    // Writes the record to the sensor and installs it in its channel; nothing
    // while inactive; "channel not present" when the record names no channel.
    virtual void setChannelCalibration(QxrCalibrationRecord record);
    virtual void resetCalibration();
    virtual boost::property_tree::ptree getSensorProperties(const boost::property_tree::ptree& request);
    // Replaces the channel at the index. The replaced channel lives on until
    // the channels are cleared, since the adapter may still hold it.
    void setChannel(int index, std::unique_ptr<CQxrChannel> channel) override;

    // The recursive channel lock, for an adapter that configures the unit's
    // channels from its receive path (taken before any adapter lock there).
    std::recursive_mutex& channelLock() { return m_channelLock; }
    int getStatus() const { return m_status; }
    bool isOfflineReadActive() const { return m_offlineReadActive; }
    // A flag that ends readOfflineExperiment early once set (within one of
    // its waits); null for none. The read keeps what it has by then.
    void setOfflineReadStop(std::shared_ptr<const std::atomic<bool>> stop);
    // Values one offline read keeps at most, over all channels.
    static constexpr std::size_t kMaxOfflineValues = std::size_t(1) << 22;

protected:
    // A calibration value as a record word; throws std::runtime_error
    // ("calibration refused: ...") when it is not finite or beyond the limit.
    static std::int32_t calibrationWord(double value, const char* what, double limit = 2147483647.0);
    // Every wait of the offline read goes through here.
    virtual void pause(std::chrono::milliseconds duration);
    // One bit for each channel index: the channel mask per-sensor units set
    // in buildChannels, where they also enable idle values.
    int allChannelsMask();

    IQXRAdapter* quivoAdapter() const;
    IQxrBleOperations* bleOperations() const;

    // One hand-off of recorded data into the raw area.
    struct RecordedData {
        bool adapter = false;  // a Quivo adapter answered
        int answer = -1;       // its answer: below 0 when nothing is new
        int status = -1;       // its sample counter
        int channels = 0;      // the blocks (channels) of the hand-off
        int length = 0;        // ints handed off, within [0, room]
        std::int32_t* raw = nullptr;
    };
    // Takes at most `room` ints (at most the raw area) from the adapter,
    // asking for `channels` blocks; status and channels keep the values given
    // when the adapter leaves them.
    RecordedData takeRecordedData(int channels, int room, int status = -1);

    std::atomic<int> m_status{0};  // the adapter's sample counter of the last readValues
    std::atomic<bool> m_idleValuesEnabled{false};
    bool m_setClockOnActivate = true;
    std::atomic<bool> m_offlineReadActive{false};
    std::mutex m_offlineStopMutex;
    std::shared_ptr<const std::atomic<bool>> m_offlineStop;  // guarded by m_offlineStopMutex
    std::vector<std::unique_ptr<CQxrChannel>> m_retiredChannels;  // guarded by m_channelLock
    std::mutex m_conditionMutex;  // for per-sensor units
    std::condition_variable m_condition;
    // Two-point calibration: raw stage value and scaled target of each point;
    // guarded by m_channelLock.
    float m_calibrationRaw1 = 0.0f;
    float m_calibrationTarget1 = 0.0f;
    float m_calibrationRaw2 = 0.0f;
    float m_calibrationTarget2 = 0.0f;

    // The common two-point calibration: point 1 keeps the raw reading and
    // target, point 2 sends and installs the record through both points.
    void calibrateTwoPoint(CQxrChannel& channel, int point, float target1, float target2);

private:
    void applyChange(const boost::property_tree::ptree& change, int channelField);
    void calibrate(const boost::property_tree::ptree& diff);
    void calibrateOffset(int index, CQxrChannel& channel, float target);
};

extern template class CUnitSensor<CQxrChannel>;

}  // namespace core
