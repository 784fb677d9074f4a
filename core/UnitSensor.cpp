/*
 * Implements the channel-list operations that both unit families share. Owned channels are looked
 * up with bound checks, replaced and appended under the channel lock. Activation turns the
 * adapter's mask into the active list and builds the channels only while the list is empty. Raw
 * values pass through a channel's calculator and are read back converted. Front-end change diffs
 * are parsed into a ChannelChange and sent to the unit, tare or display setters, and settings and
 * properties answers are serialised from the same list. Both template instances are compiled at
 * the end of the file, because the member definitions live only here.
 */
#include "core/UnitSensor.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/ChannelProperties.h"
#include "core/QxrChannel.h"
#include "core/T4Channel.h"

namespace pt = boost::property_tree;

namespace core {

// Every field is assigned from the diff's "additional" member, so the struct defaults never
// survive. The integers go through getInt and the four floats through getFloatOrNaN.
CalibrationRequest CalibrationRequest::from(const pt::ptree& diff)
{
    CalibrationRequest request;
    request.type = ptreeExtension::getInt(diff, "additional.calibrationType");
    request.point = ptreeExtension::getInt(diff, "additional.calibrationPoint");
    request.channelIndex = ptreeExtension::getInt(diff, "additional.channelNumber");
    request.target1 = ptreeExtension::getFloatOrNaN(diff, "additional.sollValue1");
    request.target2 = ptreeExtension::getFloatOrNaN(diff, "additional.sollValue2");
    request.reading1 = ptreeExtension::getFloatOrNaN(diff, "additional.istValue1");
    request.reading2 = ptreeExtension::getFloatOrNaN(diff, "additional.istValue2");
    return request;
}

// The argument is ignored. The count is the size of the owned list with null slots included, so it
// matches the index range getChannel accepts.
template <class ChannelT>
int CUnitSensor<ChannelT>::getChannelCount(int)
{
    std::lock_guard lock(m_channelLock);
    return static_cast<int>(m_channels.size());
}

// The pointer does not own the channel and stays valid only until setChannel replaces that slot or
// clearChannels frees the list. A null slot also returns null.
template <class ChannelT>
ChannelT* CUnitSensor<ChannelT>::getChannel(int index)
{
    std::lock_guard lock(m_channelLock);
    if (index < 0 || index >= static_cast<int>(m_channels.size()))
        return nullptr;
    return m_channels[index].get();
}

// Searches by the channel's own number rather than its list index, skipping null slots. When
// numbers repeat, the first match in list order wins.
template <class ChannelT>
IChannel* CUnitSensor<ChannelT>::getChannelByNumber(int channelNumber)
{
    std::lock_guard lock(m_channelLock);
    for (const auto& channel : m_channels)
        if (channel && channel->getChannelNumber() == channelNumber)
            return channel.get();
    return nullptr;
}

// Every channel is destroyed, so pointers handed out earlier dangle. The next
// activateChannels(true) sees an empty list and rebuilds it.
template <class ChannelT>
void CUnitSensor<ChannelT>::clearChannels()
{
    std::lock_guard lock(m_channelLock);
    m_channels.clear();
}

// The channel calculates from the raw input and the result is read back through getValue, so value
// leaves holding the converted figure. The status argument is unused, and an index without a
// channel leaves value raw.
template <class ChannelT>
void CUnitSensor<ChannelT>::convertChannelValue(int channelIndex, float& value, int)
{
    std::lock_guard lock(m_channelLock);
    ChannelT* channel = getChannel(channelIndex);
    if (!channel)
        return;
    channel->calculateValue(value);
    value = channel->getValue();
}

// The count is -1 after deactivation, so check it before reading through the pointer. The pair is
// a snapshot, because the lock is released on return.
template <class ChannelT>
std::pair<const int*, int> CUnitSensor<ChannelT>::getActiveChannels()
{
    std::lock_guard lock(m_channelLock);
    return {m_activeChannels.data(), m_activeChannelCount};
}

template <class ChannelT>
void CUnitSensor<ChannelT>::setChannel(int index, std::unique_ptr<ChannelT> channel)
{
    std::lock_guard lock(m_channelLock);
    if (index >= 0 && index < static_cast<int>(m_channels.size()))
        m_channels[index] = std::move(channel);
}

// The pointer is taken after the move, so it names the stored element, which is null when a null
// channel was appended.
template <class ChannelT>
ChannelT* CUnitSensor<ChannelT>::addChannel(std::unique_ptr<ChannelT> channel)
{
    std::lock_guard lock(m_channelLock);
    m_channels.push_back(std::move(channel));
    return m_channels.back().get();
}

template <class ChannelT>
void CUnitSensor<ChannelT>::activateChannels(bool on)
{
    std::lock_guard lock(m_channelLock);
    // The mask is applied before buildChannels runs, so the active list is already current when
    // channels are created.
    m_active = on;
    if (!on) {
        // -1 marks the list as unset, which differs from a mask that selected no channels (count
        // 0).
        m_activeChannelCount = -1;
        clearChannels();
        return;
    }
    // A zero or negative mask, or no adapter, leaves the previous active list in place.
    if (m_adapter) {
        const int mask = m_adapter->getMaxChannelsMask(this, 1);
        if (mask > 0)
            setActiveChannels(mask);
    }
    // Locking an already active unit again keeps the channels it has.
    if (m_channels.empty())
        buildChannels();
}

// Raw value i is converted through channel i. count must not exceed the size of m_singleValues,
// since the adapter writes that many values into it. The adapter's answer is returned, not the
// number converted.
template <class ChannelT>
int CUnitSensor<ChannelT>::convertIdleValues(int count)
{
    const int answer = m_adapter->getSingleValues(1, count, m_singleValues.data());
    if (answer == -1)
        return -1;
    for (int i = 0; i < count; ++i) {
        float value = static_cast<float>(m_singleValues[i]);
        convertChannelValue(i, value, 0);
    }
    return answer;
}

// Example: mask 0b1011 with bitCount 4 gives the list 0, 1, 3 and returns 3, and every remaining
// slot holds -1. Bits at or above kActiveListSize are never listed.
template <class ChannelT>
int CUnitSensor<ChannelT>::listActiveChannels(std::uint32_t mask, int bitCount)
{
    std::lock_guard lock(m_channelLock);
    m_activeChannelCount = 0;
    m_activeChannels.fill(-1);
    for (int bit = 0; bit < bitCount && bit < kActiveListSize; ++bit)
        if ((mask >> bit) & 1u)
            m_activeChannels[m_activeChannelCount++] = bit;
    return m_activeChannelCount;
}

// Each non-null channel becomes an unnamed array entry that stores its list index as "channel", so
// null slots leave gaps instead of shifting the indices. The member-function pointers supply each
// family's unit, gain and tare readers.
template <class ChannelT>
void CUnitSensor<ChannelT>::putChannelSettings(pt::ptree& settings, int (ChannelT::*unit)() const,
                                               float (ChannelT::*gain)() const, float (ChannelT::*tare)() const)
{
    pt::ptree channels;
    {
        std::lock_guard lock(m_channelLock);
        for (std::size_t index = 0; index < m_channels.size(); ++index) {
            const ChannelT* channel = m_channels[index].get();
            if (!channel)
                continue;
            pt::ptree entry;
            entry.put("unit", (channel->*unit)());
            entry.put("range", channel->getRange());
            entry.put("decimalplaces", channel->getDecimalPlaces());
            entry.put("color", channel->getColor());
            entry.put("name", channel->getName());
            entry.put("lineType", channel->getLineType());
            entry.put("calibrationGain", (channel->*gain)());
            entry.put("dataSymbol", channel->getDataSymbol());
            entry.put("symbol", channel->getSymbol());
            entry.put("lineThickness", channel->getLineThickness());
            entry.put("tare", (channel->*tare)());
            entry.put("average", channel->getAverage());
            entry.put("channel", index);
            channels.push_back({"", entry});
        }
    }
    // The lock covered only the walk over the channels; settings is written after it is released.
    settings.add_child("channels", channels);
    settings.put("mode", getSensorMode());
}

// Example: path ["sensor", "channels", "2", "color"] with channelField 2 resolves channel 2 via
// parseIndex and the field "color". With channelField 3, 3 + 1 is not below the size 4, so the
// result has no channel.
template <class ChannelT>
typename CUnitSensor<ChannelT>::ChannelChange CUnitSensor<ChannelT>::readChange(const pt::ptree& change,
                                                                                 int channelField)
{
    ChannelChange result;
    const auto pathTree = change.get_child_optional("path");
    if (!pathTree || channelField < 0)
        return result;
    const std::vector<std::string> path = ptreeExtension::getChildStrings(*pathTree, "");
    // Both the channel and the field after it lie inside the path.
    if (static_cast<std::size_t>(channelField) + 1 >= path.size())
        return result;
    result.channel = getChannel(inputLimits::parseIndex(path[channelField]));
    result.field = path[channelField + 1];
    // "lhs" is read twice, as a number and as text, and the setter that is chosen decides which
    // one counts.
    result.number = ptreeExtension::getInt(change, "lhs");
    result.text = ptreeExtension::getString(change, "lhs");
    return result;
}

// Fields are matched by substring in this order, so the first test found anywhere in the field
// wins. The caller must pass a change with a non-null channel.
template <class ChannelT>
bool CUnitSensor<ChannelT>::applyDisplayChange(const ChannelChange& change)
{
    if (change.fieldHas("color"))
        change.channel->setColor(change.text);
    else if (change.fieldHas("lineThickness"))
        change.channel->setLineThickness(static_cast<float>(change.number));
    else if (change.fieldHas("lineType"))
        change.channel->setLineType(change.number);
    else if (change.fieldHas("decimalplaces"))
        change.channel->setDecimalPlaces(change.number);
    else
        return false;
    return true;
}

// Any key not listed adds nothing, so unknown request keys are silently ignored.
template <class ChannelT>
void CUnitSensor<ChannelT>::putSensorProperty(pt::ptree& answer, const std::string& key)
{
    if (key == "name")
        answer.put(key, getName());
    else if (key == "imagepath")
        answer.put(key, getIconPath());
    else if (key == "maxmeasurerate")
        answer.put(key, getMaxRate());
    else if (key == "minmeasurerate")
        answer.put(key, getMinRate());
    else if (key == "defaultmeasurerate")
        answer.put(key, getDefaultRate());
}

template <class ChannelT>
pt::ptree CUnitSensor<ChannelT>::propertiesAnswer(const pt::ptree& request,
                                                 int (*channelIndexOf)(const std::string& key), RequestKeys requestKeys)
{
    pt::ptree answer;
    const auto channels = request.get_child_optional("channels");
    // With RequestKeys::always, the request's top-level keys are answered even when it has no
    // channel list. A key such as "channels" matches nothing and adds nothing.
    if (channels || requestKeys == RequestKeys::always)
        for (const auto& [key, value] : request)
            putSensorProperty(answer, key);

    // The channel lock covers only the channel part; the sensor keys were read before it.
    std::lock_guard lock(m_channelLock);
    if (channels) {
        for (const auto& [channelKey, properties] : *channels) {
            // When channelIndexOf returns -1, or an index beyond the list, getChannel returns null
            // and that request entry is skipped.
            const ChannelT* channel = getChannel(channelIndexOf(channelKey));
            if (!channel)
                continue;
            for (const auto& [propertyKey, unused] : properties)
                channelproperties::put(answer, channelKey, propertyKey, *channel);
        }
    } else {
        for (const char* key : {"name", "imagepath", "minmeasurerate", "defaultmeasurerate", "maxmeasurerate"})
            putSensorProperty(answer, key);
        for (std::size_t i = 0; i < m_channels.size(); ++i) {
            if (!m_channels[i])
                continue;
            // The default keys follow list indices, and null slots leave their index unused.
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

template <class ChannelT>
void CUnitSensor<ChannelT>::applyUnitTareOrDisplay(const pt::ptree& change, int channelField)
{
    const ChannelChange c = readChange(change, channelField);
    if (!c.channel)
        return;
    // "unit" needs an exact match, while the tare test is a substring. A field containing "untare"
    // also contains "tare", so it reaches this branch and turns the tare off.
    if (c.field == "unit")
        c.channel->setUnit(c.number);
    else if (c.fieldHas("tare"))
        c.channel->setTare(!c.fieldHas("untare"));
    else
        applyDisplayChange(c);
}

// Another channel kind would need its own line here, because the member definitions are compiled
// only in this file.
template class CUnitSensor<CT4Channel>;
template class CUnitSensor<CQxrChannel>;

}  // namespace core
