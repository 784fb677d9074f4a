#pragma once

#include "core/T4Channel.h"
#include "core/UnitSensor.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace core {

// Base of every unit plugged into a Tarvo4 interface. A plain CT4Sensor
// stands for a unit known only by its id and has no channels.
class CT4Sensor : public CUnitSensor<CT4Channel> {
public:
    // The channel fields a unit applies besides the unit, the tare and the
    // display fields.
    enum AppliedFields : unsigned { kUnitTareAndDisplay = 0, kRanges = 1, kSampleTypes = 2 };

    explicit CT4Sensor(std::shared_ptr<CAdapter> adapter);
    CT4Sensor(std::shared_ptr<CAdapter> adapter, int sensorType);
    ~CT4Sensor() override;

    // On: reads the interface's channel mask and builds the channels (once);
    // off: the unit becomes inactive and frees its channels.
    void activate(bool on) override;
    int readCurrentValues() override;
    // Whether the unit can measure; only units that depend on the interface's
    // state answer otherwise.
    virtual bool isReady() { return true; }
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
    // Checks a settings diff whole before any of it is applied. Refused with
    // std::invalid_argument: a channel field ("additional.channelField") that
    // is no whole number; an entry of "diffs" whose path names no channel
    // index at that field, or a field that the unit neither applies nor only
    // reports ("name", "symbol", ...; the engine's own "function"); a
    // whole-number field whose value is not a whole number of 0 or more.
    void checkSettingsDiffs(const boost::property_tree::ptree& diff,
                            unsigned applied = kRanges | kSampleTypes) const;
    // Reads the pending rows of perRow raw values into the raw area: the count
    // of whole rows, or the adapter's negative answer (-1 without a Tarvo4
    // interface or with no values per row). firstSampleIndex receives the
    // first row's running number.
    int readRawRows(int perRow, int& firstSampleIndex);
    // The whole rows of perRow values in count values; a trailing part of a
    // row is dropped, and logged the first time.
    int wholeRows(int count, int perRow);
    void calibrateFromRequest(const boost::property_tree::ptree& diff);
    // One checked entry of "diffs"; the caller holds the channel lock.
    virtual void applyChange(const boost::property_tree::ptree& change, int channelField);

private:
    std::atomic<bool> m_shortRowLogged{false};
};

extern template class CUnitSensor<CT4Channel>;

}  // namespace core
