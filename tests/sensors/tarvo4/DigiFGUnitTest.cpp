// The function generator's built-in unit on the real adapter and the
// simulated generator: its frequency channel, the generator settings read
// into the tree and the settings changes written to the generator.
#include "devices/tarvo4/USBDigiFGAdapter.h"
#include "sensors/tarvo4/VirtualSU_DigiFG.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace {

using core::CUSBDigiFGAdapter;
using core::CVirtualSU_DigiFG;
using Write = sim::CSimulatedTarvo4::Write;

// The generator's port. generatorWrites keeps only command 0x11 writes on this port.
constexpr int kGenerator = 0x0100;

// The settings under "sonder" in the order the tree holds them.
std::vector<std::string> sonderKeys(const pt::ptree& settings)
{
    std::vector<std::string> keys;
    // A tree without a sonder child gives an empty list. A ptree keeps children in insertion
    // order, so the list shows the order in which the unit added them.
    if (const auto sonder = settings.get_child_optional("sonder"))
        for (const auto& [key, value] : *sonder)
            keys.push_back(key);
    return keys;
}

class DigiFGUnitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Type 254 is what the unit later reports as its sensor type; the adapter below opens this
        // device by its serial FG01.
        device = scope.bus->add({"Function Generator 40817.55", "FG01", 254});
        adapter = std::make_shared<CUSBDigiFGAdapter>(createFTDIWrapper(), clock.timing());
        adapter->setSerial("FG01");
        adapter->open();
        // A fatal failure in SetUp skips the test body, so no test runs against an unidentified
        // adapter.
        ASSERT_TRUE(adapter->isIdentified());
        unit = core::attachSensor<CVirtualSU_DigiFG>(adapter);
        // By the time onCreated returns, the generator channel has been switched on, as the first
        // fixture test checks.
        unit->onCreated();
    }

    // The raw device value of a parameter, written around the unit.
    void setDevice(int id, int width, std::uint32_t raw)
    {
        // Writing through the adapter rather than the unit sets what the generator holds without
        // going through the unit's change path; 1 is the result expected on success.
        ASSERT_EQ(adapter->writeParameter(kGenerator, id, width, raw), 1);
    }
    // A settings change of the generator settings given as JSON members of
    // "additional".
    void change(const std::string& additional)
    {
        // Wraps the given members in {"additional":{...}}, so callers pass only the inner members,
        // such as "channelField":0 and numbered diff entries.
        unit->applySettingsDiff(testsupport::parseJson(R"({"additional":{)" + additional + "}}"));
    }
    std::vector<Write> generatorWrites() const
    {
        std::vector<Write> found;
        for (const Write& w : device->writes())
            if (w.command == 0x11 && w.port == kGenerator)
                found.push_back(w);
        return found;
    }
    std::chrono::milliseconds elapsedSince(FakeClock::Clock::time_point start) const
    {
        // Measured on the fake clock, so the pauses the unit takes between writes show as exact
        // milliseconds.
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    }

    FakeClock clock;
    SimulatedBusScope scope{clock};
    std::shared_ptr<sim::CSimulatedTarvo4> device;
    std::shared_ptr<CUSBDigiFGAdapter> adapter;
    CVirtualSU_DigiFG* unit = nullptr;  // owned by the adapter
};

TEST(DigiFGUnit, FrequencyInHertzFromTenths)
{
    core::vsu_digifg::CT4CalValFrequency calculator(25, 1, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
    for (const auto& [raw, hertz] : {std::pair<float, float>{0.0f, 0.0f}, {1234.0f, 123.4f}, {10005.0f, 1000.5f}}) {
        float value = raw;
        // The generator reports tenths of a hertz: 1234 becomes 123.4 Hz.
        EXPECT_FLOAT_EQ(calculator.calculate(value), hertz) << raw;
    }
}

TEST_F(DigiFGUnitTest, OneFrequencyChannelFromConstructionAndTheCurrentValue)
{
    EXPECT_EQ(unit->getSensorType(), 254);
    EXPECT_EQ(unit->getMaxMeasuringRate(), 1000.0f);
    ASSERT_EQ(unit->getChannelCount(0), 1);
    auto* channel = dynamic_cast<core::vsu_digifg::CChannelFrequency*>(unit->getChannelAt(0));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->getUnit(), 25);
    EXPECT_EQ(channel->getNameTextId(), 110);
    // The generator's channel was switched on.
    EXPECT_EQ(adapter->getSensorChannelMask(), 1);
    // Switching the channel on is recorded as a write with id 28, the last one made during setup.
    EXPECT_EQ(device->writes().back().id, 28);

    setDevice(5, 4, 1234);
    EXPECT_EQ(unit->readCurrentValues(), 0);
    EXPECT_FLOAT_EQ(channel->getValue(), 123.4f);

    // A failed read converts nothing.
    device->setLinkDown(true);
    // With the link down the read returns -1, and the channel keeps its last value of 123.4.
    EXPECT_EQ(unit->readCurrentValues(), -1);
    EXPECT_FLOAT_EQ(channel->getValue(), 123.4f);
}

TEST_F(DigiFGUnitTest, SettingsTreeReadsEveryGeneratorParameter)
{
    setDevice(5, 4, 10005);   // 1000.5 Hz
    setDevice(6, 2, 2500);    // 2.5 V
    setDevice(7, 2, 64035);   // offset -1.5 V in ones' complement
    setDevice(8, 4, 155);     // ramp 15.5 Hz
    // Voltages are thousandths. Ones' complement: 64035 is 65535 - 1500, so -1.5. Two's
    // complement: 64536 is 65536 - 1000, so -1.
    setDevice(13, 2, 64536);  // ramp start -1 V in two's complement
    setDevice(25, 2, 64536);  // ramp offset -1 V
    setDevice(22, 2, 250);    // sweep 0.25
    setDevice(10, 4, 300);

    const pt::ptree settings = unit->getSettings();
    EXPECT_EQ(sonderKeys(settings),
              (std::vector<std::string>{"signal", "output", "freq", "ampl", "offset", "startfreq", "stopfreq",
                                        "ampfreq", "offsetfreq", "pausetimefreq", "incrementfreq", "outscale",
                                        "subsignal", "startvolt", "stopvolt", "pausetimevolt", "incrementvolt",
                                        "autorampfreq", "autorampvolt", "uf", "sweep"}));
    // Successful reads add neither a mode entry nor an unread list.
    EXPECT_FALSE(settings.get_child_optional("mode"));
    EXPECT_FALSE(settings.get_child_optional("unread"));
    const auto channels = settings.get_child("channels");
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels.front().second.get<int>("unit"), 25);

    const std::pair<const char*, double> expected[] = {
        {"sonder.signal", 0},          {"sonder.output", 1},         {"sonder.freq", 1000.5},
        {"sonder.ampl", 2.5},          {"sonder.offset", -1.5},      {"sonder.startfreq", 15.5},
        {"sonder.stopfreq", 1000},     {"sonder.ampfreq", 1},        {"sonder.offsetfreq", -1},
        {"sonder.pausetimefreq", 300}, {"sonder.incrementfreq", 10}, {"sonder.startvolt", -1},
        {"sonder.stopvolt", 1},        {"sonder.incrementvolt", 0.1}, {"sonder.sweep", 0.25},
    };
    for (const auto& [key, value] : expected)
        EXPECT_DOUBLE_EQ(settings.get<double>(key), value) << key;

    // Ones' complement: the all-ones offset is 0.
    setDevice(7, 2, 65535);
    // 65535 is all ones, negative zero in ones' complement, which reads as 0.
    EXPECT_DOUBLE_EQ(unit->getSettingsFor("offset").get<double>("sonder.offset"), 0.0);
}

TEST_F(DigiFGUnitTest, ARequestKeyReadsOnlyItsSetting)
{
    // Request keys match the camel-case names ampFreq and offsetFreq, which map to the lower-case
    // tree keys. The diff key amplfreq and a full tree path select nothing, yet the channels come
    // back in every case.
    const struct {
        const char* key;
        std::vector<std::string> sonder;
    } cases[] = {
        {"freq", {"freq"}},
        {"ampFreq", {"ampfreq"}},
        {"offsetFreq", {"offsetfreq"}},
        {"amplfreq", {}},  // the diff key is no request key
        {"sonder.freq", {}},
    };
    for (const auto& c : cases) {
        const pt::ptree settings = unit->getSettingsFor(c.key);
        EXPECT_EQ(sonderKeys(settings), c.sonder) << c.key;
        EXPECT_EQ(settings.get_child("channels").size(), 1u) << c.key;
    }
}

TEST_F(DigiFGUnitTest, ChangesWriteTheDeviceValuesAndReadBackTheSame)
{
    // Frequencies are written in tenths and truncated, so 1000.55 becomes 10005. Voltages are
    // written in thousandths. offset uses ones' complement, -1.5 → 65535 - 1500 = 64035.
    // offsetfreq and startvolt use two's complement, -1.0 → 65536 - 1000 = 64536 and -0.5 → 65036.
    // incrementfreq keeps whole hertz, 7.9 → 7. The diff key amplfreq writes id 24 and reads back
    // under ampfreq.
    const struct {
        const char* diffKey;
        const char* lhs;
        int id;
        std::uint32_t written;  // as the generator receives it
        const char* treeKey;
        double readBack;
    } cases[] = {
        {"freq", "1000.55", 5, 10005, "freq", 1000.5},  // truncated, not rounded
        {"freq", "250.5", 5, 2505, "freq", 250.5},
        {"ampl", "2.5", 6, 2500, "ampl", 2.5},
        {"offset", "-1.5", 7, 64035, "offset", -1.5},
        {"offset", "0.75", 7, 750, "offset", 0.75},
        {"offsetfreq", "-1.0", 25, 64536, "offsetfreq", -1.0},
        {"amplfreq", "0.5", 24, 500, "ampfreq", 0.5},
        {"startvolt", "-0.5", 13, 65036, "startvolt", -0.5},
        {"stopvolt", "2", 14, 2000, "stopvolt", 2.0},
        {"incrementvolt", "0.2", 16, 200, "incrementvolt", 0.2},
        {"sweep", "0.25", 22, 250, "sweep", 0.25},
        {"startfreq", "15", 8, 150, "startfreq", 15.0},
        {"stopfreq", "2000", 9, 20000, "stopfreq", 2000.0},
        {"incrementfreq", "7.9", 11, 7, "incrementfreq", 7.0},
        {"pausetimefreq", "250", 10, 250, "pausetimefreq", 250.0},
        {"pausetimevolt", "40", 15, 40, "pausetimevolt", 40.0},
        {"signal", "4", 4, 4, "signal", 4.0},
        {"output", "0", 3, 0, "output", 0.0},
        {"outscale", "2", 21, 2, "outscale", 2.0},
        {"subsignal", "3", 12, 3, "subsignal", 3.0},
        {"autorampfreq", "1", 19, 1, "autorampfreq", 1.0},
        {"autorampvolt", "1", 20, 1, "autorampvolt", 1.0},
        {"uf", "1", 23, 1, "uf", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.diffKey) + " " + c.lhs);
        const auto start = clock.now();
        // The lhs text is spliced in unquoted, so each value arrives as a JSON number in diff
        // entry 0.
        change(std::string(R"("channelField":0,"0":{"path":[")") + c.diffKey + R"("],"lhs":)" + c.lhs + "}");
        // Each applied change costs one 50 ms pause.
        EXPECT_EQ(elapsedSince(start), std::chrono::milliseconds(50));
        const auto writes = generatorWrites();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().id, c.id);
        EXPECT_EQ(writes.back().value, c.written);
        EXPECT_DOUBLE_EQ(unit->getSettings().get<double>(std::string("sonder.") + c.treeKey), c.readBack);
    }
}

TEST_F(DigiFGUnitTest, SkippedChangesWriteNothingButPause)
{
    const std::size_t before = generatorWrites().size();
    auto start = clock.now();
    // None of the four entries is written, and amplitude is not a generator key. Each entry still
    // waits 50 ms, so 4 × 50 = 200.
    change(R"("0":{"path":["signal"],"lhs":5},"1":{"path":["signal"],"lhs":-1},"2":{"path":["output"],"lhs":-1},)"
           R"("3":{"path":["amplitude"],"lhs":1})");
    EXPECT_EQ(generatorWrites().size(), before);
    EXPECT_EQ(elapsedSince(start), std::chrono::milliseconds(200));

    // Several changes: one write and one pause each, in order.
    start = clock.now();
    // mode and channelField are not generator changes. ampl and then signal are written in entry
    // order, ids 6 then 4, at 50 ms each.
    change(R"("channelField":0,"mode":1,"0":{"path":["ampl"],"lhs":1.5},"1":{"path":["signal"],"lhs":2})");
    EXPECT_EQ(elapsedSince(start), std::chrono::milliseconds(100));
    const auto writes = generatorWrites();
    ASSERT_EQ(writes.size(), before + 2);
    EXPECT_EQ(writes[before].id, 6);
    EXPECT_EQ(writes[before + 1].id, 4);

    // The channel field alone is no change.
    start = clock.now();
    change(R"("channelField":0)");
    // With no entries there is no pause.
    EXPECT_EQ(elapsedSince(start), std::chrono::milliseconds(0));
    EXPECT_EQ(generatorWrites().size(), before + 2);
}

TEST_F(DigiFGUnitTest, BadChangesAreRefusedBeforeAnythingIsWritten)
{
    const std::size_t before = generatorWrites().size();
    // Each text is checked whole before any write: the first pairs a valid ampl entry with one
    // lacking a path, and still nothing is written. offset 40 is 40000 thousandths, beyond the
    // signed 16-bit range. -32.768 is -32768, one past the ones' complement minimum of -32767.
    // startvolt -33 is -33000, below the two's complement minimum of -32768. freq 1e12 is 1e13
    // tenths, beyond 32 bits.
    const char* refused[] = {
        R"("0":{"path":["ampl"],"lhs":1},"1":{"lhs":2})",          // no path
        R"("0":{"path":[],"lhs":2})",                             // empty path
        R"("0":{"path":["freq"],"lhs":"fast"})",                   // not a number
        R"("0":{"path":["freq"]})",                                // no value
        R"("0":{"path":["outscale"]})",                            // no whole number
        R"("0":{"path":["offset"],"lhs":40})",                     // beyond 16 bits
        R"("0":{"path":["offset"],"lhs":-32.768})",                // beyond ones' complement
        R"("0":{"path":["startvolt"],"lhs":-33})",                 // beyond 16 bits
        R"("0":{"path":["uf"],"lhs":256})",                        // beyond one byte
        R"("0":{"path":["freq"],"lhs":1e12})",                     // beyond 32 bits
    };
    for (const char* additional : refused)
        EXPECT_THROW(change(additional), std::invalid_argument) << additional;
    EXPECT_EQ(generatorWrites().size(), before);
}

TEST_F(DigiFGUnitTest, FailedReadsAreReportedNotShownAsValues)
{
    device->setLinkDown(true);
    const pt::ptree settings = unit->getSettings();
    EXPECT_TRUE(sonderKeys(settings).empty());
    const auto unread = settings.get_child("unread");
    // All 21 parameter reads fail, and each is listed by name in the same order as the sonder
    // keys, from signal to sweep.
    ASSERT_EQ(unread.size(), 21u);
    EXPECT_EQ(unread.front().second.data(), "signal");
    EXPECT_EQ(unread.back().second.data(), "sweep");
    EXPECT_EQ(settings.get_child("channels").size(), 1u);
}

}  // namespace
