// Offline experiments of the Quivo adapter against the simulated sensor,
// linked straight to the adapter's send function and receive path.
#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrProtocol.h"
#include "devices/quivo/platform/SimulatedQuivoSensor.h"
#include "tests/devices/quivo/QuivoTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using core::CQxrBleAdapter;
using core::qxr::OfflineEntry;
using Message = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Renders an entry through the library's JSON writer so expectations compare whole text, with
// unpadded time fields and the year printed with 2000 added (26 becomes 2026).
std::string entryJson(const OfflineEntry& entry)
{
    std::ostringstream text;
    core::qxr::writeOfflineEntryJson(text, entry);
    return text.str();
}

// The adapter and a simulated sensor on one fake clock: the adapter's waits
// advance the clock and let the sensor answer. Every host text also goes to
// `sent`; `intercept` may answer a text in the sensor's place.
class OfflineBridge : public ::testing::Test {
protected:
    // Every adapter sleep advances the shared fake clock and then ticks the sensor, and the
    // sensor's bytes go straight into onDataReceived, so a command's reply is produced inside the
    // adapter's own wait with no real time passing.
    OfflineBridge()
    {
        sensor.setSink([this](Message bytes) { adapter->onDataReceived(bytes); });
        adapter->setName("A1B2C3D4E5F6");
        adapter->setSensorTypeId(10001);
        adapter->setListener(&listener);
        adapter->addSession(&listener);
        // The lock is released before tick() because the sensor's clock lambda takes the same
        // non-recursive mutex; holding it across tick() would deadlock.
        adapter->setSleep([this](std::chrono::milliseconds d) {
            {
                std::lock_guard lock(clockMutex);
                now += d;
            }
            sensor.tick();
        });
        // The text is recorded before intercept runs, so sent.back() shows even texts the sensor
        // never sees; only the push is under the lock, and the send always reports 0.
        adapter->setSendFunction([this](std::string text, bool, std::pair<int, int>) {
            {
                std::lock_guard lock(clockMutex);
                sent.push_back(text);
            }
            if (intercept && intercept(text))
                return 0;
            sensor.onHostText(text);
            return 0;
        });
    }
    // Clearing the sink stops sensor output from reaching the adapter during teardown; members are
    // destroyed in reverse order, so the adapter goes before the sensor.
    ~OfflineBridge() override
    {
        adapter->removeSession(&listener);
        sensor.setSink({});
    }

    // Keeps, in arrival order, the texts of listener messages whose code is 34; here those are the
    // entry lines a listing produces.
    std::vector<std::string> entries()
    {
        std::vector<std::string> out;
        for (const auto& [code, text] : listener.received())
            if (code == 34)
                out.push_back(text);
        return out;
    }

    std::mutex clockMutex;
    // Starts at the clock's epoch and moves only through the sleep hook.
    std::chrono::steady_clock::time_point now{};
    // The sensor reads time through this lambda, so clockMutex and now must be declared above it
    // to be constructed first.
    sim::CSimulatedQuivoSensor sensor{sim::QuivoSensorSetup{}, [this] {
                                          std::lock_guard lock(clockMutex);
                                          return now;
                                      }};
    std::shared_ptr<CQxrBleAdapter> adapter = std::make_shared<CQxrBleAdapter>(20);
    quivotest::RecordingListener listener;
    std::vector<std::string> sent;
    // Empty by default; when set and it returns true, the text is not passed to the sensor.
    std::function<bool(const std::string&)> intercept;
};

}  // namespace

TEST(QxrOfflineEntry, DecodesAndWritesTheRecord)
{
    // Traced against the JSON below: byte 2 gives index 3, bytes 3 to 5 year 26, month 5 and day
    // 5, bytes 6 to 8 the start 14:5:0, bytes 9 to 11 the duration 1:0:0, and byte 12 the rate
    // code that becomes frequency 10.
    const Message d2{0xD2, 13, 3, 26, 5, 5, 14, 5, 0, 1, 0, 0, 6};
    const OfflineEntry entry = core::qxr::decodeOfflineEntry(d2);
    EXPECT_EQ(entryJson(entry),
              R"({"index" :3,"frequency":10,"date":"5/5/2026","time": "14:5:0","duration": "1:0:0"})");
    EXPECT_TRUE(core::qxr::isPlausibleOfflineEntry(entry));

    // Short replies give zeros; an unknown rate code gives -1.
    EXPECT_EQ(entryJson(core::qxr::decodeOfflineEntry(Message(d2.begin(), d2.end() - 1))),
              R"({"index" :0,"frequency":0,"date":"0/0/0","time": "0:0:0","duration": "0:0:0"})");
    // Only byte 12 changes, so the -1 isolates the rate lookup from the rest of the decode.
    Message unknownRate = d2;
    unknownRate[12] = 0xEE;
    EXPECT_EQ(core::qxr::decodeOfflineEntry(unknownRate).rate, -1.0f);
    // Month 13 still decodes but fails the plausibility check.
    Message badMonth = d2;
    badMonth[4] = 13;
    EXPECT_FALSE(core::qxr::isPlausibleOfflineEntry(core::qxr::decodeOfflineEntry(badMonth)));
}

TEST_F(OfflineBridge, CreateListAndDeleteOnTheSensor)
{
    // Mode is forced to 0 first; it is still 0 after each successful call, whereas a failed create
    // leaves it at 4.
    adapter->setMode(0);
    CQxrBleAdapter::OfflineSchedule schedule;
    schedule.durationMinutes = 30;
    // A schedule holding only a duration is accepted, and the exact host text is pinned.
    ASSERT_TRUE(adapter->createOfflineExperiment(10.0f, schedule));
    EXPECT_EQ(sent.back(), "ca0CFFFFFFFFFFFF001e0006");
    EXPECT_EQ(adapter->getMode(), 0);

    // Resetting with {} clears the earlier 30 minutes, so this schedule has only a start and one
    // hour.
    schedule = {};
    schedule.year = 26;
    schedule.month = 5;
    schedule.day = 5;
    schedule.hour = 14;
    schedule.minute = 5;
    schedule.durationHours = 1;
    ASSERT_TRUE(adapter->createOfflineExperiment(10.0f, schedule));
    // The sensor numbers experiments from 1, which is why the second shows as index 2 in the
    // listing.
    ASSERT_EQ(sensor.experiments().size(), 2u);

    // By the time the call returns, the entries have reached the listener, each wrapped with the
    // action and the serial given to setName.
    adapter->listOfflineExperiments();
    EXPECT_EQ(sent.back(), "c202");
    EXPECT_EQ(adapter->getMode(), 0);
    const auto listed = entries();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1], R"({"action":"addOfflineExp","data": {"index" :2,"frequency":10,"date":"5/5/2026",)"
                         R"("time": "14:5:0","duration": "1:0:0"}, "serial":"A1B2C3D4E5F6"})");

    // Deleting index 1 leaves the other at index 2, so the sensor does not renumber.
    adapter->deleteOfflineExperiment(1);
    EXPECT_EQ(sent.back(), "ce0301");
    ASSERT_EQ(sensor.experiments().size(), 1u);
    EXPECT_EQ(sensor.experiments()[0].index, 2);
    EXPECT_EQ(adapter->getMode(), 0);
}

TEST_F(OfflineBridge, InformationWithAStartAndTheDurationFallback)
{
    CQxrBleAdapter::OfflineSchedule schedule;
    schedule.year = 26;
    schedule.month = 3;
    schedule.day = 2;
    schedule.hour = 9;
    schedule.minute = 8;
    schedule.second = 7;
    schedule.durationSeconds = 45;
    // A start with seconds and a 45-second duration come back from the information query as
    // 3/2/2026 9:8:7 and 0:0:45, with index 0.
    ASSERT_TRUE(adapter->createOfflineExperiment(1.0f, schedule));
    OfflineEntry entry;
    adapter->setMode(0);
    ASSERT_TRUE(adapter->getOfflineExperimentInfo(entry));
    EXPECT_EQ(entryJson(entry),
              R"({"index" :0,"frequency":1,"date":"3/2/2026","time": "9:8:7","duration": "0:0:45"})");
    EXPECT_EQ(adapter->getMode(), 0);

    // Without a start the sensor names no rate in D4: D5 gives the duration.
    schedule = {};
    // With no start, each start byte reads back as 255, so the year prints as 255 + 2000 = 2255.
    schedule.durationHours = 2;
    ASSERT_TRUE(adapter->createOfflineExperiment(10.0f, schedule));
    ASSERT_TRUE(adapter->getOfflineExperimentInfo(entry));
    EXPECT_EQ(sent.back(), "c502");
    EXPECT_EQ(entryJson(entry),
              R"({"index" :0,"frequency":10,"date":"255/255/2255","time": "255:255:255","duration": "2:0:0"})");
}

TEST_F(OfflineBridge, RefusalsAndGarbageRepliesFailAndLeaveTheAdapterBusy)
{
    // The sensor refuses a rate it does not have and an empty duration.
    CQxrBleAdapter::OfflineSchedule schedule;
    // A default schedule has no duration, so the sensor refuses it; the failure leaves mode 4,
    // which is why later tries reset it to 0.
    EXPECT_FALSE(adapter->createOfflineExperiment(10.0f, schedule));
    EXPECT_EQ(adapter->getMode(), 4);
    // A field no byte holds is not sent.
    adapter->setMode(0);
    // 300 hours fits no byte, so the adapter fails before sending: sent keeps its size, yet mode
    // still becomes 4.
    schedule.durationHours = 300;
    const std::size_t before = sent.size();
    EXPECT_FALSE(adapter->createOfflineExperiment(10.0f, schedule));
    EXPECT_EQ(sent.size(), before);
    EXPECT_EQ(adapter->getMode(), 4);

    // Garbage in place of the replies: short, unknown codes, implausible entries.
    const std::vector<Message> garbage{
        {0xDA, 2}, {0xD4, 5, 1, 2, 3}, {0xD2, 13, 1, 26, 0, 40, 99, 99, 99, 0, 0, 0, 6}, {0x77, 3, 0}, {0xD2, 4, 1, 2}};
    // Replies that are too short, use a code the adapter does not expect, or carry a D2 entry with
    // month 0, day 40 and time 99:99:99.
    for (const Message& reply : garbage) {
        SCOPED_TRACE(core::qxr::toHex(reply, true));
        // The intercept feeds the reply into the adapter itself and returns true, so the sensor
        // never answers; it captures reply by reference, which holds only for this pass and is
        // replaced before the next send.
        intercept = [&](const std::string&) {
            adapter->onDataReceived(reply);
            return true;
        };
        adapter->setMode(0);
        schedule = {};
        schedule.durationMinutes = 1;
        EXPECT_FALSE(adapter->createOfflineExperiment(10.0f, schedule));
        OfflineEntry entry;
        EXPECT_FALSE(adapter->getOfflineExperimentInfo(entry));
        adapter->listOfflineExperiments();
        adapter->deleteOfflineExperiment(1);
    }
    // No listing passed a broken or implausible reply on to the listener.
    EXPECT_TRUE(entries().empty());
    // Nothing answers at all.
    intercept = [](const std::string&) { return true; };
    // Every text is swallowed, so the query gets no reply at all and must return false.
    OfflineEntry entry;
    EXPECT_FALSE(adapter->getOfflineExperimentInfo(entry));
}
