#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"

#include <mutex>

namespace core {

namespace su_radioactivity {

// Counts: count × gain + offset.
class CT4ValCalRadioactivity : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;
};

// The tube voltage passes through; only the calibration pair applies.
class CT4ValCalRadioVoltage : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float&) override {}
    void applyGainAndOffset(float&) override {}
};

// Counts (unit code 51), calibration block 1; its range index is the gate mode.
class CT4Channel_Radioactivity : public CT4Channel {
public:
    CT4Channel_Radioactivity(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

// The tube voltage set (volts, unit code 11 through its calculator), block 2.
class CT4Channel_RadioVoltage : public CT4Channel {
public:
    CT4Channel_RadioVoltage(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_radioactivity

// Counter tube with an adjustable voltage. Sensor id 24, up to 200 Hz.
//
// | position | number | channel                  | shows                        |
// |----------|--------|--------------------------|------------------------------|
// | 0        | 1      | CT4Channel_Radioactivity | counts, or gate sums         |
// | 1        | 2      | CT4Channel_RadioVoltage  | the tube voltage set         |
//
// The tube voltage is the sensor mode. The count channel's range index picks
// the gate mode: 1 sums the counts of 10 samples, 2 of 60, and the channel
// shows each complete gate's sum until the next one completes. A sample
// belongs to gate G when its own running number n lies in ((G-1)·g, G·g], so
// gates run on across reads and no count is lost between them.
class CT4SU_Radioactivity : public CT4Unit<CT4SU_Radioactivity, CT4Sensor> {
public:
    static constexpr int kSensorId = 24;
    static constexpr float kMaxRate = 200.0f;
    // The highest voltage whose command value is not negative.
    static constexpr int kMaxTubeVoltage = 613;

    using CT4Unit::CT4Unit;

    void onMeasuringStarted() override;
    // On: both channels, interface channels 0 to 2 switched on, then 500 V.
    void activate(bool on) override;
    // "additional.mode" is the tube voltage; "diffs" take unit, range (the
    // gate mode), tare and the display fields. Every value is checked first:
    // a bad one throws std::invalid_argument and nothing changes.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    int readValues() override;
    // status: the sample's own running number (0 and below: no gating).
    void convertChannelValue(int channelIndex, float& value, int status) override;

    // False, with nothing sent, for the current voltage or one outside 0 to kMaxTubeVoltage.
    bool setTubeVoltage(int volts);
    // The count channel's range index, then the interface's gate commands.
    void setGateMode(int mode);

protected:
    void buildChannels() override;

private:
    void countChannelValue(CT4Channel& channel, float value, int sampleNumber);

    std::mutex m_voltageMutex;  // makes compare-and-send of the voltage one step
    int m_gateNumber = 1;       // guarded by m_channelLock
    float m_gateSum = 0.0f;     // guarded by m_channelLock
    int m_gateSamples = 0;      // guarded by m_channelLock: samples summed in this gate
};

}  // namespace core
