/*
 * Tests the pH calculators of the pH unit and of the chemistry unit's electrode channel. It then
 * checks the pH unit's single channel and how the chemistry unit routes calibration requests to
 * interface channels. The pH-unit calculator maps raw counts around 7000 to pH, falling one pH for
 * every 592 counts up. The electrode calculator first turns a signed word into millivolts, then
 * into pH for unit 22 or onto a millivolt scale for unit 16. Offset and gain apply after that
 * step.
 */
#include "sensors/tarvo4/T4SU_Chemistry.h"
#include "sensors/tarvo4/T4SU_pH.h"
#include "sensors/tarvo4/T4ValCalpH.h"
#include "tests/sensors/tarvo4/T4UnitTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using core::CalibrationCoefficients;
using namespace t4unittest;

TEST(PHCalculators, RawToValue)
{
    using core::su_chemistry::CT4ValCalChemistrypH;
    using core::su_ph::CT4ValCalpH;
    // Offset 1 and gain 2 with a plain calibration pair: 8.000007 becomes 17.000014, and the
    // electrode's pH 7 at raw 0 becomes 15.
    const CalibrationCoefficients offsetAndGain{1.0f, 2.0f, 0.0f, 1.0f, 0.0f};
    const struct {
        const char* what;
        std::unique_ptr<core::CT4ValueCalculator> calculator;
        float raw;
        float expected;
    } cases[] = {
        {"pH unit 7000", std::make_unique<CT4ValCalpH>(22, 1, kPlain), 7000, 7.0f},
        {"pH unit 6408", std::make_unique<CT4ValCalpH>(22, 1, kPlain), 6408, 8.000007f},
        {"pH unit 7592", std::make_unique<CT4ValCalpH>(22, 1, kPlain), 7592, 5.999993f},
        {"pH unit gain and offset", std::make_unique<CT4ValCalpH>(22, 1, offsetAndGain), 6408, 17.000014f},
        {"electrode 0 is pH 7", std::make_unique<CT4ValCalChemistrypH>(22, 1, kPlain), 0, 7.0f},
        {"electrode +625 mV", std::make_unique<CT4ValCalChemistrypH>(22, 1, kPlain), 32767, -3.5573f},
        {"electrode -625 mV", std::make_unique<CT4ValCalChemistrypH>(22, 1, kPlain), 32768, 17.5573f},
        {"electrode mV scale", std::make_unique<CT4ValCalChemistrypH>(16, 1, kPlain), 32767, 2499.962f},
        // The electrode applies its gain whatever the gain mode.
        {"electrode mV gain, mode 0", std::make_unique<CT4ValCalChemistrypH>(16, 0, offsetAndGain), 32767,
         5000.924f},
        {"electrode pH gain after the pH step", std::make_unique<CT4ValCalChemistrypH>(22, 0, offsetAndGain), 0,
         15.0f},
    };
    for (const auto& c : cases) {
        float value = c.raw;
        EXPECT_NEAR(c.calculator->calculate(value), c.expected, 2e-3f) << c.what;
    }
    // Before the pH step the electrode reads ±624.9905 mV at the ends.
    CT4ValCalChemistrypH electrode(22, 1, kPlain);
    // convertRaw stops after the millivolt step, giving 624.9905 for 32767 and its negative for
    // 32768. The unit-16 view above reads 32767 as 2499.962, four times as much.
    for (const auto& [raw, millivolts] : {std::pair{32767.0f, 624.9905f}, {32768.0f, -624.9905f}}) {
        float value = raw;
        electrode.convertRaw(value);
        EXPECT_NEAR(value, millivolts, 1e-3f) << raw;
    }
}

TEST(PHUnit, OneChannelThatKeepsOnlyOffsetGainAndThirdFactor)
{
    auto adapter = plainAdapter(1, 0b1);
    adapter->calibration[1] = {0.5f, 2.0f, 0.0f, 3.0f, 4.0f};  // a calibration pair the pH channel leaves out
    auto* unit = activated<core::CT4SU_pH>(adapter);
    ASSERT_EQ(unit->getChannelCount(0), 1);
    const auto* channel = unit->getChannel(0);
    EXPECT_EQ(channel->getChannelNumber(), 1);
    EXPECT_EQ(channel->getUnit(), 22);
    EXPECT_EQ(channel->getChannelKind(), 107);

    adapter->pending = {7000, 6408};
    unit->readValues();
    const auto [count, values] = unit->getSamples();
    ASSERT_EQ(count, 2);
    // Only offset 0.5 and gain 2 act, so 7.0 × 2 + 0.5 = 14.5 and 8.000007 gives 16.500014.
    // Calibration gain 3 and offset 4 would have changed both.
    EXPECT_NEAR(values[0], 14.5f, 1e-4f);
    EXPECT_NEAR(values[1], 16.500014f, 1e-4f);

    // A one-point calibration from the front end reaches interface channel 0.
    unit->applySettingsDiff(settings(calibration(1, 1, 0, R"("sollValue1":"7","istValue1":"14.5")")));
    expectWrites(adapter->calibrationWrites, {{1, 0, 0.0f, 1.0f}});
    // After offset 0 and gain 1 are written, raw 7000 reads plain pH 7.0 again.
    EXPECT_NEAR(converted(*unit, 0, 7000), 7.0f, 1e-5f);
}

TEST(PHUnit, FactoryBuildsItById)
{
    expectFactoryBuilds(11, 5.0f);
}

TEST(ChemistryPHChannel, CalibrationRequestsReachEachChannelsOwnInterfaceChannel)
{
    // The cold junction is interface channel 0, so list position p is p + 1;
    // the electrode keeps its pH calibration in 3 and its mV calibration in 4.
    const struct {
        int position;
        int electrodeUnit;
        int interfaceChannel;
    } cases[] = {{0, 22, 1}, {1, 22, 2}, {0, 16, 1}, {1, 16, 2}, {2, 22, 3}, {2, 16, 4}};
    // A fresh adapter and unit per case, so the write list holds only this case's single write.
    for (const auto& c : cases) {
        auto adapter = plainAdapter(5, 0b1111);
        auto* unit = activated<core::CT4SU_Chemistry>(adapter);
        // The electrode's unit decides which of its two interface channels the request reaches.
        unit->getChannel(2)->setUnit(c.electrodeUnit);
        unit->applySettingsDiff(settings(calibration(1, 1, c.position, R"("sollValue1":"1","istValue1":"0.5")")));
        ASSERT_EQ(adapter->calibrationWrites.size(), 1u) << c.position;
        EXPECT_EQ(adapter->calibrationWrites[0].channel, c.interfaceChannel)
            << "position " << c.position << ", electrode unit " << c.electrodeUnit;
    }
}

TEST(ChemistryPHChannel, MissingBlocksAndForeignBlocks)
{
    // Without block 5 the voltage view passes raw values through; the pH view still converts.
    auto adapter = plainAdapter(4, 0b1111);
    // Only four blocks are given, so block 5 is absent.
    auto* unit = activated<core::CT4SU_Chemistry>(adapter);
    auto* electrode = unit->getChannel(2);
    EXPECT_FLOAT_EQ(electrode->calculateValue(0), 7.0f);
    electrode->setUnit(16);
    EXPECT_FLOAT_EQ(electrode->calculateValue(1234), 1234.0f);

    // A block other than 4 or 5 changes neither view.
    adapter->calibration[1].offset = 100.0f;
    // Fetches block 1's parameters for the electrode after that block's offset was set to 100, and
    // the pH view still reads 7.0 at raw 0.
    adapter->getSensorCalibrationParameters(electrode, 1, 1);
    electrode->setUnit(22);
    EXPECT_FLOAT_EQ(electrode->calculateValue(0), 7.0f);
}
