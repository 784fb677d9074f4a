/*
 * Checks the spirometer unit's volume, flow and speed calculators and its channels against raw
 * interface words. Calculators are built fresh and fed through t4unit::run. A flow calculator in
 * peak mode keeps its largest magnitude until it is reset. The channel test sets a unit code and
 * reads the shown value. The unit test builds the unit through the factory, reads raw rows from a
 * scripted interface, and follows how a measuring start and taring change later rows.
 */
#include "sensors/tarvo4/T4SU_Spirometer.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"

#include <gtest/gtest.h>

#include <vector>

using core::CalibrationCoefficients;
using namespace core::su_spirometer;

namespace {

// Calibration gain 2 and offset 5: applied only where a calculator keeps the calibration stage.
constexpr CalibrationCoefficients kCalibrated{0.0f, 1.0f, 0.0f, 2.0f, 5.0f};
// Offset 1 and gain 2 in the first pair, which flow and volume apply; the calibration pair is the
// same as kCalibrated's.
constexpr CalibrationCoefficients kScaled{1.0f, 2.0f, 0.0f, 2.0f, 5.0f};

// Converts each raw word in order through the same calculator, so state kept between values, such
// as the volume zero or a held peak, carries across the series.
template <class Calculator>
std::vector<float> series(Calculator& calculator, std::vector<int> raws)
{
    std::vector<float> values;
    for (int raw : raws)
        values.push_back(t4unit::run(calculator, static_cast<float>(raw)));
    return values;
}

}  // namespace

// Traced from the cases: flow is four times the low seven bits, negative unless bit 7 is set (0x85
// gives 5 × 4 = 20, 0x05 gives -20). Speed is that magnitude without direction. Volume is the
// negated word, with words from 32768 up taken as word - 65535, so 32768 gives 32767 and 65535
// gives 0.
TEST(SpirometerCalculators, RawToValue)
{
    const struct {
        const char* what;
        int raw;
        float volume;  // first value of a new volume calculator
        float flow;
        float speed;
    } cases[] = {
        {"zero", 0, 0.0f, -0.0f, 0.0f},
        {"small word", 5, -5.0f, -20.0f, 5.0f},
        {"direction bit", 0x85, -133.0f, 20.0f, 5.0f},
        {"direction bit alone", 0x80, -128.0f, 0.0f, 0.0f},
        {"largest magnitude", 0xFF, -255.0f, 508.0f, 127.0f},
        {"bits above 7 dropped", 0x18C, -396.0f, 48.0f, 12.0f},
        {"most negative word", 32768, 32767.0f, -0.0f, 0.0f},
        {"word -1 is 0", 65535, 0.0f, 508.0f, 127.0f},
    };
    // New calculators for each case, since a volume calculator's first value becomes its zero and
    // would shift every later case.
    for (const auto& c : cases) {
        CT4ValCalSpiroVolume volume(42, 1, kCalibrated);
        CT4ValCalSpiroFlowRate flow(41, 1, kCalibrated);
        CT4ValCalSpiroSpeed speed(33, 1, t4unit::kPlain);
        EXPECT_FLOAT_EQ(t4unit::run(volume, c.raw), c.volume) << c.what;
        EXPECT_FLOAT_EQ(t4unit::run(flow, c.raw), c.flow) << c.what;
        EXPECT_FLOAT_EQ(t4unit::run(speed, c.raw), c.speed) << c.what;
    }

    // Gain and offset come before the factor 4; the calibration pair never applies.
    CT4ValCalSpiroFlowRate flow(41, 1, kScaled);
    // (1 + 2 × 5) × 4 = 44; without bit 7 the same magnitude gives -44.
    EXPECT_FLOAT_EQ(t4unit::run(flow, 0x85), 44.0f);
    EXPECT_FLOAT_EQ(t4unit::run(flow, 0x05), -44.0f);
    // The speed keeps the base calibration stage: 2 × 12 + 5.
    CT4ValCalSpiroSpeed speed(33, 1, kCalibrated);
    EXPECT_FLOAT_EQ(t4unit::run(speed, 0x8C), 29.0f);
}

TEST(SpirometerCalculators, VolumeZeroesAtItsFirstValue)
{
    CT4ValCalSpiroVolume plain(42, 1, kCalibrated);
    // The first value 100 gives -100; later ones are the first minus the raw word: 100 - 150 = -50
    // and 100 - 90 = 10.
    EXPECT_EQ(series(plain, {100, 150, 90}), (std::vector<float>{-100.0f, -50.0f, 10.0f}));
    // Offset 1, gain 2: the first value 2 × -100 + 1 is kept and becomes the zero.
    CT4ValCalSpiroVolume scaled(42, 1, kScaled);
    // 2 × -150 + 1 = -299 less the zero -199 gives -100, and -179 less -199 gives 20.
    EXPECT_EQ(series(scaled, {100, 150, 90}), (std::vector<float>{-199.0f, -100.0f, 20.0f}));
}

TEST(SpirometerCalculators, PeakHoldsTheLargestFlowWithoutDirection)
{
    CT4ValCalSpiroFlowRate peak(41, 1, t4unit::kPlain);
    peak.setPeakMode();
    // Magnitudes 5, 10 and 3 times 4 give 20, then 40, which is held because 12 is smaller; the
    // direction bit plays no part.
    EXPECT_EQ(series(peak, {0x05, 0x8A, 0x03}), (std::vector<float>{20.0f, 40.0f, 40.0f}));
    peak.resetPeak();
    // After the reset the peak starts over at 4, and 0 does not lower it.
    EXPECT_EQ(series(peak, {0x01, 0x00}), (std::vector<float>{4.0f, 4.0f}));
}

TEST(SpirometerChannels, ShownValueByUnit)
{
    auto adapter = t4unit::adapterWithBlocks(4);
    CT4Channel_SpiroFlowRate flow(adapter, 2);
    flow.setOffsetAndGain(0.0f, 0.0625f);
    flow.calculateValue(0x82);  // 2 × 0.0625 × 4 = 0.5 l/s
    CT4Channel_SpiroSpeed speed(adapter, 4);
    speed.calculateValue(0x8C);

    const struct {
        core::CT4Channel* channel;
        int unit;
        float shown;
    } cases[] = {
        {&flow, 41, 0.5f},   {&flow, 55, 30.0f},  {&flow, 8, 0.0f},     {&speed, 33, 12.0f},
        {&speed, 56, 43.2f}, {&speed, 57, 23.326133f}, {&speed, 58, 26.843236f}, {&speed, 41, 0.0f},
    };
    // Flow 0.5 shows as 30 (× 60) and speed 12 as 43.2 (× 3.6); a unit code the channel does not
    // handle shows 0.
    for (const auto& c : cases) {
        c.channel->setUnit(c.unit);
        EXPECT_NEAR(c.channel->getValue(), c.shown, 1e-5f) << c.unit;
    }
}

TEST(SpirometerUnit, FourChannelsEachFromItsOwnBlock)
{
    // Registers the units so that the factory can build id 23.
    core::registerT4SensorUnits();
    auto adapter = t4unit::adapterWithBlocks(4);
    adapter->calibration[2].gain = 0.5f;  // flow only
    adapter->maxMask = 0b1111;
    // The factory returns a base pointer; the cast relies on id 23 building this unit.
    auto* unit = static_cast<core::CT4SU_Spirometer*>(core::CT4SensorFactory::instance().create(23, adapter));
    EXPECT_EQ(unit->getSensorType(), 23);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 5.0f);
    unit->activate(true);

    // Channel i carries interface channel i + 1 and reads its own block, so block 2's gain 0.5
    // reaches only the flow channel at position 1.
    ASSERT_EQ(unit->getChannelCount(0), 4);
    const int units[] = {42, 41, 41, 33};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(unit->getChannel(i)->getChannelNumber(), i + 1);
        EXPECT_EQ(unit->getChannel(i)->getUnit(), units[i]);
    }
    EXPECT_FLOAT_EQ(unit->getChannel(1)->getGain(), 0.5f);
    EXPECT_FLOAT_EQ(unit->getChannel(2)->getGain(), 1.0f);

    // Rows: volume, flow, peak flow, speed.
    EXPECT_EQ(t4unit::readRows(*unit, *adapter, {100, 0x85, 0x05, 0x8C, 150, 0x05, 0x8A, 0x0C}),
              (std::vector<float>{-100.0f, 10.0f, 20.0f, 12.0f, -50.0f, -10.0f, 40.0f, 12.0f}));

    // A measuring start zeroes the volume where it stands and drops the peak.
    unit->setMode(1);
    // The volume zero moves to 150, so 140 gives 10. The peak restarts at 1 × 4 and climbs to 8.
    // Magnitude 0 gives 0 for flow and speed.
    EXPECT_EQ(t4unit::readRows(*unit, *adapter, {150, 0x80, 0x01, 0x00, 140, 0x80, 0x02, 0x00}),
              (std::vector<float>{0.0f, 0.0f, 4.0f, 0.0f, 10.0f, 0.0f, 8.0f, 0.0f}));

    // Taring the peak channel, on or off, only drops the peak.
    unit->getChannel(2)->setTare(false);
    // Volume keeps its zero (10), flow is 1 × 0.5 × 4 = 2, and the peak falls from the held 8 back
    // to 4.
    EXPECT_EQ(t4unit::readRows(*unit, *adapter, {140, 0x81, 0x01, 0x00}),
              (std::vector<float>{10.0f, 2.0f, 4.0f, 0.0f}));
    // The flow channel tares like any channel: its offset drops by the 2.0 shown.
    unit->getChannel(1)->setTare(true);
    // The offset is now -2 with gain 0.5: (-2 + 1 × 0.5) × 4 = -6; the other channels are
    // unchanged.
    EXPECT_EQ(t4unit::readRows(*unit, *adapter, {140, 0x81, 0x01, 0x00}),
              (std::vector<float>{10.0f, -6.0f, 4.0f, 0.0f}));
}
