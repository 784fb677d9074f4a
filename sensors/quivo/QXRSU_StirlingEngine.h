#pragma once

#include "core/QxrChannel.h"
#include "core/QxrValueCalculator.h"
#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrChannels.h"
#include "sensors/quivo/QxrSensorUnit.h"
#include "sensors/quivo/QxrValueCalculators.h"

#include <array>
#include <cstdint>
#include <memory>

namespace core {

class CUSBQXRStirlingEngineAdapter;

namespace su_qxr_StirlingEngine {

// Channels the unit registers with its adapter in one run (sensor channels 1 to 5).
constexpr int kRegisteredChannels = 5;

// A thermocouple reading packed in the 32 bits of the float: the low 16 bits
// the thermocouple's word, the high 16 bits the cold junction's, both signed.
// The record's linear stage turns the thermocouple word into mV; the cold
// junction's table temperature adds its type K voltage; the inverse type K
// function gives °C. Below -5.891 mV the result is word 3 / 10, above
// 54.886 mV word 4. Word 10 (the sensor's stored offset, °C) is added last.
class CQXRValCalStirlingEngineTemperature : public CQxrValueCalculator {
public:
    CQXRValCalStirlingEngineTemperature(int unit, int variant, QxrCalibrationRecord record);

    float calculate(float& value) override;
    void convertRaw(float& value) override;
    void scaleLinear(float& value) override { CQxrValueCalculator::scaleLinear(value); }
    // The type K voltage (mV) at the temperature (°C) against 0 °C.
    float thermocoupleVoltage(float celsius) const;
    // The packed reading of a thermocouple word and a cold-junction word.
    static float pack(std::int32_t thermocouple, std::int32_t coldJunction);
    static std::uint32_t bitsOf(float packed);
};

// The crank angle: the linear stage, then a negative angle is brought up by
// one turn (360°).
class CQXRValCalStirlingEnginePosition : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void scaleLinear(float& value) override;
};

// The engine speed: the linear stage on the raw value as it comes (no signed
// step), then revolutions per second times 60.
class CQXRValCalStirlingEngineSpeed : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    float calculate(float& value) override;
    void convertRaw(float& value) override { value *= 60.0f; }
    void scaleLinear(float& value) override { CQxrValueCalculator::scaleLinear(value); }
    void postProcess(float&) override {}
};

// Thermocouple temperature in °C (8), channels 1 and 2. Its tare subtracts
// the reading at the moment of taring and leaves the calculator (and with it
// the sensor's stored offset in word 10) in place.
class CQXRChannel_StirlingEngineTemperature final : public CQxrChannel {
public:
    static constexpr int kUnit = 8;
    CQXRChannel_StirlingEngineTemperature(std::shared_ptr<CAdapter> adapter, int channelNumber);
    void setTare(bool on) override;

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

// Crank angle in ° (72), channel 3.
using CQXRChannel_StirlingEnginePosition = CQxrChannelOf<CQXRValCalStirlingEnginePosition, 72, kRegisteredChannels>;

// Engine speed in revolutions per minute (74), channel 5; converts with an
// all-zero record until the sensor's configuration arrives.
class CQXRChannel_StirlingEngineSpeed final : public CQxrChannel {
public:
    static constexpr int kUnit = 74;
    CQXRChannel_StirlingEngineSpeed(std::shared_ptr<CAdapter> adapter, int channelNumber);

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

// Working volume in cm³ (73), channel 6: the unit hands it the crank angle
// in degrees. Not registered; its calculator needs no coefficients.
class CQXRChannel_StirlingEngineVolume final : public CQxrChannel {
public:
    static constexpr int kUnit = 73;
    CQXRChannel_StirlingEngineVolume(std::shared_ptr<CAdapter> adapter, int channelNumber);

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

// Temperature difference in K (9), channel 7: first minus second minus its
// tare offset, set by the unit. Not registered and without a calculator.
class CQXRChannel_StirlingEngineTempDiff final : public CQxrChannel {
public:
    static constexpr int kUnit = 9;
    CQXRChannel_StirlingEngineTempDiff(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // The new difference, which becomes the channel's value.
    float updateDifference(float first, float second);
    void setTareValue(float offset);
    float getTareOffset() const;

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;

private:
    float m_tareOffset = 0.0f;  // guarded by m_mutex
};

}  // namespace su_qxr_StirlingEngine

// Stirling engine. Type id 50968 (USB, device kind 21), up to 5000 Hz. Seven
// channels: the sensor's two temperatures (1, 2), crank angle (3), pressure
// (4) and speed (5), and the volume (6, from the angle) and the temperature
// difference (7, 1 minus 2) that the unit computes. Bit i of every mask
// stands for channel index i (number i + 1).
class CQXRSU_StirlingEngine : public CQxrUnit<CQXRSU_StirlingEngine, CQxrSimpleUnit> {
public:
    static constexpr int kTypeId = 50968;
    static constexpr float kMaxRate = 5000.0f;
    static constexpr int kChannelCount = 7;
    static constexpr int kChannelMask = 0x7F;

    using CQxrUnit::CQxrUnit;

    // On: the seven channels (built once, 1 to 5 registered), their
    // configuration and the two thermocouple offsets read from the sensor,
    // all seven active, sensor mode 0. Off: the channels go.
    void activate(bool on) override;
    // Fixes each channel's place in the sample rows of the recording that starts.
    void onMeasuringStarted() override;
    // Converts the recorded frames into rows of the active channels, volume
    // and difference computed per row; the adapter's status value, or its
    // negative answer.
    int readValues() override;
    // The five sensor channels' idle values, then volume (from the angle in
    // whole degrees) and difference; the adapter's answer, -1 when inactive
    // or failing.
    int readCurrentValues() override;
    // The base's settings; rates at or above 5000 Hz are not offered.
    boost::property_tree::ptree getSettings() override;
    // Restore of the configuration, end of an angle calibration, the
    // thermocouple offsets, the sensor mode and the channels' fields (the
    // angle and difference tares of their own). A calibration without a
    // thermocouple ("additional.channelNumber" absent or negative) is refused
    // with std::runtime_error before anything is applied.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // Sends a thermocouple's offset (channel number 1 or 2, tenths of a
    // kelvin) to the sensor; nothing for other numbers or adapters.
    void sendAdapterValue(int channelNumber, float value) override;

    // Place of the channel index in the sample row, 7 when not recorded;
    // -1 before the first recording.
    int rowPosition(int index) const { return index >= 0 && index < kChannelCount ? m_position[index] : -1; }
    int rowWidth() const { return m_rowWidth; }

protected:
    int channelMask() const override { return kChannelMask; }
    void buildChannels() override;

private:
    CUSBQXRStirlingEngineAdapter* stirlingAdapter() const;
    // Whether the channel index is in the active list; channel lock held.
    bool isListed(int index) const;
    void tareAngle(CQxrChannel& channel);
    // Reads the offsets of both thermocouples back into their channels.
    void requestThermocoupleOffsets();

    float m_lastFirst = 0.0f;   // reading threads only
    float m_lastSecond = 0.0f;
    std::array<int, kChannelCount> m_position{-1, -1, -1, -1, -1, -1, -1};
    int m_rowWidth = 0;
};

}  // namespace core
