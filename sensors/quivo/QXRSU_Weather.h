#pragma once

#include "core/QxrValueCalculator.h"
#include "sensors/quivo/QxrSensorUnit.h"

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <string>

// The weather sensor (seventeen channels) and the force/acceleration sensor
// (seven): every channel built at once, and every mode change selects all
// channels again.

namespace core {

namespace su_qxr_Weather {

// By channel argument: 14 and 15 a signed 24-bit reading in ten-thousandths,
// 4 tenths, 3 hundredths; any other passes unchanged.
class CQXRValCalc_Weather : public CQxrValueCalculator {
public:
    CQXRValCalc_Weather(int unit, int variant, int channel, QxrCalibrationRecord record);
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
    int getChannel() const { return m_channel; }

private:
    int m_channel;
};

// One of the weather sensor's channels; unit code and calculator by number
// (1 to 17). Another number keeps no calculator.
class CQXRChannel_Weather final : public CQxrChannel {
public:
    CQXRChannel_Weather(std::shared_ptr<CAdapter> adapter, int channelNumber, int channelCount);
    // The unit code of a channel number; 0 outside 1 to 17.
    static int unitOf(int channelNumber);

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

}  // namespace su_qxr_Weather

namespace su_qxr_force_acceleration {

// By channel argument: 1 the force through the record's points; 2 to 4 g
// in 1/2048; 5 and up angular velocity in hundredths; 0 and below unchanged.
class CQXRValCalc_Force_Acceleration : public CQxrValueCalculator {
public:
    CQXRValCalc_Force_Acceleration(int unit, int variant, int channel, QxrCalibrationRecord record);
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
    int getChannel() const { return m_channel; }

private:
    int m_channel;
};

// N (34) for channel 1, g (20) for 2 to 4, ω (83) for 5 to 7; the unit
// registers seven.
class CQXRChannel_Force_Acceleration final : public CQxrChannel {
public:
    CQXRChannel_Force_Acceleration(std::shared_ptr<CAdapter> adapter, int channelNumber);
    static int unitOf(int channelNumber);

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

}  // namespace su_qxr_force_acceleration

// What both units share: all channels at activation, the mode told to every
// channel and all channels selected again on each change.
class CQxrAllChannelsUnit : public CQxrSensor {
public:
    using CQxrSensor::CQxrSensor;

    void activate(bool on) override;
    // False when the mode is the current one or the unit has no channels
    // (nothing changes then); a mode the sensor has not (outside 0 to 254)
    // throws std::invalid_argument.
    bool setSensorMode(int mode) override;
    bool setSensorModeByName(const std::string& name) override;
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    int getAllowedChannelsMask() override = 0;

protected:
    virtual int unitChannelCount() const = 0;
    // The weather unit's diffs also carry "additional.mode".
    virtual bool takesModeInDiff() const { return false; }
};

// Weather. Type id 10044, up to 10 Hz; channels 1 to 17.
class CQXRSU_Weather : public CQxrUnit<CQXRSU_Weather, CQxrAllChannelsUnit> {
public:
    static constexpr int kTypeId = 10044;
    static constexpr float kMaxRate = 10.0f;

    using CQxrUnit::CQxrUnit;

    int getAllowedChannelsMask() override;

protected:
    void buildChannels() override;
    int unitChannelCount() const override { return m_channelCount; }
    bool takesModeInDiff() const override { return true; }

private:
    int m_channelCount = 17;
};

// Force and acceleration. Type id 10037, up to 1000 Hz; channel 1 the force,
// 2 to 4 acceleration and 5 to 7 angular velocity.
class CQXRSU_Force_Acceleration : public CQxrUnit<CQXRSU_Force_Acceleration, CQxrAllChannelsUnit> {
public:
    static constexpr int kTypeId = 10037;
    static constexpr float kMaxRate = 1000.0f;
    static constexpr int kChannelCount = 7;

    using CQxrUnit::CQxrUnit;

    int getAllowedChannelsMask() override { return 127; }

protected:
    void buildChannels() override;
    int unitChannelCount() const override { return kChannelCount; }
};

}  // namespace core
