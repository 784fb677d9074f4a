/*
 * Checks the sound-level unit. Its calculator divides the raw word by 10, then applies offset,
 * gain and the calibration pair. Each mode goes out as range 2 × mode + 1 on port 1, channel 255,
 * so a mode above 127 no longer fits one byte and is refused. A mode is stored even when the
 * adapter refuses its range, and setting it again then sends nothing.
 */
#include "core/DeviceWithT4Sensor.h"
#include "sensors/tarvo4/T4SU_SoundLevel.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using core::CalibrationCoefficients;

namespace {

// Answers range commands with rangeAnswer.
class RangeAnsweringAdapter : public ScriptedT4Adapter {
public:
    // Records the command like the base adapter, then returns rangeAnswer, so a test can make a
    // range fail by setting it to -1.
    int setSensorChannelRange(int port, int channel, int range) override
    {
        ScriptedT4Adapter::setSensorChannelRange(port, channel, range);
        return rangeAnswer;
    }
    int rangeAnswer = 1;
};

using Range = std::vector<int>;  // port, channel, range

class SoundLevelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        adapter->maxMask = 0b1;
        // Offset -0.5 and gain 1.02, which the read in the first test applies to each raw value.
        adapter->calibration[1] = {-0.5f, 1.02f, 0.0f, 1.0f, 0.0f};
        core::registerT4SensorUnits();
        unit = dynamic_cast<core::CT4SU_SoundLevel*>(core::CT4SensorFactory::instance().create(core::CT4SU_SoundLevel::kSensorId, adapter));
        ASSERT_NE(unit, nullptr);
        unit->activate(true);
    }

    std::vector<Range> ranges() const
    {
        std::vector<Range> sent;
        for (const auto& command : adapter->sensorCommands)
            if (command.code == 0x4C)
                sent.push_back({command.port, command.what, command.value});
        return sent;
    }

    std::shared_ptr<RangeAnsweringAdapter> adapter = std::make_shared<RangeAnsweringAdapter>();
    core::CT4SU_SoundLevel* unit = nullptr;
};

}  // namespace

TEST(SoundLevelCalculator, RawToValue)
{
    // 654 gives 65.4; with offset -0.5 and gain 1.02, 600 gives -0.5 + 1.02 × 60 = 60.7; with a
    // pair of 2 and 1, 600 gives 60 × 2 + 1 = 121.
    const struct {
        CalibrationCoefficients record;
        float raw;
        float expected;
    } cases[] = {
        {{0.0f, 1.0f, 0.0f, 1.0f, 0.0f}, 654, 65.4f},
        {{0.0f, 1.0f, 0.0f, 1.0f, 0.0f}, 0, 0.0f},
        {{-0.5f, 1.02f, 0.0f, 1.0f, 0.0f}, 600, 60.7f},
        {{0.0f, 1.0f, 0.0f, 2.0f, 1.0f}, 600, 121.0f},  // the calibration pair is applied
    };
    for (const auto& c : cases) {
        core::sound::CT4ValCalSound calculator(40, 1, c.record);
        float value = c.raw;
        EXPECT_NEAR(calculator.calculate(value), c.expected, 1e-4f) << c.raw;
    }
}

TEST_F(SoundLevelTest, ModesGoOutAsOddRanges)
{
    EXPECT_EQ(unit->getSensorType(), 29);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 100.0f);
    ASSERT_EQ(unit->getChannelCount(1), 1);
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 40);
    // Activation sends mode 0 as range 1.
    EXPECT_EQ(ranges(), (std::vector<Range>{{1, 255, 1}}));

    EXPECT_TRUE(unit->setSensorMode(2));
    // A name is read by its leading number, so "3" sends range 7.
    EXPECT_TRUE(unit->setSensorModeByName("3"));
    EXPECT_TRUE(unit->setSensorModeByName("quiet"));  // no leading number: mode 0
    EXPECT_FALSE(unit->setSensorModeByName("0 again"));
    // Only four ranges went out, so "0 again" sent nothing.
    EXPECT_EQ(ranges(), (std::vector<Range>{{1, 255, 1}, {1, 255, 5}, {1, 255, 7}, {1, 255, 1}}));

    adapter->pending = {654, 600};
    unit->readValues();
    auto [count, values] = unit->getSamples();
    ASSERT_EQ(count, 2);
    EXPECT_NEAR(values[0], 65.4f * 1.02f - 0.5f, 1e-4f);
    EXPECT_NEAR(values[1], 60.7f, 1e-4f);
}

TEST_F(SoundLevelTest, ARefusedRangeKeepsTheModeStored)
{
    adapter->rangeAnswer = -1;
    // The refused range makes the call return false, yet mode 4 is kept, so the repeat counts as
    // no change.
    EXPECT_FALSE(unit->setSensorMode(4));
    EXPECT_EQ(unit->getSensorMode(), 4);
    EXPECT_FALSE(unit->setSensorMode(4));
    EXPECT_EQ(ranges().size(), 2u);  // the same mode again sends nothing
}

TEST_F(SoundLevelTest, SettingsModeWithinTheOneByteRange)
{
    // Mode 127 sends 2 × 127 + 1 = 255, the largest one-byte range; mode 128 would need 257.
    unit->applySettingsDiff(testsupport::parseJson(R"({"additional":{"mode":"127"}})"));
    EXPECT_EQ(ranges().back(), (Range{1, 255, 255}));
    EXPECT_THROW(unit->applySettingsDiff(testsupport::parseJson(R"({"additional":{"mode":"128"}})")),
                 std::invalid_argument);
    EXPECT_FALSE(unit->setSensorMode(128));
    // A number too large for an int is refused, and the mode stays 127.
    EXPECT_FALSE(unit->setSensorModeByName("99999999999999999999"));
    EXPECT_EQ(unit->getSensorMode(), 127);
}
