/*
 * Builds the Quivo sensor unit over a generic unit-sensor base: it finds the adapter's Quivo and
 * BLE interfaces by dynamic cast, turns the adapter's recorded blocks into converted samples,
 * applies settings diffs and calibrations to channels, and drives a blocking read of stored
 * experiments. The recursive channel lock guards the channel list, the active-channel list and the
 * calibration points, and most methods that walk channels take it. The offline read saves the
 * mask, the active list and the rate, then a scoped guard puts them back on every exit. Replaced
 * channels are kept in a retired list until clearChannels or destruction, when the adapter is
 * closed first.
 */
#include "core/QxrSensor.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/ChannelProperties.h"
#include "core/QXRAdapter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pt = boost::property_tree;

namespace core {

namespace {

using inputLimits::parseIndex;

// The index after "channel" in a properties request's channel key: the whole
// rest must be a decimal index; -1 otherwise.
int channelKeyIndex(const std::string& key)
{
    // "channel" is seven characters, so "channel3" yields parseIndex("3"); a bare "channel" or a
    // shorter key gives -1.
    return key.size() > 7 ? parseIndex(key.substr(7)) : -1;
}

// A calibration value bound for the sensor: finite and within the int32 words
// of the record (and within `limit` when one is given), else refused.
}  // namespace

// The range test is symmetric, so with limit 32767 both 32767.5 and -32768 are refused. Accepted
// values are truncated toward zero by the cast, which is why callers round first.
std::int32_t CQxrSensor::calibrationWord(double value, const char* what, double limit)
{
    if (!std::isfinite(value) || value > limit || value < -limit)
        throw std::runtime_error(std::string("calibration refused: ") + what + " is not a valid value");
    return static_cast<std::int32_t>(value);
}

// Only this constructor sets the rate ceiling; the typed constructor leaves m_maxRate as the base
// sets it.
CQxrSensor::CQxrSensor(std::shared_ptr<CAdapter> adapter) : CUnitSensor(std::move(adapter), 255)
{
    m_measuringMode = 0;
    m_maxRate = kMaxRateHz;
}

CQxrSensor::CQxrSensor(std::shared_ptr<CAdapter> adapter, int sensorType)
    : CUnitSensor(std::move(adapter), sensorType)
{
    m_measuringMode = 0;
}

// The adapter is closed only when channels exist, current or retired, so a unit that never built
// channels does not touch its adapter here.
CQxrSensor::~CQxrSensor()
{
    // The adapter may still hold the channels it was given; it forgets them
    // before they go.
    if ((!m_channels.empty() || !m_retiredChannels.empty()) && m_adapter)
        m_adapter->close();
}

IQXRAdapter* CQxrSensor::quivoAdapter() const
{
    return dynamic_cast<IQXRAdapter*>(m_adapter.get());
}

IQxrBleOperations* CQxrSensor::bleOperations() const
{
    return dynamic_cast<IQxrBleOperations*>(m_adapter.get());
}

void CQxrSensor::pause(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

// The clock is set before the channel lock is taken, so a slow BLE call does not hold up other
// channel users; any failure it throws is swallowed.
void CQxrSensor::activate(bool on)
{
    if (on && m_setClockOnActivate) {
        if (IQxrBleOperations* ble = bleOperations()) {
            try {
                ble->setDateTime();
            } catch (const std::exception&) {
                // A sensor whose clock cannot be set still measures.
            }
        }
    }
    std::lock_guard lock(m_channelLock);
    // Unlike a Tarvo4 unit, switching off also empties the active list.
    if (!on)
        m_activeChannels.fill(-1);
    activateChannels(on);
}

// Example: three channels give 0b111 = 7. Bits stop at kActiveListSize even if there are more
// channels.
int CQxrSensor::allChannelsMask()
{
    std::lock_guard lock(m_channelLock);
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < m_channels.size() && i < kActiveListSize; ++i)
        mask |= 1u << i;
    return static_cast<int>(mask);
}

int CQxrSensor::readCurrentValues()
{
    // The status is cleared even when the read is refused below.
    m_status = 0;
    const int count = std::min(getChannelCount(0), kSingleValueCount);
    if (!m_active || !m_idleValuesEnabled || !m_adapter)
        return -1;
    return convertIdleValues(count);
}

pt::ptree CQxrSensor::getSettings()
{
    pt::ptree settings;
    // The adapter may wait for the sensor's identification: no lock is held.
    std::vector<float> rates;
    if (IQxrBleOperations* ble = bleOperations())
        ble->getSupportedRates(rates);
    // m_maxRate only ever grows here, while largest and smallest describe just this list. Example:
    // rates 1, 10 and 100 give max 100, min 1 and the text "[1,10,100]".
    if (!rates.empty()) {
        float largest = rates.front();
        float smallest = rates.front();
        std::ostringstream text;
        text << '[';
        for (std::size_t i = 0; i < rates.size(); ++i) {
            const float rate = rates[i];
            if (rate > m_maxRate)
                m_maxRate = rate;
            if (rate > largest)
                largest = rate;
            if (rate < smallest)
                smallest = rate;
            text << (i ? "," : "") << rate;
        }
        text << ']';
        settings.put("sonder.rate.max", largest);
        settings.put("sonder.rate.min", smallest);
        settings.put("sonder.measurerates", text.str());
    }

    putChannelSettings(settings, &CQxrChannel::getValueUnit, &CQxrChannel::getCalibrationGain,
                       &CQxrChannel::getTareValue);
    return settings;
}

void CQxrSensor::applySettingsDiff(const pt::ptree& diff)
{
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const int mode = ptreeExtension::getInt(diff, "additional.mode");
    const int calibrationStatus = ptreeExtension::getInt(diff, "additional.calibrationStatus");

    // Front-end changes wait for a running conversion and keep the channels alive.
    std::lock_guard lock(m_channelLock);
    // A value of -1 is taken to mean the key is absent. A calibration request ends the diff: its
    // mode and field changes are not applied.
    if (calibrationStatus != -1) {
        calibrate(diff);
        return;
    }
    if (mode != -1)
        setSensorMode(mode);
    if (auto changes = diff.get_child_optional("diffs"))
        for (const auto& [key, change] : *changes)
            applyChange(change, channelField);
}

void CQxrSensor::applyChange(const pt::ptree& change, int channelField)
{
    const ChannelChange c = readChange(change, channelField);
    if (!c.channel)
        return;
    // The order of tests matters: "untare" also contains "tare", so it reaches the tare branch and
    // calls setTare(false).
    if (c.field == "unit") {
        c.channel->setUnit(c.number);
    } else if (c.fieldHas("tare")) {
        c.channel->setTare(!c.fieldHas("untare"));
    } else if (c.fieldHas("average")) {
        c.channel->setAverage(c.number);
    } else if (applyDisplayChange(c)) {
        return;
    } else if (c.fieldHas("symbol")) {
        ChannelDescription description = c.channel->getDescription();
        description.symbol = c.text;
        c.channel->setDescription(description);
    } else if (c.fieldHas("range")) {
        c.channel->setRange(c.number);
    }
}

void CQxrSensor::calibrate(const pt::ptree& diff)
{
    const CalibrationRequest request = CalibrationRequest::from(diff);
    CQxrChannel* channel = getChannel(request.channelIndex);
    // Without the named channel nothing happens, even for a calibration reset. Request types other
    // than 1, 2 and 3 are ignored.
    if (!channel)
        return;
    if (request.type == 1)
        calibrateOffset(request.channelIndex, *channel, request.target1);
    else if (request.type == 2)
        calibrateTwoPoint(*channel, request.point, request.target1, request.target2);
    else if (request.type == 3)
        resetCalibration();
}

// Example: divisor 10 and target 2.5 give 25; with valuePoint1 5 and gain 2 the shift is round(20)
// / 2 = 10, so a raw stage value of 100 gives offset 90. The offset goes to the sensor before the
// channel's record is updated.
void CQxrSensor::calibrateOffset(int index, CQxrChannel& channel, float target)
{
    // Solve the linear stage for the raw offset that maps the current raw
    // reading onto the target, with the calculator's own gain and divisor.
    QxrCalibrationRecord record = channel.getCalibration();
    const double gain = CQxrValueCalculator::gainOf(record);
    const double scaledTarget = double(CQxrValueCalculator::divisorOf(record)) * target;
    const double shift = std::round(scaledTarget - record.valuePoint1) / gain;
    // The sensor takes the offset as 16 bits in sign-and-magnitude form.
    const double offset = std::round(double(channel.getRawStageValue()) - shift);
    record.rawOffset = calibrationWord(offset, "the raw offset", 32767.0);
    sendAdapterValue(index, static_cast<float>(record.rawOffset));
    channel.setCalibration(record);
}

void CQxrSensor::calibrateTwoPoint(CQxrChannel& channel, int point, float target1, float target2)
{
    const QxrCalibrationRecord current = channel.getCalibration();
    const double divisor = CQxrValueCalculator::divisorOf(current);
    // Point 1 only checks the scaled target, because calibrationWord throws on a bad value, and
    // stores the raw reading and target for point 2.
    if (point == 1) {
        calibrationWord(divisor * target1, "the first target");
        m_calibrationRaw1 = channel.getRawStageValue();
        m_calibrationTarget1 = static_cast<float>(divisor * target1);
        return;
    }
    calibrationWord(divisor * target2, "the second target");
    m_calibrationRaw2 = channel.getRawStageValue();
    m_calibrationTarget2 = static_cast<float>(divisor * target2);

    // Point 2 relies on the stored point-1 values; without an earlier point 1 they are still their
    // initial zeros. The raw offset equals the first raw reading.
    QxrCalibrationRecord record = current;
    record.rawOffset = calibrationWord(m_calibrationRaw1, "the first raw reading");
    record.rawPoint1 = record.rawOffset;
    record.rawPoint2 = calibrationWord(m_calibrationRaw2, "the second raw reading");
    record.valuePoint1 = calibrationWord(std::round(m_calibrationTarget1), "the first target");
    record.valuePoint2 = calibrationWord(std::round(m_calibrationTarget2), "the second target");
    setChannelCalibration(record);
}

// The argument is ignored; the count is always the active channels together with their dependents.
int CQxrSensor::getActiveChannelCount(int)
{
    return static_cast<int>(getActiveChannelsWithDependents().size());
}

void CQxrSensor::setChannelMask(int port, int mask)
{
    // The adapter gets the mask first; without a Quivo adapter only the active list is rebuilt.
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->setChannelMask(port, mask);
    setActiveChannels(mask);
}

int CQxrSensor::readChannelMask()
{
    IQXRAdapter* adapter = quivoAdapter();
    if (!adapter)
        return -1;
    const int mask = adapter->getChannelMask();
    setActiveChannels(mask);
    return mask;
}

int CQxrSensor::getActiveChannelPosition(int channelIndex)
{
    // The channel must appear among the first `listed` entries of the active list. Its position is
    // then its rank in the sorted set; for example, in {0, 2, 5} channel 5 is at position 2.
    std::lock_guard lock(m_channelLock);
    const std::set<int> active = getActiveChannelsWithDependents();
    const int listed = std::min<int>(static_cast<int>(active.size()), kActiveListSize);
    if (std::find(m_activeChannels.begin(), m_activeChannels.begin() + listed, channelIndex) ==
        m_activeChannels.begin() + listed)
        return -1;
    return static_cast<int>(std::distance(active.begin(), active.find(channelIndex)));
}

void CQxrSensor::clearChannels()
{
    // The adapter is closed before the lock is taken and before any channel is freed.
    if (m_adapter)
        m_adapter->close();
    std::lock_guard lock(m_channelLock);
    for (auto& channel : m_channels)
        channel.reset();
    m_channels.clear();
    m_retiredChannels.clear();
}

CQxrSensor::RecordedData CQxrSensor::takeRecordedData(int channels, int room, int status)
{
    RecordedData data;
    data.status = status;
    data.channels = channels;
    IQXRAdapter* adapter = quivoAdapter();
    if (!adapter)
        return data;
    data.adapter = true;
    // The room is clamped to the raw area, and the adapter's reported length is clamped back into
    // the room, so later parsing never goes past what was asked for.
    room = std::clamp(room, 0, m_sampleCapacity);
    data.raw = rawSamples();
    int length = room;
    data.answer = adapter->getRecordedData(data.status, data.channels, data.raw, length);
    data.length = std::clamp(length, 0, room);
    return data;
}

int CQxrSensor::readValues()
{
    m_sampleCount = 0;
    const RecordedData data = takeRecordedData(getActiveChannelCount(1), m_sampleCapacity);
    if (!data.adapter || data.channels < 1)
        return -1;
    if (data.answer < 0)
        return data.answer;
    const int status = data.status;
    const int channelCount = data.channels;
    const int length = data.length;
    const std::int32_t* raw = data.raw;
    float* converted = convertedSamples();

    // Blocks of c sample counts, then the samples of active channel 0, of
    // active channel 1, ...; sample j of channel i lands in row j, column i.
    // Parsing stops at a block that is cut off, has unequal counts or would
    // not fit the sample area.
    std::lock_guard lock(m_channelLock);
    // Example: with c = 2, the block [3, 3, a0, a1, a2, b0, b1, b2] fills cells row+0..5 with a0,
    // b0, a1, b1, a2, b2, then start moves on by 8. The row count is taken from the last count,
    // and a block with zero rows just skips its c counts.
    const int c = channelCount;
    int row = 0;
    int start = 0;
    while (start < length) {
        if (c > length - start)
            break;
        const std::int32_t* counts = raw + start;
        const std::int32_t rows = counts[c - 1];
        if (rows < 0 || std::any_of(counts, counts + c, [rows](std::int32_t count) { return count != rows; }))
            break;
        const std::int64_t samples = std::int64_t(rows) * c;
        if (samples > length - start - c || row + samples > m_sampleCapacity)
            break;
        const std::int32_t* data = counts + c;
        for (int i = 0; i < c; ++i) {
            const int channelIndex = i < kActiveListSize ? m_activeChannels[i] : -1;
            for (int j = 0; j < rows; ++j) {
                float& cell = converted[row + i + j * c];
                cell = static_cast<float>(data[i * rows + j]);
                convertChannelValue(channelIndex, cell, status);
            }
        }
        row += static_cast<int>(samples);
        start += c + static_cast<int>(samples);
    }
    // The adapter's counter is returned even when no block could be parsed.
    m_sampleCount = row;
    m_status = status;
    return status;
}

std::pair<int, int> CQxrSensor::getChannelModeAndIndex(const IChannel* channel)
{
    // The mode is always 0.
    return {0, channel ? channel->getChannelNumber() - 1 : -1};
}

void CQxrSensor::getChannels(std::vector<CQxrChannel*>& channels)
{
    // The pointers stay valid after a replacement, because setChannel retires the old channel
    // instead of freeing it.
    std::lock_guard lock(m_channelLock);
    channels.clear();
    for (const auto& channel : m_channels)
        channels.push_back(channel.get());
}

void CQxrSensor::setOfflineReadStop(std::shared_ptr<const std::atomic<bool>> stop)
{
    std::lock_guard lock(m_offlineStopMutex);
    m_offlineStop = std::move(stop);
}

void CQxrSensor::readOfflineExperiment(int index, std::vector<float>& times, std::vector<std::vector<float>>& values,
                                       const std::string& progressId, bool moreToFollow, float rateHz)
{
    IQxrBleOperations* ble = bleOperations();
    if (!ble || !quivoAdapter())
        return;
    // A NaN rate fails the first test and is refused as well. These throws come before the state
    // is saved and before the active flag is set.
    if (!(rateHz > 0.0f) || !std::isfinite(rateHz))
        throw std::runtime_error("a stored experiment needs a rate above 0 Hz");
    std::shared_ptr<const std::atomic<bool>> stop;
    {
        std::lock_guard lock(m_offlineStopMutex);
        // The stop flag is copied under its mutex, so a later setOfflineReadStop does not affect a
        // read that has already started.
        stop = m_offlineStop;
    }
    auto stopped = [&] { return stop && stop->load(); };

    std::array<int, kActiveListSize> savedActive;
    int savedActiveCount;
    {
        std::lock_guard lock(m_channelLock);
        savedActive = m_activeChannels;
        savedActiveCount = m_activeChannelCount;
    }
    std::vector<CQxrChannel*> channels;
    getChannels(channels);
    const int savedMask = readChannelMask();
    const int channelCount = getChannelCount(0);
    const float savedRate = m_adapter->getMeasuringRateInHz();
    bool rateChanged = false;
    // Whatever way the read ends, throws included, the unit gets back its
    // selection, its rate and the end of the read.
    struct Restore {
        CQxrSensor& unit;
        std::function<void()> work;
        ~Restore()
        {
            try {
                work();
            } catch (const std::exception& e) {
                std::cout << "offline read: selection not restored: " << e.what() << std::endl;
            }
            unit.m_offlineReadActive = false;
        }
    } restore{*this, [&] {
                  if (rateChanged)
                      m_adapter->setMeasuringRateInHz(0, savedRate, channelCount);
                  setChannelMask(0, savedMask);
                  std::lock_guard lock(m_channelLock);
                  m_activeChannels = savedActive;
                  m_activeChannelCount = savedActiveCount;
              }};
    m_offlineReadActive = true;

    setChannelMask(0, allChannelsMask());
    ble->setChannelList(channels);
    ble->readOfflineData(index);
    m_adapter->reportProgress(progressId, 0.0f);

    bool listTaken = false;
    // The channel list is polled for up to 50 × 200 ms = 10 s. If it is never taken, progress -1
    // is reported, the channel list is put back and channel info is requested again.
    for (int poll = 0; poll < 50 && !listTaken && !stopped(); ++poll) {
        pause(std::chrono::milliseconds(200));
        listTaken = ble->isChannelListEmpty();
    }
    if (!listTaken) {
        m_adapter->reportProgress(progressId, -1.0f);
        ble->setChannelList(channels);
        ble->requestChannelInfo();
        return;
    }

    int total = 0;
    // A total of 0 means none was announced within 10 × 100 ms, and the loop below then runs until
    // the data stop arriving.
    for (int poll = 0; poll < 10 && !stopped(); ++poll) {
        total = ble->getOfflineSampleCount();
        if (total > 0)
            break;
        pause(std::chrono::milliseconds(100));
    }

    const int width = std::max(channelCount, 1);
    // The flag is set before the rate call, so the guard resets the rate even if that call throws.
    rateChanged = true;
    m_adapter->setMeasuringRateInHz(0, rateHz, channelCount);
    onMeasuringStarted();

    // Until the counter reaches the announced total; without a total, until
    // the data stop coming; never past the value bound.
    int counter = 0;
    int emptyPasses = 0;
    int column = 0;
    std::size_t kept = 0;
    while ((total == 0 || counter < total) && !stopped()) {
        pause(std::chrono::milliseconds(10));
        if (stopped())
            break;
        const int read = readValues();
        if (read > 0) {
            const auto [count, samples] = getSamples();
            // The bound is checked before any of the new values are kept, so a pass that would
            // cross it is dropped as a whole.
            if (kept + static_cast<std::size_t>(std::max(count, 0)) > kMaxOfflineValues) {
                std::cout << "offline read: experiment " << index << " larger than the bound, cut" << std::endl;
                m_adapter->reportProgress(progressId, -1.0f);
                break;
            }
            kept += static_cast<std::size_t>(std::max(count, 0));
            // Samples are dealt out to columns in turn, and column carries over between passes, so
            // a partial row is continued on the next pass. Each full row adds a time: at 10 Hz the
            // third row gets 2 / 10 = 0.2 s.
            for (int i = 0; i < count; ++i) {
                if (static_cast<int>(values.size()) <= column)
                    values.resize(column + 1);
                values[column].push_back(samples[i]);
                if (++column == width) {
                    column = 0;
                    times.push_back(static_cast<float>(values[0].size() - 1) / rateHz);
                }
            }
            emptyPasses = 0;
            // Progress is reported only when the counter has advanced by at least 11. Example: a
            // counter of 55 out of 200 reports 27, and the value is capped at 100.
            if (read - counter >= 11 && total != 0) {
                const std::int64_t percent = std::min<std::int64_t>(100, std::int64_t(read) * 100 / total);
                m_adapter->reportProgress(progressId, static_cast<float>(percent));
            }
            counter = read;
        } else {
            m_adapter->onDataReceived({});
            pause(std::chrono::milliseconds(50));
            // After 50 empty passes in a row the read ends; progress -1 is reported only if the
            // sensor says the transfer is still running.
            if (++emptyPasses >= 50) {
                if (ble->isOfflineTransferRunning())
                    m_adapter->reportProgress(progressId, -1.0f);
                break;
            }
        }
    }

    // This runs before the guard restores the mask and rate at scope exit.
    if (!moreToFollow) {
        ble->setChannelList(channels);
        ble->requestChannelInfo();
    }
}

int CQxrSensor::setActiveChannels(int mask)
{
    // The mask is reinterpreted as unsigned, so bit 31 is read as a channel bit rather than a
    // sign, and the list holds at most kActiveListSize entries.
    return listActiveChannels(static_cast<std::uint32_t>(mask), kActiveListSize);
}

void CQxrSensor::sendAdapterValue(int channelIndex, float value)
{
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->setChannelOffset(0, channelIndex, value);
}

void CQxrSensor::setChannelCalibration(QxrCalibrationRecord record)
{
    if (!m_active)
        return;
    std::lock_guard lock(m_channelLock);
    // A record's channel number counts from 1, and a non-positive number is mapped to index -1.
    CQxrChannel* channel = getChannel(record.channelNumber > 0 ? record.channelNumber - 1 : -1);
    if (!channel)
        throw std::runtime_error("channel not present");
    // The sensor is written first; without a Quivo adapter the channel's record is still replaced.
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->writeChannelCalibration(record);
    channel->setCalibration(record);
}

void CQxrSensor::resetCalibration()
{
    // Only the adapter is told; the channels' stored records are not changed here.
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->resetCalibration();
}

pt::ptree CQxrSensor::getSensorProperties(const pt::ptree& request)
{
    return propertiesAnswer(request, &channelKeyIndex, RequestKeys::always);
}

void CQxrSensor::setChannel(int index, std::unique_ptr<CQxrChannel> channel)
{
    std::lock_guard lock(m_channelLock);
    // An out-of-range index is ignored, and the channel passed in is then destroyed on return.
    if (index < 0 || index >= static_cast<int>(m_channels.size()))
        return;
    if (m_channels[index])
        m_retiredChannels.push_back(std::move(m_channels[index]));
    m_channels[index] = std::move(channel);
}

}  // namespace core
