/*
 * Decodes and reads the sound unit's samples and handles its calibration. The unit keeps a level
 * channel listed at position 0 and a signal channel on standby. When the sound adapter reports a
 * sample code through the channel callback, the unit swaps the matching channel to the front and
 * sets the mode. In mode 1, readValues goes through readSignal, which walks groups of word counts
 * and decodes each ADPCM block into the converted-sample area. Calibration records are built under
 * the channel lock, written through the adapter with the lock released, then stored on the
 * channel.
 */
#include "sensors/quivo/QXRSU_Sound.h"

#include "common/ptreeExtension.h"
#include "core/QXRAdapter.h"
#include "devices/quivo/QxrBleSoundAdapter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace pt = boost::property_tree;

namespace core {

namespace su_qxr_Sound {

// The code's index adjustment comes from this table; the step table below gives the step for the
// current index, and kMaxStepIndex keeps lookups inside it.
const std::int8_t kAdpcmIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

const std::int16_t kAdpcmStepTable[kMaxStepIndex + 2] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767, 0};

// The block holds a signed little-endian predictor in bytes 0 and 1 and a step index in byte 2,
// capped at kMaxStepIndex. The 4-bit codes start at kBlockHeaderBytes. Returns the number of
// samples written, which is 0 for a null out or a count of 0 or less.
int decodeAdpcmBlock(const std::uint8_t (&block)[kBlockBytes], std::int16_t* out, int count)
{
    count = std::min(count, kBlockSamples);
    if (count <= 0 || !out)
        return 0;
    // The int16_t cast makes the pair signed: bytes 0xFF,0xFF give -1, not 65535.
    int predictor = static_cast<std::int16_t>(block[0] | block[1] << 8);
    int index = std::min<int>(block[2], kMaxStepIndex);
    for (int n = 0; n < count; ++n) {
        const std::uint8_t byte = block[kBlockHeaderBytes + n / 2];
        // An even sample takes the low nibble and the next, odd sample the high nibble of the same
        // byte.
        const int code = n % 2 == 0 ? byte & 0x0F : byte >> 4;
        const int step = kAdpcmStepTable[index];
        // The delta is step/8, plus step, step/2 and step/4 for code bits 2, 1 and 0; bit 3 makes
        // it negative. For example, step 16 with code 5 gives 2+16+4 = 22.
        int diff = step >> 3;
        if (code & 4)
            diff += step;
        if (code & 2)
            diff += step >> 1;
        if (code & 1)
            diff += step >> 2;
        predictor = code & 8 ? predictor - diff : predictor + diff;
        // Holding the predictor within ±32767 keeps the int16_t cast from wrapping.
        predictor = std::clamp(predictor, -32767, 32767);
        out[n] = static_cast<std::int16_t>(predictor);
        // The index is held within 0 to kMaxStepIndex, so the next step lookup stays inside the
        // table.
        index = std::clamp(index + kAdpcmIndexTable[code], 0, kMaxStepIndex);
    }
    return count;
}

CQXRChannel_Sound_Signal::CQXRChannel_Sound_Signal(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(kUnit);
}

// Splits each 16-bit word low byte first, so word 0x3412 becomes bytes 0x12, 0x34. The predictor
// is therefore the whole of word 0. A null block gives 0 samples.
int CQXRChannel_Sound_Signal::decodeBlock(const std::uint16_t* block, std::int16_t* out, int count) const
{
    if (!block)
        return 0;
    std::uint8_t bytes[kBlockBytes];
    for (int i = 0; i < kBlockWords; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(block[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(block[i] >> 8);
    }
    return decodeAdpcmBlock(bytes, out, count);
}

// The unit argument is ignored: every record yields a plain calculator for kUnit.
std::unique_ptr<CQxrValueCalculator> CQXRChannel_Sound_Signal::createCalculator(int, const QxrCalibrationRecord& record)
{
    return std::make_unique<CQxrValueCalculator>(kUnit, 1, record);
}

}  // namespace su_qxr_Sound

using su_qxr_Sound::CQXRChannel_Sound_Level;
using su_qxr_Sound::CQXRChannel_Sound_Signal;

// Mode 0 (level) is set through the base setter, which, unlike this class's override, doesn't
// notify the adapter. The callback lets the adapter ask which channel a sample code belongs to.
CQXRSU_Sound::CQXRSU_Sound(std::shared_ptr<CAdapter> adapter) : CQxrUnit(std::move(adapter))
{
    CQxrSensor::setSensorMode(0);
    if (CQxrBleSoundAdapter* sound = soundAdapter())
        sound->setChannelCallback([this](int code, int index) { return channelForCode(code, index); });
}

CQXRSU_Sound::~CQXRSU_Sound()
{
    // A callback that runs now ends before the unit goes.
    if (CQxrBleSoundAdapter* sound = soundAdapter())
        sound->setChannelCallback({});
    if (m_adapter)
        m_adapter->close();
}

CQxrBleSoundAdapter* CQXRSU_Sound::soundAdapter() const
{
    return dynamic_cast<CQxrBleSoundAdapter*>(m_adapter.get());
}

// Brings the given channel to position 0 by swapping it with the standby slot. A channel that is
// already first, or is neither first nor standby, is left where it is. It takes the channel lock
// that channelForCode already holds.
void CQXRSU_Sound::listChannel(CQxrChannel* channel)
{
    std::lock_guard lock(m_channelLock);
    if (m_channels.empty() || !channel || m_channels[0].get() == channel)
        return;
    if (m_standby.get() == channel)
        std::swap(m_channels[0], m_standby);
}

// A signal code sets mode 1 and lists the signal channel; a level code sets mode 0 and lists the
// level channel; any other code changes neither. The index argument is unused. Sample rates are
// republished except while an offline experiment is read.
CQxrChannel* CQXRSU_Sound::channelForCode(int code, int)
{
    std::lock_guard lock(m_channelLock);
    if (m_channels.empty())
        return nullptr;
    if (code == kSignalCode) {
        CQxrSensor::setSensorMode(1);
        listChannel(m_signalChannel);
    } else if (code == kLevelCode) {
        CQxrSensor::setSensorMode(0);
        listChannel(m_levelChannel);
    }
    if (!m_readingOffline)
        if (CQxrBleSoundAdapter* sound = soundAdapter())
            sound->publishSampleRatesAsync();
    return getChannel(0);
}

// The two channels are created once per empty channel list, both as channel number 1: level
// listed, signal on standby. Idle values are enabled whether the unit is switched on or off.
void CQXRSU_Sound::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        CQxrChannel* level = nullptr;
        {
            std::lock_guard lock(m_channelLock);
            // Locking an active unit again keeps its channels.
            if (m_channels.empty()) {
                auto newLevel = std::make_unique<CQXRChannel_Sound_Level>(m_adapter, 1);
                auto newSignal = std::make_unique<CQXRChannel_Sound_Signal>(m_adapter, 1);
                m_levelChannel = newLevel.get();
                m_signalChannel = newSignal.get();
                addChannel(std::move(newLevel));
                m_standby = std::move(newSignal);
            }
            level = m_levelChannel;
        }
        // Outside the channel lock: the announcement comes back through the
        // receive path, which takes it.
        if (IQXRAdapter* adapter = quivoAdapter())
            adapter->registerChannel(level, 1, 1);
        setChannelMask(0, 1);
        if (IQXRAdapter* adapter = quivoAdapter())
            adapter->applySensorMode(1, 0, getSensorMode());
        // If the listed channel doesn't carry the level sample type, mode 0 is requested from the
        // adapter.
        CQxrChannel* listed = getChannel(0);
        if (!listed || listed->getSampleType() != kLevelCode)
            setSensorMode(0);
    }
    m_idleValuesEnabled = true;
}

// Only notifies the adapter and returns false if the mode is unchanged. The stored mode isn't set
// here; channelForCode sets it from the sample code.
bool CQXRSU_Sound::setSensorMode(int mode)
{
    if (mode == getSensorMode())
        return false;
    if (CQxrBleSoundAdapter* sound = soundAdapter())
        sound->sensorModeChanged(1, 0, mode);
    return true;
}

void CQXRSU_Sound::clearChannels()
{
    CQxrSensor::clearChannels();
    std::lock_guard lock(m_channelLock);
    // The standby channel and both raw pointers are dropped too, so none of them outlives the
    // channels it pointed to.
    m_standby.reset();
    m_levelChannel = nullptr;
    m_signalChannel = nullptr;
}

void CQXRSU_Sound::readOfflineExperiment(int index, std::vector<float>& times,
                                         std::vector<std::vector<float>>& values, const std::string& progressId,
                                         bool moreToFollow, float rateHz)
{
    // Sets m_readingOffline for the whole read and clears it even if the read throws.
    struct Reading {
        std::atomic<bool>& flag;
        explicit Reading(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~Reading() { flag = false; }
    } reading(m_readingOffline);
    CQxrSensor::readOfflineExperiment(index, times, values, progressId, moreToFollow, rateHz);
}

int CQXRSU_Sound::readValues()
{
    // Any mode but 1 reads plain values; mode 1 reads ADPCM signal blocks.
    if (getSensorMode() != 1)
        return CQxrSensor::readValues();
    return readSignal();
}

int CQXRSU_Sound::readSignal()
{
    using namespace su_qxr_Sound;
    m_sampleCount = 0;
    // Each block of 64 words becomes 248 values: the hand-off takes no more
    // blocks than the sample area holds once decoded.
    const RecordedData data =
        takeRecordedData(getActiveChannelCount(1), m_sampleCapacity / kBlockSamples * kBlockWords);
    if (!data.adapter || data.channels < 1)
        return -1;
    if (data.answer < 0)
        return data.answer;
    const int status = data.status;
    const int channelCount = data.channels;
    const int length = data.length;
    const std::int32_t* raw = data.raw;
    float* converted = convertedSamples();

    std::lock_guard lock(m_channelLock);
    CQXRChannel_Sound_Signal* decoder = m_signalChannel;
    if (!decoder)
        return -1;
    const int c = channelCount;
    int filled = 0;
    int start = 0;
    std::uint16_t block[kBlockWords];
    std::int16_t decoded[kBlockSamples];
    // Groups: c word counts, then the words of each channel in turn. Every
    // whole block of a channel's words is decoded; words short of a block
    // are dropped. A group cut off or with a negative count ends the walk.
    while (start < length && c <= length - start) {
        const std::int32_t* counts = raw + start;
        std::int64_t words = 0;
        bool sound = true;
        for (int i = 0; i < c; ++i) {
            sound = sound && counts[i] >= 0;
            words += counts[i];
        }
        // The counted words must fit after the group's counts. With length 10, start 0 and c 2, at
        // most 8 words may follow.
        if (!sound || words > length - start - c)
            break;
        // The group's rows: those of its fullest channel, as far as the
        // sample area reaches.
        int rows = 0;
        for (int i = 0; i < c; ++i)
            rows = std::max(rows, counts[i] / kBlockWords * kBlockSamples);
        // The space left is rounded down to whole blocks per channel: with capacity 2000, filled 0
        // and c 2, that is 1000/248 = 4 blocks, or 992 rows.
        rows = std::min(rows, (m_sampleCapacity - filled) / c / kBlockSamples * kBlockSamples);
        const std::int32_t* data = counts + c;
        for (int i = 0; i < c; ++i) {
            // Channels beyond kActiveListSize convert with index -1.
            const int channelIndex = i < kActiveListSize ? m_activeChannels[i] : -1;
            const int blocks = std::min(counts[i] / kBlockWords, rows / kBlockSamples);
            for (int b = 0; b < blocks; ++b) {
                for (int w = 0; w < kBlockWords; ++w)
                    block[w] = static_cast<std::uint16_t>(data[b * kBlockWords + w] & 0xFFFF);
                const int n = decoder->decodeBlock(block, decoded, kBlockSamples);
                for (int k = 0; k < n; ++k) {
                    // Values are interleaved row by row: channel i's value in row r sits at filled
                    // + i + r*c.
                    float& cell = converted[filled + i + (b * kBlockSamples + k) * c];
                    cell = static_cast<float>(decoded[k]);
                    convertChannelValue(channelIndex, cell, status);
                }
            }
            // A channel with fewer blocks than the group's rows has no values there.
            for (int row = blocks * kBlockSamples; row < rows; ++row)
                converted[filled + i + row * c] = std::numeric_limits<float>::quiet_NaN();
            data += counts[i];
        }
        filled += rows * c;
        // The cast is within range because words was checked not to exceed length - start - c.
        start += c + static_cast<int>(words);
    }
    m_sampleCount = filled;
    // m_decodedTotal keeps growing across reads; the running total, not this read's count, is
    // returned and stored in m_status.
    const int total = m_decodedTotal += filled;
    m_status = total;
    return total;
}

void CQXRSU_Sound::applySettingsDiff(const pt::ptree& diff)
{
    // The unit's channel lock is never held while the adapter is called: the
    // adapter's receive path takes it for the sensor's announcements.
    const int calibrationStatus = ptreeExtension::getInt(diff, "additional.calibrationStatus");
    // A calibration request is handled alone: the mode and the diffs in the same tree are then
    // ignored.
    if (calibrationStatus != -1) {
        const CalibrationRequest request = CalibrationRequest::from(diff);
        if (request.type == 1)
            calibrateOffset(request);
        else if (request.type == 2)
            calibrateTwoPoint(request);
        else if (request.type == 3)
            resetCalibration();
        return;
    }
    const int mode = ptreeExtension::getInt(diff, "additional.mode");
    if (mode != -1)
        setSensorMode(mode);
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return;
    std::lock_guard lock(m_channelLock);
    for (const auto& [key, change] : *changes)
        applyUnitTareOrDisplay(change, channelField);
}

// k is the integer slope of value over raw, truncated before conversion. For example, values 0 to
// 1000 over raws 0 to 500 give k = 2. A target of 1.5 with 2 decimals is 150, so o = 75, and a raw
// reading of 400 gives offset 325. With k = 0, o is 2048.
void CQXRSU_Sound::calibrateOffset(const CalibrationRequest& request)
{
    QxrCalibrationRecord record;
    {
        std::lock_guard lock(m_channelLock);
        CQxrChannel* channel = getChannel(request.channelIndex);
        if (!channel)
            return;
        record = channel->getCalibration();
        const std::int64_t rawSpan = std::int64_t(record.rawPoint2) - record.rawPoint1;
        const float k = rawSpan == 0 ? 0.0f
                                     : static_cast<float>((std::int64_t(record.valuePoint2) - record.valuePoint1) /
                                                          rawSpan);
        const double target = double(request.target1) * std::pow(10.0, record.decimals);
        const double o = k != 0.0f ? std::round(target - record.valuePoint1) / k : 2048.0;
        // The sensor takes the offset as 16 bits in sign-and-magnitude form.
        record.rawOffset = calibrationWord(std::round(double(channel->getRawValue()) - o), "the raw offset", 32767.0);
    }
    // Sent with the lock released; the channel is looked up again afterwards, so a channel removed
    // meanwhile keeps no record.
    sendAdapterValue(request.channelIndex, static_cast<float>(record.rawOffset));
    std::lock_guard lock(m_channelLock);
    if (CQxrChannel* channel = getChannel(request.channelIndex))
        channel->setCalibration(record);
}

// Point 1 only checks and stores the first raw reading and its scaled target. Any other point
// stores the second pair and builds the record from both, with rawOffset equal to the first raw
// reading.
void CQXRSU_Sound::calibrateTwoPoint(const CalibrationRequest& request)
{
    QxrCalibrationRecord record;
    {
        std::lock_guard lock(m_channelLock);
        CQxrChannel* channel = getChannel(request.channelIndex);
        if (!channel)
            return;
        const QxrCalibrationRecord current = channel->getCalibration();
        const double divisor = CQxrValueCalculator::divisorOf(current);
        if (request.point == 1) {
            calibrationWord(divisor * request.target1, "the first target");
            m_calibrationRaw1 = channel->getRawStageValue();
            m_calibrationTarget1 = static_cast<float>(divisor * request.target1);
            return;
        }
        calibrationWord(divisor * request.target2, "the second target");
        m_calibrationRaw2 = channel->getRawStageValue();
        m_calibrationTarget2 = static_cast<float>(divisor * request.target2);
        record = current;
        record.rawOffset = calibrationWord(m_calibrationRaw1, "the first raw reading");
        record.rawPoint1 = record.rawOffset;
        record.rawPoint2 = calibrationWord(m_calibrationRaw2, "the second raw reading");
        record.valuePoint1 = calibrationWord(std::round(m_calibrationTarget1), "the first target");
        record.valuePoint2 = calibrationWord(std::round(m_calibrationTarget2), "the second target");
    }
    setChannelCalibration(record);
}

// Does nothing while inactive. Channel numbers are 1-based, and a missing channel throws before
// anything is written.
void CQXRSU_Sound::setChannelCalibration(QxrCalibrationRecord record)
{
    if (!m_active)
        return;
    const int index = record.channelNumber > 0 ? record.channelNumber - 1 : -1;
    {
        std::lock_guard lock(m_channelLock);
        if (!getChannel(index))
            throw std::runtime_error("channel not present");
    }
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->writeChannelCalibration(record);
    std::lock_guard lock(m_channelLock);
    if (CQxrChannel* channel = getChannel(index))
        channel->setCalibration(record);
}

}  // namespace core
