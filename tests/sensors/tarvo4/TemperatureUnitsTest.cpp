/*
 * Tests the temperature, thermodynamics, chemistry and PT100 sensor units and their value
 * calculators against scripted Tarvo4 interfaces. Each calculator case builds a fresh calculator
 * and converts one raw word, and the thermocouple curve is checked against reference points. The
 * fixture gives every test two interfaces with plain blocks 1 to 5 and switches units on with all
 * their interface channels. Rows queued on an interface are read through the unit, whose hidden
 * cold-junction word leads every row and compensates that row's thermocouples. Masks, calibration
 * writes, range commands and shown units are checked from what the interface recorded.
 */
#include "core/DeviceWithT4Sensor.h"
#include "sensors/tarvo4/T4SU_2T.h"
#include "sensors/tarvo4/T4SU_Chemistry.h"
#include "sensors/tarvo4/T4SU_PT100.h"
#include "sensors/tarvo4/T4SU_Thermodynamics.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "sensors/tarvo4/T4ValCalpH.h"
#include "sensors/tarvo4/ThermocoupleChannels.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

using core::CalibrationCoefficients;
using core::CT4ValueCalculator;

namespace {

// Offset 0 and gain 1 in both pairs, so values pass both calibration steps unchanged.
constexpr CalibrationCoefficients kPlain{0.0f, 1.0f, 0.0f, 1.0f, 0.0f};

constexpr int kColdJunction22C = 4621;   // 312 × 4621 / 65535 ≈ 22.0 °C
constexpr int kThermocouple6000 = 6000;  // ≈ 14.28 mV: ≈ 349.47 °C above the cold junction
constexpr int kPressure1013hPa = 29789;  // 29789 × 78 / 65535 / 35 × 1000 ≈ 1013.0 hPa

float run(CT4ValueCalculator& calculator, float raw)
{
    float value = raw;
    return calculator.calculate(value);
}

// One row of the calculator table: a label for failures, a maker for a fresh calculator, the raw
// word, the expected value and the allowed error.
struct CalculatorCase {
    const char* what;
    std::function<std::unique_ptr<CT4ValueCalculator>()> make;
    float raw;
    float expected;
    float tolerance;
};

// Defers construction, so each case gets a new calculator built from the unit code, 1 and the
// given record.
template <class Calculator>
std::function<std::unique_ptr<CT4ValueCalculator>()> make(int unit, CalibrationCoefficients record = kPlain)
{
    return [unit, record] { return std::make_unique<Calculator>(unit, 1, record); };
}

}  // namespace

// Words from 32768 up are taken as word - 65535. The cold junction's 32768 gives 312 × -32767 /
// 65535 ≈ -155.998 and 65535 gives 0, and the electrode's 32768 mirrors 32767 around pH 7.
TEST(TemperatureCalculators, RawToValue)
{
    using core::su_2t::CT4ValCalT2Temperature;
    using core::su_2t::CT4ValCalTemperatureComp;
    using core::su_chemistry::CT4ValCalChemistrypH;
    using core::su_ph::CT4ValCalpH;
    using core::su_t::CT4ValCalPT100Temperature;
    using core::su_thermodynamics::CT4ValCalPressure;
    // Calibration gain 2 and offset 5, which the stages without a calibration step ignore.
    const CalibrationCoefficients calibrated{0.0f, 1.0f, 0.0f, 2.0f, 5.0f};

    // The first pair acts after conversion: cold junction 1 + 2 × (22.0 - 0.5) ≈ 44.0,
    // thermocouple 1.5 + 2 × 349.468 ≈ 700.436, and PT100 -1 + 2 × 25 = 49. PT100 counts 0.03125
    // per step with bit 13 as the sign, so 0x2001 gives (1 - 8192) × 0.03125. Only CT4ValCalpH
    // applies the calibration pair: 2 × 7 + 5 = 19.
    const std::vector<CalculatorCase> cases = {
        {"cold junction 0", make<CT4ValCalTemperatureComp>(8), 0, 0.0f, 1e-6f},
        {"cold junction room", make<CT4ValCalTemperatureComp>(8), kColdJunction22C, 21.99973f, 1e-4f},
        {"cold junction -1 step", make<CT4ValCalTemperatureComp>(8), 65535, 0.0f, 1e-4f},
        {"cold junction most negative", make<CT4ValCalTemperatureComp>(8), 32768, -155.998f, 1e-3f},
        {"cold junction offset + gain × (u - third)", make<CT4ValCalTemperatureComp>(8, {1.0f, 2.0f, 0.5f, 1, 0}),
         kColdJunction22C, 43.9995f, 1e-3f},
        {"thermocouple 0 V", make<CT4ValCalT2Temperature>(8), 0, 0.0f, 1e-6f},
        {"thermocouple 65535 is 0 V too", make<CT4ValCalT2Temperature>(8), 65535, 0.0f, 1e-3f},
        {"thermocouple 14.28 mV", make<CT4ValCalT2Temperature>(8), kThermocouple6000, 349.468f, 1e-2f},
        {"thermocouple gain and offset", make<CT4ValCalT2Temperature>(8, {1.5f, 2.0f, 0, 1, 0}), kThermocouple6000,
         700.436f, 2e-2f},
        {"thermocouple has no calibration stage", make<CT4ValCalT2Temperature>(8, calibrated), kThermocouple6000,
         349.468f, 1e-2f},
        {"PT100 25 °C", make<CT4ValCalPT100Temperature>(8), 0x0320, 25.0f, 0.0f},
        {"PT100 bit 13 is the sign", make<CT4ValCalPT100Temperature>(8), 0x2001, -255.96875f, 0.0f},
        {"PT100 -1 step", make<CT4ValCalPT100Temperature>(8), 0x3FFF, -0.03125f, 0.0f},
        {"PT100 largest", make<CT4ValCalPT100Temperature>(8), 0x1FFF, 255.96875f, 0.0f},
        {"PT100 gain and offset", make<CT4ValCalPT100Temperature>(8, {-1.0f, 2.0f, 0, 1, 0}), 0x0320, 49.0f, 0.0f},
        {"pressure 0", make<CT4ValCalPressure>(29), 0, 0.0f, 0.0f},
        {"pressure room", make<CT4ValCalPressure>(29), kPressure1013hPa, 1012.9994f, 1e-2f},
        {"pressure full scale", make<CT4ValCalPressure>(29), 65535, 2228.5714f, 1e-2f},
        {"pressure has no calibration stage", make<CT4ValCalPressure>(29, calibrated), kPressure1013hPa, 1012.9994f,
         1e-2f},
        {"electrode pH 0 mV", make<CT4ValCalChemistrypH>(22), 0, 7.0f, 1e-6f},
        {"electrode pH +625 mV", make<CT4ValCalChemistrypH>(22), 32767, -3.5573f, 1e-3f},
        {"electrode pH -625 mV", make<CT4ValCalChemistrypH>(22), 32768, 17.5573f, 1e-3f},
        {"electrode pH ignores calibration pair", make<CT4ValCalChemistrypH>(22, calibrated), 0, 7.0f, 1e-6f},
        {"electrode mV", make<CT4ValCalChemistrypH>(16), 32767, 2499.962f, 1e-2f},
        {"electrode mV negative", make<CT4ValCalChemistrypH>(16), 65535, 0.0f, 1e-2f},
        {"pH 7000 is neutral", make<CT4ValCalpH>(22), 7000, 7.0f, 1e-6f},
        {"pH 6408", make<CT4ValCalpH>(22), 6408, 8.000007f, 1e-4f},
        {"pH with calibration stage", make<CT4ValCalpH>(22, calibrated), 7000, 19.0f, 1e-5f},
    };
    // Each case starts from a new calculator, so no case depends on an earlier one.
    for (const auto& c : cases) {
        auto calculator = c.make();
        EXPECT_NEAR(run(*calculator, c.raw), c.expected, c.tolerance) << c.what;
    }
}

TEST(TemperatureCalculators, ThermocoupleTableFollowsTypeK)
{
    // Reference voltages of type K thermocouples (mV) and their temperatures.
    const struct {
        double millivolts;
        float celsius;
    } reference[] = {
        {-1.889, -50},  {0.0, 0},       {2.023, 50},    {4.096, 100},   {8.138, 200},   {12.209, 300},
        {16.397, 400},  {20.644, 500},  {24.905, 600},  {29.129, 700},  {33.275, 800},  {37.326, 900},
        {41.276, 1000}, {45.119, 1100}, {48.838, 1200}, {52.410, 1300},
    };
    // Each reference voltage is passed in volts and must land within 0.5 °C.
    for (const auto& point : reference)
        EXPECT_NEAR(core::su_2t::thermocoupleTemperature(static_cast<float>(point.millivolts / 1000.0)),
                    point.celsius, 0.5f)
            << point.millivolts << " mV";

    // Past both ends the outer segments continue: -100 mV and 60 mV.
    EXPECT_NEAR(core::su_2t::thermocoupleTemperature(-0.1f), -3539.808f, 1e-2f);
    // Beyond the table the end segments are extended, so -100 mV and 60 mV still give finite
    // temperatures far outside the table.
    EXPECT_NEAR(core::su_2t::thermocoupleTemperature(0.06f), 1522.566f, 1e-2f);
    // Inside a segment the straight line holds exactly: 1 mV and 2 mV.
    EXPECT_NEAR(core::su_2t::thermocoupleTemperature(0.001f), 25.0f, 1e-3f);
    EXPECT_NEAR(core::su_2t::thermocoupleTemperature(0.002f), 49.324f, 1e-3f);
    // A NaN voltage comes back as NaN.
    EXPECT_TRUE(std::isnan(core::su_2t::thermocoupleTemperature(NAN)));
}

namespace {

// Records the port of every channel-mask write as well, and can hand over a
// trailing part of a row, as an interface may.
class RecordingAdapter : public ScriptedT4Adapter {
public:
    // Records the port first, then passes the mask on so the base still records it and gives its
    // answer.
    int setSensorChannelMask(int port, int mask) override
    {
        maskPorts.push_back(port);
        return ScriptedT4Adapter::setSensorChannelMask(port, mask);
    }
    int readMeasuredValues(int* firstSampleIndex, int* valuesPerRow, int* buffer, int* count) override
    {
        // With partialRows on, a row size of 1 is passed, so the base hands over every pending
        // value, including a trailing part of a row.
        if (!partialRows)
            return ScriptedT4Adapter::readMeasuredValues(firstSampleIndex, valuesPerRow, buffer, count);
        int one = 1;
        return ScriptedT4Adapter::readMeasuredValues(firstSampleIndex, &one, buffer, count);
    }
    // Ports of every mask write, in order.
    std::vector<int> maskPorts;
    bool partialRows = false;
};

// Tarvo4 interfaces with default calibration blocks 1 to 5 (4 and 5 being
// the chemistry electrode's); each carries one unit, which it owns.
class TemperatureUnitTest : public ::testing::Test {
protected:
    // Blocks 1 to 5 with plain coefficients, and each block's number set to match its key.
    static std::shared_ptr<RecordingAdapter> makeAdapter()
    {
        auto made = std::make_shared<RecordingAdapter>();
        for (int block = 1; block <= 5; ++block) {
            made->calibration[block] = kPlain;
            made->calibration[block].blockNumber = block;
        }
        return made;
    }

    // Activated with all its interface channels on, the cold junction's included.
    template <class Unit>
    Unit* activated(const std::shared_ptr<RecordingAdapter>& on)
    {
        // Interface channels the unit may switch on: three for the 2T (cold junction and two
        // thermocouples), one for the PT100, and four for the others.
        if constexpr (std::is_same_v<Unit, core::CT4SU_2T>)
            on->maxMask = 0b111;
        else if constexpr (std::is_same_v<Unit, core::CT4SU_PT100>)
            on->maxMask = 0b1;
        else
            on->maxMask = 0b1111;
        // The interface owns the attached unit, so tests use the returned pointer without freeing
        // it.
        Unit* unit = core::attachSensor<Unit>(on);
        unit->activate(true);
        return unit;
    }

    // Each test gets two new interfaces, so units on adapter and other never share recorded
    // writes.
    std::shared_ptr<RecordingAdapter> adapter = makeAdapter();
    std::shared_ptr<RecordingAdapter> other = makeAdapter();
};

// Channel numbers of the channels counted by getChannelCount(0), which leaves out the compensation
// channel that getChannelCount(1) includes.
std::vector<int> numbers(core::CT4Sensor& unit)
{
    std::vector<int> result;
    for (int i = 0; i < unit.getChannelCount(0); ++i)
        result.push_back(unit.getChannel(i)->getChannelNumber());
    return result;
}

}  // namespace

// The 2T's compensation channel is interface channel 1 and is kept apart from its visible channels
// 2 and 3. Thermodynamics and chemistry add a third visible channel with unit 29 and unit 22.
TEST_F(TemperatureUnitTest, ChannelsOfEachUnit)
{
    auto* twoT = activated<core::CT4SU_2T>(adapter);
    EXPECT_EQ(numbers(*twoT), (std::vector<int>{2, 3}));
    ASSERT_NE(twoT->getCompensationChannel(), nullptr);
    EXPECT_EQ(twoT->getCompensationChannel()->getChannelNumber(), 1);
    EXPECT_EQ(twoT->getCompensationChannel()->getUnit(), 8);
    EXPECT_EQ(twoT->getChannel(0)->getUnit(), 8);
    EXPECT_EQ(twoT->getChannelCount(0), 2);
    EXPECT_EQ(twoT->getChannelCount(1), 3);

    auto* thermo = activated<core::CT4SU_Thermodynamics>(other);
    EXPECT_EQ(numbers(*thermo), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(thermo->getChannel(2)->getUnit(), 29);

    auto third = makeAdapter();
    auto* chemistry = activated<core::CT4SU_Chemistry>(third);
    EXPECT_EQ(numbers(*chemistry), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(chemistry->getChannel(2)->getUnit(), 22);
    EXPECT_EQ(chemistry->getChannelCount(0), 3);
    EXPECT_EQ(chemistry->getChannelCount(1), 4);

    auto fourth = makeAdapter();
    auto* pt100 = activated<core::CT4SU_PT100>(fourth);
    EXPECT_EQ(numbers(*pt100), (std::vector<int>{1}));
    EXPECT_EQ(pt100->getChannel(0)->getUnit(), 8);
    EXPECT_EQ(pt100->getChannel(0)->getChannelKind(), 105);
    EXPECT_EQ(pt100->getChannelCount(1), 1);
}

TEST_F(TemperatureUnitTest, DeactivationFreesTheCompensationChannelAndReactivationBuildsAfresh)
{
    auto* unit = activated<core::CT4SU_2T>(adapter);
    // Deactivation drops every channel, and the active count then reads -1.
    unit->activate(false);
    EXPECT_EQ(unit->getCompensationChannel(), nullptr);
    EXPECT_EQ(unit->getChannelCount(1), 0);
    EXPECT_EQ(unit->getActiveChannelCount(1), -1);

    unit->activate(true);
    EXPECT_EQ(numbers(*unit), (std::vector<int>{2, 3}));
    // A 22 °C cold junction and a 0 V thermocouple: the thermocouple shows the cold-junction
    // temperature alone.
    adapter->pending = {kColdJunction22C, 0, 0};
    unit->readValues();  // the new thermocouples refer to the new compensation channel
    EXPECT_NEAR(unit->getChannel(0)->getValue(), 22.0f, 1e-3f);
}

TEST_F(TemperatureUnitTest, CompensationValueLeadsEveryRowAndStaysHidden)
{
    auto* unit = activated<core::CT4SU_2T>(adapter);
    ASSERT_EQ(unit->getActiveChannelCount(1), 3);
    // readValues returns the first sample index the interface reports.
    adapter->nextSetIndex = 7;
    adapter->partialRows = true;
    // Row 0: cold junction at 22 °C; row 1: at 0 °C; then a partial row.
    adapter->pending = {kColdJunction22C, 0, kThermocouple6000, 0, 0, kThermocouple6000, kColdJunction22C};
    // Rows are three words, so seven words make two whole rows and a trailing word. Only the whole
    // rows give samples, two per row, since the cold-junction word is not a sample.
    EXPECT_EQ(unit->readValues(), 7);
    auto [count, values] = unit->getSamples();
    ASSERT_EQ(count, 4);
    EXPECT_NEAR(values[0], 22.0f, 1e-3f);
    // The thermocouple adds its own 349.468 to the row's 22 °C cold junction.
    EXPECT_NEAR(values[1], 22.0f + 349.468f, 2e-2f);
    EXPECT_NEAR(values[2], 0.0f, 1e-3f);  // each row uses its own cold junction
    EXPECT_NEAR(values[3], 349.468f, 2e-2f);

    // A negative read answer is returned as is and leaves no samples.
    adapter->readAnswer = -3;
    EXPECT_EQ(unit->readValues(), -3);
    EXPECT_EQ(unit->getSamples().first, 0);
}

TEST_F(TemperatureUnitTest, ThermodynamicsRowsCarryPressure)
{
    auto* unit = activated<core::CT4SU_Thermodynamics>(adapter);
    ASSERT_EQ(unit->getActiveChannelCount(0), 3);
    ASSERT_EQ(unit->getActiveChannelCount(1), 4);
    // Rows of four words: cold junction, T1, T2, pressure. Without the cold-junction word, two
    // rows give six samples.
    adapter->pending = {kColdJunction22C, 0, 0, kPressure1013hPa, kColdJunction22C, 0, 0, 0};
    unit->readValues();
    auto [count, values] = unit->getSamples();
    ASSERT_EQ(count, 6);
    const float expected[] = {22.0f, 22.0f, 1013.0f, 22.0f, 22.0f, 0.0f};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(values[i], expected[i], 2e-2f) << i;
}

TEST_F(TemperatureUnitTest, ChemistryRowsCarryTheElectrode)
{
    auto* unit = activated<core::CT4SU_Chemistry>(adapter);
    adapter->pending = {kColdJunction22C, 0, kThermocouple6000, 0, 0, 0, 0, 32767};
    unit->readValues();
    auto [count, values] = unit->getSamples();
    ASSERT_EQ(count, 6);
    // Row 1 gives 22, 22 + 349.468 and pH 7 for electrode 0. Row 2, with a 0 °C cold junction,
    // gives 0, 0 and pH -3.5573 for 32767.
    const float expected[] = {22.0f, 371.468f, 7.0f, 0.0f, 0.0f, -3.5573f};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(values[i], expected[i], 2e-2f) << i;
}

TEST_F(TemperatureUnitTest, PT100RowsAndAFailedRead)
{
    auto* unit = activated<core::CT4SU_PT100>(adapter);
    // 0x02C0 = 704 × 0.03125 = 22 °C.
    adapter->pending = {0x0320, 0x02C0};
    unit->readValues();
    auto [count, values] = unit->getSamples();
    ASSERT_EQ(count, 2);
    EXPECT_FLOAT_EQ(values[0], 25.0f);
    EXPECT_FLOAT_EQ(values[1], 22.0f);

    // A failed read leaves nothing for the container to take as new samples.
    adapter->readAnswer = -3;
    EXPECT_EQ(unit->readValues(), -3);
    EXPECT_EQ(unit->getSamples().first, 0);
}

TEST_F(TemperatureUnitTest, MissingCalibrationBlocks)
{
    adapter->calibration.erase(1);  // no cold junction: thermocouples report their own temperature
    auto* unit = activated<core::CT4SU_2T>(adapter);
    adapter->pending = {kColdJunction22C, kThermocouple6000, 0};
    unit->readValues();
    // Without block 1 the leading word does not compensate the row, so 6000 alone gives 349.468.
    EXPECT_NEAR(unit->getSamples().second[0], 349.468f, 2e-2f);
    EXPECT_NEAR(unit->getSamples().second[1], 0.0f, 1e-6f);
}

TEST_F(TemperatureUnitTest, TemperatureChannelsIgnoreTheBlocksCalibrationPair)
{
    // Calibration pair gain 2 and offset 5 on block 1; the sixth field is the block number.
    adapter->calibration[1] = {0.0f, 1.0f, 0.0f, 2.0f, 5.0f, 1};
    other->calibration[1] = adapter->calibration[1];
    auto* pt100 = activated<core::CT4SU_PT100>(adapter);
    auto* twoT = activated<core::CT4SU_2T>(other);

    float value = 0x0320;
    pt100->convertChannelValue(0, value, 0);
    // Still 25, not 2 × 25 + 5.
    EXPECT_FLOAT_EQ(value, 25.0f);
    other->pending = {kColdJunction22C, 0, 0};
    twoT->readValues();
    // The cold junction still reads 22 with the pair ignored.
    EXPECT_NEAR(twoT->getSamples().second[0], 22.0f, 1e-3f);
}

TEST_F(TemperatureUnitTest, CurrentValuesIncludeTheCompensationReading)
{
    auto* unit = activated<core::CT4SU_2T>(adapter);
    // Single values in interface order: cold junction first, then T1 and T2.
    adapter->singleValues = {kColdJunction22C, 0, kThermocouple6000};
    // The count includes the compensation value.
    EXPECT_EQ(unit->readCurrentValues(), 3);
    EXPECT_NEAR(unit->getChannel(0)->getValue(), 22.0f, 1e-3f);
    // 6000 over a 22 °C cold junction: 22 + 349.468.
    EXPECT_NEAR(unit->getChannel(1)->getValue(), 371.468f, 2e-2f);
}

TEST_F(TemperatureUnitTest, MasksShiftByTheCompensationChannel)
{
    auto* unit = activated<core::CT4SU_2T>(adapter);
    unit->setChannelMask(1, 0b01);  // T1 only
    // The unit mask moves up one bit and gains bit 0 for the cold junction: 0b01 becomes 0b011.
    EXPECT_EQ(adapter->channelMask, 0b011);
    EXPECT_EQ(unit->getActiveChannelCount(0), 1);
    EXPECT_EQ(unit->getActiveChannelCount(1), 2);
    EXPECT_EQ(unit->getActiveChannelPosition(0), 0);
    EXPECT_EQ(unit->getActiveChannelPosition(1), -2);  // T2 not active

    adapter->channelMask = 0b111;
    // Reading drops bit 0 and shifts down: 0b111 gives 0b11.
    EXPECT_EQ(unit->readChannelMask(), 0b11);
    EXPECT_EQ(unit->getActiveChannelPosition(1), 1);

    auto* chemistry = activated<core::CT4SU_Chemistry>(other);
    chemistry->setChannelMask(1, 0b101);
    // 0b101 shifted up is 0b1010; adding the cold-junction bit gives 0b1011.
    EXPECT_EQ(other->channelMask, 0b1011);
    // The electrode at position 2 is the second active channel, index 1.
    EXPECT_EQ(chemistry->getActiveChannelPosition(2), 1);
    other->channelMask = 0b1111;
    EXPECT_EQ(chemistry->readChannelMask(), 0b111);
    EXPECT_EQ(chemistry->getActiveChannelCount(0), 3);

    // Rows follow the mask: cold junction and T2 only.
    chemistry->setChannelMask(1, 0b010);
    // Two words per row: row 1 is 22 °C with T2 at 0 V, and row 2 is 0 °C with T2 at 6000.
    other->pending = {kColdJunction22C, 0, 0, kThermocouple6000};
    chemistry->readValues();
    auto [count, values] = chemistry->getSamples();
    ASSERT_EQ(count, 2);
    EXPECT_NEAR(values[0], 22.0f, 1e-3f);
    EXPECT_NEAR(values[1], 349.468f, 2e-2f);

    other->maskAnswer = -100;
    // A negative answer to the mask write throws.
    EXPECT_THROW(chemistry->setChannelMask(1, 0b1), std::runtime_error);
    EXPECT_NO_THROW(unit->setChannelMask(1, -1));  // no overflow on a nonsense mask
}

TEST_F(TemperatureUnitTest, TwoThermocouplesSwitchOnTheirInterfaceChannelsWhenCreated)
{
    core::registerT4SensorUnits();
    core::CDeviceWithT4Sensor device(adapter);
    device.createSensor(core::CT4SU_2T::kSensorId);
    // Creation switches all three interface channels on in one mask write, on port 0.
    EXPECT_EQ(adapter->channelMask, 0b111);
    EXPECT_EQ(adapter->maskPorts, std::vector<int>{0});
}

TEST_F(TemperatureUnitTest, CalibrationGoesToTheChannelsInterfaceIndex)
{
    auto* unit = activated<core::CT4SU_Thermodynamics>(adapter);
    // Position 2 is channel number 4, which is written as interface channel 3 on port 1; the call
    // returns 1.
    EXPECT_EQ(unit->calibrateOffsetAndGain(2, 0.5f, 2.0f), 1);
    EXPECT_FLOAT_EQ(unit->getChannel(2)->getOffset(), 0.5f);
    EXPECT_FLOAT_EQ(unit->getChannel(2)->getGain(), 2.0f);
    // An offset-only calibration writes gain 1, and position 0 goes to interface channel 1. The
    // one-point request below, with soll 20 and ist 21, writes offset 20 - 21 = -1 and gain 1 to
    // interface channel 2.
    unit->calibrateOffset(0, -1.25f);
    // The front end's one-point calibration reaches the same write.
    unit->applySettingsDiff(testsupport::parseJson(
        R"({"additional":{"calibrationStatus":"1","calibrationType":"1","channelNumber":"1",)"
        R"("sollValue1":"20","istValue1":"21"}})"));

    auto* chemistry = activated<core::CT4SU_Chemistry>(other);
    chemistry->calibrateOffsetAndGain(2, 0.1f, 1.1f);  // pH view
    // In the voltage view the electrode's writes go to interface channel 4 rather than 3.
    chemistry->getChannel(2)->setUnit(16);
    chemistry->calibrateOffsetAndGain(2, 0.2f, 1.2f);  // voltage view
    chemistry->calibrateOffsetAndGain(1, 0.3f, 1.3f);  // thermocouple T2

    unit->activate(false);
    unit->calibrateOffsetAndGain(0, 9.0f, 9.0f);  // inactive: nothing

    using Write = ScriptedT4Adapter::CalibrationWrite;
    auto expectWrites = [](const std::vector<Write>& writes, const std::vector<Write>& expected) {
        ASSERT_EQ(writes.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(writes[i].port, expected[i].port) << i;
            EXPECT_EQ(writes[i].channel, expected[i].channel) << i;
            EXPECT_FLOAT_EQ(writes[i].offset, expected[i].offset) << i;
            EXPECT_FLOAT_EQ(writes[i].gain, expected[i].gain) << i;
        }
    };
    expectWrites(adapter->calibrationWrites, {{1, 3, 0.5f, 2.0f}, {1, 1, -1.25f, 1.0f}, {1, 2, -1.0f, 1.0f}});
    expectWrites(other->calibrationWrites, {{1, 3, 0.1f, 1.1f}, {1, 4, 0.2f, 1.2f}, {1, 2, 0.3f, 1.3f}});
}

TEST_F(TemperatureUnitTest, ElectrodeViewsSwitchCalculatorAndRange)
{
    auto* unit = activated<core::CT4SU_Chemistry>(adapter);
    adapter->calibration[5].offset = 10.0f;  // marks the voltage block
    auto* electrode = unit->getChannel(2);
    ASSERT_EQ(adapter->sensorCommands.size(), 1u);  // the pH range, sent when built
    EXPECT_EQ(adapter->sensorCommands[0].value, 0);

    electrode->setUnit(16);
    EXPECT_EQ(electrode->getUnit(), 16);
    EXPECT_NEAR(electrode->calculateValue(32767), 2499.962f, 1e-2f);
    // A fresh voltage block replaces the shown calculator in place.
    adapter->getSensorCalibrationParameters(electrode, 1, 5);
    // Block 5's offset 10 is added to the 2499.962 of the voltage view.
    EXPECT_NEAR(electrode->calculateValue(32767), 2509.962f, 1e-2f);

    electrode->setUnit(22);
    EXPECT_FLOAT_EQ(electrode->calculateValue(0), 7.0f);

    ASSERT_EQ(adapter->sensorCommands.size(), 3u);
    // Range commands 0x4C on port 1, channel 3: value 1 on switching to unit 16 and 0 on switching
    // back to unit 22.
    for (const auto& [command, value] : {std::pair{adapter->sensorCommands[1], 1}, {adapter->sensorCommands[2], 0}}) {
        EXPECT_EQ(command.code, 0x4C);
        EXPECT_EQ(command.port, 1);
        EXPECT_EQ(command.what, 3);
        EXPECT_EQ(command.value, value);
    }
}

TEST_F(TemperatureUnitTest, TemperaturesShowInCelsiusKelvinOrFahrenheit)
{
    auto* pt100 = activated<core::CT4SU_PT100>(adapter);
    auto* twoT = activated<core::CT4SU_2T>(other);
    // Unit 9 adds 273.15 (25 gives 298.15), and unit 10 takes × 1.8 + 32 (25 gives 77, 22 gives
    // 71.6).
    const struct {
        int unit;
        float pt100;
        float thermocouple;
    } cases[] = {{8, 25.0f, 22.0f}, {9, 298.15f, 295.15f}, {10, 77.0f, 71.6f}};
    for (const auto& c : cases) {
        pt100->getChannel(0)->setUnit(c.unit);
        float value = 0x0320;
        pt100->convertChannelValue(0, value, 0);
        EXPECT_NEAR(value, c.pt100, 1e-4f) << c.unit;

        // The 2T's channel 0 at 0 V shows its row's 22 °C cold junction in the chosen unit.
        twoT->getChannel(0)->setUnit(c.unit);
        other->pending = {kColdJunction22C, 0, 0};
        twoT->readValues();
        EXPECT_NEAR(twoT->getSamples().second[0], c.thermocouple, 1e-3f) << c.unit;
    }
}

TEST(TemperatureUnitRegistration, FactoryBuildsEachUnitById)
{
    core::registerT4SensorUnits();
    core::registerT4SensorUnits();  // idempotent
    // Ids with their maximum measuring rates.
    const struct {
        int id;
        float maxRate;
    } units[] = {{1, 4.0f}, {3, 100.0f}, {12, 5.0f}, {13, 5.0f}};
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    for (const auto& u : units) {
        ASSERT_TRUE(core::CT4SensorFactory::instance().hasUnit(u.id)) << u.id;
        core::CSensor* unit = core::CT4SensorFactory::instance().create(u.id, adapter);
        EXPECT_EQ(unit->getSensorType(), u.id);
        EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), u.maxRate) << u.id;
        EXPECT_EQ(unit->getChannelCount(1), 0) << u.id;  // no channels before activation
        // The interface reports the unit just created as its sensor.
        EXPECT_EQ(adapter->getSensor().get(), unit);
    }
}
