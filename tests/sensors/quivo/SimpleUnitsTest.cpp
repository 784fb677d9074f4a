#include "core/QxrBleDevice.h"
#include "sensors/quivo/QXRSU_SimpleUnits.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "sensors/quivo/QxrValueCalculators.h"
#include "tests/core/QxrCalibration.h"
#include "tests/sensors/quivo/RecordingQxrAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace core;
using testsupport::parseJson;

namespace {

template <class Unit>
struct Attached {
    template <class... Args>
    explicit Attached(Args... args)
    {
        unit = attachSensor<Unit>(adapter, args...);
    }
    ~Attached() { adapter->setSensor(nullptr); }

    std::vector<float> samples()
    {
        const auto [count, values] = unit->getSamples();
        return std::vector<float>(values, values + count);
    }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
    Unit* unit = nullptr;
};

QxrCalibrationRecord record(int offset, int raw1, int raw2, int value1, int value2, int decimals, int low = 0,
                            int high = 0)
{
    QxrCalibrationRecord r;
    r.rawOffset = offset;
    r.rawPoint1 = raw1;
    r.rawPoint2 = raw2;
    r.valuePoint1 = value1;
    r.valuePoint2 = value2;
    r.decimals = decimals;
    r.rangeMin = low;
    r.rangeMax = high;
    r.channelNumber = 1;
    return r;
}

float run(CQxrValueCalculator& calculator, float raw)
{
    calculator.calculate(raw);
    return raw;
}

// The unit's thermocouple conversion done by hand: the cold junction's
// voltage through the compensation calculator, then the thermocouple's.
float thermocoupleCelsius(const QxrCalibrationRecord& r, float thermocouple, float coldJunction)
{
    su_qxr_thermocouple::CQXRValCalThermocoupleComp junction(8, 1, 2, QxrCalibrationRecord{});
    su_qxr_thermocouple::CQXRValCalThermocouple couple(8, 1, 1, r);
    couple.setCompensationInput(run(junction, coldJunction));
    return run(couple, thermocouple);
}

}  // namespace

TEST(SimpleUnitsTest, ConversionVectors)
{
    using namespace su_qxr_Conductivity;
    const QxrCalibrationRecord none{};
    struct Row {
        const char* what;
        std::function<std::unique_ptr<CQxrValueCalculator>()> make;
        float raw;
        float expected;
        float tolerance;
    };
    const QxrCalibrationRecord ionRecord = record(0, 500, 441, 1000, 10000, 2, 1, 100000);
    const Row rows[] = {
        {"CO2 400", [&] { return std::make_unique<su_qxr_CO2::CQXRValCalCO2>(39, 1, none); }, 400, 800, 0},
        {"Pt1000 10000", [&] { return std::make_unique<su_qxr_WideRangeTemp::CQXRValCalWideRangeTemp>(8, 1, none); },
         10000, 0, 1e-4f},
        {"Pt1000 13851", [&] { return std::make_unique<su_qxr_WideRangeTemp::CQXRValCalWideRangeTemp>(8, 1, none); },
         13851, 100, 1e-3f},
        {"table A 998", [&] { return std::make_unique<CQXRValCalTemperatur>(8, 1, none); }, 998, 0, 0},
        {"table A 500", [&] { return std::make_unique<CQXRValCalTemperatur>(8, 1, none); }, 500, 0, 0},
        {"table A 2785", [&] { return std::make_unique<CQXRValCalTemperatur>(8, 1, none); }, 2785, 40, 0},
        {"table A 4000", [&] { return std::make_unique<CQXRValCalTemperatur>(8, 1, none); }, 4000, 40, 0},
        {"table A 1058", [&] { return std::make_unique<CQXRValCalTemperatur>(8, 1, none); }, 1058, 1.5f, 1e-5f},
        // Only the low 16 bits count: 65536 + 1058.
        {"table A high bits", [&] { return std::make_unique<CQXRValCalTemperatur>(8, 1, none); }, 66594, 1.5f, 1e-5f},
        // 2024 is 25 °C in table B: no compensation; 2653 is 40 °C: / 1.282.
        {"conductivity 25 °C", [&] { return std::make_unique<CQXRValCalConductivity>(46, 1, record(0, 0, 1000, 0, 1000, 1)); },
         float((2024u << 16) | 5000u), 500, 1e-3f},
        {"conductivity 40 °C", [&] { return std::make_unique<CQXRValCalConductivity>(46, 1, record(0, 0, 1000, 0, 1000, 0)); },
         float((2653u << 16) | 1280u), 1280 / 1.282f, 1e-2f},
        {"surface 222", [&] { return std::make_unique<su_qxr_SurfaceTemperature::CQXRValCalSurfaceTemperature>(8, 1, none); },
         222, 155, 0},
        {"surface 248", [&] { return std::make_unique<su_qxr_SurfaceTemperature::CQXRValCalSurfaceTemperature>(8, 1, none); },
         248, 150, 0},
        {"surface 13512", [&] { return std::make_unique<su_qxr_SurfaceTemperature::CQXRValCalSurfaceTemperature>(8, 1, none); },
         20000, -55, 0},
        // The offset is taken off first.
        {"surface offset", [&] {
             return std::make_unique<su_qxr_SurfaceTemperature::CQXRValCalSurfaceTemperature>(8, 1, record(100, 0, 0, 0, 0, 0));
         }, 348, 150, 0},
        // Readings at the two points give their concentrations; one decade
        // further gives ten times more, held at the upper limit.
        {"ion point 1", [&] { return std::make_unique<su_qxr_ion::CQXRValCalion>(79, 1, ionRecord); }, 500, 10, 1e-3f},
        {"ion point 2", [&] { return std::make_unique<su_qxr_ion::CQXRValCalion>(79, 1, ionRecord); }, 441, 100, 1e-2f},
        {"ion above", [&] { return std::make_unique<su_qxr_ion::CQXRValCalion>(79, 1, ionRecord); }, 264, 1000, 0},
        {"ion below", [&] { return std::make_unique<su_qxr_ion::CQXRValCalion>(79, 1, ionRecord); }, 900, 0.01f, 1e-6f},
        // Word 3 of 0: the first concentration is 1.0.
        {"ion c1 of 0", [&] {
             return std::make_unique<su_qxr_ion::CQXRValCalion>(79, 1, record(0, 500, 441, 0, 1000, 2, 1, 100000));
         }, 500, 1, 1e-4f},
        // Equal readings: no slope, the reading passes into the clamp.
        {"ion equal readings", [&] {
             return std::make_unique<su_qxr_ion::CQXRValCalion>(79, 1, record(0, 500, 500, 1000, 10000, 2, 1, 100000));
         }, 7, 7, 0},
        // Equal concentrations would make the slope infinite: refused the same way.
        {"ion equal concentrations", [&] {
             return std::make_unique<su_qxr_ion::CQXRValCalion>(79, 1, record(0, 500, 441, 1000, 1000, 2, 1, 100000));
         }, 7, 7, 0},
        {"energy -1 mV", [&] { return std::make_unique<su_qxr_Energy::CQXRValCalEnVoltage>(11, 1, record(0, 0, 1, 0, 1, 0)); },
         65535, -0.001f, 1e-7f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto calculator = row.make();
        const float value = run(*calculator, row.raw);
        EXPECT_TRUE(std::isfinite(value));
        EXPECT_NEAR(value, row.expected, row.tolerance);
    }
}

// The decimals come from a sensor byte: beyond 18 the power of ten is no
// 64-bit integer, and the divisor stays that of 18 decimals.
TEST(SimpleUnitsTest, IonDecimalsBeyondAWholeNumberKeepTheLargestDivisor)
{
    const auto ion = [](int decimals) {
        su_qxr_ion::CQXRValCalion calculator(79, 1, record(0, 500, 441, 1000, 10000, decimals, 1, 100000));
        return run(calculator, 470);
    };
    const float at18 = ion(18);
    EXPECT_TRUE(std::isfinite(at18));
    for (int decimals : {19, 40, 255})
        EXPECT_EQ(ion(decimals), at18) << decimals;
}

TEST(SimpleUnitsTest, ThePackedConductivityKeepsItsLowBits)
{
    using namespace su_qxr_Conductivity;
    Attached<CQXRSU_Conductivity> c;
    c.adapter->records[1] = record(0, 0, 1000, 0, 1000, 0);
    c.adapter->records[2] = record(0, 0, 1000, 0, 1000, 0);
    c.unit->activate(true);
    // 2024 << 16 | 36865 is no float: converted as one, it reads 36864.
    const std::uint32_t packed = (2024u << 16) | 36865u;
    ASSERT_NE(static_cast<std::uint32_t>(static_cast<float>(packed)), packed);
    c.adapter->singleValues = {static_cast<int>(packed), 1058};
    ASSERT_EQ(c.unit->readCurrentValues(), 2);
    EXPECT_FLOAT_EQ(c.unit->getChannel(0)->getValue(), 36865.0f);
    EXPECT_NEAR(c.unit->getChannel(1)->getValue(), 1.5f, 1e-5f);
}

TEST(SimpleUnitsTest, TheFactoryBuildsEveryTypeWithItsRateAndChannels)
{
    registerQxrSensorUnits();
    struct Row {
        int typeId;
        float maxRate;
        std::vector<int> units;
        int mask;
        int mode;  // after activation
    };
    const Row rows[] = {
        {10013, 100.0f, {22}, 1, 0},  {10014, 10.0f, {46, 8}, 3, 0}, {10017, 1.0f, {39}, 1, 0},
        {10024, 10.0f, {8}, 7, 0},    {10027, 10.0f, {8}, 1, 0},     {10030, 100.0f, {79}, 1, 0},
        {10031, 100.0f, {78}, 1, 0},  {10032, 100.0f, {80}, 1, 0},   {10033, 100.0f, {81}, 1, 0},
        {10034, 100.0f, {77}, 1, 0},  {10035, 100.0f, {16}, 1, 0},   {10041, 500.0f, {11, 17}, 3, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typeId);
        auto adapter = std::make_shared<RecordingQxrAdapter>();
        CSensor* sensor = CQxrSensorFactory::instance().create(row.typeId, adapter);
        ASSERT_TRUE(sensor);
        auto* unit = static_cast<CQxrSensor*>(sensor);
        EXPECT_EQ(unit->getSensorType(), row.typeId);
        EXPECT_FLOAT_EQ(unit->getMaxRate(), row.maxRate);
        unit->activate(true);
        ASSERT_EQ(unit->getChannelCount(0), static_cast<int>(row.units.size()));
        for (std::size_t i = 0; i < row.units.size(); ++i)
            EXPECT_EQ(unit->getChannel(static_cast<int>(i))->getValueUnit(), row.units[i]);
        EXPECT_EQ(adapter->channelMask, row.mask);
        EXPECT_EQ(unit->getSensorMode(), row.mode);
        unit->activate(false);
        EXPECT_EQ(unit->getChannelCount(0), 0);
        adapter->setSensor(nullptr);
    }
}

TEST(SimpleUnitsTest, IonTypesOnlyAndTheirUnitCodeStays)
{
    auto adapter = std::make_shared<RecordingQxrAdapter>();
    try {
        CQXRSU_ion unit(adapter, 10029);
        FAIL() << "an ion unit for 10029";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not possible to initate this Sensor as ion");
    }
    EXPECT_THROW(su_qxr_ion::CQXRChannel_ion(adapter, 10035), std::runtime_error);

    Attached<CQXRSU_ion> ion(10032);
    ion.unit->activate(true);
    CQxrChannel* channel = ion.unit->getChannel(0);
    EXPECT_EQ(channel->getValueUnit(), 80);
    channel->setCalibration(record(0, 500, 441, 1000, 10000, 2, 1, 100000));
    EXPECT_EQ(channel->getValueUnit(), 80);
    // A code the front end sets survives the next configuration too.
    channel->setUnit(77);
    channel->setCalibration(record(0, 500, 441, 1000, 10000, 2, 1, 100000));
    EXPECT_EQ(channel->getValueUnit(), 77);
}

TEST(SimpleUnitsTest, ModesFollowedKeptOrRefused)
{
    Attached<CQXRSU_CO2> co2;
    co2.adapter->records[1] = record(0, 0, 1, 0, 1, 0);
    co2.unit->activate(true);
    // The first activation tells the sensor mode 1 twice: once directly, once from mode 0.
    EXPECT_EQ(co2.adapter->events, (std::vector<std::string>{"clock", "register 1", "mode 1,0,1", "mode 1,0,1"}));
    co2.adapter->events.clear();
    EXPECT_EQ(co2.unit->setSensorModeText("3"), 1);
    EXPECT_EQ(co2.unit->getSensorMode(), 3);
    EXPECT_EQ(co2.adapter->events, std::vector<std::string>{"mode 1,0,4"});
    EXPECT_FALSE(co2.unit->setSensorMode(3));
    // A mode the sensor has not: refused, nothing sent or stored.
    co2.adapter->events.clear();
    EXPECT_THROW(co2.unit->setSensorMode(-2), std::invalid_argument);
    EXPECT_THROW(co2.unit->setSensorMode(255), std::invalid_argument);
    EXPECT_TRUE(co2.adapter->events.empty());
    EXPECT_EQ(co2.unit->getSensorMode(), 3);
    co2.adapter->singleValues = {400};
    ASSERT_EQ(co2.unit->readCurrentValues(), 1);
    EXPECT_FLOAT_EQ(co2.unit->getChannel(0)->getValue(), 800.0f);

    Attached<CQXRSU_ph> ph;
    ph.unit->activate(true);
    ph.adapter->events.clear();
    EXPECT_FALSE(ph.unit->setSensorModeByName("3"));
    EXPECT_EQ(ph.unit->getSensorMode(), 0);
    // Through the settings diff the pH unit keeps a mode, telling no one.
    ph.unit->applySettingsDiff(parseJson(R"({"additional":{"mode":2}})"));
    EXPECT_EQ(ph.unit->getSensorMode(), 2);
    EXPECT_TRUE(ph.adapter->events.empty());
    EXPECT_THROW(ph.unit->applySettingsDiff(parseJson(R"({"additional":{"mode":300}})")), std::invalid_argument);
    EXPECT_EQ(ph.unit->getSensorMode(), 2);

    Attached<CQXRSU_Energy> energy;
    energy.unit->activate(true);
    EXPECT_EQ(energy.unit->getSensorMode(), -1);
    EXPECT_EQ(energy.adapter->events, (std::vector<std::string>{"clock", "register 2", "register 2", "mode 1,0,1"}));
}

TEST(SimpleUnitsTest, ThermocoupleIdleValueIsAPackedPair)
{
    Attached<CQXRSU_Thermocouple> t;
    const QxrCalibrationRecord r = record(0, 0, 1000, 0, 1000, 3, 0, 1372);
    t.adapter->records[1] = r;
    t.unit->activate(true);
    ASSERT_EQ(t.unit->getChannelCount(0), 1);
    EXPECT_EQ(t.adapter->channelMask, 7);
    auto* junction = t.unit->compensationChannel();
    ASSERT_TRUE(junction);
    EXPECT_EQ(junction->getChannelNumber(), 2);
    EXPECT_EQ(junction->getUnit(), 0);
    EXPECT_TRUE(junction->hasCalculator());
    EXPECT_EQ(t.unit->getSettings().get_child("channels").size(), 1u);

    // Upper half -2 (the cold junction), lower half 16.
    t.adapter->singleValues = {-131056, 0};
    ASSERT_EQ(t.unit->readCurrentValues(), 2);
    EXPECT_FLOAT_EQ(t.unit->getChannel(0)->getValue(), thermocoupleCelsius(r, 16.0f, -2.0f));
    EXPECT_FLOAT_EQ(t.unit->getChannel(0)->getRawValue(), 16.0f);
    EXPECT_FLOAT_EQ(junction->getRawValue(), -2.0f);
    // 3.130 mV on a junction at 25 °C (0.9656 mV): 4.0956 mV, 100 °C.
    t.adapter->singleValues = {static_cast<int>((2133u << 16) | 3130u), 0};
    ASSERT_EQ(t.unit->readCurrentValues(), 2);
    EXPECT_NEAR(t.unit->getChannel(0)->getValue(), 100.0f, 0.05f);
}

TEST(SimpleUnitsTest, ThermocoupleRecordsPairsAndAveragesWhileTheWindowFills)
{
    Attached<CQXRSU_Thermocouple> t;
    const QxrCalibrationRecord r = record(0, 0, 1000, 0, 1000, 3, 0, 1372);
    t.adapter->records[1] = r;
    t.unit->activate(true);
    t.unit->setChannelMask(0, 1);
    // Two batches of one block: two pairs, then one; the status halved.
    t.adapter->chunks.push_back({10, 1, {4, 1000, 2133, 2000, 2133, 2, 3130, 2133}, 0});
    EXPECT_EQ(t.unit->readValues(), 5);
    const std::vector<float> expected = {thermocoupleCelsius(r, 1000, 2133), thermocoupleCelsius(r, 2000, 2133),
                                         thermocoupleCelsius(r, 3130, 2133)};
    EXPECT_EQ(t.samples(), expected);

    // A window of 3: the mean of what has been seen until three are in.
    t.unit->getChannel(0)->setAverage(3);
    t.adapter->chunks.push_back({10, 1, {8, 1000, 2133, 2000, 2133, 3130, 2133, 1000, 2133}, 0});
    t.unit->readValues();
    const auto averaged = t.samples();
    ASSERT_EQ(averaged.size(), 4u);
    EXPECT_FLOAT_EQ(averaged[0], expected[0]);
    EXPECT_NEAR(averaged[1], (expected[0] + expected[1]) / 2, 1e-4f);
    EXPECT_NEAR(averaged[2], (expected[0] + expected[1] + expected[2]) / 3, 1e-4f);
    EXPECT_NEAR(averaged[3], (expected[1] + expected[2] + expected[0]) / 3, 1e-4f);

    // An odd entry, a cut-off batch and nothing new convert nothing wrong.
    t.adapter->chunks.push_back({4, 1, {3, 1000, 2133, 2000}, 0});
    t.unit->readValues();
    EXPECT_EQ(t.samples().size(), 1u);
    t.adapter->chunks.push_back({0, 1, {}, -1});
    EXPECT_EQ(t.unit->readValues(), -1);
}

TEST(SimpleUnitsTest, ConductivityRecordsPackedPairsAndTemperatures)
{
    Attached<CQXRSU_Conductivity> c;
    c.adapter->records[1] = record(0, 0, 1000, 0, 1000, 0);
    c.adapter->records[2] = record(0, 0, 1000, 0, 1000, 0);
    c.unit->activate(true);
    ASSERT_EQ(c.adapter->channelMask, 3);
    // The vector's pair: 36864 with 2000 packs into 131108864.
    EXPECT_EQ((36864u & 0xFFFF) | (2000u << 16), 131108864u);
    su_qxr_Conductivity::CQXRValCalConductivity reference(46, 1, record(0, 0, 1000, 0, 1000, 0));
    const float at2000 = reference.conductivity(131108864u);
    const float at2024 = reference.conductivity((2024u << 16) | 100u);

    // Both channels: two batches, each two pairs of block 0 and two cell readings.
    c.adapter->chunks.push_back(
        {7, 2, {4, 2, 36864, 2000, 100, 2024, 998, 2785, 4, 2, 100, 2024, 36864, 2000, 1058, 998}, 0});
    EXPECT_EQ(c.unit->readValues(), 7);
    EXPECT_EQ(c.samples(), (std::vector<float>{at2000, 0, 100, 40, 100, 1.5f, at2000, 0}));

    // Only the temperature: the pairs are passed over, each cell reading counts.
    c.unit->setChannelMask(0, 2);
    c.adapter->chunks.push_back({7, 2, {4, 2, 36864, 2000, 100, 2024, 998, 2785}, 0});
    c.unit->readValues();
    EXPECT_EQ(c.samples(), (std::vector<float>{0, 40}));
    // A sensor asked for the temperature alone sends its block only.
    c.adapter->chunks.push_back({7, 1, {2, 1058, 2785}, 0});
    c.unit->readValues();
    EXPECT_EQ(c.samples(), (std::vector<float>{1.5f, 40}));
    // Counts beyond the data stop at its end.
    c.adapter->chunks.push_back({7, 2, {400, 2, 36864, 2000}, 0});
    c.unit->readValues();
    EXPECT_TRUE(c.samples().empty());
    EXPECT_NE(at2024, 0.0f);
}

TEST(SimpleUnitsTest, ConductivityCalibrationGoesToTheSensorAndComesBack)
{
    Attached<CQXRSU_Conductivity> c;
    QxrCalibrationRecord r = record(0, 0, 1000, 0, 2000, 0);
    r.channelNumber = 3;
    c.unit->setChannelCalibration(r);  // inactive: nothing
    EXPECT_TRUE(c.adapter->writtenRecords.empty());
    c.unit->activate(true);
    EXPECT_THROW(c.unit->setChannelCalibration(r), std::runtime_error);
    EXPECT_TRUE(c.adapter->writtenRecords.empty());
    r.channelNumber = 2;
    c.unit->setChannelCalibration(r);
    ASSERT_EQ(c.adapter->writtenRecords.size(), 1u);
    EXPECT_EQ(c.adapter->channelList.size(), 2u);
    EXPECT_EQ(c.adapter->channelInfoRequests, 1);
    // Not installed directly: the sensor's reply installs it.
    EXPECT_FALSE(c.unit->getChannel(1)->hasCalculator());
}
