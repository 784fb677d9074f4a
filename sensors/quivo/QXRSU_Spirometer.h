#pragma once

#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrSensorUnit.h"
#include "sensors/quivo/QxrValueCalculators.h"

#include <memory>
#include <vector>

namespace core {

namespace su_qxr_Spirometer {

// Air flow in l/s: the real root of the flow head's cubic characteristic
// in the reading less the raw offset (word 0), times 1530 / (word 2 -
// word 0).
class CQXRValCalSpirometer : public CQxrValueCalculator {
public:
    CQXRValCalSpirometer(int unit, int variant, QxrCalibrationRecord record);
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

// The flow (l/s, 41): the sensor's one channel.
using CQXRChannel_Spirometer = CQxrChannelOf<CQXRValCalSpirometer, 41, 1>;

// The volume (l, 42), summed from the flow: the sensor does not know it.
class CQXRChannel_SpirometerVolume final : public CQxrChannel {
public:
    static constexpr int kUnit = 42;

    CQXRChannel_SpirometerVolume(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // The sampling interval of the sum, in s; the sum starts again at 0.
    void setTimeStep(float seconds);

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;
};

}  // namespace su_qxr_Spirometer

// The spirometer (type id 10020, up to 1000 Hz): the flow channel (number
// 1) that the sensor measures and the volume channel (number 2) that the
// unit sums from it, sample by sample, with the interval of the rate in
// force; every recording and every read of a stored experiment starts the
// volume at 0. The volume needs the flow: position 1 brings position 0.
class CQXRSU_Spirometer : public CQxrUnit<CQXRSU_Spirometer, CQxrSimpleUnit> {
public:
    static constexpr int kTypeId = 10020;
    static constexpr float kMaxRate = 1000.0f;
    static constexpr int kChannelMask = 0x3;

    using CQxrUnit::CQxrUnit;

    // Without channels (not switched on) nothing changes: false.
    bool setSensorMode(int mode) override;
    void onMeasuringStarted() override;
    // The flow's idle value; the volume keeps its value.
    int readCurrentValues() override;
    // Rows of (flow, volume) while the volume is active, else of the flow.
    int readValues() override;
    // The flow channel only: a stored experiment holds the flow, and the
    // read sums the volume anew.
    void getChannels(std::vector<CQxrChannel*>& channels) override;

protected:
    int channelMask() const override { return kChannelMask; }
    void buildChannels() override;

private:
    // Whether the rows read hold the volume beside the flow.
    bool writesVolumeLocked() const;
    bool writesVolume();
};

}  // namespace core
