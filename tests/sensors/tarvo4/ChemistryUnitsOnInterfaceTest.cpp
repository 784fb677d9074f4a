/*
 * Drives the chemistry units through the real adapter against a simulated interface bus. Each test
 * adds a simulated device under a serial, opens an adapter on that serial with the shared fake
 * clock, and lets the sensor factory build the unit by its numeric id. The first test checks
 * channel counts, calculators and idle readings. The second inspects the raw writes the simulated
 * interface recorded after a settings change. The fixture registers the units before each test,
 * ahead of any factory call.
 */
#include "tests/devices/tarvo4/SimulatedRoad.h"
#include "tests/sensors/tarvo4/T4UnitTestSupport.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

// The conductivity, pH and oxygen units on a real adapter over the simulated
// interface: calibration blocks read through the protocol, idle values that
// read as a plausible solution or gas, and the range and mode writes the
// interface records.
namespace {

using Write = sim::CSimulatedTarvo4::Write;
using WriteRow = std::tuple<int, int, int, std::uint32_t>;

// Keeps only writes with command 0x4C, the code the conductivity tests name as the range command,
// or 0x63, which carries the oxygen mode in the second test. Each row holds command, port, id and
// value, in the order the interface recorded them.
std::vector<WriteRow> rangeAndCommandWrites(const sim::CSimulatedTarvo4& interface)
{
    std::vector<WriteRow> rows;
    for (const Write& w : interface.writes())
        if (w.command == 0x4C || w.command == 0x63)
            rows.emplace_back(w.command, w.port, w.id, w.value);
    return rows;
}

class ChemistryUnitsOnInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override { core::registerT4SensorUnits(); }

    FakeClock clock;
    // Declared after the clock, so the clock is already built when the scope is constructed with
    // it; members are initialised in declaration order.
    SimulatedBusScope scope{clock};
};

}  // namespace

TEST_F(ChemistryUnitsOnInterfaceTest, EachUnitReadsItsBlocksAndPlausibleValues)
{
    const struct {
        int sensorId;
        std::vector<float> expected;  // idle value per channel
        std::vector<float> tolerance;
    } cases[] = {
        {9, {25.0f, 1000.0f}, {1.5f, 50.0f}},
        {10, {25.0f, 1000.0f}, {1.5f, 50.0f}},
        {11, {7.0f}, {0.15f}},
        {32, {20.9f, 22.0f}, {0.5f, 0.6f}},
    };
    for (const auto& c : cases) {
        // Gives each case its own device, for example SIM-C9 for id 9, so the adapter opens the
        // interface added just above.
        const std::string serial = "SIM-C" + std::to_string(c.sensorId);
        scope.bus->add({"Tarvo4 Cordo-Link", serial, c.sensorId});
        auto adapter = openAdapter(clock, serial);
        core::CSensor* unit = core::CT4SensorFactory::instance().create(c.sensorId, adapter);
        ASSERT_NE(unit, nullptr) << c.sensorId;
        unit->activate(true);
        ASSERT_EQ(unit->getChannelCount(0), static_cast<int>(c.expected.size())) << c.sensorId;
        ASSERT_GE(unit->readCurrentValues(), 0) << c.sensorId;
        auto* t4 = static_cast<core::CT4Sensor*>(unit);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_TRUE(t4->getChannel(static_cast<int>(i))->hasCalculator()) << c.sensorId << " channel " << i;
            // Each tolerance brackets its idle value; for example 25 ± 1.5 accepts 23.5 to 26.5 on
            // the first conductivity channel.
            EXPECT_NEAR(t4->getChannel(static_cast<int>(i))->getValue(), c.expected[i], c.tolerance[i])
                << c.sensorId << " channel " << i;
        }
    }
}

TEST_F(ChemistryUnitsOnInterfaceTest, RangeAndModeWritesReachTheInterface)
{
    auto conductivityInterface = scope.bus->add({"Tarvo4 Cordo-Link", "SIM-C10", 10});
    auto oxygenInterface = scope.bus->add({"Tarvo4 Cordo-Link", "SIM-C32", 32});
    auto conductivityAdapter = openAdapter(clock, "SIM-C10");
    auto oxygenAdapter = openAdapter(clock, "SIM-C32");
    auto& factory = core::CT4SensorFactory::instance();

    core::CSensor* conductivity = factory.create(10, conductivityAdapter);
    conductivity->activate(true);
    conductivity->applySettingsDiff(t4unittest::settings("", {t4unittest::fieldChange(1, "range", "4")}));
    // Range 4 arrives as two range writes with values 5 and 2, the same pair the conductivity
    // range table expects for range 4.
    EXPECT_EQ(rangeAndCommandWrites(*conductivityInterface),
              (std::vector<WriteRow>{{0x4C, 1, 255, 5}, {0x4C, 1, 255, 2}}));

    core::CSensor* oxygen = factory.create(32, oxygenAdapter);
    oxygen->activate(true);
    oxygen->applySettingsDiff(t4unittest::settings(R"("mode":"3")"));
    // The rows cover everything recorded since the interface was added, so the 0 written before
    // the requested mode 3 is part of the expected list.
    EXPECT_EQ(rangeAndCommandWrites(*oxygenInterface), (std::vector<WriteRow>{{0x63, 1, 255, 0}, {0x63, 1, 255, 3}}));
}
