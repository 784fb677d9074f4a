/*
 * Tests the high-precision temperature and conductivity units and the light unit against a
 * recording adapter that hands out canned calibration records, single readings and recorded
 * chunks, and logs what each unit sends. Each unit is attached to its own adapter and detached
 * when its holder is destroyed. Activation is checked through the adapter's logged events and
 * mask. Idle reads, recorded chunks and settings diffs are then checked through the converted
 * values. Conductivity values are compensated with the temperature reading, and its two-point
 * calibration collects both points before writing one record back to the sensor.
 */
#include "core/QxrBleDevice.h"
#include "sensors/quivo/QXRSU_HighPrecision.h"
#include "sensors/quivo/QXRSU_Light.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "tests/core/QxrCalibration.h"
#include "tests/sensors/quivo/RecordingQxrAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace core;
using su_qxr_Conductivity_High_Precise::CQXRChannel_Conductivity_High_Precise;
using testsupport::parseJson;

namespace {

template <class Unit>
struct Attached {
    // The body runs after the member initialisers, so the adapter already exists when the unit is
    // attached.
    Attached() { unit = attachSensor<Unit>(adapter); }
    ~Attached() { adapter->setSensor(nullptr); }

    std::vector<float> samples()
    {
        // Only the first count entries are read, the values without their times.
        const auto [count, values] = unit->getSamples();
        return std::vector<float>(values, values + count);
    }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
    Unit* unit = nullptr;
};

// The conductivity record of the two points (10, 100) and (20, 200) at
// decimal exponent 2: raw 7680 is 1.5 at 25 °C.
QxrCalibrationRecord conductivityRecord()
{
    QxrCalibrationRecord record;
    // As the calibration test shows, raw 5120 is 10 raw units and 10240 is 20, so 7680 is 15. The
    // points map 15 to 150, and decimals 2 divides that by 100, giving 1.5.
    record.rawOffset = 5120;
    record.rawPoint1 = 10;
    record.rawPoint2 = 20;
    record.valuePoint1 = 100;
    record.valuePoint2 = 200;
    record.decimals = 2;
    record.channelNumber = 1;
    return record;
}

// A conductivity unit on, with the vector's record on channel 1.
struct Conductivity : Attached<CQXRSU_Conductivity_High_Precise> {
    Conductivity()
    {
        // Channel 2, the temperature, gets a plain linear record, and the unit is switched on with
        // both records in place.
        adapter->records[1] = conductivityRecord();
        adapter->records[2] = linearCalibration(2, 1000, 0);
        unit->activate(true);
    }
    // Idle values through the unit: the channel's raw value becomes `raw`.
    void idle(int conductivity, int temperature)
    {
        adapter->singleValues = {conductivity, temperature};
        // An answer of 2 means both channels were converted; on failure the assertion leaves only
        // this helper, not the test.
        ASSERT_EQ(unit->readCurrentValues(), 2);
    }
    void calibrate(int point, float target)
    {
        // The target goes under sollValue1 or sollValue2 by point. std::to_string writes it with
        // six decimals, e.g. 1.0 becomes 1.000000.
        const std::string key = point == 1 ? "sollValue1" : "sollValue2";
        unit->applySettingsDiff(parseJson(R"({"additional":{"calibrationStatus":1,"calibrationType":2,)"
                                          R"("calibrationPoint":)" +
                                          std::to_string(point) + R"(,"channelNumber":0,")" + key +
                                          "\":" + std::to_string(target) + "}}"));
    }
};

}  // namespace

TEST(HighPrecisionUnitsTest, TheFactoryBuildsTheUnits)
{
    registerQxrSensorUnits();
    struct Row {
        int typeId;
        float maxRate;
    };
    // All three type ids must be built once the units are registered, and each reports a maximum
    // rate of 10 Hz; the unit is detached from its adapter in every iteration.
    for (const Row row : {Row{10008, 10.0f}, Row{10058, 10.0f}, Row{10059, 10.0f}}) {
        auto adapter = std::make_shared<RecordingQxrAdapter>();
        CSensor* unit = CQxrSensorFactory::instance().create(row.typeId, adapter);
        ASSERT_TRUE(unit) << row.typeId;
        EXPECT_EQ(unit->getSensorType(), row.typeId);
        EXPECT_FLOAT_EQ(static_cast<CQxrSensor*>(unit)->getMaxRate(), row.maxRate);
        adapter->setSensor(nullptr);
    }
}

TEST(HighPrecisionUnitsTest, TemperatureHasTwoChannelsAndOnlyKeepsItsMode)
{
    Attached<CQXRSU_HighPrecisionTemp> t;
    t.adapter->records[1] = linearCalibration(1, 1000, 2);
    t.adapter->records[2] = linearCalibration(2, 1000, 2);
    t.unit->activate(true);
    // Activation logs exactly these four events in order and enables both channels (mask 3).
    EXPECT_EQ(t.adapter->events, (std::vector<std::string>{"clock", "register 2", "register 2", "mode 1,0,1"}));
    ASSERT_EQ(t.unit->getChannelCount(0), 2);
    EXPECT_EQ(t.unit->getChannel(1)->getValueUnit(), 8);
    EXPECT_EQ(t.adapter->channelMask, 3);
    EXPECT_EQ(t.unit->getSensorMode(), 0);

    // Offset 0, slope 1, divisor 100.
    t.adapter->singleValues = {2500, 65534};
    EXPECT_EQ(t.unit->readCurrentValues(), 2);
    EXPECT_FLOAT_EQ(t.unit->getChannel(0)->getValue(), 25.0f);
    EXPECT_FLOAT_EQ(t.unit->getChannel(1)->getValue(), -0.01f);

    // The mode is kept, nothing more; a text changes nothing.
    t.adapter->events.clear();
    // Temperature stores any mode number without sending anything. The text and name setters
    // refuse "1" and leave the mode at 2.
    EXPECT_TRUE(t.unit->setSensorMode(2));
    EXPECT_EQ(t.unit->getSensorMode(), 2);
    EXPECT_EQ(t.unit->setSensorModeText("1"), 0);
    EXPECT_FALSE(t.unit->setSensorModeByName("1"));
    EXPECT_EQ(t.unit->getSensorMode(), 2);
    EXPECT_TRUE(t.adapter->events.empty());
    EXPECT_EQ(t.unit->getChannel(0)->getCalibration().decimals, 2);

    // The full diff: its mode, its average field and the factory calibration.
    t.unit->applySettingsDiff(
        parseJson(R"({"additional":{"mode":1,"channelField":1},"diffs":[{"path":["channels","1","average"],"lhs":4}]})"));
    EXPECT_EQ(t.unit->getSensorMode(), 1);
    EXPECT_EQ(t.unit->getChannel(1)->getAverage(), 4);
    t.unit->applySettingsDiff(parseJson(R"({"additional":{"calibrationStatus":1,"calibrationType":3,"channelNumber":0}})"));
    EXPECT_EQ(t.adapter->resetCalls, 1);
}

TEST(HighPrecisionUnitsTest, ConductivityOffersOneChannelCompensatedByItsCell)
{
    Conductivity c;
    EXPECT_EQ(c.adapter->events, (std::vector<std::string>{"clock", "register 2", "register 2", "mode 1,0,1"}));
    ASSERT_EQ(c.unit->getChannelCount(0), 2);
    EXPECT_EQ(c.unit->getChannel(0)->getValueUnit(), 46);
    EXPECT_EQ(c.unit->getChannel(1)->getValueUnit(), 8);
    EXPECT_EQ(c.adapter->channelMask, 3);
    std::vector<CQxrChannel*> offered;
    c.unit->getChannels(offered);
    // Two channels exist, but only the conductivity channel is offered.
    EXPECT_EQ(offered, std::vector<CQxrChannel*>{c.unit->getChannel(0)});

    // 2024 is 25 °C in the compensation's table (no change) and about 22.69 °C for the cell.
    c.idle(7680, 2024);
    EXPECT_FLOAT_EQ(c.unit->getChannel(0)->getValue(), 1.5f);
    EXPECT_NEAR(c.unit->getChannel(1)->getValue(), 22.6875f, 1e-4f);
    c.idle(20000, 2024);
    EXPECT_FLOAT_EQ(c.unit->getChannel(0)->getValue(), 3.90625f);
    // 942 is 0 °C: divided by 0.53.
    c.idle(20000, 942);
    EXPECT_NEAR(c.unit->getChannel(0)->getValue(), 3.90625f / 0.53f, 1e-4f);
    EXPECT_FLOAT_EQ(c.unit->getChannel(1)->getValue(), 0.0f);

    // Nothing from the adapter: nothing converted.
    c.adapter->singleValues.clear();
    // With no readings the read fails, and the last converted value is kept.
    EXPECT_EQ(c.unit->readCurrentValues(), -1);
    EXPECT_NEAR(c.unit->getChannel(0)->getValue(), 3.90625f / 0.53f, 1e-4f);

    // The mode is only kept.
    c.adapter->events.clear();
    EXPECT_TRUE(c.unit->setSensorMode(1));
    EXPECT_FALSE(c.unit->setSensorModeByName("2"));
    EXPECT_TRUE(c.adapter->events.empty());
}

TEST(HighPrecisionUnitsTest, ConductivityRecordsPairsOfValueAndTemperature)
{
    Conductivity c;
    // Group 1: two pairs (value, temperature) and two cell samples; group 2:
    // one pair at 0 °C and one cell sample.
    c.adapter->chunks.push_back(
        {12, 2, {4, 2, 7680, 2024, 20000, 2024, 2024, 2024, 2, 1, 20000, 942, 1018}, 0});
    // Each group starts with its number of pair words and its number of cell samples. The answer
    // is the chunk's batch count, 12.
    EXPECT_EQ(c.unit->readValues(), 12);
    const std::vector<float> values = c.samples();
    ASSERT_EQ(values.size(), 6u);
    EXPECT_FLOAT_EQ(values[0], 1.5f);
    // The temperature in each output pair comes from the cell samples, while the pair's own word
    // only drives the compensation: group 2 compensates with 942 (0 °C) and reports 1018 as 0.5.
    EXPECT_NEAR(values[1], 22.6875f, 1e-4f);
    EXPECT_FLOAT_EQ(values[2], 3.90625f);
    EXPECT_NEAR(values[3], 22.6875f, 1e-4f);
    EXPECT_NEAR(values[4], 3.90625f / 0.53f, 1e-4f);
    EXPECT_FLOAT_EQ(values[5], 0.5f);

    // A negative temperature word counts as signed (below the table: 0 °C).
    c.adapter->chunks.push_back({3, 2, {2, 0, 20000, 0xFFFF}, 0});
    EXPECT_EQ(c.unit->readValues(), 3);
    EXPECT_NEAR(c.samples().at(0), 3.90625f / 0.53f, 1e-4f);

    // A failed hand-off answers its failure; a group cut short converts nothing.
    c.adapter->chunks.push_back({0, 2, {}, -4});
    EXPECT_EQ(c.unit->readValues(), -4);
    // The header promises 4 pair words but only one follows, so the batch count 5 is still
    // answered and no samples come.
    c.adapter->chunks.push_back({5, 2, {4, 2, 7680}, 0});
    EXPECT_EQ(c.unit->readValues(), 5);
    EXPECT_TRUE(c.samples().empty());
}

TEST(HighPrecisionUnitsTest, ConductivityTwoPointCalibration)
{
    Conductivity c;
    // Point 1: raw 5120 -> 10 raw units, 1.0 -> 100.
    c.idle(5120, 2024);
    c.calibrate(1, 1.0f);
    EXPECT_FLOAT_EQ(c.unit->pointRaw(1), 10.0f);
    EXPECT_FLOAT_EQ(c.unit->pointValue(1), 100.0f);
    EXPECT_TRUE(c.adapter->writtenRecords.empty());

    // Point 2: raw 10240 -> 20, 2.0 -> 200; the record goes to the sensor,
    // which reports the channels again.
    c.idle(10240, 2024);
    c.calibrate(2, 2.0f);
    ASSERT_EQ(c.adapter->writtenRecords.size(), 1u);
    const QxrCalibrationRecord written = c.adapter->writtenRecords[0];
    EXPECT_EQ(written.rawOffset, 5120);
    EXPECT_EQ(written.rawPoint1, 10);
    EXPECT_EQ(written.rawPoint2, 20);
    EXPECT_EQ(written.valuePoint1, 100);
    EXPECT_EQ(written.valuePoint2, 200);
    EXPECT_EQ(written.decimals, 2);
    EXPECT_EQ(written.channelNumber, 1);
    // After the write the channel list is requested once more and again holds both channels.
    EXPECT_EQ(c.adapter->channelList.size(), 2u);
    EXPECT_EQ(c.adapter->channelInfoRequests, 1);
    // A calculator built from the written record maps raw 7680 at temperature word 2024 to 1.5,
    // like the sensor's own record.
    su_qxr_Conductivity_High_Precise::CQXRValCalConductivity_High_Precise calculator(46, 1, written);
    calculator.setTemperatureInput(2024);
    float value = 7680;
    calculator.calculate(value);
    EXPECT_FLOAT_EQ(value, 1.5f);

    // Point 2 below point 1: the points change places.
    c.idle(10240, 2024);
    c.calibrate(1, 2.0f);
    c.idle(5120, 2024);
    c.calibrate(2, 1.0f);
    ASSERT_EQ(c.adapter->writtenRecords.size(), 2u);
    EXPECT_EQ(c.adapter->writtenRecords[1].rawPoint1, 10);
    EXPECT_EQ(c.adapter->writtenRecords[1].rawPoint2, 20);
    EXPECT_EQ(c.adapter->writtenRecords[1].valuePoint1, 100);
    EXPECT_EQ(c.adapter->writtenRecords[1].valuePoint2, 200);

    // Type 1 does nothing; type 3 restores the factory calibration.
    c.unit->applySettingsDiff(parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":1,"channelNumber":0,"sollValue1":3}})"));
    EXPECT_EQ(c.adapter->writtenRecords.size(), 2u);
    EXPECT_TRUE(c.adapter->offsets.empty());
    c.unit->applySettingsDiff(parseJson(R"({"additional":{"calibrationStatus":1,"calibrationType":3}})"));
    EXPECT_EQ(c.adapter->resetCalls, 1);

    // A channel outside the list: nothing; a record for a missing channel: refused.
    c.unit->applySettingsDiff(parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":2,"calibrationPoint":2,"channelNumber":7,"sollValue2":3}})"));
    EXPECT_EQ(c.adapter->writtenRecords.size(), 2u);
    QxrCalibrationRecord missing = conductivityRecord();
    missing.channelNumber = 3;
    EXPECT_THROW(c.unit->setChannelCalibration(missing), std::runtime_error);
    // A missing target: refused before anything is kept.
    EXPECT_THROW(c.unit->applySettingsDiff(parseJson(
                     R"({"additional":{"calibrationStatus":1,"calibrationType":2,"calibrationPoint":1,"channelNumber":0}})")),
                 std::runtime_error);
    EXPECT_FLOAT_EQ(c.unit->pointValue(1), 100.0f);

    // Switched off, a record is not sent; the points stay with the unit.
    c.unit->activate(false);
    // While the unit is off, the record updates its points but is not written.
    c.unit->setChannelCalibration(conductivityRecord());
    EXPECT_EQ(c.adapter->writtenRecords.size(), 2u);
    EXPECT_FLOAT_EQ(c.unit->pointRaw(2), 20.0f);
}

TEST(LightUnitTest, OneChannelInLux)
{
    Attached<CQXRSU_Light> light;
    light.adapter->records[1] = linearCalibration(1, 1000, 0);
    light.unit->activate(true);
    // Activation logs "mode 1,0,1" twice after the clock and a single register event, and enables
    // one channel (mask 1).
    EXPECT_EQ(light.adapter->events, (std::vector<std::string>{"clock", "register 1", "mode 1,0,1", "mode 1,0,1"}));
    ASSERT_EQ(light.unit->getChannelCount(0), 1);
    EXPECT_EQ(light.unit->getChannel(0)->getValueUnit(), 31);
    EXPECT_EQ(light.adapter->channelMask, 1);

    // The reading passes unchanged, whatever the record says.
    light.adapter->singleValues = {40000};
    EXPECT_EQ(light.unit->readCurrentValues(), 1);
    EXPECT_FLOAT_EQ(light.unit->getChannel(0)->getValue(), 40000.0f);

    light.adapter->events.clear();
    // Mode 0 is the current mode, so setting it answers false and sends nothing; mode 1 sends
    // "mode 1,0,2".
    EXPECT_FALSE(light.unit->setSensorMode(0));
    EXPECT_TRUE(light.adapter->events.empty());
    EXPECT_TRUE(light.unit->setSensorMode(1));
    EXPECT_EQ(light.adapter->events, std::vector<std::string>{"mode 1,0,2"});
}

TEST(LightUnitTest, RecordedSamplesKeepTheLowSixteenBitsOfTheirValue)
{
    Attached<CQXRSU_Light> light;
    light.adapter->records[1] = linearCalibration(1, 1000, 0);
    light.unit->activate(true);
    struct Case {
        const char* name;
        std::vector<int> data;
        int batch;
        int answer;
        std::vector<float> values;
    };
    // readValues answers the batch count halved with truncation toward zero (7 → 3, 9 → 4, −7 →
    // −3). Each value keeps its low 16 bits: 74565 gives 9029, and −65535 gives 1.
    const Case cases[] = {
        {"three groups", {2, 74565, 7, 2, 74565, 7, 2, 74565, 7}, 7, 3, {9029, 9029, 9029}},
        {"high bits all set", {2, -65535, 0}, 2, 1, {1}},
        {"two pairs in a group", {4, 65536 + 5, 0, 12, 0}, 9, 4, {5, 12}},
        {"counts below 2 give nothing", {1, 5, 0, 2, 300, 0}, 4, 2, {300}},
        {"a group cut short", {2, 100, 0, 4, 1}, -7, -3, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each group is a word count followed by value/extra pairs. A count below 2 yields
        // nothing, and a group cut short is dropped, leaving only the values read before it.
        light.adapter->chunks.push_back({c.batch, 1, c.data, 0});
        EXPECT_EQ(light.unit->readValues(), c.answer);
        EXPECT_EQ(light.samples(), c.values);
    }
    // A failed hand-off answers its status (-2) and gives no samples.
    light.adapter->chunks.push_back({0, 1, {}, -2});
    EXPECT_EQ(light.unit->readValues(), -2);
    EXPECT_TRUE(light.samples().empty());
}
