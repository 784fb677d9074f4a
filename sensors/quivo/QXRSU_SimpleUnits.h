#pragma once

#include "core/QxrValueCalculator.h"
#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrSensorUnit.h"
#include "sensors/quivo/QxrThermocouple.h"
#include "sensors/quivo/QxrValueCalculators.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>

// Conductivity, thermocouple, ion, CO2, pH, ORP, surface temperature and
// energy: units of one or two channels on the plain Quivo adapter.

namespace core {

// A sensor mode as the sensor takes it (mode + 1 in one byte): 0 to 254.
// Throws std::invalid_argument ("mode refused: ...") for any other.
void checkQxrSensorMode(int mode);

namespace su_qxr_Conductivity {

// °C of the cell from the low 16 bits of its reading (table A).
class CQXRValCalTemperatur : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

// µS/cm referred to 25 °C from a packed reading: the conductivity in the low
// 16 bits, the cell's temperature reading (table B) in the upper 16.
class CQXRValCalConductivity : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
    // The next conversion of float(packed) takes these exact bits: a float
    // keeps only 24 of the 32.
    void setPacked(std::uint32_t packed);
    float conductivity(std::uint32_t packed) const;

private:
    std::uint32_t m_packed = 0;
    bool m_hasPacked = false;
};

// µS/cm (46); the unit registers two channels.
class CQXRChannel_Conductivity final : public CQxrChannel {
public:
    static constexpr int kUnit = 46;
    CQXRChannel_Conductivity(std::shared_ptr<CAdapter> adapter, int channelNumber);
    // Converts a packed reading without losing its low bits.
    float calculatePacked(std::uint32_t packed);

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

// °C (8) of the cell.
using CQXRChannel_Temperatur = CQxrChannelOf<CQXRValCalTemperatur, 8, 2>;

}  // namespace su_qxr_Conductivity

namespace su_qxr_thermocouple {

// °C (8). Number 1 measures and registers; number 2, built without an
// adapter, is the cold junction: no registration, no unit code.
class CQXRChannel_Thermocouple final : public CQxrChannel {
public:
    CQXRChannel_Thermocouple(std::shared_ptr<CAdapter> adapter, int channelNumber);
    // Converts with the channel's current value as the compensation voltage
    // and keeps the result (a running mean while the window fills).
    virtual void convertCompensated(float& value);

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

}  // namespace su_qxr_thermocouple

namespace su_qxr_ion {

// mg/l through a two-point Nernst calibration, held within the record's
// limits.
class CQXRValCalion : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

// mg/l; the unit code by the sensor's type id (10030 to 10034), kept
// through every new configuration.
class CQXRChannel_ion final : public CQxrChannel {
public:
    CQXRChannel_ion(std::shared_ptr<CAdapter> adapter, int typeId);
    static int unitOf(int typeId);  // -1 for another type id

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

}  // namespace su_qxr_ion

namespace su_qxr_SurfaceTemperature {

// °C from the thermistor's reading less the offset (155 to -55 °C).
class CQXRValCalSurfaceTemperature : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

using CQXRChannel_SurfaceTemperature = CQxrChannelOf<CQXRValCalSurfaceTemperature, 8, 1>;

}  // namespace su_qxr_SurfaceTemperature

namespace su_qxr_CO2 {
// ppm (39).
using CQXRChannel_CO2 = CQxrChannelOf<CQXRValCalCO2, 39, 1>;
}  // namespace su_qxr_CO2

namespace su_qxr_ph {
// pH (22).
using CQXRChannel_ph = CQxrChannelOf<CQxrValueCalculator, 22, 1>;
}  // namespace su_qxr_ph

namespace su_qxr_ORP {
// mV (16).
using CQXRChannel_ORP = CQxrChannelOf<CQxrValueCalculator, 16, 1>;
}  // namespace su_qxr_ORP

namespace su_qxr_Energy {
// V (11) and mA (17); the unit registers both.
using CQXRChannel_Voltage = CQxrChannelOf<CQXRValCalEnVoltage, 11, 2>;
using CQXRChannel_Current = CQxrChannelOf<CQxrValueCalculator, 17, 2>;
}  // namespace su_qxr_Energy

// The shape of these units: the common settings diff (calibrations and
// "additional.mode" included) and a sensor mode that is only kept.
template <class Unit>
class CQxrKeptModeUnit : public CQxrUnit<Unit, CQxrSimpleUnit> {
public:
    using CQxrUnit<Unit, CQxrSimpleUnit>::CQxrUnit;

    void applySettingsDiff(const boost::property_tree::ptree& diff) override { CQxrSensor::applySettingsDiff(diff); }
    bool setSensorMode(int mode) override
    {
        checkQxrSensorMode(mode);
        return CQxrSensor::setSensorMode(mode);
    }
    bool setSensorModeByName(const std::string&) override { return false; }

protected:
    int channelMask() const override { return Unit::kChannelMask; }
};

// The units whose mode the sensor and the first channel follow.
template <class Unit>
class CQxrFollowedModeUnit : public CQxrKeptModeUnit<Unit> {
public:
    using CQxrKeptModeUnit<Unit>::CQxrKeptModeUnit;

    bool setSensorMode(int mode) override
    {
        checkQxrSensorMode(mode);
        return CQxrSimpleUnit::setSensorMode(mode);
    }
    bool setSensorModeByName(const std::string& name) override { return this->setSensorModeText(name) != 0; }
};

// Conductivity. Type id 10014, up to 10 Hz; channel 1 µS/cm at 25 °C,
// channel 2 the cell's °C (mask 3). Recorded conductivity samples come with
// the cell's reading packed beside them.
class CQXRSU_Conductivity : public CQxrKeptModeUnit<CQXRSU_Conductivity> {
public:
    static constexpr int kTypeId = 10014;
    static constexpr float kMaxRate = 10.0f;
    static constexpr int kChannelMask = 0x3;

    using CQxrKeptModeUnit::CQxrKeptModeUnit;

    void activate(bool on) override;
    int readCurrentValues() override;
    int readValues() override;
    // Writes the record to the sensor and has it report both channels again;
    // nothing while inactive.
    void setChannelCalibration(QxrCalibrationRecord record) override;

protected:
    void buildChannels() override;
};

// Type K thermocouple. Type id 10024, up to 10 Hz; one channel in °C (mask
// 7) and a cold-junction channel kept apart. Each sample is a pair of the
// thermocouple's and the cold junction's readings.
class CQXRSU_Thermocouple : public CQxrFollowedModeUnit<CQXRSU_Thermocouple> {
public:
    static constexpr int kTypeId = 10024;
    static constexpr float kMaxRate = 10.0f;
    static constexpr int kChannelMask = 0x7;

    using CQxrFollowedModeUnit::CQxrFollowedModeUnit;
    ~CQXRSU_Thermocouple() override;

    int readCurrentValues() override;
    int readValues() override;
    su_qxr_thermocouple::CQXRChannel_Thermocouple* compensationChannel() const { return m_compensation.get(); }

protected:
    void buildChannels() override;

private:
    // The temperature of one pair; false without the channels.
    bool convertPair(float thermocouple, float coldJunction, float& out);

    std::unique_ptr<su_qxr_thermocouple::CQXRChannel_Thermocouple> m_compensation;  // guarded by m_channelLock
};

// Ion-selective electrodes. Type ids 10030 to 10034, up to 100 Hz; one
// channel in mg/l.
class CQXRSU_ion : public CQxrSimpleUnit {
public:
    static constexpr int kChannelMask = 0x1;

    // Throws std::runtime_error for a type id outside 10030 to 10034.
    CQXRSU_ion(std::shared_ptr<CAdapter> adapter, int typeId);

    void applySettingsDiff(const boost::property_tree::ptree& diff) override { CQxrSensor::applySettingsDiff(diff); }
    bool setSensorMode(int mode) override
    {
        checkQxrSensorMode(mode);
        return CQxrSensor::setSensorMode(mode);
    }
    bool setSensorModeByName(const std::string&) override { return false; }

protected:
    int channelMask() const override { return kChannelMask; }
    void buildChannels() override;
};

// CO2. Type id 10017, up to 1 Hz; one channel in ppm.
class CQXRSU_CO2 : public CQxrFollowedModeUnit<CQXRSU_CO2> {
public:
    static constexpr int kTypeId = 10017;
    static constexpr float kMaxRate = 1.0f;
    static constexpr int kChannelMask = 0x1;
    using CQxrFollowedModeUnit::CQxrFollowedModeUnit;

protected:
    void buildChannels() override { addChannel<su_qxr_CO2::CQXRChannel_CO2>(m_adapter, 1); }
};

// pH. Type id 10013, up to 100 Hz; one channel.
class CQXRSU_ph : public CQxrKeptModeUnit<CQXRSU_ph> {
public:
    static constexpr int kTypeId = 10013;
    static constexpr float kMaxRate = 100.0f;
    static constexpr int kChannelMask = 0x1;
    using CQxrKeptModeUnit::CQxrKeptModeUnit;

protected:
    void buildChannels() override { addChannel<su_qxr_ph::CQXRChannel_ph>(m_adapter, 1); }
};

// Redox potential. Type id 10035, up to 100 Hz; one channel in mV.
class CQXRSU_ORP : public CQxrKeptModeUnit<CQXRSU_ORP> {
public:
    static constexpr int kTypeId = 10035;
    static constexpr float kMaxRate = 100.0f;
    static constexpr int kChannelMask = 0x1;
    using CQxrKeptModeUnit::CQxrKeptModeUnit;

protected:
    void buildChannels() override { addChannel<su_qxr_ORP::CQXRChannel_ORP>(m_adapter, 1); }
};

// Surface temperature. Type id 10027, up to 10 Hz; one channel in °C.
class CQXRSU_SurfaceTemperature : public CQxrKeptModeUnit<CQXRSU_SurfaceTemperature> {
public:
    static constexpr int kTypeId = 10027;
    static constexpr float kMaxRate = 10.0f;
    static constexpr int kChannelMask = 0x1;
    using CQxrKeptModeUnit::CQxrKeptModeUnit;

protected:
    void buildChannels() override
    {
        addChannel<su_qxr_SurfaceTemperature::CQXRChannel_SurfaceTemperature>(m_adapter, 1);
    }
};

// Energy. Type id 10041, up to 500 Hz; channel 1 V, channel 2 mA (mask 3).
// Its sensor mode stays -1 until the front end sets one.
class CQXRSU_Energy : public CQxrKeptModeUnit<CQXRSU_Energy> {
public:
    static constexpr int kTypeId = 10041;
    static constexpr float kMaxRate = 500.0f;
    static constexpr int kChannelMask = 0x3;
    using CQxrKeptModeUnit::CQxrKeptModeUnit;

    void activate(bool on) override;

protected:
    void buildChannels() override
    {
        addChannel<su_qxr_Energy::CQXRChannel_Voltage>(m_adapter, 1);
        addChannel<su_qxr_Energy::CQXRChannel_Current>(m_adapter, 2);
    }
};

}  // namespace core
