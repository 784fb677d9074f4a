#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/ThermocoupleChannels.h"

#include <memory>

namespace core {

// Base of the units whose interface delivers, ahead of the unit's own channels,
// a cold-junction reading in every sample row (interface channel 0). That
// reading feeds a compensation channel kept outside the channel list; the
// front end sees only the unit's own channels, so list position p is
// interface channel p + 1 and masks move up by one bit with bit 0 set.
class CT4SensorWithCompensation : public CT4Sensor {
public:
    using CT4Sensor::CT4Sensor;
    ~CT4SensorWithCompensation() override;

    // With the flag, counts the compensation channel too (while active).
    int getChannelCount(int withCompensation) override;
    int getActiveChannelCount(int withCompensation) override;
    // The front end's mask × 2 + 1.
    void setChannelMask(int port, int mask) override;
    // The interface's mask applied, reported without the compensation bit.
    int readChannelMask() override;
    // Position among the unit's own active channels; negative when inactive.
    int getActiveChannelPosition(int channelIndex) override;
    // Rows arrive compensation value first; only the unit's own values are kept.
    int readValues() override;
    // channelIndex is an interface channel: 0 the compensation channel.
    void convertChannelValue(int channelIndex, float& value, int firstSampleIndex) override;
    // The base list from the mask; the stored count leaves out the
    // compensation channel, the answer includes it.
    int setActiveChannels(int mask) override;
    int calibrateOffsetAndGain(int position, float offset, float gain) override;
    // Frees the channels, then the compensation channel they refer to.
    void clearChannels() override;

    su_2t::CT4Channel_TemperatureComp* getCompensationChannel();

protected:
    // Builds a fresh compensation channel, number 1; the unit's channels follow from 2.
    su_2t::CT4Channel_TemperatureComp* createCompensationChannel();
    // Builds the compensation channel and the two thermocouple channels,
    // numbers 2 and 3, that add its temperature; returns the compensation channel.
    su_2t::CT4Channel_TemperatureComp* addThermocouples();
    // The interface channel that stores a calibration of the channel at the position.
    virtual int calibrationChannel(int position) { return position + 1; }

private:
    std::unique_ptr<su_2t::CT4Channel_TemperatureComp> m_compensation;  // guarded by m_channelLock
};

}  // namespace core
