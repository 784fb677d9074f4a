/*
 * Drives the drop counter sensor: activation builds the count, pH and temperature channels plus a
 * separate drop-time channel and sends the sensor its mode and detector commands, while the
 * adapter's receive path reaches the channels through channelForId. m_channelLock guards the
 * channel pointers and the conversions into them; the drop tally, the pending volume point and the
 * volumes are atomics, shared by the recording path, the idle values and the settings. readValues
 * turns recorded data into converted samples, either two-int drop blocks that advance the tally or
 * rows of channel values, and readCurrentValues fills the idle display. Settings diffs set
 * volumes, the mode, display fields or one of three calibrations.
 */
#include "sensors/quivo/QXRSU_dropcounter.h"

#include "common/ptreeExtension.h"
#include "devices/quivo/QxrBleDropCounterAdapter.h"
#include "sensors/quivo/QxrTables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace core {

namespace su_qxr_dropcounter {

void CQXRValCalDropTemp::convertRaw(float& value)
{
    // Non-finite readings count as 0; the value is truncated and only its low 16 bits kept, so
    // 70000.7 gives 4464 and -1 gives 65535 before the table lookup.
    const auto raw = static_cast<std::uint16_t>(static_cast<std::int64_t>(std::isfinite(value) ? value : 0.0f));
    const qxr_tables::Table& table = qxr_tables::temperatureTableB();
    value = interpolate(table.x.data(), table.y.data(), table.size(), static_cast<float>(raw));
}

}  // namespace su_qxr_dropcounter

namespace {

// The record the count channel gets: zero but for the drop code, so that
// counts pass unchanged.
QxrCalibrationRecord countRecord()
{
    QxrCalibrationRecord record;
    record.sampleType = CQXRSU_dropcounter::kDropCode;
    return record;
}

}  // namespace

CQXRSU_dropcounter::CQXRSU_dropcounter(std::shared_ptr<CAdapter> adapter) : CQxrSensor(std::move(adapter))
{
    m_sensorType = kTypeId;
    m_maxRate = kMaxRate;
    // The base setter stores mode 1 without the override, so construction sends the adapter no
    // mode change; the callback then routes each channel reply through channelForId until the
    // destructor clears it.
    CSensor::setSensorMode(1);
    if (auto* drop = dropAdapter())
        drop->setChannelCallback([this](int id, int index) { return channelForId(id, index); });
}

CQXRSU_dropcounter::~CQXRSU_dropcounter()
{
    // Waits for a reply being applied; none reaches this unit afterwards.
    if (auto adapter = m_adapter.lock())
        if (auto* drop = dynamic_cast<CQxrBleDropCounterAdapter*>(adapter.get()))
            drop->setChannelCallback({});
}

CQxrBleDropCounterAdapter* CQXRSU_dropcounter::dropAdapter() const
{
    return dynamic_cast<CQxrBleDropCounterAdapter*>(m_adapter.get());
}

CQxrChannel* CQXRSU_dropcounter::dropTimeChannel()
{
    // Read under the lock because clearChannels resets the drop-time channel under the same lock.
    std::lock_guard lock(m_channelLock);
    return m_dropTime.get();
}

void CQXRSU_dropcounter::onRecordingStarted()
{
    // A new recording counts drops from 0 with no volume point waiting.
    m_dropCount = 0.0f;
    m_volumePending = false;
    std::lock_guard lock(m_channelLock);
    m_sampleCount = 0;
}

void CQXRSU_dropcounter::onRecordingStopped()
{
    std::lock_guard lock(m_channelLock);
    // Only when the count channel heads the active list and the mode is not 2 does it keep the
    // last drop value as its final reading.
    if (m_activeChannels[0] == 0 && getSensorMode() != 2 && m_countChannel)
        m_countChannel->setValue(m_lastDropValue);
}

void CQXRSU_dropcounter::buildDropChannels()
{
    using namespace su_qxr_dropcounter;
    // Channel numbers 4, 3, 2 and 1; the count channel gets its record before it joins the list,
    // and the addChannel order, not the construction order, fixes the list positions.
    auto ph = std::make_unique<CQXRChannel_drop_sensor>(m_adapter, 4);
    auto temperature = std::make_unique<CQXRChannel_droptemp>(m_adapter, 3);
    auto count = std::make_unique<CQXRChannel_dropcounter>(m_adapter, 2);
    m_dropTime = std::make_unique<CQXRChannel_dropcountertime>(m_adapter, 1);
    count->setCalibration(countRecord());
    m_countChannel = addChannel(std::move(count));
    m_phChannel = addChannel(std::move(ph));
    m_temperatureChannel = addChannel(std::move(temperature));
}

void CQXRSU_dropcounter::activate(bool on)
{
    if (!on) {
        // Replies wait until the channels are gone; taken before the channel lock.
        std::unique_lock<std::mutex> hold;
        if (auto* drop = dropAdapter())
            hold = drop->holdChannelCallback();
        CQxrSensor::activate(false);
        m_idleValuesEnabled = true;
        return;
    }
    CQxrSensor::activate(true);
    {
        std::lock_guard lock(m_channelLock);
        // Channels are built only while none exist: clearChannels nulls m_countChannel, so the
        // next activation builds them anew; the lock is released before the adapter commands
        // below.
        if (!m_countChannel)
            buildDropChannels();
    }
    // Without a drop adapter the mode and detector commands are skipped; the mask 7 then switches
    // on list positions 0, 1 and 2.
    CQxrBleDropCounterAdapter* drop = dropAdapter();
    if (drop) {
        drop->sendModeCommand(1, 1);
        drop->sendDetectorSetting(20);
    }
    pause(std::chrono::milliseconds(100));
    setChannelMask(0, kChannelMask);
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->applySensorMode(1, 0, 1);
    // A new mode asks for the channels itself; the same mode asks here, since
    // these channels do not register.
    if (!setSensorMode(1) && drop)
        drop->sensorModeChanged(1, 0, 1);
    m_idleValuesEnabled = true;
}

bool CQXRSU_dropcounter::setSensorMode(int mode)
{
    // No range check: any int other than the current mode is stored and sent to the adapter as
    // sensorModeChanged(1, 0, mode).
    if (mode == getSensorMode())
        return false;
    CSensor::setSensorMode(mode);
    if (auto* drop = dropAdapter())
        drop->sensorModeChanged(1, 0, mode);
    return true;
}

bool CQXRSU_dropcounter::setSensorModeByName(const std::string& name)
{
    // atoi reads the leading decimal number, so "2" and "2x" give mode 2 and text without one
    // gives mode 0.
    return setSensorMode(std::atoi(name.c_str()));
}

CQxrChannel* CQXRSU_dropcounter::channelForId(int id, int)
{
    std::lock_guard lock(m_channelLock);
    switch (id) {
    case kDropCode:
        // A drop-code reply configures the drop-time channel, so the count channel's own record is
        // put back each time to keep counts unconverted; the index argument is ignored.
        if (m_countChannel)
            m_countChannel->setCalibration(countRecord());
        return m_dropTime.get();
    case kPhCode:
        return m_phChannel;
    case kTemperatureCode:
        return m_temperatureChannel;
    default:
        return nullptr;
    }
}

void CQXRSU_dropcounter::clearChannels()
{
    {
        // The pointers go null under the lock before the base clears the channels, so channelForId
        // and the readers, which take the same lock, find null from here on; resetting m_dropTime
        // destroys the drop-time channel.
        std::lock_guard lock(m_channelLock);
        m_countChannel = nullptr;
        m_phChannel = nullptr;
        m_temperatureChannel = nullptr;
        m_dropTime.reset();
    }
    CQxrSensor::clearChannels();
}

float CQXRSU_dropcounter::countValue(int mode) const
{
    // Mode 0 shows the tally, mode 1 the volume, e.g. 40 drops × 0.05 = 2.0; mode 2 and any other
    // mode show 0.
    if (mode == 0)
        return m_dropCount;
    if (mode == 1)
        return m_dropCount * m_dropVolume;
    return 0.0f;
}

int CQXRSU_dropcounter::readCurrentValues()
{
    m_status = 0;
    if (!m_active || !m_idleValuesEnabled || !m_adapter)
        return -1;
    // At most kSingleValueCount idle values are asked for.
    const int n = std::min(getChannelCount(0), kSingleValueCount);
    // No lock of the unit while the adapter talks to the sensor.
    const int answer = m_adapter->getSingleValues(1, n, m_singleValues.data());
    if (answer == -1)
        return -1;
    std::lock_guard lock(m_channelLock);
    // The count channel is fed the unit's own tally rather than the sensor's first idle value; all
    // three are converted with status 0.
    if (n >= 3) {
        // The idle values are indexed by the sensor's channel number - 1:
        // pH is its channel 2, the temperature its channel 3.
        float count = countValue(getSensorMode());
        convertChannelValue(0, count, 0);
        float ph = static_cast<float>(m_singleValues[1]);
        convertChannelValue(1, ph, 0);
        float temperature = static_cast<float>(m_singleValues[2]);
        convertChannelValue(2, temperature, 0);
    }
    return answer;
}

bool CQXRSU_dropcounter::emit(int& count, int channelIndex, float value, int status)
{
    if (count >= m_sampleCapacity)
        return false;
    float* converted = convertedSamples();
    // The raw value goes into the sample area and is converted in place through the channel at
    // that list index.
    converted[count] = value;
    convertChannelValue(channelIndex, converted[count], status);
    ++count;
    return true;
}

int CQXRSU_dropcounter::readValues()
{
    // Zeroed first, so a failed read leaves no samples.
    m_sampleCount = 0;
    const RecordedData data = takeRecordedData(0, m_sampleCapacity);
    if (data.answer < 0 || data.channels <= 0)
        return -1;
    const int status = data.status;
    const int k = data.channels;
    const int length = data.length;
    const std::int32_t* raw = data.raw;

    std::lock_guard lock(m_channelLock);
    const int mode = getSensorMode();
    // The active count is clamped to the list's size; countFirst means the count channel, list
    // position 0, heads the list.
    const int active = std::clamp(m_activeChannelCount, 0, kActiveListSize);
    const bool countFirst = active > 0 && m_activeChannels[0] == 0;
    int count = 0;
    // The rest of a row after its count: active channel j shows block j - 1.
    auto restOfRow = [&](const std::int32_t* row, int blocks) {
        for (int j = 1; j < active; ++j) {
            const int channel = m_activeChannels[j];
            // Missing blocks take the channel's current value, 0 without a channel; the drop path
            // passes no row, so each later channel repeats its current value.
            const float value = j - 1 < blocks ? static_cast<float>(row[j - 1])
                                               : (getChannel(channel) ? getChannel(channel)->getValue() : 0.0f);
            if (!emit(count, channel, value, status))
                return;
        }
    };

    // Blocks are read in pairs while a whole pair remains: with length 5 the blocks at 0 and 2 are
    // read and the last int is skipped.
    if (countFirst && k == 1 && length > 1) {
        // Drop blocks, two ints each: the drop time and the indicator.
        bool any = false;
        for (int at = 0; at + 1 < length; at += 2) {
            const std::int32_t indicator = raw[at + 1];
            // Indicator 1 only advances the tally, and in modes 1 and 2 indicator 0 only marks a
            // volume point for the next measurement row; neither emits a sample.
            if (indicator == 1) {
                m_dropCount = m_dropCount + 1.0f;
                m_lastDropValue = m_dropCount.load();
                continue;
            }
            if (indicator == 0 && (mode == 1 || mode == 2)) {
                m_volumePending = true;
                m_lastDropValue = m_dropCount * m_dropVolume;
                continue;
            }
            // Any other block emits one sample, the tally for indicator 0 in mode 0 and otherwise
            // 0, after the raw drop time is fed to its channel.
            const float value = indicator == 0 && mode == 0 ? m_dropCount.load() : 0.0f;
            m_lastDropValue = value;
            if (m_dropTime)
                m_dropTime->calculateValue(static_cast<float>(raw[at]));
            if (!emit(count, 0, value, status))
                break;
            restOfRow(nullptr, 0);
            any = true;
        }
        m_sampleCount = count;
        // -1 when no block emitted a sample.
        return any ? status : -1;
    }

    // Only whole rows count: with k = 2 and length 7 three rows are read and the last int is left.
    const int rows = length / k;
    if (mode == 1 || mode == 2) {
        // In modes 1 and 2 rows give a sample only when a drop left a volume point: one sample
        // from the first row, the volume for the count channel and the row's blocks for the
        // others; the remaining rows are not emitted.
        if (m_volumePending && countFirst && rows >= 1) {
            emit(count, 0, m_dropCount * m_dropVolume, status);
            restOfRow(raw, k);
            m_volumePending = false;
        }
        m_sampleCount = count;
        return status;
    }

    // In other modes nothing is emitted when under two ints arrived, the second raw int is not
    // positive, or no whole row exists.
    if (length < 2 || raw[1] <= 0 || rows == 0) {
        m_sampleCount = 0;
        return status;
    }
    // Example: active list 0, 1, 2 with k = 2 and length 6 gives three rows, each emitting the
    // tally, row[0] for pH and row[1] for temperature, nine samples; without the count first,
    // block i goes to active position i.
    for (int r = 0; r < rows; ++r) {
        const std::int32_t* row = raw + static_cast<std::ptrdiff_t>(r) * k;
        if (countFirst) {
            if (!emit(count, 0, mode == 0 ? m_dropCount.load() : 0.0f, status))
                break;
            restOfRow(row, k);
        } else {
            for (int i = 0; i < k && i < active; ++i)
                if (m_activeChannels[i] >= 0 && !emit(count, m_activeChannels[i], static_cast<float>(row[i]), status))
                    break;
        }
    }
    m_sampleCount = count;
    return status;
}

pt::ptree CQXRSU_dropcounter::getSettings()
{
    pt::ptree settings;
    // The unit's own settings sit under "sonder." beside the channels' unit, gain and tare.
    putChannelSettings(settings, &CQxrChannel::getValueUnit, &CQxrChannel::getCalibrationGain,
                       &CQxrChannel::getTareValue);
    settings.put("sonder.mode", getSensorMode());
    settings.put("sonder.dropVolume", m_dropVolume.load());
    settings.put("sonder.endVolume", m_endVolume.load());
    settings.put("sonder.askForDropVolume", m_askForDropVolume.load());
    settings.put("sonder.askForEndVolume", m_askForEndVolume.load());
    return settings;
}

void CQXRSU_dropcounter::applySettingsDiff(const pt::ptree& diff)
{
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const int mode = ptreeExtension::getInt(diff, "additional.mode");
    // Volumes keep their value unless the diff has a finite number.
    auto volume = [&](const char* key, std::atomic<float>& into) {
        const float value = ptreeExtension::getFloatOrNaN(diff, key);
        if (std::isfinite(value))
            into = value;
    };
    volume("additional.dropVolume", m_dropVolume);
    volume("additional.endVolume", m_endVolume);
    // An absent flag reads as false rather than keeping the stored value.
    m_askForDropVolume = diff.get_optional<bool>("additional.allwaysAskforDropVolume").value_or(false);
    m_askForEndVolume = diff.get_optional<bool>("additional.allwaysAskforEndVolume").value_or(false);
    const int calibrationStatus = ptreeExtension::getInt(diff, "additional.calibrationStatus");

    // A calibration status of -1 means a display change: an optional mode, -1 leaving it, and each
    // child of "diffs" applied under the lock with the channel field.
    if (calibrationStatus == -1) {
        // The mode change asks the sensor for its channels, whose replies
        // take the channel lock on the receive path: not held here.
        if (mode != -1)
            setSensorMode(mode);
        std::lock_guard lock(m_channelLock);
        if (auto changes = diff.get_child_optional("diffs"))
            for (const auto& [key, change] : *changes)
                applyUnitTareOrDisplay(change, channelField);
        return;
    }
    // Otherwise one channel is calibrated: type 3 resets, 2 takes two points, 1 an offset; an
    // unknown type or channel index changes nothing.
    const CalibrationRequest request = CalibrationRequest::from(diff);
    std::lock_guard lock(m_channelLock);
    CQxrChannel* channel = getChannel(request.channelIndex);
    if (!channel)
        return;
    if (request.type == 3)
        resetCalibration();
    else if (request.type == 2)
        calibrateTwoPoint(*channel, request.point, request.target1, request.target2);
    else if (request.type == 1)
        offsetCalibration(request.channelIndex, *channel, request.target1);
}

void CQXRSU_dropcounter::offsetCalibration(int index, CQxrChannel& channel, float target)
{
    QxrCalibrationRecord record = channel.getCalibration();
    // A record whose raw points coincide has no slope: the offset is then
    // the reading less 2048.
    const double raws = double(record.rawPoint2) - record.rawPoint1;
    const double slope = raws == 0.0 ? 0.0 : (double(record.valuePoint2) - record.valuePoint1) / raws;
    const double scaledTarget = double(CQxrValueCalculator::divisorOf(record)) * target;
    // The rounding comes before the division. Example: points 0→0 and 1000→500 give slope 0.5; a
    // divisor of 10 and target 7 give 70 and a shift of 140, so a raw stage of 2100 gives offset
    // 1960; with equal raw points 2100 gives 52.
    const double shift = slope != 0.0 ? std::round(scaledTarget - record.valuePoint1) / slope : 2048.0;
    const double offset = std::round(double(channel.getRawStageValue()) - shift);
    // A refused offset throws before anything is sent or stored, so the sensor and the channel
    // keep their old calibration.
    if (!std::isfinite(offset) || std::fabs(offset) > 32767.0)
        throw std::runtime_error("calibration refused: the raw offset is not a valid value");
    record.rawOffset = static_cast<std::int32_t>(offset);
    // The sensor gets the offset before the channel's record changes.
    sendAdapterValue(index, static_cast<float>(record.rawOffset));
    channel.setCalibration(record);
}

}  // namespace core
