/*
 * Checks the cubic and quadratic CO2 calculators on raw counts, then the two CO2 units built over
 * a scripted adapter carrying calibration blocks. The calculators' coefficients are applied as
 * offset at index 0 and gain at index 1, giving 2y + 1 for the scaled set, while indices 3 and 4
 * are not used. The unit tests check sensor types 15 and 39, the display in unit 53, the mask sent
 * against the words decoded per sample, and how reads fail.
 */
#include "sensors/tarvo4/T4SU_CO2.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using core::CalibrationCoefficients;
using core::su_co2::CT4ValCalCO2;
using core::su_co2_60K::CT4ValCalCO2_60K;
using t4unit::run;

namespace {

// −1.69875e-6 x³ + 0.0183037333 x² − 67.5794983 x + 85535.8672 ppm, in double.
constexpr float kCO2At1000 = 34561.352f;
// At count 0 only the constant term remains.
constexpr float kCO2At0 = 85535.867f;

}  // namespace

// The scaled set has offset 1 and gain 2, so cubic at 0 becomes 2 * 85535.867 + 1 and quadratic at
// 15000 becomes 2 * 760 + 1 = 1521.
TEST(CO2Calculators, RawToPpm)
{
    // Calibration gain 2 and offset 10, which neither calculator applies.
    const CalibrationCoefficients calibrated{0.0f, 1.0f, 0.5f, 2.0f, 10.0f};
    const CalibrationCoefficients third{0.0f, 1.0f, 0.5f, 1.0f, 0.0f};
    const CalibrationCoefficients scaled{1.0f, 2.0f, 0.5f, 1.0f, 0.0f};
    const struct {
        const char* what;
        std::function<std::unique_ptr<core::CT4ValueCalculator>()> make;
        float raw;
        float expected;
        float tolerance;
    } cases[] = {
        {"cubic at 0", [] { return std::make_unique<CT4ValCalCO2>(39, 1, t4unit::kPlain); }, 0, kCO2At0, 0.01f},
        {"cubic at 1000", [] { return std::make_unique<CT4ValCalCO2>(39, 1, t4unit::kPlain); }, 1000, kCO2At1000,
         0.05f},
        {"cubic at 2000", [] { return std::make_unique<CT4ValCalCO2>(39, 1, t4unit::kPlain); }, 2000, 10001.804f,
         0.05f},
        {"cubic with gain and offset", [&] { return std::make_unique<CT4ValCalCO2>(39, 1, scaled); }, 0,
         2 * kCO2At0 + 1, 0.02f},
        {"cubic without calibration stage", [&] { return std::make_unique<CT4ValCalCO2>(39, 1, calibrated); }, 1000,
         kCO2At1000, 0.05f},
        {"quadratic at its centre", [&] { return std::make_unique<CT4ValCalCO2_60K>(39, 1, third); }, 5000,
         123312.0f, 0.01f},
        {"quadratic one step out", [&] { return std::make_unique<CT4ValCalCO2_60K>(39, 1, third); }, 15000, 760.0f,
         0.01f},
        {"quadratic with gain and offset", [&] { return std::make_unique<CT4ValCalCO2_60K>(39, 1, scaled); }, 15000,
         1521.0f, 0.01f},
        {"quadratic without calibration stage",
         [&] { return std::make_unique<CT4ValCalCO2_60K>(39, 1, calibrated); }, 15000, 760.0f, 0.01f},
    };
    // Each case builds a fresh calculator, so no state carries over between rows.
    for (const auto& c : cases) {
        auto calculator = c.make();
        EXPECT_NEAR(run(*calculator, c.raw), c.expected, c.tolerance) << c.what;
    }
}

TEST(CO2Units, SixtyThousandPpmUnitDropsTheBlocksCalibrationPair)
{
    auto adapter = t4unit::adapterWithBlocks(1, {0.0f, 1.0f, 0.5f, 2.0f, 10.0f});
    adapter->maxMask = 0b1;
    auto* unit = t4unit::activated<core::CT4SU_CO2_60K>(adapter);
    EXPECT_EQ(unit->getSensorType(), 39);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 1.0f);
    ASSERT_EQ(unit->getChannelCount(0), 1);
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 39);
    // With a one-channel mask each word is one sample, and the values equal the bare quadratic, so
    // the block's gain of 2 and offset of 10 play no part.
    EXPECT_EQ(t4unit::readRows(*unit, *adapter, {5000, 15000}), (std::vector<float>{123312.0f, 760.0f}));
}

TEST(CO2Units, VolumePercentShowsPpmOverTenThousand)
{
    auto adapter = t4unit::adapterWithBlocks(1);
    auto* unit = t4unit::activated<core::CT4SU_CO2>(adapter);
    core::CT4Channel* channel = unit->getChannel(0);
    ASSERT_NE(channel, nullptr);
    channel->calculateValue(0.0f);
    EXPECT_NEAR(channel->getValue(), kCO2At0, 0.01f);
    // Unit 53 divides ppm by 10000: 85535.867 becomes about 8.553587.
    channel->setUnit(53);
    EXPECT_NEAR(channel->getValue(), 8.553587f, 1e-5f);
}

// The interface reports more channels than the unit uses; activation must
// leave it sending exactly the two words per sample that the unit decodes.
TEST(CO2Units, MaskSentAndSamplesDecodedAgree)
{
    auto adapter = t4unit::adapterWithBlocks(1);
    adapter->maxMask = 0b111;
    auto* unit = t4unit::activated<core::CT4SU_CO2>(adapter);
    EXPECT_EQ(unit->getSensorType(), 15);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 1.0f);
    EXPECT_EQ(adapter->channelMask, 0b11);
    EXPECT_EQ(unit->getChannelCount(0), 1);
    EXPECT_EQ(unit->getChannelCount(1), 2);
    EXPECT_EQ(unit->getActiveChannelCount(0), 1);
    EXPECT_EQ(unit->getActiveChannelCount(1), 2);

    // Samples [reading, unused]: one value per sample, each from its own reading.
    std::vector<float> values = t4unit::readRows(*unit, *adapter, {1000, 17, 0, 99, 2000});
    // The words 1000, 17 and 0, 99 form two full samples; the trailing 2000 stays pending, hence
    // the clear below.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_NEAR(values[0], kCO2At1000, 0.05f);
    EXPECT_NEAR(values[1], kCO2At0, 0.01f);
    adapter->pending.clear();

    const struct {
        int frontEndMask;
        int sent;
        int wordsPerSample;
    } masks[] = {{1, 0b11, 2}, {0, 0b1, 1}, {0b111, 0b11, 2}};
    // Front-end mask 0 sends 0b1 and one word per sample; masks 1 and 0b111 both send 0b11 and two
    // words.
    for (const auto& m : masks) {
        unit->setChannelMask(1, m.frontEndMask);
        EXPECT_EQ(adapter->channelMask, m.sent) << m.frontEndMask;
        EXPECT_EQ(unit->getActiveChannelCount(1), m.wordsPerSample) << m.frontEndMask;
    }
    // One word per sample: each word is a reading.
    unit->setChannelMask(1, 0);
    // One word per sample: 0 and 1000 are both readings, and the second gives the value at 1000.
    values = t4unit::readRows(*unit, *adapter, {0, 1000});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_NEAR(values[1], kCO2At1000, 0.05f);

    // A negative adapter answer to the mask makes setChannelMask throw.
    adapter->maskAnswer = -100;
    EXPECT_THROW(unit->setChannelMask(1, 1), std::runtime_error);
}

TEST(CO2Units, NoChannelOrAFailedReadYieldsNothing)
{
    auto adapter = t4unit::adapterWithBlocks(1);
    // Attached but not activated, so a read must fail even with a full sample pending and store no
    // samples.
    auto* unit = core::attachSensor<core::CT4SU_CO2>(adapter);
    adapter->pending = {1000, 17};
    EXPECT_LT(unit->readValues(), 0);
    EXPECT_EQ(unit->getSamples().first, 0);

    unit->activate(true);
    adapter->readAnswer = -3;
    // An adapter error is passed through unchanged and no samples are stored.
    EXPECT_EQ(unit->readValues(), -3);
    EXPECT_EQ(unit->getSamples().first, 0);
}

TEST(CO2Units, FactoryBuildsBothUnits)
{
    core::registerT4SensorUnits();
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    // One registration serves both ids, and each built unit reports the id it was created with.
    for (int id : {15, 39}) {
        core::CSensor* unit = core::CT4SensorFactory::instance().create(id, adapter);
        EXPECT_EQ(unit->getSensorType(), id);
    }
}
