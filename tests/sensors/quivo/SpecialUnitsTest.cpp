// The oxygen, 3-axis magnetic field and spirometer units at the model's
// seam (a scripted Quivo adapter): their conversions from the sensors'
// readings, probe and range selection, calibration and volume summing.
#include "sensors/quivo/QXRSU_3AxisMagneticField.h"
#include "sensors/quivo/QXRSU_Oxygen.h"
#include "sensors/quivo/QXRSU_Spirometer.h"
#include "tests/sensors/quivo/RecordingQxrAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using core::CQXRSU_3AxisMagneticField;
using core::CQXRSU_Oxygen;
using core::CQXRSU_Spirometer;
using core::su_qxr_oxygen::CQXRValCalOxygen;

namespace {

QxrCalibrationRecord record(int offset, int raw1, int raw2, int value1, int value2, int decimals = 0)
{
    QxrCalibrationRecord r;
    r.rawOffset = offset;
    r.rawPoint1 = raw1;
    r.rawPoint2 = raw2;
    r.valuePoint1 = value1;
    r.valuePoint2 = value2;
    r.decimals = decimals;
    return r;
}

float converted(core::CQxrValueCalculator& calculator, float raw)
{
    calculator.calculate(raw);
    return raw;
}

std::uint32_t packed(int reading, int temperature)
{
    return (static_cast<std::uint32_t>(reading) & 0xFFFFu) | (static_cast<std::uint32_t>(temperature) & 0xFFFFu) << 16;
}

// ---------------------------------------------------------------- oxygen

TEST(OxygenCalculatorTest, FluidAndAirReadings)
{
    CQXRValCalOxygen fluid(62, 1, 1, record(1000, 0, 0, 0, 0));
    struct Case {
        int reading, temperature;
        float expected;
    };
    for (const Case& c : std::vector<Case>{
             {1243, 1797, 9.08f},              // saturation at 20 °C
             {0, 1797, 0.0f},                  // the record's zero
             {1000, 900, 14.64f},              // at or below 942: 0 °C
             {1642, 3000, 6.4f},               // at or above 2653: 40 °C
             {622, 1797, 4.54f}}) {            // half the saturation reading
        SCOPED_TRACE(std::to_string(c.reading) + " " + std::to_string(c.temperature));
        EXPECT_NEAR(converted(fluid, CQXRValCalOxygen::packedValue(packed(c.reading, c.temperature))), c.expected, 0.01f);
    }
    // The air probe: the linear stage without a signed step.
    CQXRValCalOxygen air(69, 1, 1, record(0, 0, 1000, 0, 1000, 1));
    EXPECT_FLOAT_EQ(converted(air, 209.0f), 20.9f);
    EXPECT_FLOAT_EQ(converted(air, 40000.0f), 4000.0f);
}

class OxygenUnitTest : public ::testing::Test {
protected:
    OxygenUnitTest() { unit = core::attachSensor<CQXRSU_Oxygen>(adapter); }
    ~OxygenUnitTest() override { adapter->setSensor(nullptr); }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
    CQXRSU_Oxygen* unit = nullptr;
};

TEST_F(OxygenUnitTest, TheProbeReportPicksTheChannelAndMode)
{
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 100.0f);
    // No position 0 before the channels exist: nothing is written.
    EXPECT_EQ(unit->provideChannel(28, 0), nullptr);
    EXPECT_EQ(unit->getChannelCount(0), 0);

    unit->activate(true);
    ASSERT_EQ(unit->getChannelCount(0), 1);
    EXPECT_EQ(adapter->registered.size(), 1u);
    EXPECT_EQ(adapter->channelMask, 1);
    core::CQxrChannel* air = unit->getChannel(0);
    EXPECT_EQ(air->getValueUnit(), 69);

    core::CQxrChannel* fluid = unit->provideChannel(28, 0);
    ASSERT_TRUE(fluid);
    EXPECT_NE(fluid, air);
    EXPECT_EQ(fluid->getValueUnit(), 62);
    EXPECT_EQ(unit->getChannel(0), fluid);
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(unit->provideChannel(99, 0), fluid);  // other ids change nothing
    EXPECT_EQ(unit->provideChannel(23, 0), air);
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_EQ(unit->getChannelCount(0), 1);

    // Switched off: neither channel is handed out again.
    unit->activate(false);
    EXPECT_EQ(unit->provideChannel(28, 0), nullptr);
    EXPECT_EQ(unit->provideChannel(23, 0), nullptr);
    EXPECT_FALSE(unit->setSensorMode(0));
    EXPECT_FALSE(unit->setSensorMode(2));
}

TEST_F(OxygenUnitTest, FluidSamplesArePairsOfReadings)
{
    unit->activate(true);
    core::CQxrChannel* fluid = unit->provideChannel(28, 0);
    fluid->setCalibration(record(1000, 0, 0, 0, 0));
    adapter->chunks.push_back({10, 1, {5, 1243, 1797, 0, 1797, 77}});  // an odd last reading
    EXPECT_EQ(unit->readValues(), 5);
    const auto [count, samples] = unit->getSamples();
    ASSERT_EQ(count, 2);
    EXPECT_NEAR(samples[0], 9.08f, 0.01f);
    EXPECT_NEAR(samples[1], 0.0f, 1e-6f);

    // Idle values: the two readings of the probe.
    adapter->singleValues = {1243, 1797};
    EXPECT_GE(unit->readCurrentValues(), 0);
    EXPECT_NEAR(fluid->getValue(), 9.08f, 0.01f);
}

TEST_F(OxygenUnitTest, CalibrationsOfTheListedChannel)
{
    unit->activate(true);
    core::CQxrChannel* air = unit->getChannel(0);
    QxrCalibrationRecord flat = record(0, 100, 100, 0, 1000, 1);
    flat.channelNumber = 1;
    air->setCalibration(flat);
    air->calculateValue(3000.0f);

    // One point with equal raw points: the offset moves by 2048.
    unit->applySettingsDiff(testsupport::parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":1,"channelNumber":0,"sollValue1":20.9}})"));
    ASSERT_EQ(adapter->offsets.size(), 1u);
    EXPECT_EQ(adapter->offsets[0].channelIndex, 0);
    EXPECT_FLOAT_EQ(adapter->offsets[0].value, 3000.0f - 2048.0f);
    EXPECT_EQ(air->getCalibration().rawOffset, 952);

    // A request without a channel number is refused; one for another
    // position changes nothing.
    EXPECT_THROW(unit->applySettingsDiff(testsupport::parseJson(
                     R"({"additional":{"calibrationStatus":1,"calibrationType":1,"sollValue1":1}})")),
                 std::runtime_error);
    unit->applySettingsDiff(testsupport::parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":1,"channelNumber":3,"sollValue1":1}})"));
    EXPECT_EQ(adapter->offsets.size(), 1u);

    // Two points: the first is kept, the second writes the record.
    QxrCalibrationRecord linear = record(0, 0, 1000, 0, 1000, 1);
    linear.channelNumber = 1;
    air->setCalibration(linear);
    air->calculateValue(100.0f);
    unit->applySettingsDiff(testsupport::parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":2,"calibrationPoint":1,"channelNumber":0,"sollValue1":0}})"));
    EXPECT_TRUE(adapter->writtenRecords.empty());
    air->calculateValue(900.0f);
    unit->applySettingsDiff(testsupport::parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":2,"calibrationPoint":2,"channelNumber":0,"sollValue2":20.9}})"));
    ASSERT_EQ(adapter->writtenRecords.size(), 1u);
    const QxrCalibrationRecord written = adapter->writtenRecords[0];
    EXPECT_EQ(written.rawOffset, 100);
    EXPECT_EQ(written.rawPoint1, 100);
    EXPECT_EQ(written.rawPoint2, 900);
    EXPECT_EQ(written.valuePoint1, 0);
    EXPECT_EQ(written.valuePoint2, 209);

    // Every word of the record is truncated, not rounded.
    air->calculateValue(100.6f);
    unit->applySettingsDiff(testsupport::parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":2,"calibrationPoint":1,"channelNumber":0,"sollValue1":0.58}})"));
    air->calculateValue(900.7f);
    unit->applySettingsDiff(testsupport::parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":2,"calibrationPoint":2,"channelNumber":0,"sollValue2":20.96}})"));
    ASSERT_EQ(adapter->writtenRecords.size(), 2u);
    const QxrCalibrationRecord truncated = adapter->writtenRecords[1];
    EXPECT_EQ(truncated.rawOffset, 100);
    EXPECT_EQ(truncated.rawPoint1, 100);
    EXPECT_EQ(truncated.rawPoint2, 900);
    EXPECT_EQ(truncated.valuePoint1, 5);
    EXPECT_EQ(truncated.valuePoint2, 209);

    unit->applySettingsDiff(testsupport::parseJson(R"({"additional":{"calibrationStatus":1,"calibrationType":3}})"));
    EXPECT_EQ(adapter->resetCalls, 1);
}

// ---------------------------------------------------------------- 3-axis

class MagneticField3AxisTest : public ::testing::Test {
protected:
    MagneticField3AxisTest()
    {
        for (int number = 1; number <= 6; ++number) {
            QxrCalibrationRecord r = record(0, 0, 1000, 0, 1000, 1);
            r.channelNumber = number;
            adapter->records[number] = r;
        }
        unit = core::attachSensor<CQXRSU_3AxisMagneticField>(adapter);
        unit->activate(true);
    }
    ~MagneticField3AxisTest() override { adapter->setSensor(nullptr); }

    void setRange(int position, int range)
    {
        unit->applySettingsDiff(testsupport::parseJson(R"({"diffs":[{"path":["channels",)" + std::to_string(position) +
                                                       R"(,"range"],"lhs":)" + std::to_string(range) +
                                                       R"(}],"additional":{"channelField":1}})"));
    }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
    CQXRSU_3AxisMagneticField* unit = nullptr;
};

TEST_F(MagneticField3AxisTest, RangesPickTheHardwareChannelsOfEachAxis)
{
    ASSERT_EQ(unit->getChannelCount(0), 6);
    EXPECT_EQ(adapter->registered.size(), 6u);
    EXPECT_EQ(unit->getChannel(0)->getValueUnit(), 50);
    EXPECT_EQ(unit->hardwareMask(), 7);
    EXPECT_EQ(adapter->channelMask, 7);

    setRange(1, 1);  // axis Y in range 1
    EXPECT_EQ(unit->hardwareMask(), 21);
    EXPECT_EQ(adapter->channelMask, 21);
    EXPECT_EQ(unit->hardwareList(), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(unit->getActiveChannelCount(0), 3);
    EXPECT_EQ(unit->getActiveChannelPosition(4), 1);
    EXPECT_EQ(unit->readChannelMask(), 7);

    // Samples of hardware channel 4 land in Y's column.
    adapter->chunks.push_back({7, 3, {2, 2, 2, 100, 200, 300, 400, 500, 600}});
    EXPECT_EQ(unit->readValues(), 7);
    const auto [count, samples] = unit->getSamples();
    ASSERT_EQ(count, 6);
    EXPECT_EQ(std::vector<float>(samples, samples + 6), (std::vector<float>{1, 5, 3, 2, 6, 4}));

    // X and Y only: Z's channels are not measured.
    unit->setChannelMask(0, 3);
    EXPECT_EQ(unit->hardwareMask(), 17);
}

TEST_F(MagneticField3AxisTest, ARangeWithoutAnAxisIsRefusedAndChangesNothing)
{
    setRange(0, 1);
    ASSERT_EQ(unit->hardwareMask(), 14);
    EXPECT_THROW(setRange(3, 1), std::invalid_argument);  // channel 4: no axis of its own
    EXPECT_THROW(setRange(5, 0), std::invalid_argument);
    EXPECT_THROW(setRange(1, 2), std::invalid_argument);  // no range 2
    EXPECT_EQ(unit->hardwareMask(), 14);
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_EQ(unit->rangeOf(axis), axis == 0 ? 1 : 0);
    setRange(7, 1);  // no channel there: nothing
    EXPECT_EQ(unit->hardwareMask(), 14);
}

TEST_F(MagneticField3AxisTest, ColumnsOutsideTheRowsAreNotWritten)
{
    // The sensor sends more channels than the axes measured: the extra one
    // has no column.
    unit->setChannelMask(0, 1);
    ASSERT_EQ(unit->getActiveChannelCount(0), 1);
    adapter->chunks.push_back({0, 2, {1, 1, 100, 200}});
    EXPECT_EQ(unit->readValues(), 0);
    const auto [count, samples] = unit->getSamples();
    ASSERT_EQ(count, 1);
    EXPECT_FLOAT_EQ(samples[0], 1.0f);
}

TEST_F(MagneticField3AxisTest, IdleValuesStorageIndexAndSignedReadings)
{
    setRange(2, 1);
    adapter->singleValues = {100, 200, 300, 400, 500, 600};
    EXPECT_GE(unit->readCurrentValues(), 0);
    EXPECT_FLOAT_EQ(unit->getChannel(5)->getValue(), 6.0f);
    EXPECT_FLOAT_EQ(unit->getChannel(2)->getValue(), 6.0f);  // Z shows its range-1 value
    EXPECT_FLOAT_EQ(unit->getChannel(0)->getValue(), 1.0f);

    const std::vector<std::pair<int, int>> expected = {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}, {3, 1}};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(unit->getChannelModeAndIndex(unit->getChannel(i)), expected[static_cast<std::size_t>(i)]) << i;

    core::su_3AxisMagneticField::CQXRValCal3AxisMagnetic calculator(50, 1, record(0, 0, 1, 0, 1));
    // 32767 is the largest positive reading, 32768 the most negative.
    EXPECT_FLOAT_EQ(converted(calculator, 32767.0f), 3276.7f);
    EXPECT_FLOAT_EQ(converted(calculator, 32768.0f), -3276.8f);
    EXPECT_FLOAT_EQ(converted(calculator, 65535.0f), -0.1f);
    EXPECT_FLOAT_EQ(converted(calculator, 300.0f), 30.0f);
}

TEST_F(MagneticField3AxisTest, AnOfflineReadRestoresTheHardwareSelection)
{
    setRange(1, 1);
    adapter->offlineTotal = 1;
    adapter->chunks.push_back({1, 6, {1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6}});
    std::vector<float> times;
    std::vector<std::vector<float>> values;
    unit->readOfflineExperiment(0, times, values, "p", false, 10.0f);
    EXPECT_EQ(unit->hardwareMask(), 21);
    EXPECT_EQ(adapter->channelMask, 21);
    ASSERT_EQ(values.size(), 6u);
    EXPECT_FLOAT_EQ(values[4][0], 0.05f);
}

// ---------------------------------------------------------------- spirometer

TEST(SpirometerCalculatorTest, FlowFromTheReading)
{
    core::su_qxr_Spirometer::CQXRValCalSpirometer flow(41, 1, record(0, 0, 1530, 0, 0));
    struct Case {
        float raw, expected, tolerance;
    };
    for (const Case& c : std::vector<Case>{{0, 0.0475f, 5e-4f}, {100, 2.779f, 1e-3f}, {-100, -2.774f, 1e-3f},
                                           {1000, 8.49f, 0.01f}}) {
        SCOPED_TRACE(c.raw);
        EXPECT_NEAR(converted(flow, c.raw), c.expected, c.tolerance);
    }
    // The flow factor: twice the flow for half the span.
    core::su_qxr_Spirometer::CQXRValCalSpirometer steep(41, 1, record(10, 0, 775, 0, 0));
    EXPECT_NEAR(converted(steep, 110.0f), 2.0f * 2.779f, 2e-3f);
}

class SpirometerUnitTest : public ::testing::Test {
protected:
    SpirometerUnitTest()
    {
        adapter->records[1] = record(0, 0, 1530, 0, 0);
        unit = core::attachSensor<CQXRSU_Spirometer>(adapter);
    }
    ~SpirometerUnitTest() override { adapter->setSensor(nullptr); }

    std::vector<float> recorded()
    {
        const auto [count, samples] = unit->getSamples();
        return std::vector<float>(samples, samples + count);
    }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
    CQXRSU_Spirometer* unit = nullptr;
};

TEST_F(SpirometerUnitTest, ASensorModeBeforeSwitchingOnChangesNothing)
{
    EXPECT_FALSE(unit->setSensorMode(1));
    EXPECT_EQ(unit->getSensorMode(), -1);
    EXPECT_TRUE(adapter->events.empty());

    unit->activate(true);
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_TRUE(unit->setSensorMode(1));
    unit->activate(false);
    EXPECT_FALSE(unit->setSensorMode(2));
    EXPECT_EQ(unit->getSensorMode(), 1);
}

TEST_F(SpirometerUnitTest, TheVolumeSumsTheFlowFromEachRecordingsStart)
{
    unit->activate(true);
    ASSERT_EQ(unit->getChannelCount(0), 2);
    EXPECT_EQ(adapter->channelMask, 3);
    EXPECT_EQ(unit->getActiveChannelsWithDependents(), (std::set<int>{0, 1}));
    EXPECT_EQ(unit->getChannel(1)->getValueUnit(), 42);
    adapter->rates.push_back({100.0f, 1});

    for (int run = 0; run < 2; ++run) {
        unit->setMode(1);
        adapter->chunks.push_back({0, 1, {3, 100, 100, 100}});
        adapter->chunks.push_back({3, 1, {1, 100}});
        ASSERT_EQ(unit->readValues(), 0);
        std::vector<float> values = recorded();
        ASSERT_EQ(unit->readValues(), 3);
        const std::vector<float> more = recorded();
        values.insert(values.end(), more.begin(), more.end());
        ASSERT_EQ(values.size(), 8u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(values[2 * i], 2.779f, 1e-3f);
            EXPECT_NEAR(values[2 * i + 1], values[0] * 0.01f * float(i + 1), 1e-6f) << run << " " << i;
        }
        unit->setMode(0);
    }

    // Flow alone when the volume is not active; the idle poll leaves the volume.
    const float volume = unit->getChannel(1)->getValue();
    unit->setChannelMask(0, 1);
    adapter->chunks.push_back({0, 1, {2, 100, 100}});
    unit->readValues();
    EXPECT_EQ(recorded().size(), 2u);
    adapter->singleValues = {0};
    EXPECT_GE(unit->readCurrentValues(), 0);
    EXPECT_NEAR(unit->getChannel(0)->getValue(), 0.0475f, 5e-4f);
    EXPECT_FLOAT_EQ(unit->getChannel(1)->getValue(), volume);

    std::vector<core::CQxrChannel*> offline;
    unit->getChannels(offline);
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0]->getChannelNumber(), 1);
}

// Rows of flow and volume take two cells a sample: the read takes no more
// samples from the adapter than fit, so none is dropped for want of room.
TEST_F(SpirometerUnitTest, ATakeIsLimitedToTheSamplesThatFit)
{
    unit->activate(true);
    adapter->rates.push_back({100.0f, 1});
    unit->setMode(1);
    for (const auto& [mask, width] : {std::pair{3, 2}, std::pair{1, 1}}) {
        unit->setChannelMask(0, mask);
        adapter->chunks.push_back({0, 1, {1, 100}});
        unit->readValues();
        EXPECT_EQ(adapter->lastRoom, core::CSensor::kSampleCapacity / width) << "mask " << mask;
    }
}

TEST_F(SpirometerUnitTest, ATaredVolumeStartsAnewAndSumsAgainFromTheNextRecording)
{
    unit->activate(true);
    adapter->rates.push_back({100.0f, 1});
    const auto volumes = [&] {
        adapter->chunks.push_back({0, 1, {3, 100, 100, 100}});
        adapter->chunks.push_back({3, 1, {1, 100}});
        std::vector<float> values;
        for (int read = 0; read < 2; ++read) {
            unit->readValues();
            const std::vector<float> more = recorded();
            values.insert(values.end(), more.begin(), more.end());
        }
        std::vector<float> volume;
        for (std::size_t i = 1; i < values.size(); i += 2)
            volume.push_back(values[i]);
        return volume;
    };

    unit->setMode(1);
    unit->getChannel(1)->setTare(true);
    // The tare's new calculator has no time step until a recording starts.
    const auto tared = volumes();
    ASSERT_EQ(tared.size(), 4u);
    for (float volume : tared)
        EXPECT_FLOAT_EQ(volume, tared[0]);
    unit->setMode(0);

    unit->setMode(1);
    const auto next = volumes();
    ASSERT_EQ(next.size(), 4u);
    EXPECT_GT(next[3], next[0]);
    unit->setMode(0);
}

}  // namespace
