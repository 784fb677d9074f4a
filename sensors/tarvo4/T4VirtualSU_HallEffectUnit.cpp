/*
 * Builds the Hall-effect unit's built-in sensor. It has five channels, and each gets its own
 * calculator kind plus an offset and gain from interface calibration blocks 1 to 5, in channel
 * order. Every channel carries number 1, so the order in which the sensor constructor adds them is
 * what tells them apart. Activation and readiness are answered through the adapter. Each reading
 * is cut to a signed 16-bit word before the base conversion runs.
 */
#include "sensors/tarvo4/T4VirtualSU_HallEffectUnit.h"

#include "core/Adapter.h"
#include "core/HallEffectUnitAdapter.h"
#include "core/T4Adapter.h"
#include "sensors/tarvo4/HallEffectUnitCalculators.h"
#include "sensors/tarvo4/T4RawValue.h"

#include <cstdint>

namespace core {

namespace vsu_halleffectunit {

namespace {

constexpr int kMillivolt = 16;
constexpr int kCelsius = 8;
constexpr int kVolt = 11;
constexpr int kMilliampere = 17;
constexpr int kMillitesla = 50;

// Gain mode 1, offset 0, gain 1, no third factor, plain calibration.
template <class Calculator>
std::unique_ptr<CT4ValueCalculator> plain(int unit)
{
    // The calibration block later replaces only offset and gain, so the remaining factors keep the
    // values given here for the channel's whole life.
    return std::make_unique<Calculator>(unit, 1, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
}

}  // namespace

CT4ChannelHEU::CT4ChannelHEU(std::shared_ptr<CAdapter> adapter, int channelNumber,
                             std::unique_ptr<CT4ValueCalculator> calculator, int calibrationIndex, int unit)
    : CT4Channel(std::move(adapter), channelNumber)
{
    // The calculator must be in place before the block is requested, because setValueCalculator
    // below only adjusts offset and gain on it and never installs one.
    installCalculator(std::move(calculator));
    requestCalibrationBlock(calibrationIndex, 0);
    setUnit(unit);
}

void CT4ChannelHEU::setValueCalculator(const CalibrationCoefficients& coefficients)
{
    setOffsetAndGain(coefficients.offset, coefficients.gain);
}

// Each channel kind pairs its calculator with a calibration index from 1 to 5 and gives the
// calculator and the channel the same unit; the Hall voltage, for example, reads block 1 in
// millivolts.
CT4ChannelHEU_HU::CT4ChannelHEU_HU(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4ChannelHEU(std::move(adapter), channelNumber, plain<CT4ValueCalculator_HU>(kMillivolt), 1, kMillivolt)
{
}

CT4ChannelHEU_TEMP::CT4ChannelHEU_TEMP(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4ChannelHEU(std::move(adapter), channelNumber, plain<CT4ValueCalculator_TEMP>(kCelsius), 2, kCelsius)
{
}

CT4ChannelHEU_UP::CT4ChannelHEU_UP(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4ChannelHEU(std::move(adapter), channelNumber, plain<CT4ValueCalculator_UP>(kVolt), 3, kVolt)
{
}

CT4ChannelHEU_IP::CT4ChannelHEU_IP(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4ChannelHEU(std::move(adapter), channelNumber, plain<CT4ValueCalculator_IP>(kMilliampere), 4, kMilliampere)
{
}

CT4ChannelHEU_Tesla::CT4ChannelHEU_Tesla(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4ChannelHEU(std::move(adapter), channelNumber, plain<CT4ValueCalculator_Tesla>(kMillitesla), 5,
                    kMillitesla)
{
}

}  // namespace vsu_halleffectunit

using namespace vsu_halleffectunit;

CT4VirtualSU_HallEffectUnit::CT4VirtualSU_HallEffectUnit(std::shared_ptr<CAdapter> adapter)
    : CT4Sensor(std::move(adapter))
{
    m_sensorType = kSensorId;
    m_name = "halleffectunit";
    m_iconPath = "img/layout/icons/sensors/Hall_effect_sensor_circuit_symbol.svg";
    m_color = 0x5AB4D4;
    m_maxRate = 1000.0f;

    // The order of these calls fixes each channel's position, and position is the only difference
    // between channels that all use number 1.
    const std::shared_ptr<CAdapter> held = getAdapter();
    addChannel<CT4ChannelHEU_HU>(held, 1);
    addChannel<CT4ChannelHEU_TEMP>(held, 1);
    addChannel<CT4ChannelHEU_UP>(held, 1);
    addChannel<CT4ChannelHEU_IP>(held, 1);
    addChannel<CT4ChannelHEU_Tesla>(held, 1);
    // Only an IT4Adapter gets its channel mask cleared; with any other adapter this step is
    // skipped.
    if (auto* tarvo4 = dynamic_cast<IT4Adapter*>(held.get()))
        tarvo4->setSensorChannelMask(0, 0);
}

CT4VirtualSU_HallEffectUnit::~CT4VirtualSU_HallEffectUnit() = default;

void CT4VirtualSU_HallEffectUnit::activate(bool on)
{
    std::lock_guard lock(m_channelLock);
    m_active = on;
    // Switching off only resets the active count to -1 and leaves the channel list as it is.
    if (!on) {
        m_activeChannelCount = -1;
        return;
    }
    if (const std::shared_ptr<CAdapter> held = getAdapter()) {
        const int mask = held->getMaxChannelsMask(this, 1);
        // A mask of zero or below leaves the active channels unchanged, and so does a missing
        // adapter.
        if (mask > 0)
            setActiveChannels(mask);
    }
}

bool CT4VirtualSU_HallEffectUnit::isReady()
{
    const std::shared_ptr<CAdapter> held = getAdapter();
    auto* adapter = dynamic_cast<IHallEffectUnitAdapter*>(held.get());
    // Returns false when the adapter is gone or is not a Hall-effect adapter.
    return adapter && adapter->getIsEEPROMvalid();
}

void CT4VirtualSU_HallEffectUnit::convertChannelValue(int channelIndex, float& value, int status)
{
    // Only the low 16 bits are kept and read as int16, so 65535 becomes -1 and 32767 stays 32767.
    const auto word = static_cast<std::uint16_t>(static_cast<std::uint32_t>(truncatedRaw(value)) & 0xFFFF);
    value = static_cast<float>(static_cast<std::int16_t>(word));
    CT4Sensor::convertChannelValue(channelIndex, value, status);
}

void registerHallEffectUnit(CT4SensorFactory& factory)
{
    factory.registerUnit(CT4VirtualSU_HallEffectUnit::kSensorId,
                         [](const std::shared_ptr<CAdapter>& adapter) {
                             return attachSensor<CT4VirtualSU_HallEffectUnit>(adapter);
                         });
}

}  // namespace core
