#pragma once

#include "core/QxrValueCalculator.h"

// The value calculators of the Quivo channels: each a small conversion of
// the raw reading, replacing some of the base's stages (raw decoding, linear
// scaling through the record's two points, final step).

namespace core {

namespace su_qxr_HighPrecisionTemp {

// Hundredths of a degree: words above 32768 count down from 65535, then
// ((v - offset) / slope) / divisor.
class CQXRValCalHighPrecisionTemp : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

}  // namespace su_qxr_HighPrecisionTemp

namespace su_qxr_Conductivity_High_Precise {

// Conductivity through the record's points with a slope 512 times finer,
// compensated to 25 °C with 1.88 % per degree; the temperature is the
// latest raw reading of the sensor's temperature element (table B).
class CQXRValCalConductivity_High_Precise : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
    void setTemperatureInput(float raw) { setCompensationInput(raw); }
};

// The temperature element: the low 16 bits of the reading looked up in table A.
class CQXRValCalTemperatur_High_Precise : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

}  // namespace su_qxr_Conductivity_High_Precise

namespace su_qxr_WideRangeTemp {

// A Pt1000 element: the reading less the offset, in tenths of an ohm, looked
// up in the platinum table (-50 to 400 °C).
class CQXRValCalWideRangeTemp : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

}  // namespace su_qxr_WideRangeTemp

namespace su_qxr_Humidity {

// Tenths of a per cent.
class CQXRValCalHumidity : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    float calculate(float& value) override;
};

}  // namespace su_qxr_Humidity

namespace su_qxr_ethanol_vapor {

// A five-point characteristic: raw points at record words 12 to 16, values
// at words 22 to 26 (counted from 1); straight lines between them, the end
// values outside, then divided by the divisor.
class CQXRValCalEthanol : public CQxrValueCalculator {
public:
    CQXRValCalEthanol(int unit, int variant, QxrCalibrationRecord record);
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}

private:
    float m_x[5];
    float m_y[5];
    float m_slope[4];
    float m_intercept[4];
};

}  // namespace su_qxr_ethanol_vapor

namespace su_qxr_Heartrate {

// Beats per minute as the sensor counts them.
class CQXRValCalHeartrate : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    float calculate(float& value) override { return value; }
};

}  // namespace su_qxr_Heartrate

namespace su_qxr_StirlingEngine {

// The working volume in cm³ from the crank angle in degrees.
class CQXRValCalStirlingEngineVolume : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    float calculate(float& value) override;
};

}  // namespace su_qxr_StirlingEngine

namespace su_qxr_Spirometer {

// The volume as the running sum of factor × flow reading; a new factor or a
// new calculator starts it at 0.
class CQXRValCalSpirometerVolume : public CQxrValueCalculator {
public:
    CQXRValCalSpirometerVolume(int unit, int variant, QxrCalibrationRecord record);
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
    void setVolumeFactor(float factor);
    void setFactor(float factor) override { setVolumeFactor(factor); }
    float getTotal() const { return m_total; }

private:
    float m_total = 0.0f;
};

}  // namespace su_qxr_Spirometer

namespace su_qxr_CO2 {

// Two ppm per count.
class CQXRValCalCO2 : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    float calculate(float& value) override;
};

}  // namespace su_qxr_CO2

namespace su_qxr_Energy {

// Millivolts through the record's points, given in volts: words from 32767
// up count down from 65536.
class CQXRValCalEnVoltage : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void postProcess(float& value) override { value /= 1000.0f; }
};

}  // namespace su_qxr_Energy

namespace su_qxr_Photogate {

// Milliseconds as seconds.
class CQXRValCalphotogate : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override { value /= 1000.0f; }
    void scaleLinear(float&) override {}
};

}  // namespace su_qxr_Photogate

namespace su_qxr_Sound {

// Sound level in dB from the sensor's amplitude, never below 55 dB.
class CQXRValCalSound_Level : public CQxrValueCalculator {
public:
    CQXRValCalSound_Level(int unit, int variant, int channelNumber, QxrCalibrationRecord record);
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
    int getChannel() const { return m_channel; }

private:
    int m_channel;
};

// The sound signal as the sensor gives it: both stages pass the value.
class CQXRValCalSound_Signal : public CQxrValueCalculator {
public:
    CQXRValCalSound_Signal(int unit, int variant, int channelNumber, QxrCalibrationRecord record)
        : CQxrValueCalculator(unit, variant, record), m_channel(channelNumber)
    {
    }
    void convertRaw(float&) override {}
    void scaleLinear(float&) override {}
    int getChannel() const { return m_channel; }

private:
    int m_channel;
};

}  // namespace su_qxr_Sound

namespace su_qxr_dropcounter {

// Drops as counted.
class CQXRValCalDrop_Counter : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float&) override {}
    void scaleLinear(float&) override {}
};

}  // namespace su_qxr_dropcounter

namespace su_qxr_Turbidity {

// NTU through the record's points, held within 0 to 400.
class CQXRValCalTurbidity : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float&) override {}
    void scaleLinear(float& value) override;
};

}  // namespace su_qxr_Turbidity

namespace su_qxr_Absorbance {

// Absorbance: -log10 of the transmission in thousandths.
class CQXRValCalAbsorbance : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

}  // namespace su_qxr_Absorbance

namespace su_qxr_Light {

// Lux as the sensor sends them.
class CQXRValCalLight : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    float calculate(float& value) override { return value; }
};

}  // namespace su_qxr_Light

namespace su_qxr_acceleration {

// g along one axis: a signed word in 1/4096 g.
class CQXRValCalDirection : public CQxrValueCalculator {
public:
    CQXRValCalDirection(int unit, int variant, int channelNumber, QxrCalibrationRecord record);
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
    int getAxis() const { return m_channel; }

private:
    int m_channel;  // 1 to 3: x, y, z
};

}  // namespace su_qxr_acceleration

}  // namespace core
