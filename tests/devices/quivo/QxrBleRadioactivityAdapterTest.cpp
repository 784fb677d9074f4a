// The radioactivity adapter against the simulated radioactivity sensor: gate
// times, idle polls with and without them, recordings, the buzzer.
#include "devices/quivo/QxrBleRadioactivityAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoRadioactivity.h"
#include "tests/devices/quivo/QuivoKindBridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

using core::CQxrBleRadioactivityAdapter;
using namespace std::chrono_literals;

namespace {

class RadioactivityBridge : public quivotest::KindBridge<CQxrBleRadioactivityAdapter> {
protected:
    RadioactivityBridge() : KindBridge(10025, 20) {}

    int lastCount()
    {
        int count = -2;
        sensor.inspectKind([&](sim::CQuivoKindBehaviour* b) {
            count = static_cast<sim::CRadioactivityBehaviour*>(b)->lastCount;
        });
        return count;
    }
    // The texts sent, without the idle poll's keep-alive AD 02.
    std::vector<std::string> commands()
    {
        std::vector<std::string> out;
        for (auto& text : takeSent())
            if (text != "AD02")
                out.push_back(text);
        return out;
    }
    int poll(int* value)
    {
        int values[1] = {-1};
        const int answer = adapter->getSingleValues(1, 1, values);
        if (value)
            *value = values[0];
        return answer;
    }
};

}  // namespace

TEST(RadioactivityAdapter, GateTimesByIndex)
{
    CQxrBleRadioactivityAdapter adapter(20);
    const int seconds[] = {1, 1, 2, 5, 10, 20, 60};
    const int codes[] = {0, 9, 10, 11, 12, 13, 14};
    for (int index = 0; index <= 6; ++index) {
        EXPECT_EQ(adapter.selectGateTime(index), seconds[index]) << index;
        EXPECT_EQ(adapter.gateCode(), codes[index]) << index;
        EXPECT_EQ(adapter.gateSeconds(), index == 0 ? 0 : seconds[index]) << index;  // 0: no gate
    }
    adapter.selectGateTime(4);
    EXPECT_EQ(adapter.selectGateTime(7), -1);
    EXPECT_EQ(adapter.selectGateTime(-1), -1);
    EXPECT_EQ(adapter.gateCode(), 12);
    EXPECT_EQ(adapter.gateSeconds(), 10);
}

TEST_F(RadioactivityBridge, IdlePollsWithoutAndWithAGateTime)
{
    connect();
    // Without a gate time: an A3 exchange for the channels asked for.
    const auto asked = now;
    int value = -1;
    EXPECT_EQ(poll(&value), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"A30301"}));
    EXPECT_EQ(value, static_cast<int>(sensor.rawValue(1, asked)));
    EXPECT_EQ(adapter->getMode(), 0);  // the B3 reply ended the busy mode

    // A gate time of 10 s: each poll starts a count; the sensor answers a
    // gate time later, and polls in between stay silent.
    EXPECT_EQ(adapter->selectGateTime(4), 10);
    EXPECT_TRUE(takeSent().empty());
    value = -1;
    EXPECT_EQ(poll(&value), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"C9030C"}));
    EXPECT_EQ(value, -1);
    EXPECT_EQ(adapter->getMode(), 4);
    EXPECT_EQ(poll(nullptr), -1);
    EXPECT_TRUE(commands().empty());

    advance(10s);
    EXPECT_EQ(adapter->getMode(), 0);  // the D9 count came
    EXPECT_GT(lastCount(), 0);
    EXPECT_EQ(poll(&value), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"C9030C"}));
    EXPECT_EQ(value, lastCount());

    // Gate time off: the first poll stops the sensor's counting, the next
    // one asks for idle values again.
    adapter->selectGateTime(0);
    EXPECT_EQ(poll(nullptr), -1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"C90300"}));
    EXPECT_EQ(adapter->getMode(), 0);
    advance(20s);
    EXPECT_EQ(poll(nullptr), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"A30301"}));
    EXPECT_TRUE(messages(-6).empty());
}

TEST_F(RadioactivityBridge, AFailedIdleExchangeIsReportedAtOnce)
{
    connect();
    setSendResult(-1);
    EXPECT_EQ(poll(nullptr), 0);
    const auto reports = messages(-6);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].second.find("\"reason\": \"-1\""), std::string::npos) << reports[0].second;
    EXPECT_NE(reports[1].second.find("\"reason\": \"no data in idle Value\""), std::string::npos);
    EXPECT_NE(reports[1].second.find("\"serial\": \"A1B2C3D4E5F6\""), std::string::npos);
}

namespace {

// Opens the send lock to the test.
class OpenRadioactivityAdapter : public CQxrBleRadioactivityAdapter {
public:
    OpenRadioactivityAdapter() : CQxrBleRadioactivityAdapter(20) {}
    using CQxrBleRadioactivityAdapter::sendLock;
};

}  // namespace

// While another thread holds the send lock the poll neither sends nor
// releases that lock: after one pause it gives up.
TEST(RadioactivityAdapter, APollWhileTheSendLockIsHeldGivesUpAfterOnePause)
{
    auto adapter = std::make_shared<OpenRadioactivityAdapter>();
    std::vector<std::string> sent;
    std::mutex sentMutex;
    int pauses = 0;
    adapter->setSleep([&](std::chrono::milliseconds) { ++pauses; });
    adapter->setSendFunction([&](std::string text, bool, std::pair<int, int>) {
        std::lock_guard lock(sentMutex);
        sent.push_back(text);
        return 0;
    });

    std::mutex gateMutex;
    std::condition_variable changed;
    bool held = false, release = false;
    std::thread holder([&] {
        std::lock_guard sendLock(adapter->sendLock());
        std::unique_lock lock(gateMutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return release; });
    });
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return held; }));
    }
    int values[1] = {};
    EXPECT_EQ(adapter->getSingleValues(1, 1, values), -1);
    EXPECT_EQ(pauses, 1);
    // Still the holder's.
    const bool taken = adapter->sendLock().try_lock();
    if (taken)
        adapter->sendLock().unlock();
    EXPECT_FALSE(taken);
    {
        std::lock_guard lock(gateMutex);
        release = true;
    }
    changed.notify_all();
    holder.join();
    {
        std::lock_guard lock(sentMutex);
        EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(adapter->getSingleValues(1, 1, values), 0);
    std::lock_guard lock(sentMutex);
    EXPECT_EQ(sent, (std::vector<std::string>{"A30301"}));
}

TEST_F(RadioactivityBridge, RecordingsWithAndWithoutAGateTime)
{
    connect(1);
    adapter->startRecording();
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"a20301"}));
    adapter->stopRecording();
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"a402"}));

    adapter->selectGateTime(6);
    const auto periodEnd = now + 60s;
    adapter->startRecording();
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"c1030e"}));
    advance(60s);
    // One D1 frame per gate period, decoded as a data frame: count, then the sample.
    std::vector<std::int32_t> buffer(64);
    int status = -1, channels = -1, length = static_cast<int>(buffer.size());
    ASSERT_EQ(adapter->getRecordedData(status, channels, buffer.data(), length), 0);
    EXPECT_EQ(channels, 1);
    ASSERT_EQ(length, 2);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], sensor.rawValue(1, periodEnd) * 60);  // events a second, over 60 s
    adapter->stopRecording();
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"c10300"}));
    EXPECT_EQ(listener.stops, 2);
}

TEST_F(RadioactivityBridge, BuzzerCommandsAnswerTheSensorsState)
{
    connect();
    intercept = [](const std::string& text) { return text.rfind("cc", 0) == 0; };
    EXPECT_EQ(adapter->queryBuzzer(), -1);  // no DC reply yet
    intercept = {};
    takeSent();

    EXPECT_EQ(adapter->setBuzzer(false), 2);
    EXPECT_EQ(adapter->setBuzzer(true), 1);
    EXPECT_EQ(adapter->queryBuzzer(), 1);
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"cc0302", "cc0301", "cc0303"}));
    EXPECT_EQ(adapter->getMode(), 4);
    // The next poll brings the mode back.
    EXPECT_EQ(poll(nullptr), -1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"C90300"}));
    EXPECT_EQ(adapter->getMode(), 0);
}
