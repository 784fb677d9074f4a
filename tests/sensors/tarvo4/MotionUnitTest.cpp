/*
 * Tests the motion unit's three calculators, then the unit itself through a scripted three-channel
 * adapter. Position reads an unsigned word in thousandths, and speed reads a sign-and-magnitude
 * word in thousandths. Acceleration uses the same sign-and-magnitude form in hundredths. Each then
 * applies gain, offset and the calibration pair. The unit converts interleaved rows and sends its
 * mode as a range code only when it differs from the last one sent. Settings diffs are validated
 * whole before any mode or channel field changes.
 */
#include "core/DeviceWithT4Sensor.h"
#include "sensors/tarvo4/T4SU_Motion.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using core::CalibrationCoefficients;

namespace {

using t4unit::kPlain;
// Gain 2, offset 0.5, calibration gain 3, calibration offset 1.
constexpr CalibrationCoefficients kScaled{0.5f, 2.0f, 0.0f, 3.0f, 1.0f};

// Builds a throwaway calculator from the record and converts one raw value, so no state carries
// between cases.
template <class Calculator>
float converted(float raw, const CalibrationCoefficients& record = kPlain)
{
    Calculator calculator(1, 1, record);
    return calculator.calculate(raw);
}

class MotionUnitTest : public ::testing::Test {
protected:
    std::vector<int> ranges() const { return t4unit::sentRanges(*adapter); }

    // The unit is attached here but not activated. Each test activates it itself, so the first
    // range command and any calibration change made beforehand both take effect.
    std::shared_ptr<ScriptedT4Adapter> adapter = t4unit::adapterWithChannels(3);
    core::CT4SU_Motion* unit = core::attachSensor<core::CT4SU_Motion>(adapter);
};

}  // namespace

TEST(MotionCalculators, RawToValue)
{
    using core::su_motion::CT4ValCalAcceleration;
    using core::su_motion::CT4ValCalPosition;
    using core::su_motion::CT4ValCalSpeed;
    const struct {
        const char* what;
        // Each case picks its calculator type through a converted instantiation, so one table
        // covers all three.
        float (*convert)(float, const CalibrationCoefficients&);
        float raw;
        float expected;
    } cases[] = {
        {"position", &converted<CT4ValCalPosition>, 1500, 1.5f},
        {"position has no sign", &converted<CT4ValCalPosition>, 40000, 40.0f},
        {"position 0", &converted<CT4ValCalPosition>, 0, 0.0f},
        {"speed forward", &converted<CT4ValCalSpeed>, 1500, 1.5f},
        {"speed backward", &converted<CT4ValCalSpeed>, 32768 + 1500, -1.5f},
        {"speed largest", &converted<CT4ValCalSpeed>, 32767, 32.767f},
        {"speed 32768 is 0", &converted<CT4ValCalSpeed>, 32768, 0.0f},
        {"acceleration", &converted<CT4ValCalAcceleration>, 981, 9.81f},
        {"acceleration largest", &converted<CT4ValCalAcceleration>, 32767, 327.67f},
        {"acceleration backward", &converted<CT4ValCalAcceleration>, 33749, -9.81f},
    };
    // 32768+1500 reads -1.5 because the top bit is the sign and the rest the magnitude. Likewise
    // 33749 is 32768+981, giving -9.81.
    for (const auto& c : cases)
        EXPECT_NEAR(c.convert(c.raw, kPlain), c.expected, 1e-4f) << c.what;

    // 32768 is +0, not -0.
    EXPECT_FALSE(std::signbit(converted<CT4ValCalAcceleration>(32768)));
    // Gain, offset and calibration follow: 3 × (2 × v + 0.5) + 1.
    EXPECT_NEAR(converted<CT4ValCalPosition>(1500, kScaled), 11.5f, 1e-4f);
    // 34268 is 32768+1500, so -1.5 becomes 3 × (2 × -1.5 + 0.5) + 1 = -6.5. Acceleration 9.81
    // gives 3 × 20.12 + 1 = 61.36.
    EXPECT_NEAR(converted<CT4ValCalSpeed>(34268, kScaled), -6.5f, 1e-4f);
    EXPECT_NEAR(converted<CT4ValCalAcceleration>(981, kScaled), 61.36f, 1e-3f);
}

TEST_F(MotionUnitTest, ChannelsAndRows)
{
    EXPECT_EQ(unit->getSensorType(), 25);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 50.0f);
    unit->activate(true);
    ASSERT_EQ(unit->getChannelCount(1), 3);
    const int units[] = {32, 33, 19};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(unit->getChannel(i)->getChannelNumber(), i + 1);
        EXPECT_EQ(unit->getChannel(i)->getUnit(), units[i]);
    }

    // Two rows of three words in channel order: position 1500, speed 34268 and acceleration 981,
    // then 40000, 1500 and 33749.
    adapter->pending = {1500, 34268, 981, 40000, 1500, 33749};
    unit->readValues();
    auto [count, values] = unit->getSamples();
    const std::vector<float> expected = {1.5f, -1.5f, 9.81f, 40.0f, 1.5f, -9.81f};
    ASSERT_EQ(count, 6);
    for (int i = 0; i < count; ++i)
        EXPECT_NEAR(values[i], expected[static_cast<std::size_t>(i)], 1e-4f) << i;

    // Deactivation removes the channels, so the count drops to 0.
    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(1), 0);
}

TEST_F(MotionUnitTest, ChannelsKeepTheirUnitWithoutACalibrationBlock)
{
    // Even with no calibration block, the channels come up with their fixed units 32, 33 and 19.
    adapter->calibration.clear();
    unit->activate(true);
    ASSERT_EQ(unit->getChannelCount(1), 3);
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 32);
    EXPECT_EQ(unit->getChannel(1)->getUnit(), 33);
    EXPECT_EQ(unit->getChannel(2)->getUnit(), 19);
}

TEST_F(MotionUnitTest, ModeIsSentAsTheRangeCode)
{
    unit->activate(true);
    EXPECT_EQ(ranges(), std::vector<int>{0});  // a new unit's first activation
    // Mode 1 is sent once. Repeating it, asking for 256 or giving the name "2" are each refused
    // without sending.
    EXPECT_TRUE(unit->setSensorMode(1));
    EXPECT_FALSE(unit->setSensorMode(1));
    EXPECT_FALSE(unit->setSensorMode(256));  // beyond one byte
    EXPECT_FALSE(unit->setSensorModeByName("2"));
    EXPECT_EQ(ranges(), (std::vector<int>{0, 1}));

    // The mode survives deactivation; activation brings it back to 0.
    unit->activate(false);
    EXPECT_EQ(unit->getSensorMode(), 1);
    unit->activate(true);
    EXPECT_EQ(ranges(), (std::vector<int>{0, 1, 0}));
    unit->activate(false);
    unit->activate(true);
    EXPECT_EQ(ranges(), (std::vector<int>{0, 1, 0}));  // already 0: nothing sent

    // The mode leaves the conversion alone.
    unit->setSensorMode(3);
    float value = 1500;
    // Channel 1 is speed, and 1500 still reads 1.5 under mode 3.
    unit->convertChannelValue(1, value, 0);
    EXPECT_FLOAT_EQ(value, 1.5f);
}

TEST_F(MotionUnitTest, SettingsChange)
{
    unit->activate(true);
    adapter->sensorCommands.clear();
    // Mode 2 goes out as range code 2. The range diff on channel 2 leaves its range at 0, and the
    // other two diffs land on their channels.
    unit->applySettingsDiff(testsupport::parseJson(R"({"diffs":[
        {"path":["channels","1","decimalplaces"],"lhs":"3"},
        {"path":["channels","2","range"],"lhs":"2"},
        {"path":["channels","0","unit"],"lhs":"34"}
    ],"additional":{"channelField":"1","mode":"2"}})"));
    EXPECT_EQ(ranges(), std::vector<int>{2});
    EXPECT_EQ(unit->getChannel(1)->getDescription().decimalPlaces, 3);
    EXPECT_EQ(unit->getChannel(2)->getRange(), 0);
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 34);

    adapter->sensorCommands.clear();
    // Mode -1 and a missing mode both leave the stored mode alone and send nothing.
    for (const char* additional : {R"({"mode":"-1"})", R"({})"})
        unit->applySettingsDiff(testsupport::parseJson(std::string(R"({"additional":)") + additional + "}"));
    EXPECT_TRUE(ranges().empty());
    EXPECT_EQ(unit->getSensorMode(), 2);

    // Each refused request throws before sending or changing anything. The stored mode stays 2 and
    // channel 0's unit stays 34, even where a valid mode stands beside the bad unit.
    for (const char* refused : {R"({"additional":{"mode":"256"}})", R"({"additional":{"mode":"1.5"}})",
                                R"({"diffs":[{"path":["channels","0","unit"],"lhs":"m"}],)"
                                R"("additional":{"channelField":"1","mode":"1"}})"}) {
        EXPECT_THROW(unit->applySettingsDiff(testsupport::parseJson(refused)), std::invalid_argument) << refused;
        EXPECT_TRUE(ranges().empty()) << refused;
        EXPECT_EQ(unit->getSensorMode(), 2) << refused;
        EXPECT_EQ(unit->getChannel(0)->getUnit(), 34) << refused;
    }
}

TEST(MotionUnitRegistration, FactoryBuildsTheUnit)
{
    // Registration runs first so that type 25 is known when createSensor is called.
    core::registerT4SensorUnits();
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    core::CDeviceWithT4Sensor device(adapter);
    device.createSensor(25);
    EXPECT_NE(dynamic_cast<core::CT4SU_Motion*>(device.getSensor()), nullptr);
}
