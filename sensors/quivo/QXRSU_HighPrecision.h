#pragma once

#include "sensors/quivo/QxrChannels.h"
#include "sensors/quivo/QxrSensorUnit.h"

#include <string>
#include <vector>

namespace core {

// High-precision temperature. Type id 10058, up to 10 Hz; channels 1 and 2
// (mask 3) in °C. The sensor mode is only kept; its settings diffs are the
// full form with the common calibration.
class CQXRSU_HighPrecisionTemp : public CQxrUnit<CQXRSU_HighPrecisionTemp, CQxrSimpleUnit> {
public:
    static constexpr int kTypeId = 10058;
    static constexpr float kMaxRate = 10.0f;
    static constexpr int kChannelMask = 0x3;

    using CQxrUnit::CQxrUnit;

    bool setSensorMode(int mode) override { return CQxrSensor::setSensorMode(mode); }
    int setSensorModeText(const std::string&) { return 0; }
    bool setSensorModeByName(const std::string&) override { return false; }
    void applySettingsDiff(const boost::property_tree::ptree& diff) override { CQxrSensor::applySettingsDiff(diff); }

protected:
    int channelMask() const override { return kChannelMask; }
    void buildChannels() override
    {
        for (int number = 1; number <= 2; ++number)
            addChannel<su_qxr_HighPrecisionTemp::CQXRChannel_HighPrecisionTemp>(m_adapter, number);
    }
};

// High-precision conductivity. Type id 10059, up to 10 Hz; channel 1 the
// conductivity (µS/cm), channel 2 the cell's temperature (°C), mask 3. Every
// conductivity value is compensated with the temperature read with it; only
// the conductivity channel is offered. Its two-point calibration keeps the
// points in raw units of 512 counts and writes the record to the sensor,
// which reports it back as channel information.
class CQXRSU_Conductivity_High_Precise : public CQxrUnit<CQXRSU_Conductivity_High_Precise, CQxrSimpleUnit> {
public:
    static constexpr int kTypeId = 10059;
    static constexpr float kMaxRate = 10.0f;
    static constexpr int kChannelMask = 0x3;
    // Raw counts per raw unit of the calibration points.
    static constexpr float kRawUnit = 0.001953125f;

    using CQxrUnit::CQxrUnit;

    void activate(bool on) override;
    bool setSensorMode(int mode) override { return CQxrSensor::setSensorMode(mode); }
    int setSensorModeText(const std::string&) { return 0; }
    bool setSensorModeByName(const std::string&) override { return false; }
    // Conductivity then temperature; the conductivity compensated with the
    // temperature of the same poll.
    int readCurrentValues() override;
    // The full form; calibration type 2 is the unit's own, type 1 does nothing.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // Recorded conductivity samples come as pairs of the value and the
    // temperature measured with it; the temperature channel's samples follow.
    int readValues() override;
    // Only the conductivity channel.
    void getChannels(std::vector<CQxrChannel*>& channels) override;
    // Writes the record to the sensor and has the sensor report the channels
    // again, which installs it; nothing while inactive.
    void setChannelCalibration(QxrCalibrationRecord record) override;

    // The stored calibration points: raw units and scaled values.
    float pointRaw(int point) const { return point == 1 ? m_calibrationRaw1 : m_calibrationRaw2; }
    float pointValue(int point) const { return point == 1 ? m_calibrationTarget1 : m_calibrationTarget2; }

protected:
    int channelMask() const override { return kChannelMask; }
    void buildChannels() override;

private:
    void calibrateTwoPoint(const CalibrationRequest& request);
    su_qxr_Conductivity_High_Precise::CQXRChannel_Conductivity_High_Precise* conductivityChannel();
};

}  // namespace core
