#pragma once

#include "core/QxrCalibrationRecord.h"

#include <vector>

namespace core {

class CQxrChannel;

// The Quivo operations a sensor unit and its channels ask of their adapter.
// A virtual base of every Quivo adapter, reached by a dynamic cast of the
// unit's CAdapter; a failed cast means there is no Quivo adapter.
class IQXRAdapter {
public:
    virtual ~IQXRAdapter() = default;

    // Sends the record to the sensor, which keeps it as the channel's calibration.
    virtual void writeChannelCalibration(QxrCalibrationRecord record) = 0;
    // Sends the channel's raw offset (the value truncated to an integer); the
    // port is not used.
    virtual void setChannelOffset(int port, int channelIndex, float value) = 0;
    // Resets the sensor's calibration.
    virtual void resetCalibration() = 0;
    // Adds the channel to the adapter's channel list and asks the sensor for
    // its configuration; the reply installs the channel's calibration record
    // and description. The adapter forgets its channels in close().
    virtual void registerChannel(CQxrChannel* channel, int code, int channelNumber) = 0;
    // Stores the mask (nothing is sent); 0.
    virtual int setChannelMask(int port, int mask) = 0;
    // The mask last stored by setChannelMask.
    virtual int getChannelMask() = 0;
    // Hands over the data gathered since the last call: at most `length` ints
    // in blocks of per-channel sample counts, each followed by the samples of
    // every channel in turn. Sets `length` to the number copied, `status` to
    // the running sample counter and `channelCount` to the channels of the
    // running recording; 0, or -1 (length 0) when nothing new arrived.
    virtual int getRecordedData(int& status, int& channelCount, int* buffer, int& length) = 0;
    // The channels' current raw values while no recording runs; -1 on failure.
    virtual int getSingleValues(int port, int count, int* values) = 0;
    // Switches the sensor to the unit's sensor mode (mode 1 and up); 0. The
    // plain Quivo adapter has no modes: it sends nothing.
    virtual int applySensorMode(int /*port*/, int /*first*/, int /*mode*/) { return 0; }
};

// The operations of the concrete Quivo adapter (CQxrBleAdapter, Bluetooth LE
// and USB) that the Quivo units use beyond IQXRAdapter: the sensor's clock,
// its supported rates and its stored (offline) experiments. CQxrBleAdapter
// implements it; the units reach it by a dynamic cast of their CAdapter.
class IQxrBleOperations {
public:
    virtual ~IQxrBleOperations() = default;

    // Sends the computer's local date and time; may throw std::exception.
    virtual void setDateTime() = 0;
    // Appends the sensor's supported rates in Hz; leaves the list empty when
    // the sensor announced none.
    virtual void getSupportedRates(std::vector<float>& rates) = 0;
    // Replaces the list of channels whose configuration the adapter reads.
    virtual void setChannelList(const std::vector<CQxrChannel*>& channels) = 0;
    // Starts streaming stored experiment `index` into the recorded-data buffer.
    virtual void readOfflineData(int index) = 0;
    // Whether the adapter has worked off its channel list.
    virtual bool isChannelListEmpty() = 0;
    // Samples the sensor announced for the stored experiment; 0 until announced.
    virtual int getOfflineSampleCount() = 0;
    // Asks the sensor again for the configuration of the listed channels.
    virtual void requestChannelInfo() = 0;
    // Whether a stored-data transfer is still running.
    virtual bool isOfflineTransferRunning() = 0;
    // The received signal strength of a Bluetooth LE sensor, as its
    // controller last saw it; ignored on USB.
    virtual void setRssi(int /*rssi*/) {}
};

}  // namespace core
