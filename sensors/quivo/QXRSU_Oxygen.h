#pragma once

#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrSensorUnit.h"

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <cstdint>
#include <memory>

namespace core {

class CQxrBleOxygenAdapter;

namespace su_qxr_oxygen {

// Oxygen in air (unit 69, %) through the record's linear stage, without the
// signed step; dissolved oxygen (unit 62, mg/l) from a packed word whose low
// half is the oxygen reading and whose high half the probe's temperature
// reading: the saturation concentration at that temperature scales the
// reading between the record's zero (word 1) and the saturation reading
// (word 0 plus the temperature's increment), less word 3.
class CQXRValCalOxygen : public CQxrValueCalculator {
public:
    static constexpr int kAir = 69;
    static constexpr int kFluid = 62;

    CQXRValCalOxygen(int unit, int mode, int channelNumber, QxrCalibrationRecord record);

    void convertRaw(float& value) override;
    void scaleLinear(float& value) override;

    // The 32 bits of a packed fluid word as the float the conversion takes,
    // and back.
    static float packedValue(std::uint32_t word);
    static std::uint32_t packedWord(float value);

    // The tables over 0 to 40 °C: raw temperature readings, the saturation
    // reading's increment over word 0, the saturation concentration (mg/l).
    static const Table& temperatureRaws();
    static const Table& temperatures();
    static const Table& saturationIncrements();
    static const Table& saturations();
};

// Not registered: the oxygen adapter hands the unit the sensor's reports.
using CQXRChannel_Oxygen_Air = CQxrChannelOf<CQXRValCalOxygen, CQXRValCalOxygen::kAir, 0>;
using CQXRChannel_Oxygen_Fluid = CQxrChannelOf<CQXRValCalOxygen, CQXRValCalOxygen::kFluid, 0>;

}  // namespace su_qxr_oxygen

// The oxygen sensor (type id 10015, up to 100 Hz): one channel, in air
// (sensor mode 0, %) or in fluid (mode 1, mg/l with the probe's
// temperature), as the sensor's channel information reports its probe (code
// 23 air, 28 fluid). A mode change asks the sensor to switch the probe; the
// mode follows when the sensor reports the other probe. Fluid samples come
// as pairs of readings (oxygen, temperature). Calibration: one point (a new
// raw offset), two points (a new record) and the sensor's own (reset).
//
// Both probe channels are the unit's; the one not listed waits aside.
class CQXRSU_Oxygen : public CQxrUnit<CQXRSU_Oxygen, CQxrSensor> {
public:
    static constexpr int kTypeId = 10015;
    static constexpr float kMaxRate = 100.0f;
    static constexpr int kAirProbe = 23;
    static constexpr int kFluidProbe = 28;

    explicit CQXRSU_Oxygen(std::shared_ptr<CAdapter> adapter);
    ~CQXRSU_Oxygen() override;

    // The adapter's channel callback: a report of probe 28 lists the fluid
    // channel and sets mode 1, of probe 23 the air channel and mode 0; the
    // listed channel (null without channels).
    CQxrChannel* provideChannel(int id, int index);

    void activate(bool on) override;
    int readCurrentValues() override;
    // Modes 0 and 1: asks the sensor to switch the probe (the mode changes
    // with its report); false for the current mode or another number.
    bool setSensorMode(int mode) override;
    // Mode, display fields and calibrations ("additional.calibrationType"
    // 1, 2, 3 for the channel at "additional.channelNumber").
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    int readValues() override;
    void clearChannels() override;

private:
    CQxrBleOxygenAdapter* oxygenAdapter() const;
    void storeMode(int mode);
    void calibrateOnePoint(CQxrChannel& channel, float target);
    // Two points as the base takes them, every word of the record truncated.
    void calibrateTwoPoint(CQxrChannel& channel, int point, float target1, float target2);
    int readFluidValues();

    std::unique_ptr<CQxrChannel> m_aside;  // the probe channel not listed
    std::array<CQxrChannel*, 2> m_probes{};  // air, fluid; m_channelLock
};

}  // namespace core
