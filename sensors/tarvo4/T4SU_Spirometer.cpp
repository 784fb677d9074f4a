/*
 * Turns the spirometer's raw words into volume, flow rate, peak flow and air speed. Each channel
 * sets its unit and asks for its calibration block when built; when the record arrives, the
 * channel installs the matching calculator, whose convertRaw decodes the word and whose
 * applyCalibration does that quantity's extra step. The flow channel numbered 3 gets a calculator
 * in peak mode, and a measurement start tares the volume channel and clears that peak.
 */
#include "sensors/tarvo4/T4SU_Spirometer.h"

#include "sensors/tarvo4/T4RawValue.h"

#include <cmath>
#include <cstdint>

namespace core {

namespace su_spirometer {

namespace {

constexpr int kLitres = 42;
constexpr int kLitresPerSecond = 41;
constexpr int kLitresPerMinute = 55;
constexpr int kMetresPerSecond = 33;
constexpr int kKilometresPerHour = 56;
constexpr int kKnots = 57;
constexpr int kMilesPerHour = 58;
constexpr int kPeakChannel = 3;

}  // namespace

void CT4ValCalSpiroVolume::convertRaw(float& value)
{
    std::int64_t steps = truncatedRaw(value);
    // Words from 32768 up count as negative by subtracting 65535: 40000 becomes -25535, and after
    // the sign flip below 25535; a word of 100 ends as -100.
    if (steps >= 32768)
        steps -= 65535;
    value = -static_cast<float>(steps);
}

void CT4ValCalSpiroVolume::applyCalibration(float& value)
{
    // Only the first value is used as the zero; a new calculator, built from a new calibration
    // record, takes its zero again.
    if (!m_zeroPending)
        return;
    setOffset(getOffset() - value);
    m_zeroPending = false;
}

void CT4ValCalSpiroFlowRate::convertRaw(float& value)
{
    const std::int64_t word = truncatedRaw(value);
    // Word 0x85 gives direction +1 and magnitude 5, so 20 after the ×4 below; 0x05 gives -20.
    m_direction = (word & 0x80) ? 1 : -1;
    value = static_cast<float>(word & 0x7F);
}

void CT4ValCalSpiroFlowRate::applyCalibration(float& value)
{
    if (!m_peakMode) {
        value *= static_cast<float>(4 * m_direction);
        return;
    }
    // Peak mode drops the direction so the peak tracks magnitude only; m_peak never falls until
    // resetPeak.
    value *= 4.0f;
    if (value > m_peak)
        m_peak = value;
    value = m_peak;
}

void CT4ValCalSpiroSpeed::convertRaw(float& value)
{
    value = static_cast<float>(truncatedRaw(value) & 0x7F);
}

CT4Channel_SpiroVolume::CT4Channel_SpiroVolume(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    setUnit(kLitres);
    requestCalibration();
}

void CT4Channel_SpiroVolume::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalSpiroVolume>(kLitres, 1, record));
}

CT4Channel_SpiroFlowRate::CT4Channel_SpiroFlowRate(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    setUnit(kLitresPerSecond);
    requestCalibration();
}

float CT4Channel_SpiroFlowRate::getValue() const
{
    const float value = CT4Channel::getValue();
    switch (getUnit()) {
    case kLitresPerSecond:
        return value;
    case kLitresPerMinute:
        // Calculators always produce l/s, and l/min is derived here on read, so 2 l/s reads as
        // 120.
        return value * 60.0f;
    default:
        return 0.0f;
    }
}

void CT4Channel_SpiroFlowRate::setValueCalculator(const CalibrationCoefficients& record)
{
    auto calculator = std::make_unique<CT4ValCalSpiroFlowRate>(kLitresPerSecond, 1, record);
    if (getChannelNumber() == kPeakChannel)
        calculator->setPeakMode();
    installCalculator(std::move(calculator));
}

void CT4Channel_SpiroFlowRate::setTare(bool on)
{
    // Other flow channels tare through the base class; the peak channel's tare only clears the
    // stored peak.
    if (getChannelNumber() != kPeakChannel) {
        CT4Channel::setTare(on);
        return;
    }
    std::lock_guard lock(m_mutex);
    // Only this class installs this channel's calculator.
    if (auto* flow = dynamic_cast<CT4ValCalSpiroFlowRate*>(m_calculator.get()))
        flow->resetPeak();
}

CT4Channel_SpiroSpeed::CT4Channel_SpiroSpeed(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    setUnit(kMetresPerSecond);
    requestCalibration();
}

float CT4Channel_SpiroSpeed::getValue() const
{
    const float value = CT4Channel::getValue();
    switch (getUnit()) {
    case kMetresPerSecond:
        return value;
    case kKilometresPerHour:
        // The calculator's m/s is converted on read: 10 m/s shows as about 36 km/h, 19.4 knots or
        // 22.4 mph.
        return value * 3.5999999f;
    case kKnots:
        return value * 1.9438444f;
    case kMilesPerHour:
        return value * 2.2369363f;
    default:
        return 0.0f;
    }
}

void CT4Channel_SpiroSpeed::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalSpiroSpeed>(kMetresPerSecond, 1, record));
}

}  // namespace su_spirometer

void CT4SU_Spirometer::buildChannels()
{
    addChannel<su_spirometer::CT4Channel_SpiroVolume>(m_adapter, 1);
    addChannel<su_spirometer::CT4Channel_SpiroFlowRate>(m_adapter, 2);
    addChannel<su_spirometer::CT4Channel_SpiroFlowRate>(m_adapter, 3);
    addChannel<su_spirometer::CT4Channel_SpiroSpeed>(m_adapter, 4);
}

void CT4SU_Spirometer::onMeasuringStarted()
{
    std::lock_guard lock(m_channelLock);
    // Positions 0 and 2 hold the volume and the peak-flow channel.
    for (int position : {0, 2})
        if (CT4Channel* channel = getChannel(position))
            channel->setTare(true);
}

}  // namespace core
