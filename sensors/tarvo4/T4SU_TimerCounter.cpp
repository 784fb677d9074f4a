/*
 * Runs the timer-counter: gate channels numbered 1 to kGates plus an info channel for the status
 * word, all fed from rows of kRowValues raw integers. Each row is a high or low half, marked by
 * its last value; once both halves are in, evaluatePair joins them per gate and, by sensor mode,
 * stores times or counts and converts them into m_shown. readValues copies m_shown into every
 * row's output and asks the adapter to stop once per run, and clearValues resets this state at
 * each measuring start.
 */
#include "sensors/tarvo4/T4SU_TimerCounter.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"
#include "sensors/tarvo4/T4RawValue.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace core {

namespace {

constexpr int kSeconds = 5;
constexpr int kAllPorts = 255;
constexpr int kRowMask = 0b11111;
constexpr int kModeCount = 7;
// The range code sent for modes 0 to 6 and the command value of settings 1 to 5.
constexpr int kModeCodes[kModeCount] = {0, 1, 2, 3, 4, 5, 6};
constexpr int kSettingCodes[5] = {1, 2, 3, 4, 5};
constexpr int kStartCommand = 0x0101;
constexpr int kStopCommand = 1;

IT4Adapter* tarvo4(const std::shared_ptr<CAdapter>& adapter)
{
    return dynamic_cast<IT4Adapter*>(adapter.get());
}

// A record value as the interface's 32-bit word.
std::uint32_t word(float value)
{
    // Values outside 32 bits keep only their low 32 bits through the unsigned conversion.
    return static_cast<std::uint32_t>(truncatedRaw(value));
}

}  // namespace

namespace su_timercounter {

CT4ValCalDirection_TimerCounter::CT4ValCalDirection_TimerCounter(int unit, int gainMode, int channelNumber,
                                                                 const CalibrationCoefficients& record)
    : CT4ValueCalculator(unit, gainMode, record), m_channelNumber(channelNumber)
{
}

CT4ValCalInfo_TimerCounter::CT4ValCalInfo_TimerCounter(int unit, int gainMode, int channelNumber,
                                                       const CalibrationCoefficients& record)
    : CT4ValueCalculator(unit, gainMode, record), m_channelNumber(channelNumber)
{
}

void CT4ValCalInfo_TimerCounter::convertRaw(float& value)
{
    const std::uint32_t status = word(value);
    // Splits the status word and leaves the value unchanged: 0x0350 gives a clear low nibble,
    // status nibble 5, gate bits 3 and a gate count of 2.
    m_lowNibble = (status & 0xF) != 0;
    m_statusNibble = static_cast<int>((status >> 4) & 0xF);
    m_gateBits = static_cast<int>((status >> 8) & 0xF);
    m_gateCount = static_cast<int>(std::bitset<4>(static_cast<unsigned>(m_gateBits)).count());
}

CT4Channel_TimerCounter::CT4Channel_TimerCounter(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    requestCalibration();
}

void CT4Channel_TimerCounter::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalDirection_TimerCounter>(kSeconds, 1, getChannelNumber(), record));
}

CT4ChannelInfo_TimerCounter::CT4ChannelInfo_TimerCounter(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    requestCalibration();
}

void CT4ChannelInfo_TimerCounter::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalInfo_TimerCounter>(kSeconds, 1, getChannelNumber(), record));
}

}  // namespace su_timercounter

void CT4SU_TimerCounter::buildChannels()
{
    for (int number = 1; number <= kGates; ++number)
        addChannel<su_timercounter::CT4Channel_TimerCounter>(m_adapter, number);
    // The info channel comes after the gates, at position kGates, where evaluatePair shows the
    // status.
    addChannel<su_timercounter::CT4ChannelInfo_TimerCounter>(m_adapter, kGates + 1);
    setActiveChannels(kRowMask);
}

void CT4SU_TimerCounter::onCreated()
{
    {
        const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
        if (IT4Adapter* interface = tarvo4(adapter))
            interface->setSensorChannelMask(0, 7);
    }
    // Mode 1 is set first, so the setting command that follows compares 2 against mode 1 and is
    // sent.
    setSensorModeByName("1");
    sendSettingCommand(2);
}

void CT4SU_TimerCounter::sendSettingCommand(int k)
{
    // k is compared with the sensor mode, so a setting equal to the current mode is skipped;
    // settings 1 to 5 map to command values 1 to 5.
    if (k == getSensorMode() || k < 1 || k > 5)
        return;
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    if (IT4Adapter* interface = tarvo4(adapter))
        interface->sendSensorCommand(kAllPorts, 0, kSettingCodes[k - 1]);
}

void CT4SU_TimerCounter::onMeasuringStarted()
{
    {
        const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
        if (IT4Adapter* interface = tarvo4(adapter))
            interface->setSensorCommand(kAllPorts, 1, kStartCommand);
    }
    // Clearing after the start command gives each run fresh pair, result and stop state; the
    // connected gates and status nibble carry over.
    clearValues();
}

void CT4SU_TimerCounter::onRecordingStopped()
{
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    if (IT4Adapter* interface = tarvo4(adapter))
        interface->setSensorCommand(kAllPorts, 1, kStopCommand);
}

void CT4SU_TimerCounter::clearValues()
{
    {
        std::lock_guard lock(m_channelLock);
        m_highArrived = m_lowArrived = false;
        m_triggered = false;
        m_results.fill(0.0f);
        m_highParts.fill(0);
        m_startValues.fill(0);
        m_doneMask = 0;
        m_shown.fill(0.0f);
        m_stopAsked = false;
    }
    std::cout << "CLEARVALUES DONE" << std::endl;
}

bool CT4SU_TimerCounter::setSensorModeByName(const std::string& text)
{
    // Read as atoi reads it, but a number beyond the int range is refused.
    errno = 0;
    // With no end pointer, text with no leading digits reads as 0 and is taken as mode 0.
    const long number = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return false;
    const int mode = static_cast<int>(number);

    std::lock_guard lock(m_modeMutex);
    if (mode == getSensorMode())
        return false;
    // Any mode is stored and true returned, but only modes 0 to 6 send a range code.
    setSensorMode(mode);
    if (mode >= 0 && mode < kModeCount) {
        const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
        if (IT4Adapter* interface = tarvo4(adapter))
            interface->setSensorChannelRange(kAllPorts, 0, kModeCodes[mode]);
    }
    return true;
}

int CT4SU_TimerCounter::getActiveChannelCount(int)
{
    return kRowValues;
}

int CT4SU_TimerCounter::setActiveChannels(int)
{
    return listActiveChannels(kRowMask, kRowValues);
}

int CT4SU_TimerCounter::readValues()
{
    m_sampleCount = 0;
    int firstSampleIndex = -1;
    const int rows = readRawRows(kRowValues, firstSampleIndex);
    if (rows < 0)
        return rows;
    const std::int32_t* raw = rawSamples();

    const int mode = getSensorMode();
    float* converted = convertedSamples();
    bool stop = false;
    {
        std::lock_guard lock(m_channelLock);
        for (int r = 0; r < rows; ++r) {
            const std::int32_t* row = raw + r * kRowValues;
            // A last value of 1 marks the high half; any other value marks the low half, which
            // holds the status word.
            const bool high = row[kRowValues - 1] == 1;
            Record& record = high ? m_high : m_low;
            for (int k = 0; k < kRowValues; ++k)
                record[k] = static_cast<float>(row[k]);
            (high ? m_highArrived : m_lowArrived) = true;
            if (m_highArrived && m_lowArrived) {
                stop |= evaluatePair(mode);
                m_highArrived = m_lowArrived = false;
            }
            // Every row gets the values shown now, so rows between completed pairs repeat the last
            // results.
            std::copy(m_shown.begin(), m_shown.end(), converted + r * kRowValues);
        }
        if (stop) {
            // m_stopAsked lets only the first stop in a run reach the adapter, until clearValues
            // resets it.
            stop = !m_stopAsked;
            m_stopAsked = true;
        }
    }
    m_sampleCount = rows * kRowValues;
    // Never waits for the recording to end: the caller is the recording thread.
    if (stop)
        if (const std::shared_ptr<CAdapter> adapter = m_adapter.lock())
            adapter->stopMeasurement();
    return firstSampleIndex;
}

void CT4SU_TimerCounter::showGate(int gate, float value)
{
    convertChannelValue(gate, value, 0);
    m_shown[gate] = value;
}

bool CT4SU_TimerCounter::evaluatePair(int mode)
{
    // The status comes from the low half's last value: bits 4 to 7 are the status nibble, bits 8
    // to 11 the connected gates.
    const std::uint32_t status = word(m_low[kRowValues - 1]);
    m_statusNibble = static_cast<int>((status >> 4) & 0xF);
    const int gates = static_cast<int>((status >> 8) & 0xF);
    float shownStatus = m_low[kRowValues - 1];
    convertChannelValue(kGates, shownStatus, 0);
    m_shown[kGates] = shownStatus;

    if (gates != m_connectedGates) {
        m_connectedGates = gates;
        int count = 0;
        for (int bit = 0; bit < kGates; ++bit)
            if (gates & (1 << bit))
                std::cout << "connectedgates: " << ++count << std::endl;
        // From mode 2 up only one gate counts as connected.
        m_connectedCount = mode >= 2 ? 1 : count;
    }
    if (!m_triggered) {
        // Bit 8, which is also the lowest gate bit, triggers; modes 2 and up count as triggered at
        // once, and the flag holds until clearValues.
        m_triggered = (status & 0x100) != 0 || mode >= 2;
        if (m_triggered)
            std::cout << "+++++++ wastriggered" << std::endl;
    }

    bool stop = false;
    for (int i = 0; i < kGates; ++i) {
        const std::uint32_t a = word(m_high[i]);
        const std::uint32_t b = word(m_low[i]);
        // 32-bit words as the interface's counters wrap.
        m_highParts[i] = static_cast<std::int32_t>(a << 16);
        if (m_triggered || mode >= 3) {
            // High word 0x12 and low word 0x34 give a high part of 0x120000, v of 0x1234 and
            // combined 0x121234, that is 1184308.
            const std::int32_t v = static_cast<std::int32_t>((a << 8) | b);
            const std::int32_t combined = v | m_highParts[i];
            if (mode == 0) {
                if (m_statusNibble != 0 && v != 0) {
                    // Mode 0 takes a nonzero reading while the status nibble is set, in
                    // thousandths: 1184308 becomes 1184.308.
                    m_results[i] = static_cast<float>(combined / 1000.0);
                    m_doneMask |= 1 << i;
                    // Stops only when the done gates match the connected gates exactly.
                    stop |= m_doneMask == gates;
                }
            } else if (mode == 1) {
                if (v != 0) {
                    // Mode 1 stores a nonzero reading as the start while the status nibble is 0 or
                    // no start exists, and otherwise reports the distance from it in thousandths:
                    // start 5000 and later 7500 give 2.5.
                    if (m_statusNibble == 0 || m_startValues[i] == 0) {
                        m_startValues[i] = combined;
                    } else {
                        const double interval = static_cast<double>(std::int64_t{combined} - m_startValues[i]);
                        m_results[i] = static_cast<float>(interval / 1000.0);
                        m_doneMask |= 1 << i;
                        std::cout << "Mode: " << 1 << "  RAWVALUE " << i << ": " << m_results[i] << std::endl;
                        stop |= m_doneMask == gates;
                    }
                }
            } else if (mode == 2) {
                // Modes 2 and 4 handle gates 0 and 1 only, returning at gate 2; mode 2 shows the
                // combined count at once.
                if (i >= 2)
                    return stop;
                m_results[i] = static_cast<float>(combined);
                showGate(i, m_results[i]);
                if (m_results[i] == 5.0f)
                    std::cout << "Mode: " << 2 << "  RAWVALUE " << i << ": " << m_results[i] << std::endl;
            } else if (mode == 4) {
                if (i >= 2)
                    return stop;
            }
        }
    }
    // Modes 0 and 1 show only finished gates that are also connected; the others keep their
    // previous shown value.
    if (mode == 0 || mode == 1)
        for (int j = 0; j < kGates; ++j)
            if (gates & m_doneMask & (1 << j))
                showGate(j, m_results[j]);
    return stop;
}

}  // namespace core
