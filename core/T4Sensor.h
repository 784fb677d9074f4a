#pragma once

#include "core/Sensor.h"
#include "core/T4Channel.h"

#include <memory>
#include <vector>

namespace core {

// Base of every unit plugged into a Tarvo4 interface. A plain CT4Sensor
// stands for a unit known only by its id and has no channels.
class CT4Sensor : public CSensor {
public:
    explicit CT4Sensor(std::shared_ptr<CAdapter> adapter);
    CT4Sensor(std::shared_ptr<CAdapter> adapter, int sensorType);
    ~CT4Sensor() override;

    void onMeasuringStarted() override {}
    void onRecordingStarted() override {}
    void onMeasuringStopped() override {}
    void onRecordingStopped() override {}
    void onCreated() override {}
    void onDetached() override {}
    int getSensorType() override { return m_sensorType; }
    // On: reads the interface's channel mask and builds the channels (once);
    // off: the unit becomes inactive and frees its channels.
    void activate(bool on) override;
    int readCurrentValues() override;
    IChannel* getChannelAt(int position) override;
    void setMode(int mode) override;
    int getMode() override { return m_measuringMode; }
    int getChannelCount(int withInterfaceChannels) override;
    int getSensorMode() override;
    bool setSensorMode(int mode) override;
    bool setSensorModeByName(const std::string& name) override { return false; }
    boost::property_tree::ptree getSettings() override;
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    void setName(const std::string& name) override;
    void setIconPath(const std::string& path) override;
    std::string getName() override;
    std::string getIconPath() override;
    int getActiveChannelCount(int withInterfaceChannels) override;
    void setChannelMask(int port, int mask) override;
    int readChannelMask() override;
    int getActiveChannelPosition(int channelIndex) override;
    IChannel* getChannelByNumber(int channelNumber) override;
    std::pair<int, const float*> getSamples() override;
    void clearChannels() override;

    // Reads the raw samples the adapter gathered and converts them in place;
    // the first sample's running index, or a negative code.
    virtual int readValues();
    virtual void convertChannelValue(int channelIndex, float& value, int firstSampleIndex);
    virtual int setActiveChannels(int mask);
    virtual std::pair<const int*, int> getActiveChannels();
    virtual int calibrateOffset(int channelIndex, float offset);
    virtual int calibrateOffsetAndGain(int channelIndex, float offset, float gain);
    virtual int resetCalibration(int channelIndex);
    virtual boost::property_tree::ptree getSensorProperties(const boost::property_tree::ptree& request);
    // Replaces the channel at the index, freeing the one it held.
    virtual void setChannel(int index, std::unique_ptr<CT4Channel> channel);

    // Appends a channel; the unit owns it.
    CT4Channel* addChannel(std::unique_ptr<CT4Channel> channel);
    template <class Channel, class... Args>
    Channel* addChannel(Args&&... args)
    {
        auto channel = std::make_unique<Channel>(std::forward<Args>(args)...);
        Channel* raw = channel.get();
        addChannel(std::unique_ptr<CT4Channel>(std::move(channel)));
        return raw;
    }
    CT4Channel* getChannel(int index);

protected:
    // Units create their channels here, in channel-index order (numbers from 1).
    virtual void buildChannels() {}
    void calibrateFromRequest(const boost::property_tree::ptree& diff);
    void applyChange(const boost::property_tree::ptree& change, int channelField);

    std::vector<std::unique_ptr<CT4Channel>> m_channels;  // guarded by m_channelLock
};

}  // namespace core
