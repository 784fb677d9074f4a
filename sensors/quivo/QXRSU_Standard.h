#pragma once

#include "sensors/quivo/QxrChannels.h"
#include "sensors/quivo/QxrStandardUnit.h"
#include "sensors/quivo/QxrValueCalculators.h"

// The standard Quivo units: one channel each, their channel classes and the
// calculators only they use.

namespace core {

namespace su_qxr_SkinResistance {

// Skin conductance in µS from the electrode bridge's reading less the offset.
class CQXRValCalc_SkinResistance : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

// µS (18).
using CQXRChannel_SkinResistance = CQxrChannelOf<CQXRValCalc_SkinResistance, 18, 1>;

}  // namespace su_qxr_SkinResistance

namespace su_qxr_Methane {

// A four-point characteristic: raw points at words 11 to 14, concentrations
// at words 21 to 24; straight lines between them on the reading truncated to
// an integer, the end concentrations outside, then divided by the divisor.
class CQXRValCalMethane : public CQxrValueCalculator {
public:
    static constexpr int kPoints = 4;

    CQXRValCalMethane(int unit, int variant, QxrCalibrationRecord record);
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}

private:
    int m_x[kPoints];
    int m_y[kPoints];
    float m_slope[kPoints - 1];
    float m_offset[kPoints - 1];
};

// ppm (39).
using CQXRChannel_Methane = CQxrChannelOf<CQXRValCalMethane, 39, 1>;

}  // namespace su_qxr_Methane

namespace su_qxr_Force {
// N (34).
using CQXRChannel_Force = CQxrChannelOf<CQxrValueCalculator, 34, 1>;
}  // namespace su_qxr_Force

namespace su_qxr_Current {
// mA (17).
using CQXRChannel_Current = CQxrChannelOf<CQxrValueCalculator, 17, 1>;
}  // namespace su_qxr_Current

namespace su_qxr_Pressure {
// kPa (65).
using CQXRChannel_Pressure = CQxrChannelOf<CQxrValueCalculator, 65, 1>;
}  // namespace su_qxr_Pressure

namespace su_qxr_Motion {
// cm (70).
using CQXRChannel_Motion = CQxrChannelOf<CQxrValueCalculator, 70, 1>;
}  // namespace su_qxr_Motion

namespace su_qxr_Heartrate {
// bpm (68).
using CQXRChannel_Heartrate = CQxrChannelOf<CQXRValCalHeartrate, 68, 1>;
}  // namespace su_qxr_Heartrate

namespace su_qxr_EthanolVapor {
// ppm (39), through the five-point characteristic.
using CQXRChannel_EthanolVapor = CQxrChannelOf<su_qxr_ethanol_vapor::CQXRValCalEthanol, 39, 1>;
}  // namespace su_qxr_EthanolVapor

namespace su_qxr_Blood_Pressure {
// mmHg (92).
using CQXRChannel_Blood_Pressure = CQxrChannelOf<CQxrValueCalculator, 92, 1>;
}  // namespace su_qxr_Blood_Pressure

// One standard unit: type id, highest rate, mask and channel class.
template <class Unit, int TypeId, int MaxRate, int Mask, class Channel>
class CQxrStandardUnitOf : public CQxrUnit<Unit, CQxrStandardUnit> {
public:
    static constexpr int kTypeId = TypeId;
    static constexpr float kMaxRate = static_cast<float>(MaxRate);
    static constexpr int kChannelMask = Mask;
    using ChannelClass = Channel;

    using CQxrUnit<Unit, CQxrStandardUnit>::CQxrUnit;

protected:
    int channelMask() const override { return kChannelMask; }
    void buildChannels() override { this->template addChannel<Channel>(this->m_adapter, 1); }
};

// Force, up to 1000 Hz. Mask 7 (the sensor's first three channels) goes to
// the adapter only: the active list follows it when a recording starts.
class CQXRSU_Force : public CQxrStandardUnitOf<CQXRSU_Force, 10002, 1000, 0x7, su_qxr_Force::CQXRChannel_Force> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;

protected:
    bool maskToAdapterOnly() const override { return true; }
};

// Current, up to 10000 Hz.
class CQXRSU_Current
    : public CQxrStandardUnitOf<CQXRSU_Current, 10004, 10000, 0x1, su_qxr_Current::CQXRChannel_Current> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;
};

// Magnetic field, up to 500 Hz: T until configured, then mT.
class CQXRSU_MagneticField : public CQxrStandardUnitOf<CQXRSU_MagneticField, 10005, 500, 0x1,
                                                      su_qxr_MagneticField::CQXRChannel_MagneticField> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;
};

// Relative humidity, up to 10 Hz.
class CQXRSU_Humidity
    : public CQxrStandardUnitOf<CQXRSU_Humidity, 10006, 10, 0x1, su_qxr_Humidity::CQXRChannel_Humidity> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;
};

// Pressure, up to 500 Hz.
class CQXRSU_Pressure
    : public CQxrStandardUnitOf<CQXRSU_Pressure, 10010, 500, 0x1, su_qxr_Pressure::CQXRChannel_Pressure> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;
};

// Motion (distance), up to 20 Hz.
class CQXRSU_Motion : public CQxrStandardUnitOf<CQXRSU_Motion, 10011, 20, 0x1, su_qxr_Motion::CQXRChannel_Motion> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;
};

// EKG, up to 1000 Hz.
class CQXRSU_EKG : public CQxrStandardUnitOf<CQXRSU_EKG, 10018, 1000, 0x1, su_qxr_EKG::CQXRChannel_EKG> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;
};

// Heart rate, up to 10 Hz.
class CQXRSU_Heartrate
    : public CQxrStandardUnitOf<CQXRSU_Heartrate, 10019, 10, 0x1, su_qxr_Heartrate::CQXRChannel_Heartrate> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;
};

// Wide-range temperature (Pt1000), up to 10 Hz. Switching on tells the
// sensor its mode only through the unit's first mode change.
class CQXRSU_WideRangeTemp : public CQxrStandardUnitOf<CQXRSU_WideRangeTemp, 10026, 10, 0x1,
                                                      su_qxr_WideRangeTemp::CQXRChannel_WideRangeTemp> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;

protected:
    bool selectsModeOnSwitchOn() const override { return false; }
};

// Skin resistance (as conductance), up to 1000 Hz.
class CQXRSU_SkinResistance : public CQxrStandardUnitOf<CQXRSU_SkinResistance, 10029, 1000, 0x1,
                                                       su_qxr_SkinResistance::CQXRChannel_SkinResistance> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;
};

// Methane, up to 1000 Hz; its adapter configures the channel from the
// sensor's calibration points.
class CQXRSU_Methane
    : public CQxrStandardUnitOf<CQXRSU_Methane, 10040, 1000, 0x1, su_qxr_Methane::CQXRChannel_Methane> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;
};

// Ethanol vapour, up to 1000 Hz; mask 7, the channel object for the first.
class CQXRSU_EthanolVapor : public CQxrStandardUnitOf<CQXRSU_EthanolVapor, 10042, 1000, 0x7,
                                                     su_qxr_EthanolVapor::CQXRChannel_EthanolVapor> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;
};

// Blood pressure, up to 500 Hz. Mask 1 goes to the adapter only, as the
// force unit's.
class CQXRSU_Blood_Pressure : public CQxrStandardUnitOf<CQXRSU_Blood_Pressure, 10053, 500, 0x1,
                                                       su_qxr_Blood_Pressure::CQXRChannel_Blood_Pressure> {
public:
    using CQxrStandardUnitOf::CQxrStandardUnitOf;

protected:
    bool maskToAdapterOnly() const override { return true; }
};

}  // namespace core
