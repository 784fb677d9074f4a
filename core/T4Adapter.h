#pragma once

#include <string>

namespace core {

class CT4Channel;

// The Tarvo4 interface operations a sensor unit and its channels ask of
// their adapter; reached by a dynamic cast of the unit's adapter.
class IT4Adapter {
public:
    virtual ~IT4Adapter() = default;

    // Reads the channel's calibration block and, when it got one, installs the
    // channel's calculator through setValueCalculator.
    virtual void getSensorCalibrationParameters(CT4Channel* channel, int port, int channelNumber) = 0;
    // The mask last given to setSensorChannelMask.
    virtual int getSensorChannelMask() = 0;
    // Hands over the raw values gathered since the last call, as whole rows of
    // valuesPerRow values; 0 on success, a negative code when nothing can be
    // handed over.
    virtual int readMeasuredValues(int* firstSampleIndex, int* valuesPerRow, int* buffer, int* count) = 0;
    virtual int setSensorChannelMask(int port, int mask) = 0;
    virtual std::string getSerial() = 0;
    // 1 when the interface acknowledged, else -1.
    virtual int setSensorChannelRange(int port, int channel, int range) = 0;
    // As setSensorCommand, with port 0 taken as port 1.
    virtual int sendSensorCommand(int port, int command, int parameter) = 0;
    virtual int setSensorCommand(int port, int command, int parameter) = 0;
};

}  // namespace core
