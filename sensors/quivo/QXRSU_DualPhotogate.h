#pragma once

#include "core/QxrChannel.h"
#include "core/QxrValueCalculator.h"
#include "sensors/quivo/QxrGateUnit.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace core {

class CQxrBleDualPhotogateAdapter;

namespace su_qxr_DualPhotogate {

// Gate times: the sensor's microseconds as milliseconds; no linear stage.
class CQXRValCalDualPhotogate : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override { value /= 1000.0f; }
    void scaleLinear(float&) override {}
};

// The channel of one gate, or one computed channel (speeds, accelerations)
// of the dual photogate. Announces itself to the front end through its
// adapter (code 200): added when made, updated when the sensor's report has
// configured it, removed when it goes.
//
// The evaluation state below is guarded by the unit's channel lock.
class CQXRChannel_DualPhotogate : public CQxrChannel {
public:
    CQXRChannel_DualPhotogate(std::shared_ptr<CAdapter> adapter, int channelNumber);
    ~CQXRChannel_DualPhotogate() override;

    // 0 for a count (unit 1) of a gate below 5; else the decimal places.
    int getDecimalPlaces() const override;
    // Stores the description the sensor's report gives and announces the update.
    void setDescription(const ChannelDescription& description) override;
    // {"gate": "updated", ...} of this channel.
    void announceUpdate();

    float latchTime()
    {
        previousTime = eventTime;
        return previousTime;
    }
    int nextCount() { return ++eventCount; }

    float previousTime = 0.0f;
    float eventTime = 0.0f;  // ms
    float heldValue = 0.0f;
    int gateState = 0;
    int eventCount = 0;
    int heldCount = 0;

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;

private:
    void announce(const std::string& text);
    std::string serialText();
};

}  // namespace su_qxr_DualPhotogate

// The dual photogate (type id 10043, up to 1000 Hz): light gates plugged
// into its sockets. The sensor's gate reports make, keep and remove one
// channel per gate (numbered by socket); in the speed modes the unit adds
// computed channels 8 to 12. The sensor mode picks the evaluation of the
// gate events: 0 blocking times, 1 blocking durations, 2 periods, 3 counts,
// 4 speeds at two gate pairs and the acceleration between them, 5 distance,
// speed and acceleration from the pulses of gate 2 or 4.
//
// Each read gives at most kMaxValues values, each with its own time (the
// sample area holds the count's values, then as many times in seconds);
// what does not fit waits for the next read. Active-list entries are channel
// indexes: index i stands for the channel numbered i + 1.
class CQXRSU_DualPhotogate : public CQxrGateUnit<CQXRSU_DualPhotogate> {
public:
    static constexpr int kTypeId = 10043;
    static constexpr float kMaxRate = 1000.0f;
    static constexpr int kMaxValues = 160;
    static constexpr int kModeCount = 6;
    // Event records waiting for a read at most; beyond them the events stay
    // in the adapter.
    static constexpr std::size_t kMaxPendingRecords = std::size_t(kSampleCapacity) / 3 + 1;
    static constexpr float kStepLengthFactor = 42.0f;
    static constexpr float kStepLengthDivisor = 10.0f;
    static constexpr float kSpeedDistance = 12.8f;  // the speed of a gate pair is this over the time, in ms

    explicit CQXRSU_DualPhotogate(std::shared_ptr<CAdapter> adapter);
    ~CQXRSU_DualPhotogate() override;

    // Recording starts (mode 1): the period of a sample, the channels'
    // evaluation state reset, the computed channels of the mode picked.
    void onMeasuringStarted() override;
    // Recording ends (mode 0): each channel shows its last value given out.
    void onMeasuringStopped() override;
    // On: the sensor reports its gates. Off: every channel goes.
    void activate(bool on) override;
    // Modes 0 to 5; false for the current mode or another number. The
    // channels take the mode's units and the sensor reports its gates again.
    bool setSensorMode(int mode) override;
    bool setSensorModeByName(const std::string& name) override { return setSensorModeText(name); }
    bool setSensorModeText(const std::string& text);
    // The settings; with "connectedsensors" in the request the sensor also
    // reports its gates again.
    boost::property_tree::ptree getSettingsFor(const std::string& request) override;
    // Mode ("additional.mode") and the channels' unit, tare, colour, line
    // and decimal places; no calibration.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // The channel numbered index + 1.
    IChannel* getChannelAt(int index) override;
    // The event evaluation: 0 with the values and times in the sample area;
    // the adapter's negative answer when nothing is new.
    int readValues() override;

    // The adapter's channel callback: the gate at gateIndex (from 0) is
    // present (150) or not (0); the gate's channel, or null.
    CQxrChannel* gateReply(int presence, int gateIndex);

    // The computed channels picked at the recording start (0: none).
    int pairChannelA() const { return m_channelA; }

private:
    using GateChannel = su_qxr_DualPhotogate::CQXRChannel_DualPhotogate;

    struct Record {
        int channel;
        int index;
        float value;
        int count;
    };

    GateChannel* findChannel(int number);
    GateChannel* pickedChannel(int number) { return number > 0 ? findChannel(number) : nullptr; }
    GateChannel* makeChannel(int number, int unit);
    void deleteChannels(bool (*which)(int number, int reference), int reference);
    void announceAll(int first, int second);
    bool isActive(int number) const;
    int sampleIndex(float time) const;
    float rowRate() const;
    void evaluate(const std::int32_t* ints, int count, int mode, std::vector<Record>& records);
    void evaluateEvent(int mode, int gate, int state, std::uint32_t time, std::vector<Record>& records);
    void evaluatePair(int gate, float time, std::vector<Record>& records);
    void evaluatePulse(GateChannel& gate, float time, std::vector<Record>& records);
    void sortRecords(std::vector<Record>& records, int mode) const;
    int mergeRows(int mode);

    float m_samplePeriod = 1.0f;  // ms per sample
    float m_rate = 1000.0f;       // Hz, read at each evaluation
    // Numbers of the computed channels picked at the recording start, 0 for none.
    int m_channelA = 0, m_channelB = 0, m_channelC = 0, m_channelD = 0;
    std::vector<Record> m_records;  // the recording thread's: evaluated, not yet given out
    std::vector<Record> m_fresh;
};

}  // namespace core
