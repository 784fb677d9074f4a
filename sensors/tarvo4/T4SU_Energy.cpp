/*
 * Converts the energy unit's raw words into voltage, current, power, work and one ac quantity, and
 * rebuilds its channels for the dc, ac and ui modes. setSensorMode sends the mode command and adds
 * channels in the order voltage, current, power, work, extra, matching kPowerPosition and
 * kWorkPosition. applySettingsDiff and setSensorModeByName both go through setSensorMode.
 * readValues and readCurrentValues put the power value into the work slot, and convertChannelValue
 * either hands a value to its channel's calculator or, in dc, turns it into a work step from
 * m_sampleRate. Modes and sample rate are shared under m_channelLock; the work sum has its own
 * m_mutex.
 */
#include "sensors/tarvo4/T4SU_Energy.h"

#include "sensors/tarvo4/T4RawValue.h"

#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/T4Adapter.h"
#include "sensors/tarvo4/T4SettingValue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pt = boost::property_tree;

namespace core {

namespace su_energy {

namespace {

// Unit number of watt-hours on the work channel; any other unit makes addWorkStep take the sample
// period in seconds.
constexpr int kWattHour = 14;

// A word with bit 15 as its sign: minus the lower 15 bits when set.
float signMagnitude(float raw)
{
    const std::int64_t word = truncatedRaw(raw);
    // E.g. raw 32773 has bit 15 set and gives -5; raw 5 passes through unchanged.
    return (word & 0x8000) ? -static_cast<float>(word & 0x7FFF) : raw;
}

// The lower 15 bits when bit 15 is set; the sign is not taken.
float magnitude(float raw)
{
    const std::int64_t word = truncatedRaw(raw);
    // E.g. raw 32773 gives 5, so power and phase-shift words never turn negative.
    return (word & 0x8000) ? static_cast<float>(word & 0x7FFF) : raw;
}

// Reads a 32-bit pattern as a float; memcpy keeps this within the aliasing rules and the
// static_assert stops the build where float is not 32 bits.
float fromBits(std::uint32_t bits)
{
    float value;
    static_assert(sizeof value == sizeof bits);
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

void CT4SignMagnitudeCalculator::convertRaw(float& value)
{
    // The variant picks the factor, so a range switch rescales the very next value without
    // rebuilding the calculator.
    value = tableEntry() * signMagnitude(value);
}

// Two factors given as bit patterns, variants 0 and 1; switchRange sets the variant from the
// input's range.
CT4CalValEnergyVoltage::CT4CalValEnergyVoltage(int unit, int gainMode, const CalibrationCoefficients& record)
    : CT4SignMagnitudeCalculator(unit, gainMode, record, {fromBits(0x3ABA0000), fromBits(0x3D412000)})
{
}

CT4CalValEnergyCurrent::CT4CalValEnergyCurrent(int unit, int gainMode, const CalibrationCoefficients& record)
    : CT4SignMagnitudeCalculator(unit, gainMode, record, {fromBits(0x398B7294), fromBits(0x3CDC9697)})
{
}

// Four factors for variants 0 to 3; switchRange also gives the work channel a scale factor of 1000
// for variants 2 and 3.
CT4CalValActivePower::CT4CalValActivePower(int unit, int gainMode, const CalibrationCoefficients& record)
    : CT4TableCalculator(unit, gainMode, record, {0.01f, 0.001f, 0.1f, 0.01f})
{
}

void CT4CalValActivePower::convertRaw(float& value)
{
    // E.g. raw 1500 at variant 0 gives 15.0.
    value = magnitude(value) * tableEntry();
}

// Variant 0 leaves the divisor at the rate alone (Ws); variant 1 multiplies it by 3600 (Wh).
CT4CalValElectricWork::CT4CalValElectricWork(int unit, int gainMode, const CalibrationCoefficients& record)
    : CT4TableCalculator(unit, gainMode, record, {1.0f, 3600.0f})
{
}

void CT4CalValElectricWork::convertRaw(float& value)
{
    // m_factor is the rate handed over by setMeasuringRate. E.g. Wh at 4 Hz: divisor 3600 × 4 =
    // 14400, so a power value of 100 adds about 0.00694. A rate of 0, as onRecordingStarted sets
    // without an adapter, or a non-finite product gives 0 instead of dividing.
    const float divisor = tableEntry() * m_factor;
    value = std::isfinite(divisor) && divisor > 0.0f ? value * (1.0f / divisor) : 0.0f;
}

void CT4ValCalFrequency::convertRaw(float& value)
{
    // E.g. 500 gives 50.0.
    value = value / 10.0f;
}

void CT4ValCalPhaseShift::convertRaw(float& value)
{
    // E.g. raw 32818 (bit 15 plus 50) gives 5.0.
    value = magnitude(value) / 10.0f;
}

CT4ChannelEnergy_Voltage::CT4ChannelEnergy_Voltage(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4EnergyChannel(std::move(adapter), channelNumber)
{
    setNameTextId(101);
}

CT4ChannelEnergy_Current::CT4ChannelEnergy_Current(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4EnergyChannel(std::move(adapter), channelNumber)
{
    setChannelKind(102);
}

CT4Channel_ActivePower::CT4Channel_ActivePower(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4EnergyChannel(std::move(adapter), channelNumber)
{
    setNameTextId(103);
}

CT4Channel_ElectricWork::CT4Channel_ElectricWork(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4EnergyChannel(std::move(adapter), channelNumber)
{
    setNameTextId(104);
}

// While not accumulating the sum is zeroed and the calculator is fed 0, so the result is whatever
// it makes of 0; while accumulating each step is added under m_mutex and the running sum returned.
// Without a calculator the raw value itself is the step.
float CT4Channel_ElectricWork::calculateValue(float raw)
{
    std::lock_guard lock(m_mutex);
    if (!m_accumulating) {
        m_currentValue = 0.0f;
        raw = 0.0f;
    }
    const float step = m_calculator ? m_calculator->calculate(raw) : raw;
    if (!m_accumulating)
        return step;
    m_currentValue += step;
    return m_currentValue;
}

void CT4Channel_ElectricWork::setAccumulating(int on)
{
    assign(m_accumulating, on);
}

void CT4Channel_ElectricWork::accumulate(float& value)
{
    std::lock_guard lock(m_mutex);
    if (!m_accumulating) {
        m_currentValue = 0.0f;
        return;
    }
    // m_scaleFactor is 1000 after the power channel switches to range 2 or 3, else 1; e.g. a step
    // of 25 at 1000 adds 0.025.
    m_currentValue += value / m_scaleFactor;
    value = m_currentValue;
}

// The rate also becomes the calculator's factor, the per-sample divisor in
// CT4CalValElectricWork::convertRaw; both change under the same lock that calculateValue takes.
void CT4Channel_ElectricWork::setMeasuringRate(float rate)
{
    std::lock_guard lock(m_mutex);
    m_measuringRate = rate;
    if (m_calculator)
        m_calculator->setFactor(rate);
}

}  // namespace su_energy

namespace {

constexpr int kPowerPosition = 2;
constexpr int kModeCount = 3;
constexpr int kChannelModeCount = 4;
// Factor-table entries of the channel at each position (voltage, current,
// active power, work, the ac channel).
constexpr int kVariantCounts[] = {2, 2, 4, 2, 4};
// Wait before each input range command in applySettingsDiff.
constexpr auto kRangeSettleTime = std::chrono::milliseconds(200);
// Pause after every readCurrentValues call, whether the read succeeded or not.
constexpr auto kSingleValuePause = std::chrono::milliseconds(10);
constexpr int kSingleValueWords = 5;

// Null when the adapter is gone or is not an IT4Adapter; every caller checks before sending.
IT4Adapter* tarvo4(const std::shared_ptr<CAdapter>& adapter)
{
    return dynamic_cast<IT4Adapter*>(adapter.get());
}

}  // namespace

// The default sleeper really sleeps; setSleeper swaps it so the settle and poll waits can be
// skipped.
CT4SU_Energy::CT4SU_Energy(std::shared_ptr<CAdapter> adapter)
    : CT4Unit(std::move(adapter)), m_sleep([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); })
{
}

su_energy::CT4Channel_ElectricWork* CT4SU_Energy::workChannel()
{
    // Null in ui mode, which has no work channel, and before any channels are built.
    return dynamic_cast<su_energy::CT4Channel_ElectricWork*>(getChannel(kWorkPosition));
}

int CT4SU_Energy::getChannelMode()
{
    std::lock_guard lock(m_channelLock);
    return m_channelMode;
}

// On deactivation mode -1 is set directly so that the next setSensorMode(0) is not refused as
// already current. On activation dc is selected and its work sum starts at 0.
void CT4SU_Energy::activate(bool on)
{
    std::lock_guard lock(m_channelLock);
    CT4Sensor::activate(on);
    if (!on) {
        CT4Sensor::setSensorMode(-1);
        clearChannels();
        return;
    }
    setSensorMode(0);
    if (getSensorMode() == 0)
        if (auto* work = workChannel())
            work->resetValue();
}

bool CT4SU_Energy::setSensorMode(int mode)
{
    std::lock_guard lock(m_channelLock);
    // Stored even when the mode is refused; readCurrentValues uses it to decide on copying the
    // power word and applySettingsDiff compares against it.
    m_requestedMode = mode;
    // Refusing the current mode keeps the channels and their state; a caller that must rebuild
    // sets mode -1 first.
    if (mode < 0 || mode >= kModeCount || mode == getSensorMode())
        return false;
    CT4Sensor::setSensorMode(mode);
    clearChannels();

    using namespace su_energy;
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IT4Adapter* adapter = tarvo4(held);
    // In ac the command carries the channel mode: channel mode 2 gives 1 + 16 = 17; dc and ui send
    // 0 and 2.
    const int command = mode == 1 ? 1 + 8 * m_channelMode : mode;
    if (adapter)
        adapter->sendSensorCommand(1, 255, command);
    addChannel<CT4ChannelEnergy_Voltage>(m_adapter, 1);
    addChannel<CT4ChannelEnergy_Current>(m_adapter, 2);
    // ui has only voltage and current, so kPowerPosition and kWorkPosition point past its
    // channels.
    if (mode == 2) {
        m_maxRate = kUiMaxRate;
    } else {
        addChannel<CT4Channel_ActivePower>(m_adapter, 3);
        addChannel<CT4Channel_ElectricWork>(m_adapter, 4);
        m_maxRate = kMaxRate;
    }
    if (mode == 1) {
        // Position 4 holds the single ac quantity that the channel mode picks.
        switch (m_channelMode) {
        case 0: addChannel<CT4Channel_Frequency>(m_adapter, 5); break;
        case 1: addChannel<CT4Channel_ApparentPower>(m_adapter, 5); break;
        case 2: addChannel<CT4Channel_ReactivePower>(m_adapter, 5); break;
        default: addChannel<CT4Channel_PhaseShift>(m_adapter, 5); break;
        }
    }
    // Only lowers the rate: e.g. leaving ui at 1000 Hz for dc sets 4 Hz, while 2 Hz would stay.
    if (held && held->getMeasuringRateInHz() > m_maxRate)
        held->setMeasuringRateInHz(1, m_maxRate, getChannelCount(0));
    return true;
}

bool CT4SU_Energy::setSensorModeByName(const std::string& name)
{
    std::lock_guard lock(m_channelLock);
    if (name == "ui")
        return setSensorMode(2);
    // ac always sets channel mode 0, the frequency channel, before switching.
    if (name == "ac") {
        m_channelMode = 0;
        return setSensorMode(1);
    }
    if (name == "dc")
        return setSensorMode(0);
    // Unknown names change nothing.
    return false;
}

// Only in dc does the mode value become the work channel's accumulating flag; in ac the recording
// callbacks set it.
void CT4SU_Energy::setMode(int mode)
{
    CT4Sensor::setMode(mode);
    std::lock_guard lock(m_channelLock);
    if (getSensorMode() == 0)
        if (auto* work = workChannel())
            work->setAccumulating(mode);
}

void CT4SU_Energy::onRecordingStarted()
{
    std::lock_guard lock(m_channelLock);
    auto* work = workChannel();
    // ui has no work channel; otherwise the sum restarts at 0 and the rate read now sets the
    // per-sample divisor.
    if (getSensorMode() == 2 || !work)
        return;
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    work->resetValue();
    work->setMeasuringRate(held ? held->getMeasuringRateInHz() : 0.0f);
    work->setAccumulating(1);
}

void CT4SU_Energy::onRecordingStopped()
{
    std::lock_guard lock(m_channelLock);
    auto* work = workChannel();
    // Also nothing when the work channel is not among the active ones.
    if (getSensorMode() == 2 || !work || getActiveChannelPosition(kWorkPosition) < 0)
        return;
    work->resetValue();
    work->setAccumulating(0);
}

void CT4SU_Energy::setChannelMask(int port, int mask)
{
    // Bit 3 (work) shifted down to bit 2 adds the power channel: mask 8 becomes 12, mask 3 stays
    // 3.
    const int withPower = mask | ((mask >> 1) & 4);
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    if (IT4Adapter* adapter = tarvo4(held))
        adapter->setSensorChannelMask(port, withPower);
    setActiveChannels(withPower);
}

pt::ptree CT4SU_Energy::getSettings()
{
    pt::ptree settings = CT4Sensor::getSettings();
    settings.put("sonder.channelmode", getChannelMode());
    return settings;
}

int CT4SU_Energy::readCurrentValues()
{
    int answer = -1;
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    // Nothing is read without an adapter or while inactive; the pause below still runs and -1 is
    // returned.
    if (held && m_active) {
        std::array<int, kSingleValueWords> words{};
        const float rate = held->getMeasuringRateInHz();
        answer = held->getSingleValues(1, kSingleValueWords, words.data());
        // The lock is taken only after the adapter call, so a slow read does not hold the
        // channels; m_active is checked again because activate may have run in between.
        std::lock_guard lock(m_channelLock);
        m_sampleRate = rate;
        if (answer != -1 && m_active) {
            // Outside ui, position 3 gets the power word so the work conversion starts from power,
            // as in readValues.
            if (m_requestedMode != 2)
                words[kWorkPosition] = words[kPowerPosition];
            // Never past the five words read: five channels in ac, four in dc.
            const int count = std::min(getChannelCount(0), kSingleValueWords);
            for (int i = 0; i < count; ++i) {
                float value = static_cast<float>(words[static_cast<std::size_t>(i)]);
                convertChannelValue(i, value, 0);
            }
        }
    }
    m_sleep(kSingleValuePause);
    return answer;
}

int CT4SU_Energy::readValues()
{
    int firstSampleIndex = -1;
    int perRow = getActiveChannelCount(0);
    // In: capacity of the raw buffer; out: samples delivered.
    m_sampleCount = m_sampleCapacity;
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IT4Adapter* adapter = tarvo4(held);
    const int answer = adapter ? adapter->readMeasuredValues(&firstSampleIndex, &perRow, rawSamples(), &m_sampleCount)
                               : -1;
    // A bad row width discards the batch but still returns firstSampleIndex rather than an error.
    if (answer < 0 || perRow <= 0 || perRow > kActiveListSize) {
        m_sampleCount = 0;
        return answer < 0 ? answer : firstSampleIndex;
    }
    // Guards against a reported count above the buffer or below 0.
    m_sampleCount = std::clamp(m_sampleCount, 0, m_sampleCapacity);

    const float rate = held->getMeasuringRateInHz();
    std::lock_guard lock(m_channelLock);
    m_sampleRate = rate;
    // Column of the work channel in a row, negative when work is inactive.
    const int workPlace = getActiveChannelPosition(kWorkPosition);
    const std::int32_t* raw = rawSamples();
    float* converted = convertedSamples();
    const int rows = wholeRows(m_sampleCount, perRow);
    // Trailing samples that do not fill a whole row are dropped from the count.
    m_sampleCount = rows * perRow;
    for (int r = 0; r < rows; ++r) {
        float* row = converted + r * perRow;
        for (int i = 0; i < perRow; ++i)
            row[i] = static_cast<float>(raw[r * perRow + i]);
        // Positions ascend, so the power is converted before the work that takes it.
        for (int i = 0; i < perRow; ++i) {
            const int position = m_activeChannels[static_cast<std::size_t>(i)];
            convertChannelValue(position, row[i], firstSampleIndex);
            // The work column receives the converted power; in ac the work calculator converts it,
            // in dc addWorkStep reads the power channel instead and overwrites it.
            if (position == kPowerPosition && workPlace >= 0)
                row[workPlace] = row[i];
        }
    }
    return firstSampleIndex;
}

// status is the first sample index from readValues and 0 from readCurrentValues.
void CT4SU_Energy::convertChannelValue(int position, float& value, int status)
{
    std::lock_guard lock(m_channelLock);
    const int count = getChannelCount(0);
    const int mode = getSensorMode();
    // ac and ui: every built position uses its channel's calculator; dc: all but work, which is
    // derived from power and the sample period.
    if (((mode == 1 || mode == 2) && position < count) || (mode == 0 && position != kWorkPosition)) {
        CT4Sensor::convertChannelValue(position, value, status);
        return;
    }
    // Positions past the built channels in ac or ui land here too, but only add a step when a work
    // channel exists.
    if (count > kWorkPosition)
        addWorkStep(value);
}

void CT4SU_Energy::addWorkStep(float& value)
{
    auto* work = workChannel();
    CT4Channel* power = getChannel(kPowerPosition);
    if (!work || !power)
        return;
    // The step is the power over one sample period, in s or, for Wh, in h.
    const float rate = m_sampleRate;
    float step = 0.0f;
    if (std::isfinite(rate) && rate > 0.0f) {
        const int timeUnit = work->getUnit() == su_energy::kWattHour ? 7 : 5;
        // E.g. Ws at 4 Hz with a power value of 100: 0.25 s × 100 = 25. A zero or non-finite rate
        // gives a step of 0, which still reaches accumulate.
        step = m_physics.convertTime(timeUnit, 5, 1.0f / rate) * power->getValue();
    }
    work->accumulate(step);
    // accumulate replaces the step with the running sum while accumulating, so the value becomes
    // the sum then and the bare step otherwise.
    value = step;
}

void CT4SU_Energy::switchRange(int position, int range, InputRanges& inputRanges)
{
    // Negative positions are ignored.
    if (position < 0)
        return;
    // Only voltage and current, and only ranges 0 and 1, need a hardware command; later entries
    // for the same input overwrite earlier ones.
    if (position < kSwitchedInputs && range <= 1)
        inputRanges[static_cast<std::size_t>(position)] = range;
    // The calculator ignores a variant beyond its table, e.g. 2 on a two-entry channel.
    if (CT4Channel* channel = getChannel(position))
        channel->setCalculatorVariant(range);
    if (position == kPowerPosition)
        if (auto* work = workChannel())
            work->setScaleFactor(range >= 2 ? 1000.0f : 1.0f);
}

void CT4SU_Energy::applySettingsDiff(const pt::ptree& diff)
{
    std::lock_guard settingsLock(m_energySettingsMutex);
    // A calibration request is handled alone; the rest of the diff is ignored.
    if (ptreeExtension::getInt(diff, "additional.calibrationStatus") != -1) {
        calibrateFromRequest(diff);
        return;
    }
    checkSettingsDiffs(diff, kRanges);
    // -1 when absent; values outside -1..2 (mode) or -1..3 (channel mode) throw before anything
    // changes.
    const int mode = t4setting::wholeNumber(diff, "additional.mode", -1, -1, kModeCount - 1, "the energy mode");
    const int channelMode = t4setting::wholeNumber(diff, "additional.channelMode", -1, -1, kChannelModeCount - 1,
                                                   "the energy channel mode");
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");

    InputRanges inputRanges;
    // -1 marks inputs that need no range command.
    inputRanges.fill(-1);
    {
        std::lock_guard lock(m_channelLock);
        const auto readChanges = [&] {
            // Range entries are checked against the variant count of the channel at their
            // position, e.g. at most 4 for power; positions beyond 4 get a count of 1.
            return t4setting::readCheckedChanges<ChannelChange>(
                diff, channelField, [this](const pt::ptree& change, int field) { return readChange(change, field); },
                [](int position) { return position >= 0 && position < 5 ? kVariantCounts[position] : 1; },
                "the energy range");
        };
        readChanges();  // checked before the mode changes

        // Without a mode the sensor mode stays; a new channel mode rebuilds in it.
        const int current = getSensorMode();
        const int target = mode >= 0 ? mode : current;
        const bool newChannelMode = channelMode >= 0 && channelMode != m_channelMode;
        // Comparing with m_requestedMode rather than the current mode also catches a mode that was
        // asked for but not taken.
        if (newChannelMode || (mode >= 0 && mode != m_requestedMode)) {
            if (channelMode >= 0)
                m_channelMode = channelMode;
            if (target >= 0) {
                // Forcing -1 first makes setSensorMode rebuild even when the target is the current
                // mode, as a new channel mode needs: e.g. ac with channel mode 0 and a diff of
                // channelMode 3 rebuilds ac with the phase-shift channel.
                CT4Sensor::setSensorMode(-1);
                setSensorMode(target);
            }
        }

        // Read again: a new mode has new channels.
        t4setting::applyCheckedChanges(
            readChanges(), [&](int position, int range) { switchRange(position, range, inputRanges); },
            &applyDisplayChange);
    }

    // Each input settles and is switched once per change, however many
    // entries name it, and outside the channel lock the recording thread takes.
    for (int input = 0; input < kSwitchedInputs; ++input) {
        const int range = inputRanges[static_cast<std::size_t>(input)];
        if (range < 0)
            continue;
        // Each switch waits 200 ms first, so changing both inputs takes 400 ms; the adapter is
        // looked up again for each input.
        m_sleep(kRangeSettleTime);
        const std::shared_ptr<CAdapter> held = m_adapter.lock();
        if (IT4Adapter* adapter = tarvo4(held))
            adapter->setSensorChannelRange(1, input, range);
    }
}

}  // namespace core
