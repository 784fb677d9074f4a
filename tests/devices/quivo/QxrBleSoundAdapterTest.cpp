/*
 * Tests the sound adapter in two settings. Directly, B5 channel announcements are fed to
 * onDataReceived, and a test callback records each (code, index) pair and answers with a channel.
 * Against a simulated sound sensor, a CQXRSU_Sound unit is attached to the link's adapter and
 * activated, and the tests check the mode toggle, silent idle polls while the signal streams, and
 * the rate reports pushed to the listener. A last test creates and drops adapters while a rate
 * report may still be running.
 */
#include "core/QxrChannel.h"
#include "devices/quivo/QxrAdapterFactory.h"
#include "devices/quivo/QxrBleSoundAdapter.h"
#include "sensors/quivo/QXRSU_Sound.h"
#include "tests/devices/quivo/QuivoTestSupport.h"
#include "tests/devices/quivo/SoundSensorLink.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using core::CQxrBleSoundAdapter;
using core::CQxrChannel;
using Message = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// B5 of channel 1 with the channel code: raw 0..1000 is 0..1000.
Message announcement(std::uint8_t code, std::uint8_t length = 23)
{
    // Channel 1 and the given code sit at bytes 2 and 3. The record is 23 bytes long; a smaller
    // length truncates it, and the length byte still says that size, so the message is whole but
    // short.
    Message m{0xB5, length, 1, code, 0, 0, 0, 0, 0, 0xE8, 0x03, 0, 0, 0x80, 0xE8, 0x03, 0x80, 0, 0, 0x80, 130, 0, 0x80};
    m.resize(length);
    return m;
}

// Concatenates the parts in order, so several messages arrive in one transfer as if from one
// notification.
Message join(std::initializer_list<Message> parts)
{
    Message all;
    for (const Message& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The callback side of a unit: answers its channel and keeps the calls.
struct Callback {
    // Every (code, index) pair the adapter passed, in the order of the calls.
    std::vector<std::pair<int, int>> calls;
    // When false, the callback returns null, as when no channel matches the announced code.
    bool answers = true;
    CQxrChannel* channel = nullptr;

    CQxrBleSoundAdapter::ChannelCallback function()
    {
        // The lambda captures this, so changes to answers and channel after installation take
        // effect on the next call.
        return [this](int code, int index) {
            calls.emplace_back(code, index);
            return answers ? channel : nullptr;
        };
    }
};

class QxrBleSoundAdapterTest : public ::testing::Test {
protected:
    QxrBleSoundAdapterTest()
    {
        // A no-op sleep makes any pause the adapter takes return at once.
        adapter->setSleep([](std::chrono::milliseconds) {});
        callback.channel = &channel;
        adapter->setChannelCallback(callback.function());
    }

    // Declared before channel because channel is built on it; members are initialised in
    // declaration order.
    std::shared_ptr<CQxrBleSoundAdapter> adapter = std::make_shared<CQxrBleSoundAdapter>(20);
    CQxrChannel channel{adapter, 1};
    Callback callback;
};

}  // namespace

TEST_F(QxrBleSoundAdapterTest, TheFactoryBuildsItForTheSoundSensor)
{
    // The sensor id 10039 picks the sound adapter whether the second argument is 20 or 19; id
    // 10001 gives another type.
    EXPECT_TRUE(std::dynamic_pointer_cast<CQxrBleSoundAdapter>(core::makeQxrAdapter(10039, 20)));
    EXPECT_TRUE(std::dynamic_pointer_cast<CQxrBleSoundAdapter>(core::makeQxrAdapter(10039, 19)));
    EXPECT_FALSE(std::dynamic_pointer_cast<CQxrBleSoundAdapter>(core::makeQxrAdapter(10001, 20)));
}

TEST_F(QxrBleSoundAdapterTest, EachAnnouncementGoesToTheCallbackAndConfiguresItsChannel)
{
    // A channel waits in the pending list: the announcements never consume it,
    // and the channel information counts as complete all the same.
    adapter->setChannelList({&channel});
    EXPECT_TRUE(adapter->channelInfoComplete());
    EXPECT_TRUE(adapter->isChannelListEmpty());

    // The return value is the message code handled. Every announcement reaches the callback with
    // index 0.
    EXPECT_EQ(adapter->onDataReceived(announcement(0xA1)), 0xB5);
    EXPECT_EQ(callback.calls, (std::vector<std::pair<int, int>>{{0xA1, 0}}));
    // Code 0xA1 turns streaming on, and 0xA4 below turns it off again.
    EXPECT_TRUE(adapter->isSignalStreaming());
    EXPECT_EQ(channel.getCalibration().sampleType, 0xA1);
    EXPECT_EQ(channel.getCalibration().rawPoint2, 1000);
    EXPECT_EQ(channel.getDescription().ranges.at(0).max, 130.0f);

    EXPECT_EQ(adapter->onDataReceived(announcement(0xA4)), 0xB5);
    EXPECT_FALSE(adapter->isSignalStreaming());
    EXPECT_EQ(channel.getCalibration().sampleType, 0xA4);

    // Two in one transfer, then two and a half: the half waits for its rest.
    callback.calls.clear();
    EXPECT_EQ(adapter->onDataReceived(join({announcement(0xA1), announcement(0xA4)})), 0xB5);
    const Message third = announcement(0xA1);
    Message buffer = join({announcement(0xA4), announcement(0xA1)});
    // Only the first 10 bytes of the third announcement are sent, so the count stays at 4: two
    // from the joined pair and two whole ones in this buffer.
    buffer.insert(buffer.end(), third.begin(), third.begin() + 10);
    adapter->onDataReceived(buffer);
    EXPECT_EQ(callback.calls.size(), 4u);
    adapter->onDataReceived(Message(third.begin() + 10, third.end()));
    EXPECT_EQ(callback.calls,
              (std::vector<std::pair<int, int>>{{0xA1, 0}, {0xA4, 0}, {0xA4, 0}, {0xA1, 0}, {0xA1, 0}}));
    EXPECT_TRUE(adapter->isSignalStreaming());
}

TEST_F(QxrBleSoundAdapterTest, AnnouncementsWithoutAChannelAreNotDecoded)
{
    // No channel answered: the streaming flag follows, the channel is untouched.
    callback.answers = false;
    EXPECT_EQ(adapter->onDataReceived(announcement(0xA1)), 0xB5);
    EXPECT_TRUE(adapter->isSignalStreaming());
    // A sample type of -1 shows that the channel was never configured.
    EXPECT_EQ(channel.getSampleType(), -1);

    // A reply shorter than a channel record reaches the callback but
    // configures nothing.
    callback.answers = true;
    // A 16-byte announcement, which is complete but shorter than a channel record.
    EXPECT_EQ(adapter->onDataReceived(announcement(0xA4, 16)), 0xB5);
    EXPECT_FALSE(adapter->isSignalStreaming());
    EXPECT_EQ(channel.getSampleType(), -1);

    // No callback: dropped, and the next message is handled as usual.
    adapter->setChannelCallback({});
    // With an empty callback the announcement is still consumed and its code returned.
    EXPECT_EQ(adapter->onDataReceived(announcement(0xA1)), 0xB5);
    EXPECT_EQ(channel.getSampleType(), -1);
    adapter->setChannelCallback(callback.function());
    EXPECT_EQ(adapter->onDataReceived(announcement(0xA4)), 0xB5);
    EXPECT_EQ(channel.getSampleType(), 0xA4);
}

// ---------------------------------------------------------------- against the simulated sound sensor

class SoundAdapterOnTheSensorTest : public ::testing::Test {
protected:
    SoundAdapterOnTheSensorTest()
    {
        // The unit is attached and the listener is registered both as a session and as the
        // listener before activation, so the first report is not missed.
        unit = core::attachSensor<core::CQXRSU_Sound>(link.adapter);
        link.adapter->addSession(&listener);
        link.adapter->setListener(&listener);
        unit->activate(true);
        // The activation's announcement asks for one rate report.
        EXPECT_TRUE(link.adapter->waitForRateReports(1, 60s));
        // Clearing here lets each test count only the commands it causes.
        link.sensor.clearCommands();
    }
    // Clears the adapter's listener pointer before the members, the listener among them, are
    // destroyed.
    ~SoundAdapterOnTheSensorTest() override { link.adapter->setListener(nullptr); }

    std::vector<std::string> reports()
    {
        // Keeps only messages with code 200, the rate reports.
        std::vector<std::string> texts;
        for (const auto& [code, text] : listener.received())
            if (code == 200)
                texts.push_back(text);
        return texts;
    }

    quivotest::RecordingListener listener;
    quivotest::SoundSensorLink link;
    core::CQXRSU_Sound* unit = nullptr;
};

TEST_F(SoundAdapterOnTheSensorTest, TheSwitchSendsOneToggleAndTheAnnouncementDecides)
{
    ASSERT_FALSE(link.adapter->isSignalStreaming());
    // One call sends exactly one 0x0A toggle; the sensor's announcement then sets the streaming
    // flag and the unit's mode.
    EXPECT_EQ(link.adapter->sensorModeChanged(1, 0, 1), 0);
    EXPECT_EQ(link.sensor.commandCount(0x0A), 1u);
    EXPECT_TRUE(link.sensorInSignal());
    EXPECT_TRUE(link.adapter->isSignalStreaming());
    EXPECT_EQ(unit->getSensorMode(), 1);
    // The announcement's rate report keeps the adapter busy while it runs;
    // then it is idle, whichever ended first.
    ASSERT_TRUE(link.adapter->waitForRateReports(2, 60s));
    EXPECT_EQ(link.adapter->getMode(), 0);
    // Busy for 300 ms before and after the toggle.
    const auto sleeps = link.sleeps();
    EXPECT_GE(std::count(sleeps.begin(), sleeps.end(), 300ms), 2);
}

TEST_F(SoundAdapterOnTheSensorTest, NoIdleExchangeWhileTheSignalStreams)
{
    int values[4] = {};
    // In level mode a poll makes one A3 exchange.
    EXPECT_EQ(link.adapter->getSingleValues(1, 4, values), 0);
    EXPECT_EQ(link.sensor.commandCount(0xA3), 1u);

    ASSERT_TRUE(unit->setSensorMode(1));
    ASSERT_TRUE(link.adapter->waitForRateReports(2, 60s));
    link.sensor.clearCommands();
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(link.adapter->getSingleValues(1, 4, values), -1);
    EXPECT_TRUE(link.sensor.commands().empty());

    // Back to the level: the poll talks again.
    ASSERT_TRUE(unit->setSensorMode(0));
    // Report 3 follows the switch back to mode 0; report 2 was the switch to mode 1.
    ASSERT_TRUE(link.adapter->waitForRateReports(3, 60s));
    EXPECT_EQ(link.adapter->getSingleValues(1, 4, values), 0);
    EXPECT_EQ(link.sensor.commandCount(0xA3), 1u);
}

TEST_F(SoundAdapterOnTheSensorTest, ChangedRatesArePushedToTheListener)
{
    EXPECT_EQ(link.adapter->getRateCodes(), (std::vector<int>{3, 4, 5, 6}));
    const std::size_t before = reports().size();
    ASSERT_TRUE(unit->setSensorMode(1));
    ASSERT_TRUE(link.adapter->waitForRateReports(2, 60s));
    // Switching to the signal makes the adapter send one 0xAD, after which the codes become 30 and
    // 31.
    EXPECT_EQ(link.sensor.commandCount(0xAD), 1u);
    EXPECT_EQ(link.adapter->getRateCodes(), (std::vector<int>{30, 31}));
    EXPECT_EQ(link.adapter->getMode(), 0);

    const auto texts = reports();
    ASSERT_EQ(texts.size(), before + 1);
    const auto report = testsupport::parseJson(texts.back());
    EXPECT_EQ(report.get<std::string>("reason"), "samplerates");
    EXPECT_EQ(report.get<float>("rate.max"), 16000.0f);
    EXPECT_EQ(report.get<float>("rate.min"), 8000.0f);
    std::vector<std::string> rates;
    for (const auto& [key, rate] : report.get_child("measurerates"))
        rates.push_back(rate.data());
    // The rates are printed as floats with six decimals.
    EXPECT_EQ(rates, (std::vector<std::string>{"8000.000000", "16000.000000"}));
    EXPECT_EQ(report.get<std::string>("serial"), "A1B2C3D4E5F6");
}

TEST_F(SoundAdapterOnTheSensorTest, TheSameCodesInAnotherOrderAreNoChange)
{
    // The list as an identification in another order would leave it.
    Message ident(22, 0);
    ident[0] = 0xBD;
    // A BD message is 22 bytes before the rate codes; byte 1 is then set to the full length.
    ident.insert(ident.end(), {6, 4, 3, 5});
    ident[1] = static_cast<std::uint8_t>(ident.size());
    link.adapter->onDataReceived(ident);
    ASSERT_EQ(link.adapter->getRateCodes(), (std::vector<int>{6, 4, 3, 5}));
    const std::size_t before = reports().size();

    link.adapter->publishSampleRatesAsync();
    ASSERT_TRUE(link.adapter->waitForRateReports(2, 60s));
    // No new report, although the stored list goes from 6,4,3,5 back to 3,4,5,6.
    EXPECT_EQ(reports().size(), before);
    EXPECT_EQ(link.adapter->getRateCodes(), (std::vector<int>{3, 4, 5, 6}));
    EXPECT_EQ(link.adapter->getMode(), 0);
}

TEST(SoundAdapterLifetimeTest, ARateReportNeverOutlivesItsAdapter)
{
    // The report's thread is the adapter's: it is joined, whatever it is doing.
    auto sends = std::make_shared<std::atomic<int>>(0);
    for (int round = 0; round < 20; ++round) {
        auto adapter = std::make_shared<CQxrBleSoundAdapter>(20);
        auto now = std::make_shared<std::atomic<long long>>(0);
        // A fake clock that advances only by the sleeps; the yield lets the report thread
        // interleave with the test.
        adapter->setSleep([now](std::chrono::milliseconds d) {
            *now += d.count();
            std::this_thread::yield();
        });
        adapter->setClock([now] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load())); });
        // Each send returns a growing count, which is never negative.
        adapter->setSendFunction([sends](std::string, bool, std::pair<int, int>) { return ++*sends; });
        adapter->publishSampleRatesAsync();
        // Odd rounds wait for the report, and even rounds drop the adapter at once while the
        // report may still be running.
        if (round % 2)
            adapter->waitForRateReports(1, 60s);
        adapter.reset();
    }
    SUCCEED();
}
