#pragma once

#include "core/T4Channel.h"
#include "core/UnitSensor.h"

#include <memory>
#include <vector>

namespace core {

// Base of every unit plugged into a Tarvo4 interface. A plain CT4Sensor
// stands for a unit known only by its id and has no channels.
class CT4Sensor : public CUnitSensor<CT4Channel> {
public:
    explicit CT4Sensor(std::shared_ptr<CAdapter> adapter);
    CT4Sensor(std::shared_ptr<CAdapter> adapter, int sensorType);
    ~CT4Sensor() override;

    // On: reads the interface's channel mask and builds the channels (once);
    // off: the unit becomes inactive and frees its channels.
    void activate(bool on) override;
    int readCurrentValues() override;
    boost::property_tree::ptree getSettings() override;
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    int getActiveChannelCount(int withInterfaceChannels) override;
    void setChannelMask(int port, int mask) override;
    int readChannelMask() override;
    int getActiveChannelPosition(int channelIndex) override;

    // Reads the raw samples the adapter gathered and converts them in place;
    // the first sample's running index, or a negative code.
    virtual int readValues();
    // The lowest eight bits of the mask.
    int setActiveChannels(int mask) override;
    virtual int calibrateOffset(int channelIndex, float offset);
    virtual int calibrateOffsetAndGain(int channelIndex, float offset, float gain);
    virtual int resetCalibration(int channelIndex);
    virtual boost::property_tree::ptree getSensorProperties(const boost::property_tree::ptree& request);

protected:
    void calibrateFromRequest(const boost::property_tree::ptree& diff);
    void applyChange(const boost::property_tree::ptree& change, int channelField);
    // The unit, the tare or a display field of the channel the change names;
    // any other field changes nothing.
    void applyUnitTareOrDisplay(const boost::property_tree::ptree& change, int channelField);
};

extern template class CUnitSensor<CT4Channel>;

}  // namespace core
