#pragma once

#include "core/QxrChannel.h"
#include "sensors/quivo/QxrSensorUnit.h"

#include <atomic>
#include <memory>

namespace core {

class CQxrBleRadioactivityAdapter;

namespace su_qxr_radioactivity {

// Counts per second: the linear scaling divided by the gate time in
// seconds, or by 60 without a gate time (0).
class CQXRValCalRadioactivity final : public CQxrValueCalculator {
public:
    CQXRValCalRadioactivity(int unit, int variant, QxrCalibrationRecord record);

    void scaleLinear(float& value) override;
    void setGateTime(int seconds) { m_gateTime = seconds; }
    int getGateTime() const { return m_gateTime; }

private:
    int m_gateTime = 0;
};

// The counter (unit code 51); registers as the unit's one channel.
class CQXRChannel_Counter final : public CQxrChannel {
public:
    static constexpr int kUnit = 51;

    CQXRChannel_Counter(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // Hands the gate time to the calculator; nothing without one.
    void setGateTime(int seconds);
    // The calculator's gate time, -1 without a calculator.
    int getGateTime() const;

protected:
    // A fresh calculator (a new channel, a configuration reply, a tare)
    // divides by the gate time of the adapter's gate code in force.
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

}  // namespace su_qxr_radioactivity

// Radioactivity. Type id 10025, up to 100 Hz; one counter channel (number
// 1, mask 1). A gate time chosen by index through a "range" change makes the
// sensor count over that time: each sample is then one gate period, its count
// divided by the time, and the reported sample index advances by rate x gate
// time per sample. "additional.buzzer" switches the sensor's buzzer; the
// settings report its state as "sonder.BuzzerAvailable".
class CQXRSU_Radioactivity : public CQxrUnit<CQXRSU_Radioactivity, CQxrSensor> {
public:
    static constexpr int kTypeId = 10025;
    static constexpr float kMaxRate = 100.0f;
    static constexpr int kGateIndexes = 7;  // 0 (no gate time) to 6

    explicit CQXRSU_Radioactivity(std::shared_ptr<CAdapter> adapter);

    // On: the counter (it registers), mask 1, the sensor's mode 1 and sensor
    // mode 0. Off: the channel goes; the scale and the adapter's gate stay.
    void activate(bool on) override;
    // The sensor has mode 0 only: nothing before activation (false), another
    // mode refused (std::invalid_argument) without a change.
    bool setSensorMode(int mode) override;
    // The base's settings with the buzzer state (one exchange with the sensor).
    boost::property_tree::ptree getSettings() override;
    // The buzzer, then per change: "range" the gate index, "average" the
    // window, then unit, tare and display fields. A gate index outside 0 to 6
    // refuses the whole change (std::invalid_argument) before anything applies.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // The base's read; the first sample's index times the scale.
    int readValues() override;
    // The base's read with the scale at 1, restored afterwards.
    void readOfflineExperiment(int index, std::vector<float>& times, std::vector<std::vector<float>>& values,
                               const std::string& progressId, bool moreToFollow, float rateHz) override;

    float sampleIndexScale() const { return m_scale; }

protected:
    void buildChannels() override;

private:
    CQxrBleRadioactivityAdapter* radioactivityAdapter() const;
    void selectGate(su_qxr_radioactivity::CQXRChannel_Counter& channel, int index);

    std::atomic<float> m_scale{1.0f};
};

}  // namespace core
