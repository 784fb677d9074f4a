#include "sensors/quivo/QXRSU_RotaryMotion.h"

#include "core/QXRAdapter.h"
#include "devices/quivo/QxrBleRotaryMotionAdapter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace core {

namespace su_qxr_RotaryMotion {

float angleStep(std::uint32_t word)
{
    const std::uint32_t b0 = word & 0xFF;
    const std::uint32_t b1 = (word >> 8) & 0xFF;
    const std::uint32_t b2 = (word >> 16) & 0xFF;
    const std::uint32_t b3 = word >> 24;
    const double m = double(b1 * 65536 + b0 * 256 + b3);
    const double hundredths = double(b2) / 100.0;
    if (b1 & 0x80)
        return static_cast<float>(-((m - 8388608.0) + hundredths));
    return static_cast<float>(m + hundredths);
}

CQXRValCalRotaryMotion::CQXRValCalRotaryMotion(int unit, int variant, int channelNumber, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record), m_number(channelNumber)
{
}

float CQXRValCalRotaryMotion::calculate(float& value)
{
    convertRaw(value);
    postProcess(value);
    return value;
}

void CQXRValCalRotaryMotion::convertRaw(float& value)
{
    switch (m_number) {
    case 1:
        m_runningSum = m_runningSum + value;
        value = m_runningSum;
        break;
    case 2:
        value = m_factor * value;
        break;
    case 3: {
        const float velocity = m_factor * value;
        value = (velocity - m_previousVelocity) * m_factor;
        m_previousVelocity = velocity;
        break;
    }
    default:
        break;
    }
}

}  // namespace su_qxr_RotaryMotion

using namespace su_qxr_RotaryMotion;

namespace {

// A converted value as an idle-value integer: truncated, within the int range.
std::int32_t idleInteger(float value)
{
    if (!std::isfinite(value))
        return 0;
    const double bound = double(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::clamp(double(value), -bound, bound));
}

}  // namespace

CQXRSU_RotaryMotion::CQXRSU_RotaryMotion(std::shared_ptr<CAdapter> adapter) : CQxrUnit(std::move(adapter))
{
    m_setClockOnActivate = false;
}

CQxrBleRotaryMotionAdapter* CQXRSU_RotaryMotion::rotaryAdapter() const
{
    return dynamic_cast<CQxrBleRotaryMotionAdapter*>(m_adapter.get());
}

void CQXRSU_RotaryMotion::buildChannels()
{
    addChannel<CQXRChannel_degree>(m_adapter, 1);
    addChannel<CQXRChannel_angular_velocity>(m_adapter, 2);
    setChannelDependencies(1, {0});
    addChannel<CQXRChannel_angular_acceleration>(m_adapter, 3);
    setChannelDependencies(2, {0});
}

void CQXRSU_RotaryMotion::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        // The sensor answers the registration at once on some links: no
        // unit lock is held while the adapter talks to it.
        CQxrChannel* angle = getChannel(0);
        if (IQXRAdapter* adapter = quivoAdapter()) {
            if (angle)
                adapter->registerChannel(angle, 1, 1);
            // All three in the adapter; the unit's own list follows the front end.
            adapter->setChannelMask(0, 7);
            adapter->applySensorMode(1, 0, 1);
        }
        if (CQxrBleRotaryMotionAdapter* rotary = rotaryAdapter()) {
            rotary->applyRate(CQxrBleRotaryMotionAdapter::kIdleRate);
            rotary->startIdleStream();
        }
    }
    m_idleValuesEnabled = true;
}

void CQXRSU_RotaryMotion::onMeasuringStarted()
{
    if (CQxrBleRotaryMotionAdapter* rotary = rotaryAdapter())
        rotary->stopStream();
}

bool CQXRSU_RotaryMotion::setSensorMode(int mode)
{
    if (!m_active)
        return false;
    if (mode != 0)
        throw std::invalid_argument("sensor mode " + std::to_string(mode) +
                                    " refused: the rotary motion sensor has mode 0 only");
    return CQxrSensor::setSensorMode(mode);
}

void CQXRSU_RotaryMotion::convertStep(float step, float (&values)[3])
{
    for (int index = 0; index < 3; ++index) {
        values[index] = step;
        convertChannelValue(index, values[index], 0);
    }
}

int CQXRSU_RotaryMotion::readCurrentValues()
{
    if (!m_active || !m_idleValuesEnabled)
        return -1;
    CQxrBleRotaryMotionAdapter* rotary = rotaryAdapter();
    if (!rotary)
        return -1;
    // Taken before the channel lock: the adapter may restart the stream.
    std::vector<int> words(kMaxIdleTake);
    int count = 0;
    const int result = rotary->takeIdleSamples(kMaxIdleTake, count, words.data());
    count = std::clamp(count, 0, kMaxIdleTake);

    std::lock_guard lock(m_channelLock);
    for (int i = 0; i < count; ++i) {
        float values[3];
        convertStep(angleStep(static_cast<std::uint32_t>(words[i])), values);
        if (i < kIdleSteps)
            for (int k = 0; k < 3; ++k)
                m_singleValues[3 * i + k] = idleInteger(values[k]);
    }
    return result;
}

int CQXRSU_RotaryMotion::readValues()
{
    m_sampleCount = 0;
    if (!quivoAdapter())
        return -1;
    const std::set<int> stored = getActiveChannelsWithDependents();
    const bool withVelocity = stored.count(1) != 0;
    const bool withAcceleration = stored.count(2) != 0;
    const int width = 1 + (withVelocity ? 1 : 0) + (withAcceleration ? 1 : 0);

    // Every recorded step gives `width` values: the adapter hands over no
    // more words than the sample area then holds.
    const RecordedData data = takeRecordedData(static_cast<int>(stored.size()), m_sampleCapacity / width);
    if (data.answer < 0)
        return data.answer;
    if (data.channels < 1)
        return data.status;
    const int status = data.status;
    const int blocks = data.channels;
    const int length = data.length;
    const std::int32_t* raw = data.raw;

    // Frames of `blocks` sample counts, then each block's samples; the
    // sensor's one channel is the first block. Parsing stops at a frame
    // that is cut off or has a negative count.
    std::lock_guard lock(m_channelLock);
    float* converted = convertedSamples();
    int d = 0;
    int at = 0;
    while (blocks <= length - at) {
        const std::int32_t* counts = raw + at;
        std::int64_t samples = 0;
        bool whole = true;
        for (int b = 0; b < blocks; ++b) {
            if (counts[b] < 0)
                whole = false;
            samples += counts[b];
        }
        if (!whole || samples > length - at - blocks)
            break;
        const std::int32_t* steps = counts + blocks;
        for (int j = 0; j < counts[0] && d + width <= m_sampleCapacity; ++j) {
            float values[3];
            convertStep(angleStep(static_cast<std::uint32_t>(steps[j])), values);
            converted[d++] = values[0];
            if (withVelocity)
                converted[d++] = values[1];
            if (withAcceleration)
                converted[d++] = values[2];
        }
        at += blocks + static_cast<int>(samples);
    }
    m_sampleCount = d;
    m_status = status;
    return status;
}

}  // namespace core
