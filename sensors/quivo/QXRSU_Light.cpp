#include "sensors/quivo/QXRSU_Light.h"

#include "core/QXRAdapter.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace core {

int CQXRSU_Light::readValues()
{
    m_sampleCount = 0;
    const RecordedData data = takeRecordedData(0, m_sampleCapacity);
    if (data.answer < 0 || data.channels <= 0)
        return data.answer;
    const int batch = data.status;
    const int channels = data.channels;
    const int length = data.length;
    const std::int32_t* raw = data.raw;
    float* converted = convertedSamples();

    // Groups of `channels` counts, then each channel's entries in turn; a
    // count cut off by the end of the hand-off, or one that runs past it,
    // ends the walk.
    std::lock_guard lock(m_channelLock);
    std::vector<int> rows(static_cast<std::size_t>(channels), 0);
    int values = 0;
    int position = 0;
    while (position < length && channels <= length - position) {
        const std::int32_t* counts = raw + position;
        int entry = position + channels;
        bool whole = true;
        for (int i = 0; i < channels && whole; ++i) {
            const std::int32_t count = counts[i];
            if (count < 0 || count > length - entry) {
                whole = false;
                break;
            }
            const int channelIndex = i < kActiveListSize ? m_activeChannels[i] : -1;
            for (int pair = 0; pair < count / 2; ++pair) {
                const std::int64_t cell = std::int64_t(rows[i]) * channels + i;
                if (cell >= m_sampleCapacity) {
                    whole = false;
                    break;
                }
                float& value = converted[cell];
                value = static_cast<float>(static_cast<std::uint32_t>(raw[entry + 2 * pair]) & 0xFFFFu);
                convertChannelValue(channelIndex, value, batch);
                ++rows[i];
                ++values;
            }
            entry += count;
        }
        if (!whole)
            break;
        position = entry;
    }
    m_sampleCount = values;
    m_status = batch;
    return batch / 2;
}

}  // namespace core
