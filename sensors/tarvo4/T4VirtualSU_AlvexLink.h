#pragma once

#include "core/AlvexLinkAdapter.h"
#include "core/DeviceWithT4Sensor.h"
#include "core/T4Sensor.h"
#include "sensors/tarvo4/AlvexLinkVoltageChannel.h"
#include "sensors/tarvo4/T4SensorUnit.h"

#include <string>

namespace core {

namespace vsu_alvex {

// Amperes or milliamperes from a reading that carries its own range code in
// bits 14 to 16 and a signed 14-bit count (a count from 0x2000 has 16383
// taken off). The count is scaled by 12.288 / 8192, or 16.375316 / 8192 in
// range (sample type) 2, then by the code's gain and offset:
//
// | code    | result                              | unit |
// |---------|-------------------------------------|------|
// | 1       | u × g1 + o1                         | A    |
// | 2       | u / 10 × g2 + o2                    | A    |
// | 3, 4, 5 | (o / 1000 + g × u / 10^(c-1)) × 1000 | mA   |
// | other   | u                                   | -    |
//
// The unit goes to the default-unit field only. The base offset, gain and
// third factor take no part; the calibration pair applies last.
class CT4ValueCalculator_Current : public CT4ValueCalculator {
public:
    explicit CT4ValueCalculator_Current(const AlvexCalibrationRecord& record);

    void convertRaw(float& value) override;
    void applyGainAndOffset(float& value) override {}

private:
    AlvexCalibrationRecord m_record;
};

// A current input: A (12) or mA (17), six ranges, "Auto" first.
class CT4ChannelAX_Current : public AlvexLinkSonderWurstChannel {
public:
    CT4ChannelAX_Current(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setRangeCalibration(const AlvexCalibrationRecord& record) override;
};

}  // namespace vsu_alvex

// The four-input meter's built-in unit (sensor id 253). Positions 0 and 1 are
// the current inputs, 2 and 3 the voltage inputs; positions 4 and 5 are
// hidden current channels that convert inputs 1 and 2 while their sample type
// is 2. The channels are made once, with the interface's calibration block.
// The settings carry each input's range, sample type, averaging and coupling
// and the hardware-trigger settings; the adapter is reached as an
// IAlvexLinkAdapter, and without one those operations do nothing or answer -1.
class CT4VirtualSU_AlvexLink : public CT4Unit<CT4VirtualSU_AlvexLink, CT4Sensor> {
public:
    static constexpr int kSensorId = 253;
    static constexpr float kMaxRate = 1e7f;
    static constexpr int kInputCount = 4;
    static constexpr int kHiddenChannelCount = 2;

    explicit CT4VirtualSU_AlvexLink(std::shared_ptr<CAdapter> adapter);

    // The channels stay: on applies the adapter's maximum mask when positive.
    void activate(bool on) override;
    // 6 with the flag, else the 4 shown.
    int getChannelCount(int withHidden) override;
    int readValues() override;
    // The current values of the inputs the channel mask enables; 0, or -1
    // when the interface gives none.
    int readCurrentValues() override;
    boost::property_tree::ptree getSettings() override { return getSettings(std::string()); }
    // The four inputs' entries, then the trigger key named by the short key
    // ("tm", "tt1", ..., "cbm", "relais"); an empty key gives every one.
    boost::property_tree::ptree getSettings(const std::string& key);
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // Whether the interface's calibration memory reads as valid.
    bool isValid();

private:
    // The channel's position for a column of the active list, with its range
    // set from the input's sample type.
    int mappedPosition(int channelIndex, const IAlvexLinkAdapter::ParameterCache& cache);
    // Converts an input's raw value through the position; the result.
    float convertInput(int position, int range, int raw);
    void applyAdapterChanges(const boost::property_tree::ptree& diff, IAlvexLinkAdapter& adapter);
};

// Registers the four-input meter's built-in unit with the factory.
void registerAlvexLinkUnit(CT4SensorFactory& factory);

}  // namespace core
