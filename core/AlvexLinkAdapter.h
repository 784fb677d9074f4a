#pragma once

// What the four-input voltage and current meter's built-in unit asks of its
// adapter, beyond the common Tarvo4 adapter operations.
#include <array>
#include <vector>

namespace core {

// Gain and offset for each range code 1 to 5, interleaved: g1, o1, ..., g5, o5.
using AlvexCalibrationRecord = std::array<float, 10>;

// A channel of the meter's built-in unit, which takes a whole calibration
// record at once.
class IAlvexCalibratedChannel {
public:
    virtual ~IAlvexCalibratedChannel() = default;
    virtual void setCalibration(const AlvexCalibrationRecord& record) = 0;
};

class IAlvexLinkAdapter {
public:
    static constexpr int kParameterCacheSize = 28;
    // Where each setting lies in the parameter cache.
    enum CachePosition {
        kSampleType = 0,  // four inputs
        kRange = 4,       // four inputs
        kValueReadFailures = 8,
        kTriggerMode = 9,
        kTriggerFunction = 10,  // T1, T2
        kTriggerSource = 12,    // T1, T2
        kTriggerFlank = 14,     // T1, T2
        kTriggerThreshold = 16,
        kTriggerDelay = 17,    // T1, T2
        kChannelAverage = 19,  // four inputs
        kTimeUnit = 23,
        kFilter = 24,
        kPretriggerBasis = 25,
        kTriggerAverage = 26,
        kPacketSize = 27,
    };
    using ParameterCache = std::array<int, kParameterCacheSize>;

    virtual ~IAlvexLinkAdapter() = default;

    // A copy of the cached settings; -1 marks a value not known yet.
    virtual ParameterCache getParameterCache() const = 0;

    virtual int getTriggerMode() = 0;
    virtual int getTriggerFunction(int trigger) = 0;  // trigger 1 or 2
    virtual int getTriggerSource(int trigger) = 0;
    virtual int getTriggerFlank(int trigger) = 0;
    virtual int getTriggerDelay(int trigger) = 0;
    virtual int getTriggerThresold() = 0;
    virtual int getTimeUnit() = 0;
    virtual int getFilter() = 0;
    virtual int getPretriggerbasis() = 0;
    virtual int getTriggerAverage() = 0;
    virtual int getPacketSize() = 0;
    virtual int getChannelAverage(int position) = 0;  // input position 0-3
    virtual int getOperatingMode(int position) = 0;   // sample type of input position 0-3
    virtual int getRange(int unused, int position) = 0;
    virtual int getACDC(int position) = 0;  // -1 for the current inputs 0 and 1
    virtual int getRelayState() = 0;

    virtual bool setTriggerMode(int mode) = 0;
    virtual int setTriggerFunction(int trigger, int value) = 0;
    virtual bool setTriggerFlank(int trigger, int value) = 0;
    virtual bool setPretriggerbasis(int value) = 0;
    virtual bool setChannelAverage(int position, int value) = 0;
    virtual bool setOperatingMode(int position, int sampleType) = 0;
    virtual int setACDC(int position, int value) = 0;
    virtual bool setRelayState(int state) = 0;

    // Appends records 0 to lastRecord of the interface's calibration block.
    virtual void readCalibrationBlock(int lastRecord, std::vector<AlvexCalibrationRecord>& records) = 0;
    virtual bool getIsEEPROMvalid() = 0;
};

}  // namespace core
