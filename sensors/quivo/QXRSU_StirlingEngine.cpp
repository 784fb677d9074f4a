#include "sensors/quivo/QXRSU_StirlingEngine.h"

#include "common/ptreeExtension.h"
#include "core/QXRAdapter.h"
#include "devices/quivo/USBQXRStirlingEngineAdapter.h"
#include "sensors/quivo/QxrTables.h"
#include "sensors/quivo/QxrThermocouple.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace pt = boost::property_tree;

namespace core {

namespace su_qxr_StirlingEngine {

namespace {

std::int32_t signed16(std::uint32_t word)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(word & 0xFFFF));
}

}  // namespace

// ---------------------------------------------------------------- calculators

CQXRValCalStirlingEngineTemperature::CQXRValCalStirlingEngineTemperature(int unit, int variant,
                                                                         QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record)
{
}

float CQXRValCalStirlingEngineTemperature::pack(std::int32_t thermocouple, std::int32_t coldJunction)
{
    const std::uint32_t bits = (static_cast<std::uint32_t>(thermocouple) & 0xFFFFu) |
                               (static_cast<std::uint32_t>(coldJunction) & 0xFFFFu) << 16;
    float packed;
    std::memcpy(&packed, &bits, sizeof packed);
    return packed;
}

std::uint32_t CQXRValCalStirlingEngineTemperature::bitsOf(float packed)
{
    std::uint32_t bits;
    std::memcpy(&bits, &packed, sizeof bits);
    return bits;
}

float CQXRValCalStirlingEngineTemperature::thermocoupleVoltage(float celsius) const
{
    return su_qxr_thermocouple::typeKVoltage(celsius);
}

void CQXRValCalStirlingEngineTemperature::convertRaw(float& value)
{
    const std::uint32_t bits = bitsOf(value);
    float millivolts = static_cast<float>(signed16(bits));
    scaleLinear(millivolts);
    const qxr_tables::Table& table = qxr_tables::coldJunctionTable();
    const float coldJunction =
        interpolate(table.x.data(), table.y.data(), table.size(), static_cast<float>(signed16(bits >> 16)));
    const float sum = thermocoupleVoltage(coldJunction) + millivolts;
    if (!(sum >= su_qxr_thermocouple::kTypeKLowestMillivolts))
        value = static_cast<float>(m_valuePoint1 / 10.0);
    else if (sum > su_qxr_thermocouple::kTypeKHighestMillivolts)
        value = static_cast<float>(m_valuePoint2);
    else
        value = su_qxr_thermocouple::typeKTemperature(sum);
}

float CQXRValCalStirlingEngineTemperature::calculate(float& value)
{
    convertRaw(value);
    value += m_tareValue;
    return value;
}

void CQXRValCalStirlingEnginePosition::scaleLinear(float& value)
{
    CQxrValueCalculator::scaleLinear(value);
    if (value < 0.0f)
        value += 360.0f;
}

float CQXRValCalStirlingEngineSpeed::calculate(float& value)
{
    scaleLinear(value);
    convertRaw(value);
    postProcess(value);
    return value;
}

// ---------------------------------------------------------------- channels

CQXRChannel_StirlingEngineTemperature::CQXRChannel_StirlingEngineTemperature(std::shared_ptr<CAdapter> adapter,
                                                                             int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(kUnit);
    registerWithAdapter(kRegisteredChannels);
}

void CQXRChannel_StirlingEngineTemperature::setTare(bool on)
{
    std::lock_guard lock(m_mutex);
    if (m_calculator)
        m_tareValue = on ? m_currentValue : 0.0f;
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_StirlingEngineTemperature::createCalculator(
    int, const QxrCalibrationRecord& record)
{
    return std::make_unique<CQXRValCalStirlingEngineTemperature>(kUnit, 1, record);
}

CQXRChannel_StirlingEngineSpeed::CQXRChannel_StirlingEngineSpeed(std::shared_ptr<CAdapter> adapter,
                                                                 int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(kUnit);
    setCalibration(QxrCalibrationRecord{});
    registerWithAdapter(kRegisteredChannels);
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_StirlingEngineSpeed::createCalculator(
    int, const QxrCalibrationRecord& record)
{
    return std::make_unique<CQXRValCalStirlingEngineSpeed>(kUnit, 1, record);
}

CQXRChannel_StirlingEngineVolume::CQXRChannel_StirlingEngineVolume(std::shared_ptr<CAdapter> adapter,
                                                                   int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(kUnit);
    setCalibration(QxrCalibrationRecord{});
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_StirlingEngineVolume::createCalculator(
    int, const QxrCalibrationRecord& record)
{
    return std::make_unique<CQXRValCalStirlingEngineVolume>(kUnit, 1, record);
}

CQXRChannel_StirlingEngineTempDiff::CQXRChannel_StirlingEngineTempDiff(std::shared_ptr<CAdapter> adapter,
                                                                       int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(kUnit);
}

float CQXRChannel_StirlingEngineTempDiff::updateDifference(float first, float second)
{
    std::lock_guard lock(m_mutex);
    m_currentValue = first - second - m_tareOffset;
    return m_currentValue;
}

void CQXRChannel_StirlingEngineTempDiff::setTareValue(float offset)
{
    std::lock_guard lock(m_mutex);
    m_tareOffset = offset;
}

float CQXRChannel_StirlingEngineTempDiff::getTareOffset() const
{
    std::lock_guard lock(m_mutex);
    return m_tareOffset;
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_StirlingEngineTempDiff::createCalculator(
    int, const QxrCalibrationRecord& record)
{
    return std::make_unique<CQxrValueCalculator>(kUnit, 1, record);
}

}  // namespace su_qxr_StirlingEngine

using namespace su_qxr_StirlingEngine;

namespace {

constexpr int kFirst = 0;
constexpr int kSecond = 1;
constexpr int kAngle = 2;
constexpr int kPressure = 3;
constexpr int kSpeed = 4;
constexpr int kVolume = 5;
constexpr int kDifference = 6;
constexpr int kNotRecorded = 7;

}  // namespace

CUSBQXRStirlingEngineAdapter* CQXRSU_StirlingEngine::stirlingAdapter() const
{
    return dynamic_cast<CUSBQXRStirlingEngineAdapter*>(m_adapter.get());
}

void CQXRSU_StirlingEngine::buildChannels()
{
    addChannel<CQXRChannel_StirlingEngineTemperature>(m_adapter, 1);
    addChannel<CQXRChannel_StirlingEngineTemperature>(m_adapter, 2);
    addChannel<CQXRChannel_StirlingEnginePosition>(m_adapter, 3);
    addChannel<CQXRChannel_StirlingEngineDruck>(m_adapter, 4);
    addChannel<CQXRChannel_StirlingEngineSpeed>(m_adapter, 5);
    addChannel<CQXRChannel_StirlingEngineVolume>(m_adapter, 6);
    addChannel<CQXRChannel_StirlingEngineTempDiff>(m_adapter, 7);
}

void CQXRSU_StirlingEngine::requestThermocoupleOffsets()
{
    CUSBQXRStirlingEngineAdapter* stirling = stirlingAdapter();
    if (!stirling)
        return;
    std::lock_guard lock(m_channelLock);
    for (int index : {kFirst, kSecond})
        if (CQxrChannel* channel = getChannel(index))
            stirling->requestCalibration(channel);
}

void CQXRSU_StirlingEngine::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        // The configuration first: its records carry no offset, so the
        // offsets read afterwards stay in the temperature calculators.
        if (IQxrBleOperations* ble = bleOperations()) {
            std::vector<CQxrChannel*> sensorChannels;
            getChannels(sensorChannels);
            sensorChannels.resize(std::min<std::size_t>(sensorChannels.size(), kRegisteredChannels));
            ble->setChannelList(sensorChannels);
            ble->requestChannelInfo();
        }
        requestThermocoupleOffsets();
        setChannelMask(0, kChannelMask);
        setSensorMode(0);
    }
    m_idleValuesEnabled = true;
}

bool CQXRSU_StirlingEngine::isListed(int index) const
{
    const int listed = std::clamp(m_activeChannelCount, 0, kActiveListSize);
    return std::find(m_activeChannels.begin(), m_activeChannels.begin() + listed, index) !=
           m_activeChannels.begin() + listed;
}

void CQXRSU_StirlingEngine::onMeasuringStarted()
{
    std::lock_guard lock(m_channelLock);
    // A channel is recorded when the first seven entries of the active list
    // hold it; its place is its rank among the recorded channels (the list
    // is ascending), so no place reaches past the row.
    m_rowWidth = 0;
    for (int index = 0; index < kChannelCount; ++index) {
        const bool listed =
            std::find(m_activeChannels.begin(), m_activeChannels.begin() + kChannelCount, index) !=
            m_activeChannels.begin() + kChannelCount;
        m_position[index] = listed ? m_rowWidth++ : kNotRecorded;
    }
}

int CQXRSU_StirlingEngine::readValues()
{
    m_sampleCount = 0;
    if (!quivoAdapter())
        return -1;
    const auto recorded = [this](int index) { return m_position[index] < kNotRecorded; };
    // The sensor channels the recording asked for, in ascending order, and
    // the raw values one row takes from each.
    const bool needed[5] = {recorded(kFirst) || recorded(kDifference), recorded(kSecond) || recorded(kDifference),
                            recorded(kAngle) || recorded(kVolume), recorded(kPressure), recorded(kSpeed)};
    const int perSample[5] = {2, 2, 1, 1, 1};
    int blocks = 0;
    int rawPerRow = 0;
    for (int s = 0; s < 5; ++s) {
        if (needed[s]) {
            ++blocks;
            rawPerRow += perSample[s];
        }
    }
    const int width = m_rowWidth;
    // Raw values for no more rows than the converted half holds; what does
    // not fit waits in the adapter for the next read.
    const int room = blocks == 0 || width == 0 ? m_sampleCapacity
                                               : std::min(m_sampleCapacity, m_sampleCapacity / width * rawPerRow);
    const RecordedData data = takeRecordedData(getActiveChannelCount(1), room, 0);
    if (data.answer < 0)
        return data.answer;
    const int status = data.status;
    // Frames of other channels than the recording asked for do not fit the rows.
    if (blocks == 0 || width == 0 || data.channels != blocks) {
        m_status = status;
        return status;
    }
    const int length = data.length;
    const std::int32_t* raw = data.raw;

    float* converted = convertedSamples();
    const int maxRows = m_sampleCapacity / width;
    std::lock_guard lock(m_channelLock);
    auto* difference = dynamic_cast<CQXRChannel_StirlingEngineTempDiff*>(getChannel(kDifference));
    int rows = 0;
    int r = 0;
    while (r < length && rows < maxRows) {
        if (blocks > length - r)
            break;
        // Block lengths, then the blocks in the same order.
        int pointer[5] = {};
        std::int64_t end = std::int64_t(r) + blocks;
        int frameRows = maxRows - rows;
        bool whole = true;
        for (int s = 0, b = 0; s < 5; ++s) {
            if (!needed[s])
                continue;
            const std::int32_t count = raw[r + b++];
            if (count < 0) {
                whole = false;
                break;
            }
            pointer[s] = static_cast<int>(end);
            end += count;
            frameRows = std::min(frameRows, count / perSample[s]);
        }
        if (!whole || end > length)
            break;
        for (int row = 0; row < frameRows; ++row) {
            float* cells = converted + std::int64_t(rows) * width;
            if (needed[kFirst]) {
                float value = CQXRValCalStirlingEngineTemperature::pack(raw[pointer[kFirst]], raw[pointer[kFirst] + 1]);
                pointer[kFirst] += 2;
                convertChannelValue(kFirst, value, status);
                if (recorded(kFirst))
                    cells[m_position[kFirst]] = value;
                m_lastFirst = value;
            }
            if (needed[kSecond]) {
                float value =
                    CQXRValCalStirlingEngineTemperature::pack(raw[pointer[kSecond]], raw[pointer[kSecond] + 1]);
                pointer[kSecond] += 2;
                convertChannelValue(kSecond, value, status);
                if (recorded(kSecond))
                    cells[m_position[kSecond]] = value;
                m_lastSecond = value;
                if (recorded(kDifference))
                    cells[m_position[kDifference]] =
                        difference ? (difference->updateDifference(m_lastFirst, m_lastSecond), difference->getValue())
                                   : m_lastFirst - m_lastSecond;
            }
            if (needed[kAngle]) {
                float angle = static_cast<float>(raw[pointer[kAngle]++]);
                convertChannelValue(kAngle, angle, status);
                if (recorded(kAngle))
                    cells[m_position[kAngle]] = angle;
                if (recorded(kVolume)) {
                    float& volume = cells[m_position[kVolume]];
                    volume = angle;
                    convertChannelValue(kVolume, volume, 0);
                }
            }
            if (needed[kPressure]) {
                float& value = cells[m_position[kPressure]];
                value = static_cast<float>(raw[pointer[kPressure]++]);
                convertChannelValue(kPressure, value, status);
            }
            if (needed[kSpeed]) {
                float& value = cells[m_position[kSpeed]];
                value = static_cast<float>(raw[pointer[kSpeed]++]);
                convertChannelValue(kSpeed, value, status);
            }
            ++rows;
        }
        r = static_cast<int>(end);
    }
    m_sampleCount = rows * width;
    m_status = status;
    return status;
}

int CQXRSU_StirlingEngine::readCurrentValues()
{
    m_status = 0;
    if (!m_active || !m_idleValuesEnabled || !m_adapter)
        return -1;
    // The adapter is asked without the channel lock: the conversions wait,
    // not the sensor.
    const int answer = m_adapter->getSingleValues(1, kRegisteredChannels, m_singleValues.data());
    if (answer == -1)
        return -1;
    std::lock_guard lock(m_channelLock);
    const int count = std::min(getChannelCount(0), kChannelCount);
    const bool differenceListed = isListed(kDifference);
    for (int j = 0; j < count; ++j) {
        if (j == kVolume)
            continue;
        float value = j == kFirst || j == kSecond
                          ? CQXRValCalStirlingEngineTemperature::pack(m_singleValues[j], m_singleValues[j] >> 16)
                          : static_cast<float>(m_singleValues[j]);
        convertChannelValue(j, value, 0);
        if (j == kFirst && differenceListed)
            m_lastFirst = value;
        if (j == kSecond && differenceListed) {
            m_lastSecond = value;
            auto* difference = dynamic_cast<CQXRChannel_StirlingEngineTempDiff*>(getChannel(kDifference));
            if (!difference)
                return -1;
            difference->updateDifference(m_lastFirst, m_lastSecond);
            const float shown = difference->getValue();
            m_singleValues[kDifference] = std::isfinite(shown) && std::fabs(shown) < 2.0e9f ? static_cast<int>(shown) : 0;
        }
        if (j == kAngle) {
            // Whole degrees, as the idle display shows the angle.
            const int degrees = std::isfinite(value) && std::fabs(value) < 2.0e9f ? static_cast<int>(value) : 0;
            m_singleValues[kVolume] = degrees;
            float volume = static_cast<float>(degrees);
            convertChannelValue(kVolume, volume, 0);
        }
    }
    return answer;
}

pt::ptree CQXRSU_StirlingEngine::getSettings()
{
    pt::ptree settings;
    std::vector<float> rates;
    if (IQxrBleOperations* ble = bleOperations())
        ble->getSupportedRates(rates);
    if (!rates.empty()) {
        float largest = rates.front();
        float smallest = rates.front();
        std::ostringstream text;
        text << '[';
        bool first = true;
        for (const float rate : rates) {
            largest = std::max(largest, rate);
            smallest = std::min(smallest, rate);
            // The unit converts at most 5000 samples per second and channel.
            if (!(rate < kMaxRate))
                continue;
            if (rate > m_maxRate)
                m_maxRate = rate;
            text << (first ? "" : ",") << rate;
            first = false;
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

void CQXRSU_StirlingEngine::sendAdapterValue(int channelNumber, float value)
{
    CUSBQXRStirlingEngineAdapter* stirling = stirlingAdapter();
    if (!stirling)
        return;
    std::lock_guard lock(m_channelLock);
    if (channelNumber < 1 || channelNumber > kChannelCount)
        return;
    if (CQxrChannel* channel = getChannel(channelNumber - 1))
        stirling->setCalibrationValue(channel, value);
}

void CQXRSU_StirlingEngine::tareAngle(CQxrChannel& channel)
{
    const QxrCalibrationRecord record = channel.getCalibration();
    float offset = 2048.0f;
    if (record.rawPoint2 != record.rawPoint1) {
        const float values = static_cast<float>(std::int64_t(record.valuePoint2) - record.valuePoint1);
        const float raws = static_cast<float>(std::int64_t(record.rawPoint2) - record.rawPoint1);
        const float gain = values / raws;
        if (gain != 0.0f) {
            const float distance = record.valuePoint1 > 0 ? 360.0f - static_cast<float>(record.valuePoint1)
                                                          : -static_cast<float>(record.valuePoint1);
            offset = distance / gain;
        }
    }
    const double shifted = std::round(double(channel.getRawValue()) - double(offset));
    if (CUSBQXRStirlingEngineAdapter* stirling = stirlingAdapter()) {
        std::vector<CQxrChannel*> channels;
        getChannels(channels);
        stirling->setAngleOffset(channels, static_cast<float>(shifted));
    }
}

void CQXRSU_StirlingEngine::applySettingsDiff(const pt::ptree& diff)
{
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const int mode = ptreeExtension::getInt(diff, "additional.mode");
    const int calibrationStatus = ptreeExtension::getInt(diff, "additional.calibrationStatus");
    const int calibrationType = ptreeExtension::getInt(diff, "additional.calibrationType");
    const int thermocouple = ptreeExtension::getInt(diff, "additional.channelNumber");
    const float reference = ptreeExtension::getFloatOrNaN(diff, "additional.sollValue1");
    const float shown = ptreeExtension::getFloatOrNaN(diff, "additional.istValue1");
    const bool resetCompleteSensor = ptreeExtension::getBool(diff, "additional.resetCompleteSensor");
    const bool stopAngleCalibration = ptreeExtension::getBool(diff, "additional.stopAngleCalibration");
    // "additional.calibrateAngle" is accepted and starts nothing.

    if (calibrationStatus != -1 && thermocouple < 0)
        throw std::runtime_error("calibration refused: no thermocouple channel given");

    CUSBQXRStirlingEngineAdapter* stirling = stirlingAdapter();
    // Held throughout: the channels outlive every adapter call made with them.
    std::lock_guard lock(m_channelLock);
    if (resetCompleteSensor && stirling) {
        std::vector<CQxrChannel*> channels;
        getChannels(channels);
        channels.resize(std::min<std::size_t>(channels.size(), kRegisteredChannels));
        stirling->writeConfiguration(channels);
        // The configuration's records carry no offset: the sensor's stored
        // offsets are read back into the calculators.
        requestThermocoupleOffsets();
    }
    if (stopAngleCalibration) {
        if (!stirling)
            return;
        stirling->setMode(0);
    }
    if (calibrationStatus != -1 && thermocouple <= 1) {
        if (calibrationType == 3) {
            // The cleared offset is read back into the channel.
            if (stirling && stirling->resetCalibration(thermocouple + 1) == 0)
                if (CQxrChannel* channel = getChannel(thermocouple))
                    stirling->requestCalibration(channel);
        } else if (calibrationType == 1) {
            // Tenths of a kelvin, to the nearest tenth.
            sendAdapterValue(thermocouple + 1, std::round((reference - shown) * 10.0f));
            if (stirling)
                if (CQxrChannel* channel = getChannel(thermocouple))
                    stirling->requestCalibration(channel);
        }
        return;
    }
    if (mode != -1)
        setSensorMode(mode);
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return;
    for (const auto& [key, record] : *changes) {
        const ChannelChange c = readChange(record, channelField);
        if (!c.channel)
            continue;
        if (c.field == "unit") {
            c.channel->setUnit(c.number);
        } else if (c.fieldHas("tare")) {
            const bool untare = c.fieldHas("untare");
            const int number = c.channel->getChannelNumber();
            if (number == kAngle + 1) {
                tareAngle(*c.channel);
            } else if (number == kDifference + 1) {
                if (auto* difference = dynamic_cast<CQXRChannel_StirlingEngineTempDiff*>(c.channel)) {
                    CQxrChannel* first = getChannel(kFirst);
                    CQxrChannel* second = getChannel(kSecond);
                    const float offset =
                        untare || !first || !second ? 0.0f : first->getValue() - second->getValue();
                    difference->setTareValue(offset);
                }
            } else {
                c.channel->setTare(!untare);
            }
        } else if (applyDisplayChange(c)) {
            continue;
        } else if (c.fieldHas("range")) {
            c.channel->setRange(c.number);
        }
    }
}

}  // namespace core
