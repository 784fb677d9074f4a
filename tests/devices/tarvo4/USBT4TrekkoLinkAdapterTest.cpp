#include "core/T4Channel.h"
#include "mathcore/SingleChannelDataRange.h"
#include "devices/tarvo4/USBT4TrekkoLinkAdapter.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "devices/tarvo4/platform/SimulatedTrekkoLink.h"
#include "tests/core/containers/RecordingListener.h"
#include "tests/devices/tarvo4/QueueTransport.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using core::CUSBT4TrekkoLinkAdapter;
using core::SdCardFile;

// Records the adapter's messages and progress reports.
class CardListener : public RecordingListener {
public:
    void onProgress(const std::string& id, float percent) override
    {
        progress.emplace_back(id, percent);
        if (onEachProgress)
            onEachProgress();
    }
    std::vector<std::pair<std::string, float>> progress;
    std::function<void()> onEachProgress;
};

class TrekkoLinkAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = scope.bus->add({"Tarvo4 Trekko-Link 2", "TL01", 33});
        adapter = std::make_shared<CUSBT4TrekkoLinkAdapter>(createFTDIWrapper(), sleeps.wrap(clock.timing()));
        adapter->setSerial("TL01");
        adapter->setListener(&listener);
        adapter->open();
        ASSERT_TRUE(adapter->isIdentified());
        ASSERT_EQ(adapter->getDeviceType(), 11);
    }
    void TearDown() override
    {
        sim::setCardInserted("TL01", true);
        sim::setCardCheckHook("TL01", nullptr);
    }

    int countWrites(int command) const
    {
        int n = 0;
        for (const auto& write : device->writes())
            n += write.command == command;
        return n;
    }

    FakeClock clock;
    SleepLog sleeps;
    SimulatedBusScope scope{clock};
    std::shared_ptr<sim::CSimulatedTarvo4> device;
    CardListener listener;
    std::shared_ptr<CUSBT4TrekkoLinkAdapter> adapter;
};

TEST(TrekkoLinkAdapterChoice, BothProductNamesGetTheLoggerAdapter)
{
    for (const char* name : {"Tarvo4 Trekko-Link", "Tarvo4 Trekko-Link 2"}) {
        auto adapter = core::CUSBZelvoDevicesController::makeAdapter(name);
        EXPECT_NE(dynamic_cast<CUSBT4TrekkoLinkAdapter*>(adapter.get()), nullptr) << name;
    }
}

TEST_F(TrekkoLinkAdapterTest, LockAndUnlockSendTheirOwnFrames)
{
    adapter->setLocked(true);
    EXPECT_TRUE(adapter->isLocked());
    adapter->setLocked(false);
    EXPECT_FALSE(adapter->isLocked());
    const auto writes = device->writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2].command, 0x50);
    EXPECT_EQ(writes.back().command, 0x53);
}

TEST_F(TrekkoLinkAdapterTest, BatteryLevelInPercent)
{
    // The interface's raw byte 0..255 is the charge.
    const std::pair<std::uint32_t, int> cases[] = {{255, 100}, {128, 50}, {200, 78}, {0, 0}};
    for (const auto& [raw, percent] : cases) {
        ASSERT_EQ(adapter->writeParameter(0, 16, 1, raw), 1);
        adapter->readBatteryLevel();
        EXPECT_EQ(adapter->getBatteryLevel(), percent) << raw;
        ASSERT_FALSE(listener.errors.empty());
        EXPECT_EQ(listener.errors.back().first, 33);
        EXPECT_EQ(listener.errors.back().second, R"({"serial":"TL01","battery":)" + std::to_string(percent) + "}");
    }
    device->setLinkDown(true);
    adapter->readBatteryLevel();
    EXPECT_EQ(adapter->getBatteryLevel(), 0);
}

TEST_F(TrekkoLinkAdapterTest, CardCheckListAndRemovedCard)
{
    EXPECT_EQ(adapter->checkSdCard(), 1);
    EXPECT_EQ(listener.errors.back(), std::make_pair(34, std::string(R"({"serial":"TL01","removed":1,"action":"sdcard"})")));

    const std::vector<SdCardFile> files = adapter->listSdCardFiles();
    const auto& card = sim::simulatedCardFiles();
    ASSERT_EQ(files.size(), card.size());
    for (std::size_t i = 0; i < card.size(); ++i) {
        EXPECT_EQ(files[i].name, card[i].name);
        EXPECT_EQ(files[i].size, static_cast<int>(card[i].content.size()));
    }
    EXPECT_EQ(adapter->getMode(), 0);  // the card mode ends with the operation

    sim::setCardInserted("TL01", false);
    EXPECT_EQ(adapter->checkSdCard(), 0);
    EXPECT_TRUE(adapter->listSdCardFiles().empty());
    EXPECT_EQ(listener.errors.back().second, R"({"serial":"TL01","removed":0,"action":"sdcarderror"})");
    const int loadsBefore = countWrites(0x56);
    EXPECT_EQ(adapter->loadSdCardFile("230125.KVI", 10, "bar"), "");
    EXPECT_EQ(countWrites(0x56), loadsBefore);
}

TEST_F(TrekkoLinkAdapterTest, FileLoadReportsProgressAgainstTwiceTheSize)
{
    const sim::CardFile& file = sim::simulatedCardFiles()[1];
    const int size = static_cast<int>(file.content.size());
    EXPECT_EQ(adapter->loadSdCardFile(file.name, size, "bar7"), file.content);
    ASSERT_GE(listener.progress.size(), 2u);
    EXPECT_EQ(listener.progress.front(), std::make_pair(std::string("bar7"), 0.0f));
    // All bytes arrived: the count against the expected 2 × size is 50 %.
    EXPECT_EQ(listener.progress.back(), std::make_pair(std::string("bar7"), 50.0f));
    EXPECT_EQ(adapter->getMode(), 0);

    // A size the front end did not know never divides by zero.
    listener.progress.clear();
    EXPECT_EQ(adapter->loadSdCardFile(file.name, -1, "bar8"), file.content);
    EXPECT_EQ(listener.progress.back().second, 0.0f);
}

TEST_F(TrekkoLinkAdapterTest, AbortEndsTheLoadWithAbort)
{
    listener.onEachProgress = [this] { adapter->abortLoadFiles(); };
    EXPECT_EQ(adapter->loadFile("230126.KVI", 100, "bar"), "abort");
    listener.onEachProgress = nullptr;
    // The next load starts afresh.
    EXPECT_EQ(adapter->loadFile("230125.KVI", 100, "bar"), sim::simulatedCardFiles()[0].content);
}

TEST_F(TrekkoLinkAdapterTest, AnAbortBetweenTwoFilesEndsTheirLoad)
{
    const auto& card = sim::simulatedCardFiles();
    const auto sizeOf = [](const sim::CardFile& file) { return static_cast<int>(file.content.size()); };

    // After the first file is in, the abort comes before the second is asked for.
    auto load = adapter->beginLoadFiles();
    EXPECT_EQ(adapter->loadFile(card[0].name, sizeOf(card[0]), "bar1", load), card[0].content);
    adapter->abortLoadFiles();
    const int loadsBefore = countWrites(0x56);
    listener.progress.clear();
    EXPECT_EQ(adapter->loadFile(card[1].name, sizeOf(card[1]), "bar2", load), "abort");
    EXPECT_EQ(adapter->loadFile(card[0].name, sizeOf(card[0]), "bar3", load), "abort");
    EXPECT_EQ(countWrites(0x56), loadsBefore);
    EXPECT_TRUE(listener.progress.empty());

    // The same while the next file's card check runs.
    load = adapter->beginLoadFiles();
    sim::setCardCheckHook("TL01", [this](int loadsServed) {
        if (loadsServed == 2)
            adapter->abortLoadFiles();
    });
    EXPECT_EQ(adapter->loadFile(card[1].name, sizeOf(card[1]), "bar4", load), card[1].content);
    EXPECT_EQ(adapter->loadFile(card[0].name, sizeOf(card[0]), "bar5", load), "abort");
    sim::setCardCheckHook("TL01", nullptr);
    EXPECT_EQ(countWrites(0x56), loadsBefore + 1);

    // A load begun after the abort is not touched by it.
    EXPECT_EQ(adapter->loadFile(card[0].name, sizeOf(card[0]), "bar6", adapter->beginLoadFiles()), card[0].content);
}

TEST_F(TrekkoLinkAdapterTest, EverySixthAndTenthPollServesCardAndBattery)
{
    for (int call = 1; call <= 20; ++call) {
        const std::size_t messages = listener.errors.size();
        int values[3] = {};
        const int result = adapter->getSingleValues(1, 3, values);
        const int turn = (call - 1) % 10 + 1;
        if (turn == 6 || turn == 10) {
            EXPECT_EQ(result, -1) << call;
            ASSERT_EQ(listener.errors.size(), messages + 1) << call;
            EXPECT_EQ(listener.errors.back().first, turn == 6 ? 34 : 33) << call;
        } else {
            EXPECT_EQ(result, 1) << call;
        }
    }
}

TEST_F(TrekkoLinkAdapterTest, CalibrationReadOneByOneAndLeftAloneOnFailure)
{
    // Channel index 0 is calibration block 1.
    ASSERT_NE(adapter->setCalibrationValues(1, 0, 0.25f, 1.5f), -1);
    core::CT4Channel channel(adapter, 1);
    adapter->getSensorCalibrationParameters(&channel, 1, 1);
    EXPECT_FLOAT_EQ(channel.getOffset(), 0.25f);
    EXPECT_FLOAT_EQ(channel.getGain(), 1.5f);

    core::CT4Channel beyond(adapter, 6);
    adapter->getSensorCalibrationParameters(&beyond, 1, 6);
    EXPECT_FALSE(beyond.hasCalculator());

    device->setLinkDown(true);
    core::CT4Channel unread(adapter, 2);
    adapter->getSensorCalibrationParameters(&unread, 1, 2);
    EXPECT_FALSE(unread.hasCalculator());
}

// Below 10 Hz the first decode after a start waits a second and takes
// nothing; then the sets arrive from the first on.
TEST_F(TrekkoLinkAdapterTest, SlowRecordingWaitsOnceThenLosesNoSet)
{
    for (const float rate : {5.0f, 20.0f}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(adapter->setMeasuringRateInHz(1, rate, 1), 1);
        ASSERT_EQ(adapter->setSensorChannelMask(1, 1), 1);
        ASSERT_EQ(adapter->startRecording(), 1);
        std::vector<int> values(4000);
        int expected = 0;  // the first set delivered is set 0
        int sets = 0;
        const auto take = [&] {
            int first = -1;
            int perRow = 1;
            int count = static_cast<int>(values.size());
            if (adapter->readMeasuredValues(&first, &perRow, values.data(), &count) != 0 || count == 0)
                return false;
            EXPECT_EQ(first, expected);
            expected = first + count;
            sets += count;
            return true;
        };
        // This thread's own waits: the record thread moves the shared clock too.
        sleeps.clear();
        take();
        EXPECT_EQ(sleeps.totalOfThisThread() >= std::chrono::seconds(1), rate < 10.0f);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sets < 10 && std::chrono::steady_clock::now() < deadline)
            if (!take())
                clock.advance(std::chrono::milliseconds(50));
        EXPECT_GE(sets, 10);
        ASSERT_EQ(adapter->stopRecording(), 1);
    }
}

TEST_F(TrekkoLinkAdapterTest, UnplugDuringARecordingEndsItWithTheSetsSoFarAndLeavesTheCardAlone)
{
    ASSERT_EQ(adapter->setMeasuringRateInHz(1, 100.0f, 1), 1);
    ASSERT_EQ(adapter->setSensorChannelMask(1, 1), 1);
    ASSERT_EQ(adapter->startRecording(), 1);
    const Delivery before = readSets(*adapter, 1, 50);
    EXPECT_GE(before.sets, 50);

    device->unplug();
    const Delivery after = readSets(*adapter, 1, 1 << 30);
    EXPECT_EQ(after.endCode, -2);
    EXPECT_TRUE(after.contiguous);
    if (after.sets > 0)
        EXPECT_EQ(after.firstIndex, before.firstIndex + before.sets);
    EXPECT_TRUE(testsupport::waitUntil([&] { return adapter->getMode() == 0; }));
    EXPECT_EQ(adapter->stopRecording(), 1);
    EXPECT_FALSE(adapter->isConnected());

    // The card requests of a logger that has gone end at once with nothing.
    EXPECT_EQ(adapter->checkSdCard(), 0);
    EXPECT_TRUE(adapter->getFileNames().empty());
    EXPECT_EQ(adapter->loadFile(sim::simulatedCardFiles()[0].name, 100, "bar"), "");
}

// A transport that answers each write with the next scripted reply code in
// a 6-byte frame (none once the script is used up).
class ScriptedTransport : public QueueTransport {
public:
    explicit ScriptedTransport(std::vector<int> codes) : m_codes(std::move(codes)) {}

    int write(const std::uint8_t* bytes, int count) override
    {
        written.push_back(bytes[2]);
        queue.clear();
        if (m_next < m_codes.size())
            queue = {0x7D, 0x03, static_cast<std::uint8_t>(m_codes[m_next++]), 0x00, 0x00, 0x7E};
        return count;
    }

    std::vector<int> written;  // request codes

private:
    std::vector<int> m_codes;
    std::size_t m_next = 0;
};

TEST(TrekkoLinkLock, RetriesWaitLongerAfterABusyReply)
{
    struct Case {
        const char* name;
        std::vector<int> replies;
        int requests;
        std::chrono::milliseconds waited;  // sleeps of the handshake itself
    };
    const Case cases[] = {
        {"accepted at once", {0x51}, 1, std::chrono::milliseconds(200)},
        {"end code accepted first", {0x38}, 1, std::chrono::milliseconds(200)},
        {"busy, then accepted", {0xCC, 0x51}, 2, std::chrono::milliseconds(2000 + 1000 + 200)},
        {"other code, then accepted", {0x18, 0x51}, 2, std::chrono::milliseconds(1000 + 200)},
        {"never accepted", {0x18, 0x18, 0x18, 0x18}, 4, std::chrono::milliseconds(3 * 1000 + 200)},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        auto* transport = new ScriptedTransport(c.replies);
        CUSBT4TrekkoLinkAdapter adapter(std::unique_ptr<IFTDIWrapper>(transport), clock.timing());
        const auto before = clock.now();
        adapter.setLocked(true);
        EXPECT_TRUE(adapter.isLocked()) << c.name;
        EXPECT_EQ(static_cast<int>(transport->written.size()), c.requests) << c.name;
        EXPECT_EQ(transport->written.front(), 0x50) << c.name;
        EXPECT_EQ(clock.now() - before, c.waited) << c.name;
    }
}

TEST(TrekkoLinkFrames, LoadRequestCarriesTheNameWithoutItsExtension)
{
    const std::vector<std::uint8_t> frame = CUSBT4TrekkoLinkAdapter::buildLoadRequest("230125.KVI");
    const std::vector<std::uint8_t> expected = {0x7D, 9, 0x56, 0xFF, 0xFE, '2', '3', '0', '1', '2', '5', 0x7E};
    EXPECT_EQ(frame, expected);
    // Names that would break the frame or its length byte are refused.
    const std::string refused[] = {"", "A.KV", "A}B.KVI", "A~B.KVI", "A(1).KVI", "A B.KVI", "A\"B.KVI",
                                   std::string(65, 'A')};
    for (const std::string& name : refused)
        EXPECT_TRUE(CUSBT4TrekkoLinkAdapter::buildLoadRequest(name).empty()) << name;
    EXPECT_EQ(CUSBT4TrekkoLinkAdapter::buildLoadRequest(std::string(64, 'A')).size(), 66u);
}

TEST(TrekkoLinkFrames, CardListings)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<std::string, int>> files;
    };
    const Case cases[] = {
        {"one entry and two bytes", "A.CSV(1234)xx", {{"A.CSV", 1234}}},
        {"blank skips five more", "A.KVI(77 bytes)\r\nB.KVI(5 bytes)\r\n", {{"A.KVI", 77}, {"B.KVI", 5}}},
        {"size not a number", "A.KVI(12a4)\r\nB.KVI(9)\r\n", {{"B.KVI", 9}}},
        {"size too large", "A.KVI(99999999999)\r\n", {}},
        {"empty size", "A.KVI()\r\n", {}},
        {"cut off inside", "A.KVI(12", {}},
        {"skips reach past the end", "A.KVI(1)", {{"A.KVI", 1}}},
        {"blank at the end", "A.KVI(1 ", {}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        const auto files = CUSBT4TrekkoLinkAdapter::parseFileList(
            reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        std::vector<std::pair<std::string, int>> got;
        for (const auto& file : files)
            got.emplace_back(file.name, file.size);
        EXPECT_EQ(got, c.files) << c.name;
    }
}

TEST(TrekkoLinkFrames, CardStateFromTheCheckAnswer)
{
    const std::uint8_t refusal[] = {0x7D, 0x04, 0x52, 0x00, 0x02, 0x07, 0x7E};
    EXPECT_EQ(CUSBT4TrekkoLinkAdapter::cardStateOf(refusal, 7), 0);
    EXPECT_EQ(CUSBT4TrekkoLinkAdapter::cardStateOf(refusal, 6), 1);
    const std::uint8_t other[] = {0x7D, 0x04, 0x52, 0x00, 0x03, 0x07, 0x7E};
    EXPECT_EQ(CUSBT4TrekkoLinkAdapter::cardStateOf(other, 7), 1);
    EXPECT_EQ(CUSBT4TrekkoLinkAdapter::cardStateOf(nullptr, 0), 1);
}

}  // namespace
