// The photogate unit on its adapter, against the simulated photogate at the
// transport seam: gates that come and go (with their front-end messages),
// and the events of each mode turned into values with their own times.
#include "sensors/quivo/QXRSU_Photogate.h"
#include "tests/devices/quivo/PhotogateLink.h"
#include "tests/devices/quivo/QuivoTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using core::CQxrBlePhotogateAdapter;
using core::CQXRSU_Photogate;
using Event = sim::CSimulatedPhotogate::GateEvent;
namespace pt = boost::property_tree;

namespace {

class PhotogateUnitTest : public ::testing::Test {
protected:
    PhotogateUnitTest()
    {
        link.adapter->setListener(&listener);
        link.adapter->addSession(&listener);
        unit = core::attachSensor<CQXRSU_Photogate>(link.adapter);
    }
    ~PhotogateUnitTest() override
    {
        link.adapter->setSensor(nullptr);
        link.adapter->setListener(nullptr);
    }

    // The gate messages so far, parsed (each must be JSON), then forgotten.
    std::vector<pt::ptree> messages()
    {
        std::vector<pt::ptree> out;
        for (const auto& [code, text] : listener.received()) {
            EXPECT_EQ(code, 200);
            out.push_back(testsupport::parseJson(text));
        }
        std::lock_guard lock(listener.mutex);
        listener.messages.clear();
        return out;
    }

    // Switched on (gate 1 reported by the sensor; gate 2 too when asked),
    // recording in the mode at the rate.
    void record(int mode, float rateHz, bool twoGates = false)
    {
        unit->activate(true);
        if (twoGates) {
            ASSERT_TRUE(unit->provideChannel(150, 1));
        }
        unit->setSensorMode(mode);
        ASSERT_EQ(link.adapter->setMeasuringRateInHz(0, rateHz, 1), 1);
        unit->setMode(1);
        link.adapter->startRecording();
    }
    // Reads once: the values and their times.
    std::pair<std::vector<float>, std::vector<float>> read(const std::vector<Event>& events)
    {
        if (!events.empty())
            link.sendFrames({sim::CSimulatedPhotogate::frame(events)});
        EXPECT_EQ(unit->readValues(), 0);
        const auto [count, samples] = unit->getSamples();
        return {std::vector<float>(samples, samples + count), std::vector<float>(samples + count, samples + 2 * count)};
    }

    quivotest::RecordingListener listener;
    quivotest::PhotogateLink<CQxrBlePhotogateAdapter> link{10021, 20, "0A\"1B"};
    CQXRSU_Photogate* unit = nullptr;
};

TEST_F(PhotogateUnitTest, GatesComeAndGoWithValidMessages)
{
    EXPECT_EQ(unit->getSensorType(), 10021);
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 1000.0f);
    EXPECT_TRUE(unit->hasSampleTimes());
    EXPECT_TRUE(unit->streamsEverySample());

    unit->activate(true);
    EXPECT_EQ(link.sent(0xA5), 1u);
    ASSERT_EQ(unit->getChannelCount(0), 1);  // the sensor reports gate 1
    EXPECT_EQ(link.adapter->getChannelMask(), 1);
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_TRUE(messages().empty());

    // Gate 2 plugged: one added message, before the sensor's configuration.
    core::CQxrChannel* second = unit->provideChannel(150, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(unit->getChannelCount(0), 2);
    EXPECT_EQ(unit->getChannel(1), second);
    EXPECT_EQ(link.adapter->getChannelMask(), 3);
    auto got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get<std::string>("gate"), "added");
    EXPECT_EQ(got[0].get<std::string>("serial"), "0A\"1B");
    EXPECT_EQ(got[0].get<int>("channel.decimals"), 2);
    EXPECT_EQ(got[0].get<int>("channel.index"), 1);
    EXPECT_FALSE(got[0].get_optional<std::string>("channel.color"));
    // Reported again: nothing new.
    EXPECT_EQ(unit->provideChannel(150, 1), second);
    EXPECT_TRUE(messages().empty());

    // Unplugged: removed, and back later as the same channel (with its colour).
    second->setColor("#ff0000");
    EXPECT_EQ(unit->provideChannel(0, 1), nullptr);
    EXPECT_EQ(unit->getChannelCount(0), 1);
    EXPECT_EQ(link.adapter->getChannelMask(), 1);
    got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get<std::string>("gate"), "removed");
    EXPECT_EQ(unit->provideChannel(150, 1), second);
    got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get<std::string>("channel.color"), "#ff0000");
}

TEST_F(PhotogateUnitTest, ReportsNeverLeaveEmptyPositionsOrWritePastTheList)
{
    // Before the gate channels exist nothing is listed.
    EXPECT_EQ(unit->provideChannel(150, 0), nullptr);
    EXPECT_EQ(unit->getChannelCount(0), 0);

    unit->activate(true);
    ASSERT_EQ(unit->getChannelCount(0), 1);
    for (const auto& [id, index] : std::vector<std::pair<int, int>>{{7, 1}, {7, 0}, {150, 2}, {150, -1}, {0, 1}, {0, 3}}) {
        EXPECT_EQ(unit->provideChannel(id, index), nullptr) << id << " " << index;
        EXPECT_EQ(unit->getChannelCount(0), 1) << id << " " << index;
        EXPECT_TRUE(unit->getChannel(0)) << id << " " << index;
    }
    EXPECT_TRUE(messages().empty());

    // Gate 2 before gate 1: not listed past an empty position 0.
    ASSERT_EQ(unit->provideChannel(0, 0), nullptr);  // gate 1 unplugged
    EXPECT_EQ(unit->getChannelCount(0), 0);
    EXPECT_EQ(unit->provideChannel(150, 1), nullptr);
    EXPECT_EQ(unit->getChannelCount(0), 0);
}

TEST_F(PhotogateUnitTest, NoChannelOutlivesItsClearing)
{
    unit->activate(true);
    core::CQxrChannel* second = unit->provideChannel(150, 1);
    ASSERT_TRUE(second);
    ASSERT_EQ(unit->provideChannel(0, 1), nullptr);  // gate 2 aside
    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    // Neither the listed nor the aside channel is handed out any more.
    EXPECT_EQ(unit->provideChannel(150, 0), nullptr);
    EXPECT_EQ(unit->provideChannel(150, 1), nullptr);

    unit->activate(true);
    ASSERT_EQ(unit->getChannelCount(0), 1);
    core::CQxrChannel* fresh = unit->provideChannel(150, 1);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->getValueUnit(), 4);
}

struct ModeCase {
    const char* name;
    int mode;
    std::vector<Event> events;
    std::vector<float> values;
    std::vector<float> times;
};

TEST_F(PhotogateUnitTest, EachModeTurnsOneGatesEventsIntoValues)
{
    const std::vector<ModeCase> cases = {
        // Blocking time stamps (ms); cleared beams and gate 2 (not active) give nothing.
        {"time stamps", 0, {{1, 1, 110000}, {1, 0, 150000}, {2, 1, 160000}, {1, 1, 210500}}, {110.0f, 210.5f},
         {0.11f, 0.21f}},
        // Shading time 250 ms at 1.25 s.
        {"shading", 1, {{1, 1, 1000000}, {1, 0, 1250000}}, {250.0f}, {1.25f}},
        // First to third blocking: 2000 ms at 2.5 s; the next three give the next.
        {"periods",
         2,
         {{1, 1, 500000}, {1, 0, 600000}, {1, 1, 1500000}, {1, 1, 2500000}, {1, 1, 3500000}, {1, 1, 4500000},
          {1, 1, 5600000}},
         {2000.0f, 2100.0f},
         {2.5f, 5.6f}},
        // Counts of blockings.
        {"counts", 3, {{1, 1, 100000}, {1, 0, 150000}, {1, 1, 200000}, {1, 1, 300000}}, {1.0f, 2.0f, 3.0f},
         {0.1f, 0.2f, 0.3f}},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        record(c.mode, 1000.0f);
        const auto [values, times] = read(c.events);
        ASSERT_EQ(values.size(), c.values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_NEAR(values[i], c.values[i], 1e-3f) << i;
            EXPECT_NEAR(times[i], c.times[i], 1e-6f) << i;
        }
        unit->setMode(0);
        link.adapter->stopRecording();
        unit->activate(false);
    }
}

TEST_F(PhotogateUnitTest, TwoGatesShareRowsAndTimesSnapToTheRate)
{
    // Counts of both gates, merged by time, at 100 Hz (10 ms grid).
    record(3, 100.0f, true);
    const auto [values, times] = read({{1, 1, 100000}, {2, 1, 204000}, {1, 1, 309000}});
    EXPECT_EQ(values, (std::vector<float>{1, 1, 2, 1, 2, 1}));
    EXPECT_EQ(times, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}));
    // Nothing new: no rows.
    EXPECT_EQ(unit->readValues(), -1);
    unit->setMode(0);
    EXPECT_FLOAT_EQ(unit->getChannel(0)->getValue(), 2.0f);
    EXPECT_FLOAT_EQ(unit->getChannel(1)->getValue(), 1.0f);
}

TEST_F(PhotogateUnitTest, ModesSwitchTheUnitsAndRefuseOthers)
{
    unit->activate(true);
    ASSERT_TRUE(unit->provideChannel(150, 1));
    EXPECT_TRUE(unit->setSensorMode(3));
    EXPECT_EQ(unit->getChannel(0)->getValueUnit(), 1);
    EXPECT_EQ(unit->getChannel(1)->getValueUnit(), 1);
    EXPECT_FALSE(unit->setSensorMode(3));
    EXPECT_TRUE(unit->setSensorModeByName("2"));
    EXPECT_EQ(unit->getChannel(0)->getValueUnit(), 4);
    EXPECT_FALSE(unit->setSensorMode(4));
    EXPECT_FALSE(unit->setSensorMode(-1));
    EXPECT_EQ(unit->getSensorMode(), 2);

    unit->applySettingsDiff(testsupport::parseJson(R"({"additional":{"mode":1}})"));
    EXPECT_EQ(unit->getSensorMode(), 1);
    unit->applySettingsDiff(testsupport::parseJson(
        R"({"diffs":[{"path":["channels",1,"color"],"lhs":"#00ff00"}],"additional":{"channelField":1}})"));
    EXPECT_EQ(unit->getChannel(1)->getColor(), "#00ff00");
}

}  // namespace
