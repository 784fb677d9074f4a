/*
 * Tests the three-axis acceleration units of the T4 family. It first checks their value
 * calculators from a table, then checks whole units attached to a ScriptedT4Adapter, which serves
 * raw values from its pending list and records the commands sent to the sensor. A unit's mode
 * selects a range, sent as the mode plus one (mode 0 as range 1, mode 2 as range 3), and sets the
 * full-scale value the axes convert with. Settings diffs apply the mode before the display fields,
 * and a diff with any malformed entry is refused whole with nothing sent. The last test builds
 * each unit through the factory by sensor id.
 */
#include "core/DeviceWithT4Sensor.h"
#include "sensors/tarvo4/T4SU_Acceleration.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using core::CalibrationCoefficients;
using core::CT4ValueCalculator;

namespace {

using t4unit::kPlain;
// Gain 2, offset 0.5, calibration gain 3, calibration offset 1.
constexpr CalibrationCoefficients kScaled{0.5f, 2.0f, 0.0f, 3.0f, 1.0f};

// make builds a fresh calculator for each case, so a variant set for one case never carries into
// the next.
struct AxisCase {
    const char* what;
    std::function<std::unique_ptr<CT4ValueCalculator>()> make;
    int variant;
    float raw;
    float expected;
};

// direction selects the axis. The calculator gets unit 20, the unit the tests below expect on
// every axis.
template <class Calculator>
std::function<std::unique_ptr<CT4ValueCalculator>()> axis(int direction, CalibrationCoefficients record = kPlain)
{
    return [direction, record] { return std::make_unique<Calculator>(20, 1, direction, record); };
}

}  // namespace

TEST(AccelerationCalculators, RawToValue)
{
    using core::su_acceleration::CT4ValCalDirection;
    using core::su_acceleration_8G::CT4ValCalDirection_8G;
    using core::trekko_accel::CT4ValCaltrekkoAcceleration;
    const float step = 2.0f * 16384.0f / 32767.0f;  // about 1.00003 g

    // The 12-bit calculator uses 1024 counts per g in variant 0 and 341 in variants 1 and 2. Raw
    // values from 4096 up read as -(8191 - raw). kScaled turns 1 g into (1 * 2 + 0.5) * 3 + 1 =
    // 8.5. The 8 g and Trekko calculators read 32767 as the variant's full scale (2, 4 or 8 g),
    // and values above it as -(65535 - raw). In all three, axis 2 is negated. Of these two, only
    // Trekko applies kScaled: (2 * 2 + 0.5) * 3 + 1 = 14.5.
    const std::vector<AxisCase> cases = {
        {"12-bit 1 g", axis<CT4ValCalDirection>(1), 0, 1024, 1.0f},
        {"12-bit axis 2 inverted", axis<CT4ValCalDirection>(2), 0, 1024, -1.0f},
        {"12-bit largest", axis<CT4ValCalDirection>(1), 0, 4095, 4095.0f / 1024.0f},
        {"12-bit 4096 is -4095 counts", axis<CT4ValCalDirection>(1), 0, 4096, -4095.0f / 1024.0f},
        {"12-bit 8191 is 0", axis<CT4ValCalDirection>(1), 0, 8191, 0.0f},
        {"12-bit mode 1: 341 counts per g", axis<CT4ValCalDirection>(3), 1, 341, 1.0f},
        {"12-bit mode 2 as mode 1", axis<CT4ValCalDirection>(3), 2, 341, 1.0f},
        {"12-bit gain, offset and calibration", axis<CT4ValCalDirection>(1, kScaled), 0, 1024, 8.5f},
        {"8 g full scale 2 g", axis<CT4ValCalDirection_8G>(1), 0, 32767, 2.0f},
        {"8 g half scale", axis<CT4ValCalDirection_8G>(1), 0, 16384, step},
        {"8 g 32768 is -2 g", axis<CT4ValCalDirection_8G>(1), 0, 32768, -2.0f},
        {"8 g 65535 is 0", axis<CT4ValCalDirection_8G>(3), 0, 65535, 0.0f},
        {"8 g 0", axis<CT4ValCalDirection_8G>(1), 0, 0, 0.0f},
        {"8 g axis 2 inverted", axis<CT4ValCalDirection_8G>(2), 0, 16384, -step},
        {"8 g 4 g scale", axis<CT4ValCalDirection_8G>(1), 1, 32767, 4.0f},
        {"8 g 8 g scale", axis<CT4ValCalDirection_8G>(1), 2, 32767, 8.0f},
        {"8 g has no gain or calibration stage", axis<CT4ValCalDirection_8G>(1, kScaled), 0, 32767, 2.0f},
        {"8 g other axis left as read", axis<CT4ValCalDirection_8G>(4), 0, 1234, 1234.0f},
        {"8 g variant past the table reads 8 g", axis<CT4ValCalDirection_8G>(1), 7, 32767, 8.0f},
        {"8 g negative variant reads 2 g", axis<CT4ValCalDirection_8G>(1), -1, 32767, 2.0f},
        {"Trekko 2 g", axis<CT4ValCaltrekkoAcceleration>(1), 0, 32767, 2.0f},
        {"Trekko -2 g", axis<CT4ValCaltrekkoAcceleration>(3), 0, 32768, -2.0f},
        {"Trekko 65535 is 0", axis<CT4ValCaltrekkoAcceleration>(1), 0, 65535, 0.0f},
        {"Trekko axis 2 inverted", axis<CT4ValCaltrekkoAcceleration>(2), 0, 16384, -step},
        {"Trekko 8 g", axis<CT4ValCaltrekkoAcceleration>(2), 2, 32767, -8.0f},
        {"Trekko gain, offset and calibration", axis<CT4ValCaltrekkoAcceleration>(1, kScaled), 0, 32767, 14.5f},
    };
    for (const auto& c : cases) {
        auto calculator = c.make();
        calculator->setVariant(c.variant);
        float value = c.raw;
        EXPECT_NEAR(calculator->calculate(value), c.expected, 1e-5f) << c.what;
    }
}

namespace {

class AccelerationUnitTest : public ::testing::Test {
protected:
    template <class Unit>
    Unit* activated()
    {
        Unit* unit = core::attachSensor<Unit>(adapter);
        unit->activate(true);
        return unit;
    }

    // One row per sample: the three axes.
    std::vector<float> row(core::CT4Sensor& unit, std::vector<int> raw)
    {
        // Six raw values give two samples of three axes each, returned in the order read.
        adapter->pending.assign(raw.begin(), raw.end());
        unit.readValues();
        auto [count, values] = unit.getSamples();
        return std::vector<float>(values, values + count);
    }

    // One adapter serves every unit that a test attaches through activated().
    std::shared_ptr<ScriptedT4Adapter> adapter = t4unit::adapterWithChannels(3);
};

}  // namespace

TEST_F(AccelerationUnitTest, ActivationBuildsThreeAxesAndSelectsTheSmallestRange)
{
    // After its checks the unit is deactivated and the mask and commands are cleared, so the next
    // unit's checks start clean.
    auto check = [this](core::CT4Sensor& unit, int id, float maxRate) {
        EXPECT_EQ(unit.getSensorType(), id);
        EXPECT_FLOAT_EQ(unit.getMaxMeasuringRate(), maxRate);
        ASSERT_EQ(unit.getChannelCount(1), 3) << id;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(unit.getChannel(i)->getChannelNumber(), i + 1);
            EXPECT_EQ(unit.getChannel(i)->getUnit(), 20);
        }
        EXPECT_EQ(adapter->channelMask, 0b111);
        // Each of the three activations sends range 1, the smallest.
        EXPECT_EQ(t4unit::sentRanges(*adapter), std::vector<int>{1}) << id;
        EXPECT_EQ(unit.getSensorMode(), 0);

        unit.activate(false);
        EXPECT_EQ(unit.getChannelCount(1), 0);
        adapter->channelMask = 0;
        adapter->sensorCommands.clear();
    };
    check(*activated<core::CT4SU_Acceleration>(), 4, 160.0f);
    check(*activated<core::CT4SU_Acceleration_8G>(), 38, 500.0f);
    auto* trekko = activated<core::CT4SU_TrekkoAcceleration>();
    check(*trekko, 33, 100.0f);

    // A reactivation in another mode starts again at 2 g, also when it keeps the channels.
    trekko->activate(true);
    ASSERT_TRUE(trekko->setSensorMode(2));
    trekko->activate(true);
    EXPECT_NEAR(row(*trekko, {32767, 32767, 32767})[0], 2.0f, 1e-5f);
    ASSERT_TRUE(trekko->setSensorMode(2));
    trekko->activate(false);
    adapter->sensorCommands.clear();
    // After a deactivation the mode is back at 0 and range 1 is sent.
    trekko->activate(true);
    EXPECT_EQ(t4unit::sentRanges(*adapter), std::vector<int>{1});
    EXPECT_EQ(trekko->getSensorMode(), 0);
    EXPECT_NEAR(row(*trekko, {32767, 32767, 32767})[0], 2.0f, 1e-5f);
}

TEST_F(AccelerationUnitTest, ModeSelectsRangeAndFullScaleOfEveryAxis)
{
    auto* unit = activated<core::CT4SU_Acceleration_8G>();
    adapter->sensorCommands.clear();
    // Activation left mode 0, so nothing is sent.
    EXPECT_FALSE(unit->setSensorMode(0));  // the stored mode
    EXPECT_TRUE(t4unit::sentRanges(*adapter).empty());

    // Mode 2 sends range 3 and gives every axis 8 g full scale. Axis 2 is negated, so in the
    // second row 16384 reads -8 * 16384 / 32767.
    EXPECT_TRUE(unit->setSensorMode(2));
    EXPECT_EQ(t4unit::sentRanges(*adapter), std::vector<int>{3});
    const std::vector<float> values = row(*unit, {32767, 32767, 32767, 0, 16384, 65535});
    const std::vector<float> expected = {8.0f, -8.0f, 8.0f, 0.0f, -8.0f * 16384 / 32767, 0.0f};
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(values[i], expected[i], 1e-4f) << i;

    // Modes past the full-scale table are refused, and send nothing.
    adapter->sensorCommands.clear();
    // The 8 g unit has three full-scale values, so modes 3 and -1 are refused.
    EXPECT_FALSE(unit->setSensorMode(3));
    EXPECT_FALSE(unit->setSensorMode(-1));
    EXPECT_TRUE(t4unit::sentRanges(*adapter).empty());
    EXPECT_EQ(unit->getSensorMode(), 2);

    // The 12-bit unit: any mode but 0 converts 341 counts per g.
    auto other = t4unit::adapterWithChannels(3);
    auto* twelveBit = core::attachSensor<core::CT4SU_Acceleration>(other);
    twelveBit->activate(true);
    EXPECT_TRUE(twelveBit->setSensorMode(2));
    EXPECT_EQ(t4unit::sentRanges(*other), (std::vector<int>{1, 3}));
    float value = 341;
    // After mode 2 this unit converts at 341 counts per g, and this axis is negated, so 341 gives
    // -1.
    twelveBit->convertChannelValue(1, value, 0);
    EXPECT_FLOAT_EQ(value, -1.0f);
}

TEST_F(AccelerationUnitTest, ModeAsText)
{
    auto* trekko = activated<core::CT4SU_TrekkoAcceleration>();
    adapter->sensorCommands.clear();
    // A number too large to read and mode 5 are also refused. " +1g" is read as 1 past the leading
    // space and plus sign, which sends range 2 and sets 4 g full scale.
    EXPECT_FALSE(trekko->setSensorModeByName("x"));  // no digits: mode 0, already set
    EXPECT_FALSE(trekko->setSensorModeByName("99999999999999999999"));
    EXPECT_FALSE(trekko->setSensorModeByName("5"));
    EXPECT_TRUE(t4unit::sentRanges(*adapter).empty());
    EXPECT_TRUE(trekko->setSensorModeByName(" +1g"));
    EXPECT_EQ(t4unit::sentRanges(*adapter), std::vector<int>{2});
    EXPECT_NEAR(row(*trekko, {32767, 0, 0})[0], 4.0f, 1e-5f);

    auto other = std::make_shared<ScriptedT4Adapter>();
    auto* eightG = core::attachSensor<core::CT4SU_Acceleration_8G>(other);
    eightG->activate(true);
    EXPECT_FALSE(eightG->setSensorModeByName("1"));
    EXPECT_EQ(eightG->getSensorMode(), 0);

    auto third = std::make_shared<ScriptedT4Adapter>();
    auto* twelveBit = core::attachSensor<core::CT4SU_Acceleration>(third);
    twelveBit->activate(true);
    EXPECT_FALSE(twelveBit->setSensorModeByName("0"));
    EXPECT_TRUE(twelveBit->setSensorModeByName("1"));
    EXPECT_EQ(t4unit::sentRanges(*third), (std::vector<int>{1, 2}));
}

TEST_F(AccelerationUnitTest, SettingsChangeAppliesModeThenDisplayFields)
{
    auto* unit = activated<core::CT4SU_TrekkoAcceleration>();
    // Range 1 is set directly, so the test can show that the diff's "range" entry changes nothing.
    unit->getChannel(1)->setRange(1);
    // At 2 g full scale, 16384 on axis 3 reads 2 * 16384 / 32767, about 1 g. Taring stores the
    // negation of that value as the offset.
    unit->getChannel(2)->calculateValue(16384);  // about 1 g, taken as the new zero
    adapter->sensorCommands.clear();
    // Entries for the missing channel 9, and paths shorter than channels, index and field, are
    // skipped. The mode "1", given as text, is applied first and sends range 2.
    unit->applySettingsDiff(testsupport::parseJson(R"({"diffs":[
        {"path":["channels","0","color"],"lhs":"#ff0000"},
        {"path":["channels","1","lineType"],"lhs":"2"},
        {"path":["channels","1","lineThickness"],"lhs":"3"},
        {"path":["channels","2","decimalplaces"],"lhs":"4"},
        {"path":["channels","2","tare"],"lhs":"1"},
        {"path":["channels","1","range"],"lhs":"4"},
        {"path":["channels","1","sampletype"],"lhs":"2"},
        {"path":["channels","9","color"],"lhs":"#00ff00"},
        {"path":["channels","0"],"lhs":"1"},
        {"path":["channels"],"lhs":"1"}
    ],"additional":{"channelField":"1","mode":"1"}})"));
    EXPECT_EQ(t4unit::sentRanges(*adapter), std::vector<int>{2});
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(unit->getChannel(0)->getColor(), "#ff0000");
    EXPECT_EQ(unit->getChannel(1)->getDescription().lineType, 2);
    EXPECT_FLOAT_EQ(unit->getChannel(1)->getDescription().lineThickness, 3.0f);
    EXPECT_EQ(unit->getChannel(2)->getDescription().decimalPlaces, 4);
    EXPECT_NEAR(unit->getChannel(2)->getOffset(), -2.0f * 16384 / 32767, 1e-5f);
    EXPECT_EQ(unit->getChannel(1)->getRange(), 1);  // range entries change nothing
    // Mode 1 has made the full scale 4 g.
    EXPECT_NEAR(row(*unit, {32767, 0, 0})[0], 4.0f, 1e-5f);

    // Without a mode, or with a negative one, the mode and the sensor stay alone.
    adapter->sensorCommands.clear();
    // An empty "additional", no mode, or mode -1 each leave the mode at 1 and send no range.
    for (const char* additional : {R"({"channelField":"1"})", R"({"channelField":"1","mode":"-1"})", R"({})"}) {
        unit->applySettingsDiff(testsupport::parseJson(
            std::string(R"({"diffs":[{"path":["channels","0","unit"],"lhs":"20"}],"additional":)") + additional +
            "}"));
        EXPECT_TRUE(t4unit::sentRanges(*adapter).empty()) << additional;
        EXPECT_EQ(unit->getSensorMode(), 1) << additional;
    }
}

// Every case carries a valid colour entry, so an unchanged colour shows that the whole diff was
// refused.
TEST_F(AccelerationUnitTest, BadSettingsAreRefusedAndChangeNothing)
{
    auto* unit = activated<core::CT4SU_Acceleration_8G>();
    adapter->sensorCommands.clear();
    const std::string colour = R"({"path":["channels","0","color"],"lhs":"#ff0000"})";
    const struct {
        const char* what;
        std::string diff;
    } cases[] = {
        {"mode past the table", R"({"diffs":[)" + colour + R"(],"additional":{"channelField":"1","mode":"3"}})"},
        {"mode not a number", R"({"diffs":[)" + colour + R"(],"additional":{"channelField":"1","mode":"two"}})"},
        {"channel field not a number", R"({"diffs":[)" + colour + R"(],"additional":{"channelField":"x"}})"},
        {"line type not a number",
         R"({"diffs":[)" + colour +
             R"(,{"path":["channels","1","lineType"],"lhs":"thick"}],"additional":{"channelField":"1","mode":"1"}})"},
    };
    for (const auto& c : cases) {
        // Even when only the line type is malformed, the valid mode "1" in the same diff is
        // neither sent nor stored, so all entries are checked before any is applied.
        EXPECT_THROW(unit->applySettingsDiff(testsupport::parseJson(c.diff)), std::invalid_argument) << c.what;
        EXPECT_TRUE(t4unit::sentRanges(*adapter).empty()) << c.what;
        EXPECT_EQ(unit->getSensorMode(), 0) << c.what;
        EXPECT_EQ(unit->getChannel(0)->getColor(), "") << c.what;
    }
}

TEST(AccelerationUnitRegistration, FactoryBuildsEachUnitById)
{
    // The units are registered before the device creates sensors by id. After each createSensor
    // call, getSensor returns the class for that id: 4, 33 or 38.
    core::registerT4SensorUnits();
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    core::CDeviceWithT4Sensor device(adapter);
    device.createSensor(4);
    EXPECT_NE(dynamic_cast<core::CT4SU_Acceleration*>(device.getSensor()), nullptr);
    device.createSensor(33);
    EXPECT_NE(dynamic_cast<core::CT4SU_TrekkoAcceleration*>(device.getSensor()), nullptr);
    device.createSensor(38);
    EXPECT_NE(dynamic_cast<core::CT4SU_Acceleration_8G*>(device.getSensor()), nullptr);
}
