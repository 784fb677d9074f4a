#include "sensors/quivo/QXRSU_Spirometer.h"

#include "core/Adapter.h"
#include "core/QXRAdapter.h"

#include <algorithm>
#include <cmath>

namespace core {

namespace su_qxr_Spirometer {

CQXRValCalSpirometer::CQXRValCalSpirometer(int unit, int variant, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record)
{
    // A record whose word 2 equals word 0 gives an infinite factor: every
    // flow is then infinite or not a number, as the sensor's record says.
    m_gain = static_cast<float>(1530.0 / double(std::int64_t(record.rawPoint2) - record.rawOffset));
    m_mode = 0;
}

void CQXRValCalSpirometer::convertRaw(float& value)
{
    const double d = static_cast<float>(value - static_cast<float>(m_rawOffset));
    const double s = d * (1.440286163 * std::pow(10.0, 18)) + d * d * (3.185360721 * std::pow(10.0, 17));
    const double discriminant = 6.887169086 * std::pow(10.0, 20) + s;
    const float r = static_cast<float>(37626.0 * std::sqrt(discriminant));
    const double t = 2.123573814 * std::pow(10.0, 13) * d + 4.800953878 * std::pow(10.0, 13) + double(r);
    const float l = static_cast<float>(std::pow(t, 0.3333333333333333));
    const float q = static_cast<float>(-2.633348126 * std::pow(10.0, 5) / double(l));
    const float y = static_cast<float>(double(q) + double(l) * 2.657736671 * std::pow(10.0, -5) - 0.03829798544);
    value = y * m_gain;
}

CQXRChannel_SpirometerVolume::CQXRChannel_SpirometerVolume(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(kUnit);
}

void CQXRChannel_SpirometerVolume::setTimeStep(float seconds)
{
    toCalculator(&CQxrValueCalculator::setFactor, seconds);
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_SpirometerVolume::createCalculator(int,
                                                                                    const QxrCalibrationRecord& record)
{
    return std::make_unique<CQXRValCalSpirometerVolume>(kUnit, 1, record);
}

}  // namespace su_qxr_Spirometer

using su_qxr_Spirometer::CQXRChannel_Spirometer;
using su_qxr_Spirometer::CQXRChannel_SpirometerVolume;

void CQXRSU_Spirometer::buildChannels()
{
    CQxrChannel* flow = addChannel<CQXRChannel_Spirometer>(m_adapter, 1);
    auto* volume = addChannel<CQXRChannel_SpirometerVolume>(m_adapter, 2);
    setChannelDependencies(1, {0});
    // The volume's calculator comes from the unit only: the sensor does not
    // configure it.
    volume->setCalibration(flow->getCalibration());
    m_idleValuesEnabled = true;
}

bool CQXRSU_Spirometer::setSensorMode(int mode)
{
    if (getChannelCount(0) == 0)
        return false;
    return CQxrSimpleUnit::setSensorMode(mode);
}

void CQXRSU_Spirometer::onMeasuringStarted()
{
    std::lock_guard lock(m_channelLock);
    auto* volume = dynamic_cast<CQXRChannel_SpirometerVolume*>(getChannel(1));
    if (!volume || !m_adapter)
        return;
    const float rate = m_adapter->getMeasuringRateInHz();
    volume->setTimeStep(std::isfinite(rate) && rate > 0.0f ? 1.0f / rate : 0.0f);
}

int CQXRSU_Spirometer::readCurrentValues()
{
    m_status = 0;
    if (!m_active || !m_idleValuesEnabled || !m_adapter)
        return -1;
    const int answer = m_adapter->getSingleValues(1, 1, m_singleValues.data());
    if (answer == -1)
        return -1;
    float value = static_cast<float>(m_singleValues[0]);
    convertChannelValue(0, value, 0);
    return answer;
}

// The rows the recording reads hold a column per active channel: the volume
// is written whenever it is active (as it is while a stored experiment is read).
bool CQXRSU_Spirometer::writesVolumeLocked() const
{
    bool withVolume = m_offlineReadActive;
    for (int i = 0; i < m_activeChannelCount && i < kActiveListSize; ++i)
        withVolume = withVolume || m_activeChannels[i] == 1;
    return withVolume;
}

bool CQXRSU_Spirometer::writesVolume()
{
    std::lock_guard lock(m_channelLock);
    return writesVolumeLocked();
}

int CQXRSU_Spirometer::readValues()
{
    m_sampleCount = 0;
    // The take is limited to what fits the sample area, two cells a sample
    // when the volume is written; the rest waits in the adapter.
    const RecordedData data = takeRecordedData(1, m_sampleCapacity / (writesVolume() ? 2 : 1));
    if (!data.adapter)
        return -1;
    if (data.answer < 0)
        return data.answer;
    if (data.channels < 1)
        return -1;
    const int status = data.status;
    const int channels = data.channels;
    const int length = data.length;
    const std::int32_t* raw = data.raw;

    std::lock_guard lock(m_channelLock);
    const bool withVolume = writesVolumeLocked();
    const int width = withVolume ? 2 : 1;
    float* out = convertedSamples();
    int filled = 0;
    int start = 0;
    // Blocks of one count per channel, then the samples channel by channel;
    // only the flow's (the first channel's) are taken. A block that is cut
    // off, or whose rows would not fit the sample area, ends the walk.
    while (start < length && channels <= length - start) {
        const std::int32_t count = raw[start];
        if (count < 0 || std::int64_t(count) * channels > length - start - channels)
            break;
        if (filled + std::int64_t(count) * width > m_sampleCapacity)
            break;
        const std::int32_t* samples = raw + start + channels;
        for (int j = 0; j < count; ++j) {
            float& flow = out[filled];
            flow = static_cast<float>(samples[j]);
            convertChannelValue(0, flow, status);
            if (withVolume) {
                out[filled + 1] = flow;
                convertChannelValue(1, out[filled + 1], status);
            }
            filled += width;
        }
        start += channels + count * channels;
    }
    m_sampleCount = filled;
    m_status = status;
    return status;
}

void CQXRSU_Spirometer::getChannels(std::vector<CQxrChannel*>& channels)
{
    std::lock_guard lock(m_channelLock);
    channels.clear();
    if (CQxrChannel* flow = getChannel(0))
        channels.push_back(flow);
}

}  // namespace core
