#include "sensors/quivo/QXRSU_SimpleUnits.h"

#include "core/QXRAdapter.h"
#include "sensors/quivo/QxrTables.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace core {

void checkQxrSensorMode(int mode)
{
    if (mode < 0 || mode > 254)
        throw std::invalid_argument("mode refused: the sensor has no mode " + std::to_string(mode));
}

namespace su_qxr_Conductivity {

void CQXRValCalTemperatur::convertRaw(float& value)
{
    const auto x = static_cast<std::uint32_t>(static_cast<std::int64_t>(value)) & 0xFFFFu;
    const qxr_tables::Table& a = qxr_tables::temperatureTableA();
    value = interpolate(a.x.data(), a.y.data(), a.size(), static_cast<float>(x));
}

void CQXRValCalConductivity::setPacked(std::uint32_t packed)
{
    m_packed = packed;
    m_hasPacked = true;
}

float CQXRValCalConductivity::conductivity(std::uint32_t packed) const
{
    const std::uint32_t c = packed & 0xFFFFu;
    const std::uint32_t t = packed >> 16;
    const qxr_tables::Table& b = qxr_tables::temperatureTableB();
    const float temperature = interpolate(b.x.data(), b.y.data(), b.size(), static_cast<float>(t));
    const float scaled = static_cast<float>(m_valuePoint1) + (static_cast<float>(c) - static_cast<float>(m_rawOffset)) * m_gain;
    const auto g = static_cast<float>(double(scaled) / double(m_divisor));
    return static_cast<float>(double(g) / ((double(temperature) - 25.0) * 0.0188 + 1.0));
}

void CQXRValCalConductivity::convertRaw(float& value)
{
    // The exact bits when the channel handed them over for this value.
    std::uint32_t packed = static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
    if (m_hasPacked && static_cast<float>(m_packed) == value)
        packed = m_packed;
    m_hasPacked = false;
    value = conductivity(packed);
}

CQXRChannel_Conductivity::CQXRChannel_Conductivity(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(kUnit);
    registerWithAdapter(2);
}

float CQXRChannel_Conductivity::calculatePacked(std::uint32_t packed)
{
    {
        std::lock_guard lock(m_mutex);
        if (auto* calculator = dynamic_cast<CQXRValCalConductivity*>(m_calculator.get()))
            calculator->setPacked(packed);
    }
    return calculateValue(static_cast<float>(packed));
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_Conductivity::createCalculator(int, const QxrCalibrationRecord& record)
{
    return std::make_unique<CQXRValCalConductivity>(kUnit, 1, record);
}

}  // namespace su_qxr_Conductivity

namespace su_qxr_thermocouple {

CQXRChannel_Thermocouple::CQXRChannel_Thermocouple(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CQxrChannel(adapter, channelNumber)
{
    if (!adapter)
        return;
    setUnit(8);
    if (channelNumber <= 1)
        registerWithAdapter(1);
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_Thermocouple::createCalculator(int, const QxrCalibrationRecord& record)
{
    if (getChannelNumber() == 1)
        return std::make_unique<CQXRValCalThermocouple>(8, 1, 1, record);
    return std::make_unique<CQXRValCalThermocoupleComp>(8, 1, getChannelNumber(), record);
}

void CQXRChannel_Thermocouple::convertCompensated(float& value)
{
    std::lock_guard lock(m_mutex);
    m_rawValue = value;
    if (!m_calculator)
        return;
    m_calculator->setCompensationInput(m_currentValue);
    m_calculator->calculate(value);
    m_currentValue = value;
    const int window = static_cast<int>(m_averageBuffer.size());
    if (window > 1) {
        // The mean of what the window holds so far, the oldest dropped once full.
        m_averageBuffer[m_averageFill++] = value;
        double sum = 0.0;
        for (int i = 0; i < m_averageFill; ++i)
            sum += m_averageBuffer[i];
        value = static_cast<float>(sum / m_averageFill);
        m_currentValue = value;
        if (m_averageFill == window) {
            std::rotate(m_averageBuffer.begin(), m_averageBuffer.begin() + 1, m_averageBuffer.end());
            --m_averageFill;
        }
    }
}

}  // namespace su_qxr_thermocouple

namespace su_qxr_ion {

void CQXRValCalion::convertRaw(float& value)
{
    // The sensor's decimals come as a byte: 10^18 is the largest power of ten
    // a 64-bit integer holds.
    const float d =
        static_cast<float>(static_cast<std::int64_t>(std::pow(10.0, std::clamp<std::int32_t>(m_decimals, 0, 18))));
    float c1 = static_cast<float>(m_valuePoint1) / d;
    const float c2 = static_cast<float>(m_valuePoint2) / d;
    const float lower = static_cast<float>(m_rangeMin) / d;
    const float upper = static_cast<float>(m_rangeMax) / d;
    if (!(c1 > 0.0001f))
        c1 = 1.0f;
    const double s = double(m_rawPoint1 - m_rawPoint2) / std::log10(double(c2) / double(c1));
    // Equal concentrations (or a second one of 0 or below) give no slope:
    // the reading passes as when the two readings are equal.
    if (s != 0.0 && std::isfinite(s)) {
        const float reading = value - static_cast<float>(m_rawOffset);
        value = static_cast<float>(std::pow(10.0, (std::log10(double(c1)) * s + m_rawPoint1 - reading) / s));
    }
    if (value > upper)
        value = std::max(lower, upper);
    if (value < lower)
        value = lower;
}

int CQXRChannel_ion::unitOf(int typeId)
{
    switch (typeId) {
    case 10030: return 79;
    case 10031: return 78;
    case 10032: return 80;
    case 10033: return 81;
    case 10034: return 77;
    default: return -1;
    }
}

CQXRChannel_ion::CQXRChannel_ion(std::shared_ptr<CAdapter> adapter, int typeId) : CQxrChannel(std::move(adapter), 1)
{
    const int unit = unitOf(typeId);
    if (unit < 0)
        throw std::runtime_error("channel not pissible with ion sensor");
    setUnit(unit);
    registerWithAdapter(1);
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_ion::createCalculator(int unit, const QxrCalibrationRecord& record)
{
    // `unit` is the code the channel reports now: a code set by the front end stays.
    return std::make_unique<CQXRValCalion>(unit, 1, record);
}

}  // namespace su_qxr_ion

namespace su_qxr_SurfaceTemperature {

namespace {

constexpr int kSurfacePoints = 43;
constexpr std::array<float, kSurfacePoints> kSurfaceRaw = {
    222,  248,  279,  313,  353,  399,  451,  512,  582,  664,   759,   869,   998,   1148,  1322,
    1526, 1761, 2035, 2353, 2720, 3139, 3616, 4151, 4745, 5394,  6091,  6826,  7582,  8342,  9086,
    9794, 10451, 11043, 11562, 12006, 12377, 12680, 12922, 13112, 13258, 13369, 13451, 13512};

constexpr std::array<float, kSurfacePoints> surfaceCelsius()
{
    std::array<float, kSurfacePoints> y{};
    for (int i = 0; i < kSurfacePoints; ++i)
        y[i] = 155.0f - 5.0f * static_cast<float>(i);
    return y;
}

constexpr std::array<float, kSurfacePoints> kSurfaceCelsius = surfaceCelsius();

}  // namespace

void CQXRValCalSurfaceTemperature::convertRaw(float& value)
{
    value = interpolate(kSurfaceRaw.data(), kSurfaceCelsius.data(), kSurfacePoints,
                        value - static_cast<float>(m_rawOffset));
}

}  // namespace su_qxr_SurfaceTemperature

using su_qxr_Conductivity::CQXRChannel_Conductivity;
using su_qxr_thermocouple::CQXRChannel_Thermocouple;

// Conductivity

void CQXRSU_Conductivity::buildChannels()
{
    addChannel<CQXRChannel_Conductivity>(m_adapter, 1);
    addChannel<su_qxr_Conductivity::CQXRChannel_Temperatur>(m_adapter, 2);
}

void CQXRSU_Conductivity::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        // The sensor's channel information arrives meanwhile.
        pause(std::chrono::milliseconds(100));
        setChannelMask(0, kChannelMask);
        if (IQXRAdapter* adapter = quivoAdapter())
            adapter->applySensorMode(1, 0, 1);
        setSensorMode(0);
    }
    m_idleValuesEnabled = true;
}

int CQXRSU_Conductivity::readCurrentValues()
{
    m_status = 0;
    const int count = std::min(getChannelCount(0), kSingleValueCount);
    if (!m_active || !m_idleValuesEnabled || !m_adapter || count < 2)
        return -1;
    const int answer = m_adapter->getSingleValues(1, count, m_singleValues.data());
    if (answer == -1)
        return -1;
    std::lock_guard lock(m_channelLock);
    if (auto* conductivity = dynamic_cast<CQXRChannel_Conductivity*>(getChannel(0)))
        conductivity->calculatePacked(static_cast<std::uint32_t>(m_singleValues[0]));
    float temperature = static_cast<float>(m_singleValues[1]);
    convertChannelValue(1, temperature, 0);
    return answer;
}

int CQXRSU_Conductivity::readValues()
{
    m_sampleCount = 0;
    const int stride = std::max(getActiveChannelCount(1), 1);
    const RecordedData data = takeRecordedData(0, m_sampleCapacity);
    if (data.answer < 0 || data.length <= 0 || data.channels < 1)
        return data.answer;
    const int status = data.status;
    const int blocks = data.channels;
    const int length = data.length;
    const std::int32_t* raw = data.raw;
    float* converted = convertedSamples();

    std::lock_guard lock(m_channelLock);
    auto* conductivity = dynamic_cast<CQXRChannel_Conductivity*>(getChannel(0));
    const bool conductivityActive = m_activeChannels[0] == 0;
    const bool temperatureOnly = m_activeChannelCount == 1 && m_activeChannels[0] == 1;
    // The column of a channel index: its place in the active list.
    auto columnOf = [this, stride](int index) {
        for (int i = 0; i < stride && i < kActiveListSize; ++i)
            if (m_activeChannels[i] == index)
                return i;
        return 0;
    };
    int values = 0;
    int rowStart = 0;  // the batch's first row, as a position in the sample area
    int position = 0;
    bool full = false;
    while (!full && position < length && blocks <= length - position) {
        const std::int32_t* counts = raw + position;
        int entry = position + blocks;
        int rows = 0;
        for (int j = 0; j < blocks && entry < length; ++j) {
            const int n = std::clamp<std::int32_t>(counts[j], 0, length - entry);
            const int end = entry + n;
            int out = rowStart;
            int put = 0;
            // A sensor asked for the temperature alone sends that block only.
            const bool pairs = j == 0 && !(temperatureOnly && blocks == 1);
            if (pairs) {
                out += columnOf(0);
                for (; entry + 1 < end; entry += 2) {
                    if (!conductivityActive)
                        continue;
                    if (out >= m_sampleCapacity) {
                        full = true;
                        break;
                    }
                    const auto packed = static_cast<std::uint32_t>((raw[entry] & 0xFFFF) |
                                                                   (static_cast<std::uint32_t>(raw[entry + 1]) << 16));
                    float value = 0.0f;
                    if (conductivity) {
                        conductivity->calculatePacked(packed);
                        value = conductivity->getValue();
                    }
                    converted[out] = value;
                    out += stride;
                    ++put;
                }
            } else {
                const bool temperature = (j < kActiveListSize && m_activeChannels[j] == 1) ||
                                         (j == 1 && temperatureOnly) || (j == 0 && temperatureOnly);
                out += columnOf(1);
                for (; temperature && entry < end; ++entry) {
                    if (out >= m_sampleCapacity) {
                        full = true;
                        break;
                    }
                    float& value = converted[out];
                    value = static_cast<float>(raw[entry]);
                    convertChannelValue(1, value, status);
                    out += stride;
                    ++put;
                }
            }
            // Every entry of the block is consumed, converted or not.
            entry = end;
            values += put;
            rows = std::max(rows, put);
            if (full)
                break;
        }
        rowStart += rows * stride;
        position = entry;
    }
    m_sampleCount = values;
    m_status = status;
    return status;
}

void CQXRSU_Conductivity::setChannelCalibration(QxrCalibrationRecord record)
{
    if (!m_active)
        return;
    std::vector<CQxrChannel*> channels;
    {
        std::lock_guard lock(m_channelLock);
        const int number = record.channelNumber;
        if (number < 1 || number > getChannelCount(0) || !getChannel(number - 1))
            throw std::runtime_error("channel not present");
        for (const auto& channel : m_channels)
            channels.push_back(channel.get());
    }
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->writeChannelCalibration(record);
    if (IQxrBleOperations* ble = bleOperations()) {
        ble->setChannelList(channels);
        ble->requestChannelInfo();
    }
}

// Thermocouple

CQXRSU_Thermocouple::~CQXRSU_Thermocouple() = default;

void CQXRSU_Thermocouple::buildChannels()
{
    addChannel<CQXRChannel_Thermocouple>(m_adapter, 1);
    // The cold junction converts from its table alone: an all-zero record.
    m_compensation = std::make_unique<CQXRChannel_Thermocouple>(nullptr, 2);
    m_compensation->setCalibration(QxrCalibrationRecord{});
}

bool CQXRSU_Thermocouple::convertPair(float thermocouple, float coldJunction, float& out)
{
    std::lock_guard lock(m_channelLock);
    auto* channel = dynamic_cast<CQXRChannel_Thermocouple*>(getChannel(0));
    if (!m_compensation || !channel)
        return false;
    m_compensation->convertCompensated(coldJunction);
    channel->setValue(coldJunction);
    channel->convertCompensated(thermocouple);
    out = channel->getValue();
    return true;
}

int CQXRSU_Thermocouple::readCurrentValues()
{
    m_status = 0;
    if (!m_active || !m_idleValuesEnabled || !m_adapter)
        return -1;
    const int answer = m_adapter->getSingleValues(1, 2, m_singleValues.data());
    if (answer == -1)
        return -1;
    const auto word = static_cast<std::uint32_t>(m_singleValues[0]);
    const auto thermocouple = static_cast<std::int16_t>(word & 0xFFFFu);
    const auto coldJunction = static_cast<std::int16_t>(word >> 16);
    float value = 0.0f;
    if (!convertPair(thermocouple, coldJunction, value))
        return -1;
    return answer;
}

int CQXRSU_Thermocouple::readValues()
{
    m_sampleCount = 0;
    const int stride = std::max(getActiveChannelCount(1), 1);
    const RecordedData data = takeRecordedData(0, m_sampleCapacity);
    if (data.answer < 0 || data.length <= 0 || data.channels < 1)
        return data.answer;
    const int status = data.status;
    const int blocks = data.channels;
    const int length = data.length;
    const std::int32_t* raw = data.raw;
    float* converted = convertedSamples();

    std::lock_guard lock(m_channelLock);
    int values = 0;
    int rowStart = 0;
    int position = 0;
    bool full = false;
    while (!full && position < length && blocks <= length - position) {
        const std::int32_t* counts = raw + position;
        int entry = position + blocks;
        int rows = 0;
        for (int j = 0; j < blocks && entry < length; ++j) {
            const int n = std::clamp<std::int32_t>(counts[j], 0, length - entry);
            const int end = entry + n;
            int out = rowStart + j;
            int put = 0;
            // Pairs of the thermocouple's and the cold junction's readings; a
            // block beyond the row's width is passed over.
            for (; entry + 1 < end; entry += 2) {
                if (j >= stride)
                    continue;
                if (out >= m_sampleCapacity) {
                    full = true;
                    break;
                }
                float value = 0.0f;
                if (!convertPair(static_cast<float>(raw[entry]), static_cast<float>(raw[entry + 1]), value))
                    value = 0.0f;
                converted[out] = value;
                out += stride;
                ++put;
            }
            entry = end;
            values += put;
            rows = std::max(rows, put);
            if (full)
                break;
        }
        rowStart += rows * stride;
        position = entry;
    }
    m_sampleCount = values;
    m_status = status;
    return status / 2;
}

// Ion

CQXRSU_ion::CQXRSU_ion(std::shared_ptr<CAdapter> adapter, int typeId) : CQxrSimpleUnit(std::move(adapter))
{
    if (su_qxr_ion::CQXRChannel_ion::unitOf(typeId) < 0)
        throw std::runtime_error("not possible to initate this Sensor as ion");
    m_sensorType = typeId;
    m_maxRate = 100.0f;
}

void CQXRSU_ion::buildChannels()
{
    addChannel<su_qxr_ion::CQXRChannel_ion>(m_adapter, m_sensorType);
}

// Energy

void CQXRSU_Energy::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        setChannelMask(0, kChannelMask);
        if (IQXRAdapter* adapter = quivoAdapter())
            adapter->applySensorMode(1, 0, 1);
    }
    m_idleValuesEnabled = true;
}

}  // namespace core
