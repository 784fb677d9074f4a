#include "sensors/quivo/QXRSU_Oxygen.h"

#include "common/ptreeExtension.h"
#include "core/QXRAdapter.h"
#include "devices/quivo/QxrBleOxygenAdapter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace core {

namespace su_qxr_oxygen {

namespace {

CQxrValueCalculator::Table oxygenTable(std::initializer_list<float> points)
{
    CQxrValueCalculator::Table table{};
    std::copy(points.begin(), points.end(), table.begin());
    return table;
}

}  // namespace

const CQxrValueCalculator::Table& CQXRValCalOxygen::temperatureRaws()
{
    static const Table table = oxygenTable(
        {942,  979,  1017, 1056, 1096, 1137, 1178, 1219, 1261, 1304, 1348, 1391, 1435, 1480,
         1525, 1570, 1615, 1660, 1706, 1752, 1797, 1843, 1889, 1934, 1979, 2024, 2069, 2114,
         2158, 2202, 2246, 2289, 2332, 2374, 2415, 2456, 2497, 2537, 2576, 2615, 2653});
    return table;
}

const CQxrValueCalculator::Table& CQXRValCalOxygen::temperatures()
{
    static const Table table = [] {
        Table t{};
        for (int i = 0; i < kTablePoints; ++i)
            t[i] = static_cast<float>(i);
        return t;
    }();
    return table;
}

const CQxrValueCalculator::Table& CQXRValCalOxygen::saturationIncrements()
{
    static const Table table = oxygenTable({0,   18,  35,  51,  66,  81,  89,  96,  104, 111, 117, 131, 144, 156,
                                            169, 180, 194, 207, 219, 231, 243, 267, 289, 309, 330, 351, 367, 384,
                                            400, 415, 430, 456, 482, 506, 528, 552, 570, 588, 604, 620, 642});
    return table;
}

const CQxrValueCalculator::Table& CQXRValCalOxygen::saturations()
{
    static const Table table =
        oxygenTable({14.64f, 14.22f, 13.82f, 13.44f, 13.09f, 12.74f, 12.42f, 12.11f, 11.81f, 11.53f, 11.26f,
                     11.01f, 10.77f, 10.53f, 10.3f,  10.08f, 9.86f,  9.66f,  9.46f,  9.27f,  9.08f,  8.9f,
                     8.73f,  8.57f,  8.41f,  8.25f,  8.11f,  7.96f,  7.82f,  7.69f,  7.56f,  7.43f,  7.3f,
                     7.18f,  7.07f,  6.95f,  6.84f,  6.73f,  6.63f,  6.53f,  6.4f});
    return table;
}

// The channel number is part of the calculator's shape; the conversion does
// not depend on it.
CQXRValCalOxygen::CQXRValCalOxygen(int unit, int mode, int /*channelNumber*/, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, mode, record)
{
    m_mode = 0;
}

float CQXRValCalOxygen::packedValue(std::uint32_t word)
{
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

std::uint32_t CQXRValCalOxygen::packedWord(float value)
{
    std::uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

// The probe kind is the calculator's own (its unit when made): a unit the
// front end shows does not change the conversion.
void CQXRValCalOxygen::convertRaw(float& value)
{
    if (m_defaultUnit != kFluid)
        return;
    const std::uint32_t word = packedWord(value);
    const float reading = static_cast<float>(static_cast<std::int16_t>(word & 0xFFFFu));
    const float temperatureRaw = static_cast<float>(static_cast<std::int16_t>(word >> 16));
    const float t = interpolate(temperatureRaws(), temperatures(), temperatureRaw);
    const float saturated = static_cast<float>(m_rawOffset) + interpolate(temperatures(), saturationIncrements(), t);
    const float concentration = interpolate(temperatures(), saturations(), t) - static_cast<float>(m_valuePoint1);
    value = (reading - static_cast<float>(m_rawPoint1)) * concentration / (saturated - static_cast<float>(m_rawPoint1));
}

void CQXRValCalOxygen::scaleLinear(float& value)
{
    if (m_defaultUnit == kAir)
        CQxrValueCalculator::scaleLinear(value);
}

}  // namespace su_qxr_oxygen

using su_qxr_oxygen::CQXRChannel_Oxygen_Air;
using su_qxr_oxygen::CQXRChannel_Oxygen_Fluid;
using su_qxr_oxygen::CQXRValCalOxygen;

CQXRSU_Oxygen::CQXRSU_Oxygen(std::shared_ptr<CAdapter> adapter) : CQxrUnit(std::move(adapter))
{
    CQxrSensor::setSensorMode(0);
    if (CQxrBleOxygenAdapter* oxygen = oxygenAdapter())
        oxygen->setChannelCallback([this](int id, int index) { return provideChannel(id, index); });
}

CQXRSU_Oxygen::~CQXRSU_Oxygen()
{
    // Waits for a report being handled; none reaches the unit after this.
    if (CQxrBleOxygenAdapter* oxygen = oxygenAdapter())
        oxygen->setChannelCallback({});
}

CQxrBleOxygenAdapter* CQXRSU_Oxygen::oxygenAdapter() const
{
    return dynamic_cast<CQxrBleOxygenAdapter*>(m_adapter.get());
}

void CQXRSU_Oxygen::storeMode(int mode)
{
    std::lock_guard lock(m_settingsMutex);
    m_sensorMode = mode;
}

CQxrChannel* CQXRSU_Oxygen::provideChannel(int id, int)
{
    std::lock_guard lock(m_channelLock);
    // Before the channels are made or after they went there is no position 0.
    if (m_channels.empty() || !m_probes[0] || !m_probes[1])
        return nullptr;
    if (id == kFluidProbe || id == kAirProbe) {
        const int probe = id == kFluidProbe ? 1 : 0;
        storeMode(probe);
        if (m_channels[0].get() != m_probes[probe]) {
            std::unique_ptr<CQxrChannel> listed = std::move(m_channels[0]);
            m_channels[0] = std::move(m_aside);
            m_aside = std::move(listed);
        }
    }
    return m_channels[0].get();
}

void CQXRSU_Oxygen::clearChannels()
{
    std::lock_guard lock(m_channelLock);
    CQxrSensor::clearChannels();
    m_aside.reset();
    m_probes.fill(nullptr);
}

void CQXRSU_Oxygen::activate(bool on)
{
    CQxrBleOxygenAdapter* oxygen = oxygenAdapter();
    if (!on) {
        // No report may be configuring a channel while they go: the callback
        // is taken away (waiting for a running one) and given back after.
        if (oxygen)
            oxygen->setChannelCallback({});
        CQxrSensor::activate(false);
        if (oxygen)
            oxygen->setChannelCallback([this](int id, int index) { return provideChannel(id, index); });
        m_idleValuesEnabled = true;
        return;
    }
    CQxrSensor::activate(true);
    CQxrChannel* air = nullptr;
    {
        std::lock_guard lock(m_channelLock);
        if (m_channels.empty()) {
            auto fluid = std::make_unique<CQXRChannel_Oxygen_Fluid>(m_adapter, 1);
            m_probes[1] = fluid.get();
            m_aside = std::move(fluid);
            air = addChannel<CQXRChannel_Oxygen_Air>(m_adapter, 1);
            m_probes[0] = air;
        }
    }
    // Outside the channel lock: the sensor's report comes back through it.
    if (air)
        if (IQXRAdapter* adapter = quivoAdapter())
            adapter->registerChannel(air, 1, 1);
    setChannelMask(0, 1);
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->applySensorMode(1, 0, getSensorMode());
    CQxrChannel* listed = getChannel(0);
    const int probe = listed ? listed->getSampleType() : -1;
    if (probe > 0 && probe != kAirProbe)
        setSensorMode(0);
    m_idleValuesEnabled = true;
}

bool CQXRSU_Oxygen::setSensorMode(int mode)
{
    if (mode < 0 || mode > 1 || mode == getSensorMode())
        return false;
    if (CQxrBleOxygenAdapter* oxygen = oxygenAdapter())
        oxygen->sensorModeChanged(1, 0, mode + 1);
    return true;
}

int CQXRSU_Oxygen::readCurrentValues()
{
    m_status = 0;
    if (!m_active || !m_idleValuesEnabled || !m_adapter)
        return -1;
    const int mode = getSensorMode();
    // The fluid probe's value is two readings: oxygen and temperature.
    const int channels = std::min(getChannelCount(0), kSingleValueCount);
    const int n = mode == 1 ? std::max(channels, 2) : channels;
    const int answer = m_adapter->getSingleValues(1, n, m_singleValues.data());
    if (answer == -1)
        return -1;
    if (mode == 0) {
        for (int i = 0; i < channels; ++i) {
            float value = static_cast<float>(m_singleValues[i]);
            convertChannelValue(i, value, 0);
        }
    } else if (mode == 1) {
        const std::uint32_t word = (static_cast<std::uint32_t>(m_singleValues[0]) & 0xFFFFu) |
                                   (static_cast<std::uint32_t>(m_singleValues[1]) & 0xFFFFu) << 16;
        float value = CQXRValCalOxygen::packedValue(word);
        convertChannelValue(0, value, 0);
    }
    return answer;
}

int CQXRSU_Oxygen::readValues()
{
    const int mode = getSensorMode();
    if (mode == 0)
        return CQxrSensor::readValues();
    if (mode == 1)
        return readFluidValues();
    m_sampleCount = 0;
    const RecordedData data = takeRecordedData(getActiveChannelCount(1), m_sampleCapacity);
    return data.adapter ? data.answer : -1;
}

int CQXRSU_Oxygen::readFluidValues()
{
    m_sampleCount = 0;
    const RecordedData taken = takeRecordedData(getActiveChannelCount(1), m_sampleCapacity);
    if (!taken.adapter || taken.channels < 1)
        return -1;
    if (taken.answer < 0)
        return taken.answer;
    const int c = taken.channels;
    const int status = taken.status;
    const int length = taken.length;
    const std::int32_t* raw = taken.raw;
    float* converted = convertedSamples();

    // Blocks of c counts, then each channel's readings; two readings
    // (oxygen, temperature) make one sample. A block that is cut off or
    // has unequal counts ends the walk; an odd last reading is dropped.
    std::lock_guard lock(m_channelLock);
    int row = 0;
    int start = 0;
    while (start < length && c <= length - start) {
        const std::int32_t* counts = raw + start;
        const std::int32_t readings = counts[c - 1];
        if (readings < 0 || std::any_of(counts, counts + c, [readings](std::int32_t n) { return n != readings; }))
            break;
        if (std::int64_t(readings) * c > length - start - c)
            break;
        const int pairs = readings / 2;
        if (row + std::int64_t(pairs) * c > m_sampleCapacity)
            break;
        const std::int32_t* data = counts + c;
        for (int i = 0; i < c; ++i) {
            const int channelIndex = i < kActiveListSize ? m_activeChannels[i] : -1;
            for (int j = 0; j < pairs; ++j) {
                const std::int32_t* pair = data + std::int64_t(i) * readings + 2 * j;
                const std::uint32_t word = (static_cast<std::uint32_t>(pair[0]) & 0xFFFFu) |
                                           (static_cast<std::uint32_t>(pair[1]) & 0xFFFFu) << 16;
                float& cell = converted[row + i + j * c];
                cell = CQXRValCalOxygen::packedValue(word);
                convertChannelValue(channelIndex, cell, status);
            }
        }
        row += pairs * c;
        start += c + readings * c;
    }
    m_sampleCount = row;
    m_status = status / 2;
    return status / 2;
}

void CQXRSU_Oxygen::calibrateOnePoint(CQxrChannel& channel, float target)
{
    QxrCalibrationRecord record = channel.getCalibration();
    const double scale = std::pow(10.0, record.decimals);
    float slope = 0.0f;
    if (record.rawPoint2 != record.rawPoint1)
        slope = static_cast<float>((std::int64_t(record.valuePoint2) - record.valuePoint1) /
                                   (std::int64_t(record.rawPoint2) - record.rawPoint1));
    const double shift = slope == 0.0f ? 2048.0 : std::round(scale * target - record.valuePoint1) / slope;
    const double offset = std::round(double(channel.getRawValue()) - shift);
    record.rawOffset = calibrationWord(offset, "the raw offset", 32767.0);
    sendAdapterValue(channel.getChannelNumber() - 1, static_cast<float>(record.rawOffset));
    channel.setCalibration(record);
}

void CQXRSU_Oxygen::calibrateTwoPoint(CQxrChannel& channel, int point, float target1, float target2)
{
    QxrCalibrationRecord record = channel.getCalibration();
    // In float, as the targets come: 10 × 20.9 is 209, not 208.99….
    const auto scale = static_cast<float>(std::pow(10.0, record.decimals));
    if (point == 1) {
        calibrationWord(scale * target1, "the first target");
        m_calibrationRaw1 = channel.getRawValue();
        m_calibrationTarget1 = scale * target1;
        return;
    }
    record.valuePoint2 = calibrationWord(scale * target2, "the second target");
    record.rawPoint2 = calibrationWord(channel.getRawValue(), "the second raw reading");
    record.valuePoint1 = calibrationWord(m_calibrationTarget1, "the first target");
    record.rawOffset = calibrationWord(m_calibrationRaw1, "the first raw reading");
    record.rawPoint1 = record.rawOffset;
    setChannelCalibration(record);
}

void CQXRSU_Oxygen::applySettingsDiff(const pt::ptree& diff)
{
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const int mode = ptreeExtension::getInt(diff, "additional.mode");
    const CalibrationRequest request = CalibrationRequest::from(diff);
    const int status = ptreeExtension::getInt(diff, "additional.calibrationStatus");
    if (status == -1) {
        // Outside the channel lock: the probe switch waits for the sensor.
        if (mode != -1)
            setSensorMode(mode);
        const auto changes = diff.get_child_optional("diffs");
        if (!changes)
            return;
        std::lock_guard lock(m_channelLock);
        for (const auto& [key, change] : *changes)
            applyUnitTareOrDisplay(change, channelField);
        return;
    }
    if (request.type == 3) {
        resetCalibration();
        return;
    }
    if (request.type != 1 && request.type != 2)
        return;
    if (request.channelIndex == -1)
        throw std::runtime_error("calibration refused: no channel number");
    std::lock_guard lock(m_channelLock);
    CQxrChannel* channel = getChannel(request.channelIndex);
    if (!channel)
        return;
    if (request.type == 1)
        calibrateOnePoint(*channel, request.target1);
    else
        calibrateTwoPoint(*channel, request.point, request.target1, request.target2);
}

}  // namespace core
