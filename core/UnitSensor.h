#pragma once

#include "core/Sensor.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace core {

// The calibration a settings diff asks for, read from its "additional" member.
struct CalibrationRequest {
    int type = -1;
    int point = -1;
    int channelIndex = -1;
    float target1 = 0.0f;   // "sollValue1"
    float target2 = 0.0f;   // "sollValue2"
    float reading1 = 0.0f;  // "istValue1"
    float reading2 = 0.0f;  // "istValue2"

    static CalibrationRequest from(const boost::property_tree::ptree& diff);
};

// What the units of both families share: the owned channel list of the
// family's channel kind and the operations over it (look-ups with bound
// checks, conversion, activation, idle values), the active-channel list, the
// settings' channel list, the front end's changes of a channel's display
// fields and the properties answer. The family bases add what differs: the
// adapter operations, the sample layout and the calibration.
template <class ChannelT>
class CUnitSensor : public CSensor {
public:
    using CSensor::CSensor;

    void onMeasuringStarted() override {}
    void onRecordingStarted() override {}
    void onMeasuringStopped() override {}
    void onRecordingStopped() override {}
    void onCreated() override {}
    void onDetached() override {}
    int getSensorType() override { return m_sensorType; }
    IChannel* getChannelAt(int index) override { return getChannel(index); }
    void setMode(int mode) override { CSensor::setMode(mode); }
    int getMode() override { return m_measuringMode; }
    int getChannelCount(int withInterfaceChannels) override;
    int getSensorMode() override { return CSensor::getSensorMode(); }
    bool setSensorMode(int mode) override { return CSensor::setSensorMode(mode); }
    bool setSensorModeByName(const std::string& name) override { return false; }
    void setName(const std::string& name) override { CSensor::setName(name); }
    void setIconPath(const std::string& path) override { CSensor::setIconPath(path); }
    std::string getName() override { return CSensor::getName(); }
    std::string getIconPath() override { return CSensor::getIconPath(); }
    IChannel* getChannelByNumber(int channelNumber) override;
    std::pair<int, const float*> getSamples() override { return {m_sampleCount, convertedSamples()}; }
    // Frees the channels.
    void clearChannels() override;

    // Converts one raw value through the channel at the index; nothing for an
    // index without a channel.
    virtual void convertChannelValue(int channelIndex, float& value, int status);
    // Rebuilds the active-channel list from the mask; the resulting count.
    virtual int setActiveChannels(int mask) = 0;
    virtual std::pair<const int*, int> getActiveChannels();
    // The rates the properties answer reports.
    virtual float getMaxRate() { return m_maxRate; }
    virtual float getMinRate() { return m_minRate; }
    virtual float getDefaultRate() { return m_defaultRate; }
    // Replaces the channel at the index, freeing the one it held; an index
    // outside the list changes nothing.
    virtual void setChannel(int index, std::unique_ptr<ChannelT> channel);

    // Appends a channel (a null one too, keeping the positions); the unit owns it.
    ChannelT* addChannel(std::unique_ptr<ChannelT> channel);
    template <class Channel, class... Args>
    Channel* addChannel(Args&&... args)
    {
        auto channel = std::make_unique<Channel>(std::forward<Args>(args)...);
        Channel* raw = channel.get();
        addChannel(std::unique_ptr<ChannelT>(std::move(channel)));
        return raw;
    }
    // The channel at the index; null outside the list.
    ChannelT* getChannel(int index);

protected:
    // Units create their channels here, in channel-index order (numbers from
    // 1). Called by activate, under the channel lock, only while the unit has
    // no channels.
    virtual void buildChannels() {}

    // The shared part of activate, under the channel lock. On: the adapter's
    // channel mask (when positive) becomes the active list and the channels
    // are built (once); off: the unit becomes inactive and frees its channels.
    void activateChannels(bool on);
    // Asks the adapter for `count` idle values and converts each through its
    // channel; the adapter's answer, -1 when it fails.
    int convertIdleValues(int count);
    // The active list from the lowest `bitCount` bits of the mask.
    int listActiveChannels(std::uint32_t mask, int bitCount);

    // The settings' "channels" list and "mode"; unit, gain and tare are the
    // family's readers of those fields.
    void putChannelSettings(boost::property_tree::ptree& settings, int (ChannelT::*unit)() const,
                            float (ChannelT::*gain)() const, float (ChannelT::*tare)() const);

    // One front-end change of a channel setting: the channel its path names at
    // channelField, the field after it, and the new value ("lhs") as number
    // and as text.
    struct ChannelChange {
        ChannelT* channel = nullptr;
        std::string field;
        int number = -1;
        std::string text;
        bool fieldHas(const char* part) const { return field.find(part) != std::string::npos; }
    };
    // No channel when the path does not reach the field or names no channel.
    ChannelChange readChange(const boost::property_tree::ptree& change, int channelField);
    // Colour, line thickness, line type and decimal places, which both families
    // take alike in this order; false for any other field.
    static bool applyDisplayChange(const ChannelChange& change);
    // The unit, the tare or a display field of the channel the change names;
    // any other field changes nothing.
    void applyUnitTareOrDisplay(const boost::property_tree::ptree& change, int channelField);

    // Where a properties request's own sensor keys are answered: beside a
    // channel list only (Tarvo4), or always, before the defaults (Quivo).
    enum class RequestKeys { withChannelsOnly, always };
    // The properties answer: the sensor keys, then the properties each
    // "channel<index>" entry of the request's "channels" asks for; without
    // "channels", the default sensor keys and the default properties of every
    // channel. channelIndexOf reads the index of a channel key, -1 for none.
    boost::property_tree::ptree propertiesAnswer(const boost::property_tree::ptree& request,
                                                 int (*channelIndexOf)(const std::string& key), RequestKeys requestKeys);

    std::vector<std::unique_ptr<ChannelT>> m_channels;  // guarded by m_channelLock

private:
    void putSensorProperty(boost::property_tree::ptree& answer, const std::string& key);
};

}  // namespace core
