/*
 * Checks the force units: the 4 N, 40 N, plate and 10 N calculators and how each unit's channels
 * use the calibration block. Plate and 10 N units read a side word next to each force word, a
 * direction for the plate and a high word for 10 N. They therefore always enable both interface
 * channels, hide the side word from the mask and the channel list, and produce one force per
 * two-word row. Helpers build fresh adapters with block 1 and activate a unit with a given mask.
 */
#include "core/DeviceWithT4Sensor.h"
#include "sensors/tarvo4/T4SU_Force.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using core::CalibrationCoefficients;

namespace {

// Identity record, so each calculator's own scaling is what the cases see.
constexpr CalibrationCoefficients kPlain{0.0f, 1.0f, 0.0f, 1.0f, 0.0f};

float plateForce(float direction, float raw)
{
    core::su_forceplate::CT4ValCalFPForce calculator(34, 1, kPlain);
    calculator.setDirection(direction);
    return calculator.calculate(raw);
}

float tenNewton(float highWord, float raw)
{
    core::su_force10n::CT4ValCal10NForce calculator(34, 1, kPlain);
    calculator.setHighWord(highWord);
    return calculator.calculate(raw);
}

// Builds a fresh calculator on each call, so no two cases share one.
template <class Calculator>
std::function<float(float)> converter(CalibrationCoefficients record = kPlain)
{
    return [record](float raw) {
        Calculator calculator(34, 1, record);
        return calculator.calculate(raw);
    };
}

std::shared_ptr<ScriptedT4Adapter> adapterWithBlock(CalibrationCoefficients block = kPlain)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    adapter->calibration[1] = block;
    return adapter;
}

template <class Unit>
Unit* activated(const std::shared_ptr<ScriptedT4Adapter>& adapter, int maxMask)
{
    adapter->maxMask = maxMask;
    Unit* unit = core::attachSensor<Unit>(adapter);
    unit->activate(true);
    return unit;
}

}  // namespace

TEST(ForceCalculators, RawToValue)
{
    using core::su_force40n::CT4ValCal40NForce;
    using core::su_force4n::CT4ValCalForce;
    // 4 N words step by 0.01, and words from 32768 up become raw − 65535, so 65534 is −0.01 and
    // 32768 is −327.67. Plate words step by 0.1, and a direction truncating to 1 negates them. 10
    // N joins the words as (high & 0x7FFF) × 65536 + low, divides by 154280 and takes bit 15 of
    // the high word as the sign. For gain and offset: 2.5 × 2 + 0.5 = 5.5.
    const struct {
        const char* what;
        std::function<float(float)> convert;
        float raw;
        float expected;
        float tolerance;
    } cases[] = {
        {"4 N 250", converter<CT4ValCalForce>(), 250, 2.5f, 1e-6f},
        {"4 N 100", converter<CT4ValCalForce>(), 100, 1.0f, 1e-6f},
        {"4 N 65535 is zero", converter<CT4ValCalForce>(), 65535, 0.0f, 0.0f},
        {"4 N 65534", converter<CT4ValCalForce>(), 65534, -0.01f, 1e-6f},
        {"4 N largest", converter<CT4ValCalForce>(), 32767, 327.67f, 1e-4f},
        {"4 N most negative", converter<CT4ValCalForce>(), 32768, -327.67f, 1e-4f},
        {"4 N gain and offset", converter<CT4ValCalForce>({0.5f, 2.0f, 0, 1, 0}), 250, 5.5f, 1e-5f},
        {"4 N calibration stage", converter<CT4ValCalForce>({0, 1, 0, 2.0f, 0.5f}), 100, 2.5f, 1e-5f},
        {"40 N as 4 N", converter<CT4ValCal40NForce>(), 32768, -327.67f, 1e-4f},
        {"40 N 65534", converter<CT4ValCal40NForce>(), 65534, -0.01f, 1e-6f},
        {"plate", [](float raw) { return plateForce(0.0f, raw); }, 123, 12.3f, 1e-5f},
        {"plate direction 1", [](float raw) { return plateForce(1.0f, raw); }, 123, -12.3f, 1e-5f},
        {"plate direction 1.9 truncates", [](float raw) { return plateForce(1.9f, raw); }, 123, -12.3f, 1e-5f},
        {"plate direction 2", [](float raw) { return plateForce(2.0f, raw); }, 123, 12.3f, 1e-5f},
        {"10 N high word 1", [](float raw) { return tenNewton(0x0001, raw); }, 0, 65536.0f / 154280, 1e-6f},
        {"10 N sign bit", [](float raw) { return tenNewton(0x8001, raw); }, 0, -65536.0f / 154280, 1e-6f},
        {"10 N low word only", [](float raw) { return tenNewton(0, raw); }, 154, 154.0f / 154280, 1e-9f},
        {"10 N both words", [](float raw) { return tenNewton(0x7FFF, raw); }, 0xFFFF, 2147483647.0f / 154280, 1.0f},
        {"10 N high word truncates", [](float raw) { return tenNewton(1.9f, raw); }, 0, 65536.0f / 154280, 1e-6f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.convert(c.raw), c.expected, c.tolerance) << c.what;
}

TEST(ForceUnits, IdsRatesAndChannels)
{
    core::registerT4SensorUnits();
    const struct {
        int id;
        float maxRate;
        int withSideWord;  // channel count with the interface's side word
    } units[] = {{7, 15.0f, 1}, {8, 15.0f, 1}, {31, 100.0f, 2}, {37, 25.0f, 2}};
    for (const auto& u : units) {
        auto adapter = adapterWithBlock();
        adapter->maxMask = 0b11;
        core::CSensor* unit = core::CT4SensorFactory::instance().create(u.id, adapter);
        ASSERT_NE(unit, nullptr) << u.id;
        EXPECT_EQ(unit->getSensorType(), u.id);
        EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), u.maxRate) << u.id;
        EXPECT_EQ(unit->getChannelCount(1), 0) << u.id;

        unit->activate(true);
        // Argument 0 counts force channels only; argument 1 counts interface channels, side word
        // included.
        EXPECT_EQ(unit->getChannelCount(0), 1) << u.id;
        EXPECT_EQ(unit->getChannelCount(1), u.withSideWord) << u.id;
        IChannel* channel = unit->getChannelAt(0);
        ASSERT_NE(channel, nullptr) << u.id;
        EXPECT_EQ(channel->getChannelNumber(), 1) << u.id;
        EXPECT_EQ(channel->getUnit(), 34) << u.id;

        unit->activate(false);
        EXPECT_EQ(unit->getChannelCount(1), 0) << u.id;
        // Deactivation removes the channel, so position 0 gives null.
        EXPECT_EQ(unit->getChannelAt(0), nullptr) << u.id;
    }
}

TEST(ForceUnits, ChannelsDropTheBlockCoefficientsTheyDoNotUse)
{
    // Offset 0.25, gain 1, calibration gain 2, calibration offset 0.5.
    const CalibrationCoefficients block{0.25f, 1.0f, 0.0f, 2.0f, 0.5f};
    auto fortyAdapter = adapterWithBlock(block);
    auto* forty = activated<core::CT4SU_Force40N>(fortyAdapter, 0b1);
    float value = 100;
    forty->convertChannelValue(0, value, 0);
    EXPECT_NEAR(value, 1.0f + 0.25f + 0.5f, 1e-5f);  // calibration gain 2 is replaced by 1

    auto plateAdapter = adapterWithBlock(block);
    auto* plate = activated<core::CT4SU_Forceplate>(plateAdapter, 0b11);
    value = 123;
    // Position 1 holds the force word and position 0 the side word: 2 × 12.3 + 0.5 = 25.1.
    plate->convertChannelValue(1, value, 0);
    EXPECT_NEAR(value, 2.0f * 12.3f + 0.5f, 1e-4f);  // the offset is dropped, the calibration pair kept

    auto tenAdapter = adapterWithBlock(block);
    auto* ten = activated<core::CT4SU_Force10N>(tenAdapter, 0b11);
    value = 154;
    // 10 N drops the calibration gain but keeps both offsets: 154/154280 + 0.25 + 0.5.
    ten->convertChannelValue(1, value, 0);
    EXPECT_NEAR(value, 154.0f / 154280 + 0.25f + 0.5f, 1e-5f);
}

TEST(ForceUnits, SideWordUnitsAlwaysSendBothWords)
{
    for (int id : {core::CT4SU_Forceplate::kSensorId, core::CT4SU_Force10N::kSensorId}) {
        auto adapter = adapterWithBlock();
        adapter->maxMask = 0b11;
        core::CSensor* unit = core::CT4SensorFactory::instance().create(id, adapter);
        unit->activate(true);
        // Asking for the force channel alone still enables both interface words, giving 0b11.
        unit->setChannelMask(1, 0b1);
        EXPECT_EQ(adapter->channelMask, 0b11) << id;
        EXPECT_EQ(unit->getActiveChannelCount(1), 2) << id;
        EXPECT_EQ(unit->getActiveChannelCount(0), 1) << id;  // one force value per row
        EXPECT_EQ(unit->getActiveChannelPosition(0), 0) << id;
        adapter->channelMask = 0b11;
        // Reading the mask back hides the side word's bit, so the caller sees the mask it asked
        // for.
        EXPECT_EQ(unit->readChannelMask(), 0b1) << id;

        // A negative adapter answer to the mask write surfaces as a runtime_error.
        adapter->maskAnswer = -100;
        EXPECT_THROW(unit->setChannelMask(1, 0b1), std::runtime_error) << id;
    }
}

TEST(ForceUnits, SideWordRowsYieldOneForceEach)
{
    auto plateAdapter = adapterWithBlock();
    auto* plate = activated<core::CT4SU_Forceplate>(plateAdapter, 0b11);
    plateAdapter->nextSetIndex = 4;
    // Rows are side word then force word: direction 1 with 123 gives −12.3, direction 0 gives
    // 12.3, and the fifth word has no partner.
    plateAdapter->pending = {1, 123, 0, 123, 1};  // a trailing half row stays behind
    // readValues returns the number of words taken, 4 of the 5.
    EXPECT_EQ(plate->readValues(), 4);
    auto [count, values] = plate->getSamples();
    ASSERT_EQ(count, 2);
    EXPECT_NEAR(values[0], -12.3f, 1e-5f);
    EXPECT_NEAR(values[1], 12.3f, 1e-5f);

    // Five samples of the 10 N sensor: each force uses its own row's high word.
    auto tenAdapter = adapterWithBlock();
    auto* ten = activated<core::CT4SU_Force10N>(tenAdapter, 0b11);
    // Rows are high word then low word; (0x8000, 154), for example, gives −154/154280, since only
    // the sign bit is set.
    tenAdapter->pending = {1, 0, 0x8001, 0, 0, 154, 0, 0, 0x8000, 154};
    ten->readValues();
    auto [tenCount, tenValues] = ten->getSamples();
    ASSERT_EQ(tenCount, 5);
    const float expected[] = {65536.0f / 154280, -65536.0f / 154280, 154.0f / 154280, 0.0f, -154.0f / 154280};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(tenValues[i], expected[i], 1e-6f) << i;

    // A failing read passes its code through and leaves no samples.
    tenAdapter->readAnswer = -3;
    EXPECT_EQ(ten->readValues(), -3);
    EXPECT_EQ(ten->getSamples().first, 0);
}

TEST(ForceUnits, WithoutCalibrationBlockTheSideWordIsDropped)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();  // no blocks
    auto* plate = activated<core::CT4SU_Forceplate>(adapter, 0b11);
    // One two-word row still gives one sample when no block exists.
    adapter->pending = {1, 123};
    plate->readValues();
    auto [count, values] = plate->getSamples();
    ASSERT_EQ(count, 1);
    EXPECT_EQ(values[0], 0.0f);  // the channel's last value

    plate->activate(false);
    float value = 1;
    plate->convertChannelValue(0, value, 0);  // inactive: nothing happens
    EXPECT_EQ(value, 1.0f);
}
