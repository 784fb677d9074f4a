#include "core/T4Sensor.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/ChannelProperties.h"
#include "core/T4Adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace core {

namespace {

IT4Adapter* tarvo4(const std::shared_ptr<CAdapter>& adapter)
{
    return dynamic_cast<IT4Adapter*>(adapter.get());
}

}  // namespace

CT4Sensor::CT4Sensor(std::shared_ptr<CAdapter> adapter) : CSensor(std::move(adapter))
{
    m_measuringMode = 0;
    m_maxRate = 1000.0f;
    setActiveChannels(0);
}

CT4Sensor::CT4Sensor(std::shared_ptr<CAdapter> adapter, int sensorType) : CSensor(std::move(adapter), sensorType)
{
    m_measuringMode = 0;
}

CT4Sensor::~CT4Sensor() = default;

void CT4Sensor::activate(bool on)
{
    std::lock_guard lock(m_channelLock);
    m_active = on;
    if (!on) {
        m_activeChannelCount = -1;
        clearChannels();
        return;
    }
    if (m_adapter) {
        const int mask = m_adapter->getMaxChannelsMask(this, 1);
        if (mask > 0)
            setActiveChannels(mask);
    }
    // Locking an already active unit again keeps the channels it has.
    if (m_channels.empty())
        buildChannels();
}

int CT4Sensor::readCurrentValues()
{
    // Units with a channel of the interface's own in front of theirs count it
    // here: the interface answers one value per interface channel.
    const int count = getChannelCount(1);
    if (!m_active || !m_adapter)
        return -1;
    const int n = std::min(count, kSingleValueCount);
    const int answer = m_adapter->getSingleValues(1, n, m_singleValues.data());
    if (answer == -1)
        return -1;
    for (int i = 0; i < n; ++i) {
        float value = static_cast<float>(m_singleValues[i]);
        convertChannelValue(i, value, 0);
    }
    return answer;
}

IChannel* CT4Sensor::getChannelAt(int position)
{
    return getChannel(position);
}

CT4Channel* CT4Sensor::getChannel(int index)
{
    std::lock_guard lock(m_channelLock);
    if (index < 0 || index >= static_cast<int>(m_channels.size()))
        return nullptr;
    return m_channels[index].get();
}

void CT4Sensor::setMode(int mode)
{
    CSensor::setMode(mode);
}

int CT4Sensor::getChannelCount(int)
{
    std::lock_guard lock(m_channelLock);
    return static_cast<int>(m_channels.size());
}

int CT4Sensor::getSensorMode()
{
    return CSensor::getSensorMode();
}

bool CT4Sensor::setSensorMode(int mode)
{
    return CSensor::setSensorMode(mode);
}

pt::ptree CT4Sensor::getSettings()
{
    pt::ptree settings;
    pt::ptree channels;
    {
        std::lock_guard lock(m_channelLock);
        for (std::size_t index = 0; index < m_channels.size(); ++index) {
            const CT4Channel& channel = *m_channels[index];
            pt::ptree entry;
            entry.put("unit", channel.getUnit());
            entry.put("range", channel.getRange());
            entry.put("decimalplaces", channel.getDecimalPlaces());
            entry.put("color", channel.getColor());
            entry.put("name", channel.getName());
            entry.put("lineType", channel.getLineType());
            entry.put("calibrationGain", channel.getGain());
            entry.put("dataSymbol", channel.getDataSymbol());
            entry.put("symbol", channel.getSymbol());
            entry.put("lineThickness", channel.getLineThickness());
            entry.put("tare", channel.getTareOffset());
            entry.put("average", channel.getAverage());
            entry.put("channel", index);
            channels.push_back({"", entry});
        }
    }
    settings.add_child("channels", channels);
    settings.put("mode", getSensorMode());
    return settings;
}

void CT4Sensor::applySettingsDiff(const pt::ptree& diff)
{
    if (ptreeExtension::getInt(diff, "additional.calibrationStatus") != -1) {
        calibrateFromRequest(diff);
        return;
    }
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return;
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    std::lock_guard lock(m_channelLock);
    for (const auto& [key, change] : *changes)
        applyChange(change, channelField);
}

void CT4Sensor::applyChange(const pt::ptree& change, int channelField)
{
    const auto pathTree = change.get_child_optional("path");
    if (!pathTree || channelField < 0)
        return;
    const std::vector<std::string> path = ptreeExtension::getChildStrings(*pathTree, "");
    // Both the channel and the field after it lie inside the path.
    if (static_cast<std::size_t>(channelField) + 1 >= path.size())
        return;
    CT4Channel* channel = getChannel(inputLimits::parseIndex(path[channelField]));
    const std::string& field = path[channelField + 1];
    const int number = ptreeExtension::getInt(change, "lhs");
    const std::string text = ptreeExtension::getString(change, "lhs");
    if (!channel)
        return;
    auto contains = [&field](const char* part) { return field.find(part) != std::string::npos; };
    if (field == "unit")
        channel->setUnit(number);
    else if (contains("sampletype"))
        channel->setCalculatorRange(number);
    else if (contains("tare"))
        channel->setTare(!contains("untare"));
    else if (contains("color"))
        channel->setColor(text);
    else if (contains("lineThickness"))
        channel->setLineThickness(static_cast<float>(number));
    else if (contains("lineType"))
        channel->setLineType(number);
    else if (contains("decimalplaces"))
        channel->setDecimalPlaces(number);
    else if (contains("range"))
        channel->setRange(number);
}

void CT4Sensor::calibrateFromRequest(const pt::ptree& diff)
{
    const int type = ptreeExtension::getInt(diff, "additional.calibrationType");
    const int point = ptreeExtension::getInt(diff, "additional.calibrationPoint");
    const int index = ptreeExtension::getInt(diff, "additional.channelNumber");
    const float soll1 = ptreeExtension::getFloatOrNaN(diff, "additional.sollValue1");
    const float soll2 = ptreeExtension::getFloatOrNaN(diff, "additional.sollValue2");
    const float ist1 = ptreeExtension::getFloatOrNaN(diff, "additional.istValue1");
    const float ist2 = ptreeExtension::getFloatOrNaN(diff, "additional.istValue2");

    CT4Channel* channel = getChannel(index);
    if (!channel)
        return;
    if (type == 1 || point == 1) {
        const float g0 = channel->getGain();
        const float o0 = channel->getOffset();
        if (g0 == 0.0f || !std::isfinite(g0))
            throw std::runtime_error("calibration refused: the channel has no valid gain");
        const float u = (ist1 - o0) / g0;
        const float o1 = soll1 - u;
        if (!std::isfinite(o1))
            throw std::runtime_error("calibration refused: the values give no valid offset");
        m_savedGain = g0;
        m_savedOffset = o0;
        m_pointOneOffset = o1;
        m_pointOneReading = ist1 + o1;
        calibrateOffset(index, o1);
    } else if (type == 3) {
        resetCalibration(index);
    } else if (type == 2) {
        const float w = (ist2 - m_pointOneOffset) * m_savedGain + m_savedOffset;
        float q = m_pointOneReading - m_pointOneOffset;
        if (w == q)
            q = static_cast<float>(static_cast<double>(q) + 0.1);
        const float gain = (soll2 - soll1) / (w - q) * m_savedGain;
        const float offset = soll2 - (w - m_savedOffset) * gain / m_savedGain;
        if (!std::isfinite(gain) || !std::isfinite(offset) || gain == 0.0f)
            throw std::runtime_error("calibration refused: the values give no valid gain");
        calibrateOffsetAndGain(index, offset, gain);
    }
}

void CT4Sensor::setName(const std::string& name)
{
    CSensor::setName(name);
}

void CT4Sensor::setIconPath(const std::string& path)
{
    CSensor::setIconPath(path);
}

std::string CT4Sensor::getName()
{
    return CSensor::getName();
}

std::string CT4Sensor::getIconPath()
{
    return CSensor::getIconPath();
}

int CT4Sensor::getActiveChannelCount(int)
{
    std::lock_guard lock(m_channelLock);
    return m_activeChannelCount;
}

void CT4Sensor::setChannelMask(int port, int mask)
{
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    if (IT4Adapter* adapter = tarvo4(held)) {
        if (adapter->setSensorChannelMask(port, mask) <= -100)
            throw std::runtime_error("could not set channelmask");
    }
    setActiveChannels(mask);
}

int CT4Sensor::readChannelMask()
{
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IT4Adapter* adapter = tarvo4(held);
    if (!adapter)
        return -1;
    const int mask = adapter->getSensorChannelMask();
    setActiveChannels(mask);
    return mask;
}

int CT4Sensor::getActiveChannelPosition(int channelIndex)
{
    std::lock_guard lock(m_channelLock);
    for (int i = 0; i < m_activeChannelCount && i < kActiveListSize; ++i)
        if (m_activeChannels[i] == channelIndex)
            return i;
    return -1;
}

IChannel* CT4Sensor::getChannelByNumber(int channelNumber)
{
    std::lock_guard lock(m_channelLock);
    for (const auto& channel : m_channels)
        if (channel->getChannelNumber() == channelNumber)
            return channel.get();
    return nullptr;
}

std::pair<int, const float*> CT4Sensor::getSamples()
{
    return {m_sampleCount, convertedSamples()};
}

void CT4Sensor::clearChannels()
{
    std::lock_guard lock(m_channelLock);
    m_channels.clear();
}

int CT4Sensor::readValues()
{
    int firstSampleIndex = -1;
    int n = getActiveChannelCount(1);
    m_sampleCount = m_sampleCapacity;
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IT4Adapter* adapter = tarvo4(held);
    if (!adapter) {
        m_sampleCount = 0;
        return -1;
    }
    std::int32_t* raw = rawSamples();
    float* converted = convertedSamples();
    const int answer = adapter->readMeasuredValues(&firstSampleIndex, &n, raw, &m_sampleCount);
    // A failed read hands nothing over; the container must not take the area's
    // old contents for new samples.
    if (answer < 0) {
        m_sampleCount = 0;
        return answer;
    }
    m_sampleCount = std::clamp(m_sampleCount, 0, m_sampleCapacity);
    if (m_sampleCount == 0 || n <= 0) {
        m_sampleCount = 0;
        return firstSampleIndex;
    }

    std::lock_guard lock(m_channelLock);
    const int rows = m_sampleCount / n;
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < n && k < kActiveListSize; ++k) {
            float& cell = converted[r * n + k];
            cell = static_cast<float>(raw[r * n + k]);
            convertChannelValue(m_activeChannels[k], cell, firstSampleIndex);
        }
    }
    return firstSampleIndex;
}

void CT4Sensor::convertChannelValue(int channelIndex, float& value, int)
{
    std::lock_guard lock(m_channelLock);
    if (channelIndex < 0 || channelIndex >= static_cast<int>(m_channels.size()))
        return;
    CT4Channel& channel = *m_channels[channelIndex];
    channel.calculateValue(value);
    value = channel.getValue();
}

int CT4Sensor::setActiveChannels(int mask)
{
    std::lock_guard lock(m_channelLock);
    m_activeChannelCount = 0;
    m_activeChannels.fill(-1);
    for (int bit = 0; bit < 8; ++bit)
        if (mask & (1 << bit))
            m_activeChannels[m_activeChannelCount++] = bit;
    return m_activeChannelCount;
}

std::pair<const int*, int> CT4Sensor::getActiveChannels()
{
    std::lock_guard lock(m_channelLock);
    return {m_activeChannels.data(), m_activeChannelCount};
}

int CT4Sensor::calibrateOffset(int channelIndex, float offset)
{
    return calibrateOffsetAndGain(channelIndex, offset, 1.0f);
}

int CT4Sensor::calibrateOffsetAndGain(int channelIndex, float offset, float gain)
{
    if (!m_active)
        return 0;
    CT4Channel* channel = getChannel(channelIndex);
    if (!channel || !m_adapter)
        return 0;
    channel->setOffsetAndGain(offset, gain);
    return m_adapter->setCalibrationValues(1, channelIndex, offset, gain);
}

int CT4Sensor::resetCalibration(int channelIndex)
{
    CT4Channel* channel = getChannel(channelIndex);
    if (!channel)
        return 0;
    const auto [offset, gain] = channel->restoreDefaultCalibration();
    return calibrateOffsetAndGain(channelIndex, offset, gain);
}

pt::ptree CT4Sensor::getSensorProperties(const pt::ptree& request)
{
    pt::ptree answer;
    auto putSensorKey = [this, &answer](const std::string& key) {
        if (key == "name")
            answer.put(key, getName());
        else if (key == "imagepath")
            answer.put(key, getIconPath());
        else if (key == "maxmeasurerate")
            answer.put(key, m_maxRate);
        else if (key == "minmeasurerate")
            answer.put(key, m_minRate);
        else if (key == "defaultmeasurerate")
            answer.put(key, m_defaultRate);
    };
    std::lock_guard lock(m_channelLock);
    if (auto channels = request.get_child_optional("channels")) {
        for (const auto& [key, value] : request)
            putSensorKey(key);
        for (const auto& [channelKey, properties] : *channels) {
            if (channelKey.size() <= 7)
                continue;
            char* end = nullptr;
            const long index = std::strtol(channelKey.c_str() + 7, &end, 10);
            if (end == channelKey.c_str() + 7 || index < 0 || index >= static_cast<long>(m_channels.size()))
                continue;
            for (const auto& [propertyKey, unused] : properties)
                channelproperties::put(answer, channelKey, propertyKey, *m_channels[index]);
        }
    } else {
        for (const char* key : {"name", "imagepath", "minmeasurerate", "defaultmeasurerate", "maxmeasurerate"})
            putSensorKey(key);
        for (std::size_t i = 0; i < m_channels.size(); ++i) {
            const std::string channelKey = "channel" + std::to_string(i);
            for (const char* key : {"symbol", "datasymbol", "decimal", "color", "line", "thickness", "average",
                                    "units", "ranges"})
                channelproperties::put(answer, channelKey, key, *m_channels[i]);
        }
    }
    pt::ptree result;
    result.add_child("sensor", answer);
    return result;
}

void CT4Sensor::setChannel(int index, std::unique_ptr<CT4Channel> channel)
{
    std::lock_guard lock(m_channelLock);
    if (index >= 0 && index < static_cast<int>(m_channels.size()))
        m_channels[index] = std::move(channel);
}

CT4Channel* CT4Sensor::addChannel(std::unique_ptr<CT4Channel> channel)
{
    std::lock_guard lock(m_channelLock);
    m_channels.push_back(std::move(channel));
    return m_channels.back().get();
}

}  // namespace core
