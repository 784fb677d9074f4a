// The Wavri-Link 2 tunnel adapter: message classification, request ids and
// envelopes as tables; the receive path through the message handler; and
// the adapter against the simulated Wavri-Link 2 on loopback.
#include "devices/tarvo4/TCPT4WavriLink2Adapter.h"

#include "core/DataListener.h"
#include "core/T4Channel.h"
#include "devices/tarvo4/platform/SimulatedWavriLink2.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

using core::CTCPT4WavriLink2Adapter;
using core::TunnelTiming;
using Bytes = std::vector<std::uint8_t>;
namespace tunnel = core::tunnel;
using namespace std::chrono_literals;

// Generous bounds for waits that end on an event long before.
constexpr auto kEventWait = 10s;

// Waits, at most limit, until the condition holds.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = kEventWait)
{
    // The deadline is fixed once on the steady clock. The condition is tested before the deadline,
    // so a condition that already holds returns true even when the limit is zero. False comes only
    // after the deadline has passed with the condition still false; between tries the loop sleeps
    // 1 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---------------------------------------------------------------- tables

TEST(WavriTunnel, ClassifiesMessagesWithoutReadingPastThem)
{
    struct Case {
        const char* name;
        Bytes bytes;
        tunnel::MessageKind kind;
    };
    // Each case pairs raw message bytes with the kind that classify must report. The names, not
    // the bytes, carry the meaning: a short message is dropped, and an id byte at or past the
    // message end makes a reply.
    const Case cases[] = {
        {"two bytes", {0x7D, 0x03}, tunnel::MessageKind::kDropped},
        {"acknowledgement with its true length", {0x7D, 0x03, 0x18, 0x00, 0x00, 0x7E}, tunnel::MessageKind::kFrame},
        {"acknowledgement to id 254", {0x7D, 0xFE, 0x18, 0x01, 0x00, 0x7E}, tunnel::MessageKind::kReply},
        // Kept as the protocol reads it: an id-3 reply looks like a frame.
        {"six-byte acknowledgement to id 3", {0x7D, 0x03, 0x18, 0x01, 0x00, 0x7E}, tunnel::MessageKind::kFrame},
        // c = n - 2: b[c + 2] would be one past the end.
        {"id one past the end", {0x7D, 0x04, 0x18, 0x00, 0x00, 0x7E}, tunnel::MessageKind::kReply},
        {"id far past the end", {0x7D, 0xC8, 0x18}, tunnel::MessageKind::kReply},
        {"status frame", {0x7D, 0x06, 0x12, 0x00, 0x00, 0x20, 0x00, 0x01, 0x7E}, tunnel::MessageKind::kFrame},
        {"data frame", {0x7D, 0x09, 0x08, 0x00, 0x00, 1, 0, 0, 0, 5, 0, 0x7E}, tunnel::MessageKind::kFrame},
    };
    for (const auto& c : cases) {
        // An exact heap copy, so a read past the end is caught by the sanitizer.
        auto copy = std::make_unique<std::uint8_t[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        // The length passed is the case's own size, so classify sees exactly the bytes of the heap
        // copy and nothing after them. The case name is printed only when the check fails.
        EXPECT_EQ(tunnel::classify(copy.get(), c.bytes.size()), c.kind) << c.name;
    }
}

// The table fixes the lowest id that may serve each reply length: 4 for a 6-byte reply and 29 for
// a 31-byte reply. For example, takenFrom(254, 5) leaves 0 to 4 free and gives 4. takenFrom(254,
// 4) leaves only 0 to 3 and gives -1, the answer when no id fits.
TEST(WavriTunnel, RequestIdsAreTheLargestFreeThatNoReplyCanBeMistakenFor)
{
    // Marks every id from high down to low, inclusive, as awaiting a reply.
    auto takenFrom = [](int high, int low) {
        tunnel::IdSet set;
        for (int id = high; id >= low; --id)
            set.set(static_cast<std::size_t>(id));
        return set;
    };
    tunnel::IdSet twoTaken;
    // The calls chain, so both 254 and 253 end up marked in the one set.
    twoTaken.set(254).set(253);
    tunnel::IdSet answered;
    answered.set(253);
    struct Case {
        const char* name;
        tunnel::IdSet taken;
        long long expected;
        int id;
    };
    const Case cases[] = {
        {"empty table", {}, 6, 254},
        {"254 and 253 awaiting", twoTaken, 6, 252},
        {"254 answered again free", answered, 6, 254},
        {"only 0 to 3 left for an acknowledgement", takenFrom(254, 4), 6, -1},
        {"4 is still safe for an acknowledgement", takenFrom(254, 5), 6, 4},
        {"no reply expected takes 0", takenFrom(254, 1), 0, 0},
        {"a 31-byte reply needs an id above 28", takenFrom(254, 29), 31, -1},
        {"a 31-byte reply may take 29", takenFrom(254, 30), 31, 29},
    };
    // Each case passes the awaited ids and the expected reply length; a reply length of 0 lets
    // even id 0 be used.
    for (const auto& c : cases)
        EXPECT_EQ(tunnel::pickRequestId(c.taken, c.expected), c.id) << c.name;
}

TEST(WavriTunnel, EnvelopesRoundTripAndMalformedOnesAreRefused)
{
    const core::CWavriLink2ProtParser parser;
    // The arguments are parameter 0x1A, value 4 and request id 254. The test then reads back id
    // 254 and an expected reply length of 6 from the envelope.
    const std::string write = parser.buildWriteParameterRequest(0x1A, 1, 4, 254);
    const auto parsed = sim::parseTunnelEnvelope(write);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->requestId, 254);
    EXPECT_EQ(parsed->expected, 6);
    // The explicit length 8 is needed because the frame holds a 0x00 byte. Built from the literal
    // alone, the string would stop at that byte.
    EXPECT_EQ(parsed->frame, std::string("\x7D\x05\x11\x01\x00\x1A\x04\x7E", 8));

    // Frame bytes that spell the envelope's own tags stay frame bytes.
    const std::string tricky = "</data><expect>9</expect>";
    // The envelope is built with id 7 and an expected length of 6 around data that contains a
    // closing data tag and an expect tag. The parse must return all of those bytes as the frame
    // and keep 6 as the expected length.
    const std::string wrapped = core::CWavriLink2ProtParser::envelope(
        7, reinterpret_cast<const std::uint8_t*>(tricky.data()), static_cast<int>(tricky.size()), 6);
    const auto trickyParsed = sim::parseTunnelEnvelope(wrapped);
    ASSERT_TRUE(trickyParsed);
    EXPECT_EQ(trickyParsed->frame, tricky);
    EXPECT_EQ(trickyParsed->expected, 6);

    // Each text must be refused. In order: empty, a last tag not closed, an id above a byte's
    // range, a non-numeric id, an empty id, an empty expect, and a misspelled opening tag.
    const char* refused[] = {
        "",
        "<id>1</id><data>x</data><expect>6</expect",
        "<id>256</id><data>x</data><expect>6</expect>",
        "<id>a</id><data>x</data><expect>6</expect>",
        "<id></id><data>x</data><expect>6</expect>",
        "<id>1</id><data>x</data><expect></expect>",
        "<idx>1</id><data>x</data><expect>6</expect>",
    };
    for (const char* text : refused)
        EXPECT_FALSE(sim::parseTunnelEnvelope(text)) << text;
}

// ---------------------------------------------------------------- receive path without a socket

// A data frame as the interface streams it: index word, then 16-bit samples.
Bytes dataFrame(std::uint32_t index, const std::vector<int>& samples)
{
    // The length byte counts 7 plus two bytes per sample; 9 samples give 25. The byte is a cast,
    // so callers keep below 125 samples to keep it exact; the 120 used below give 247.
    Bytes frame{0x7D, static_cast<std::uint8_t>(7 + 2 * samples.size()), 0x08, 0x00, 0x00};
    // The index word goes out low byte first, so 1000 becomes E8 03 00 00.
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
    for (int s : samples) {
        // Each sample is written low byte first, keeping only its low 16 bits.
        frame.push_back(static_cast<std::uint8_t>(s & 0xFF));
        frame.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    frame.push_back(0x7E);
    return frame;
}

void feed(CTCPT4WavriLink2Adapter& adapter, const Bytes& message)
{
    // The bytes go straight to the message handler as one whole message, with no socket involved.
    adapter.receiveMessage(message.data(), message.size());
}

TEST(WavriTunnelReceive, BlockIndexNumbersTheSamplesAndIsNeverOneOfThem)
{
    CTCPT4WavriLink2Adapter adapter;
    // Reads taken before beginReceiving end with -2, as a later test shows, so receiving is
    // started before anything is fed.
    adapter.beginReceiving();
    feed(adapter, dataFrame(1000, {11, 12, 13, 14, 15, 16, 17, 18, 19}));

    int index = -1;
    int channels = 1;
    int values[100] = {};
    // The count is both in and out: it gives the room in values and comes back as the number
    // written. Here 5 takes only part of the nine-sample block.
    int count = 5;
    ASSERT_EQ(adapter.readMeasuredValues(&index, &channels, values, &count), 0);
    EXPECT_EQ(index, 1000);
    EXPECT_EQ(std::vector<int>(values, values + count), (std::vector<int>{11, 12, 13, 14, 15}));

    count = 100;
    ASSERT_EQ(adapter.readMeasuredValues(&index, &channels, values, &count), 0);
    // The second read starts at 1000 + 5, the number of the first sample not yet handed out.
    EXPECT_EQ(index, 1005) << "the rest of the block continues its numbering";
    EXPECT_EQ(std::vector<int>(values, values + count), (std::vector<int>{16, 17, 18, 19}));

    // Two channels: only whole sets, numbered by sets.
    adapter.beginReceiving();
    // The first frame holds three two-channel sets numbered 40 to 42, and the second frame's set
    // is numbered 43. The sets therefore continue across the two frames.
    feed(adapter, dataFrame(40, {1, 2, 3, 4, 5, 6}));
    feed(adapter, dataFrame(43, {7, 8}));
    channels = 2;
    count = 5;
    // A room of 5 fits only two whole sets, so 4 values come back and the fifth slot stays unused.
    ASSERT_EQ(adapter.readMeasuredValues(&index, &channels, values, &count), 0);
    EXPECT_EQ(index, 40);
    EXPECT_EQ(std::vector<int>(values, values + count), (std::vector<int>{1, 2, 3, 4}));
    count = 100;
    ASSERT_EQ(adapter.readMeasuredValues(&index, &channels, values, &count), 0);
    // The read goes on from set 42 and crosses into the frame numbered 43, giving 5, 6, 7, 8 in
    // one read.
    EXPECT_EQ(index, 42);
    EXPECT_EQ(std::vector<int>(values, values + count), (std::vector<int>{5, 6, 7, 8}));
}

TEST(WavriTunnelReceive, BlockIndexFromThePeerStaysASetNumber)
{
    constexpr int kMax = core::CTarvo4ProtParser::kMaxSetIndex;
    struct Case {
        const char* name;
        std::vector<Bytes> messages;
        std::vector<int> indexes;  // of each read of one two-channel set
        std::vector<int> values;
    };
    const Case cases[] = {
        {"the largest set number, then the numbers start over", {dataFrame(0x7FFFFFFF, {1, 2, 3, 4, 5, 6})},
         {kMax, 0, 1}, {1, 2, 3, 4, 5, 6}},
        // The WavriTunnel fuzz target's input: a reply to an id nobody waits
        // for, taken as a data frame numbering its one whole set kMax.
        {"the fuzz target's reply-form frame",
         {{0x7D, 0x13, 0x08, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x28, 0xEB, 0x09, 0x06, 0x00, 0x0A, 0x7E}},
         {kMax}, {0xEB28, 0x0609}},
        {"an index word above it: that frame is dropped, the next numbers the sets",
         {dataFrame(0x80000000, {1, 2}), dataFrame(7, {3, 4, 5, 6})}, {7, 8}, {3, 4, 5, 6}},
        {"an index word that reads as -1 is no set number either", {dataFrame(0xFFFFFFFF, {1, 2})}, {}, {}},
    };
    // Each case gets a fresh adapter, so no set numbering carries over from the case before.
    for (const auto& c : cases) {
        CTCPT4WavriLink2Adapter adapter;
        adapter.beginReceiving();
        for (const Bytes& message : c.messages)
            feed(adapter, message);
        std::vector<int> indexes;
        std::vector<int> values;
        // Each read asks for one two-channel set. The loop ends on a failed or empty read, and 10
        // tries exceed the three sets of the largest case.
        for (int read = 0; read < 10; ++read) {
            int index = -1;
            int channels = 2;
            int set[2] = {};
            int count = 2;
            if (adapter.readMeasuredValues(&index, &channels, set, &count) != 0 || count == 0)
                break;
            indexes.push_back(index);
            values.insert(values.end(), set, set + count);
        }
        EXPECT_EQ(indexes, c.indexes) << c.name;
        EXPECT_EQ(values, c.values) << c.name;
    }
}

TEST(WavriTunnelReceive, ReceiveBufferIsBoundedAndKeepsWhatArrivedFirst)
{
    CTCPT4WavriLink2Adapter adapter;
    adapter.beginReceiving();
    const Bytes frame = dataFrame(0, std::vector<int>(120, 7));
    // The frame is 250 bytes: 5 header bytes, a 4-byte index, 240 sample bytes and a closing byte.
    // Feeding ten frames more than the buffer can hold forces bytes to be dropped.
    const std::size_t frames = CTCPT4WavriLink2Adapter::kReceiveBufferSize / frame.size() + 10;
    for (std::size_t i = 0; i < frames; ++i)
        feed(adapter, frame);
    EXPECT_GT(adapter.droppedBytes(), 0u);

    int index = -1;
    int channels = 1;
    std::vector<int> values(1000);
    int count = static_cast<int>(values.size());
    ASSERT_EQ(adapter.readMeasuredValues(&index, &channels, values.data(), &count), 0);
    // A full 1000 samples must still be there, more than eight frames' worth. Index 0 shows the
    // read starts at the frames that arrived first.
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(values.front(), 7);
    EXPECT_EQ(index, 0);
}

TEST(WavriTunnelReceive, StatusFramesAreCheckedBeforeTheyAreRead)
{
    CTCPT4WavriLink2Adapter adapter;
    // A sensor id of 12 and both lock flags set give the status frames something to change.
    adapter.setSensorId(12);
    adapter.setLocked(true);
    adapter.setLockedByOther(true);
    // Too short to hold an event, then a wrong marker: nothing changes.
    feed(adapter, {0x7D, 0x04, 0x12, 0x00, 0x00, 0x20, 0x7E});
    feed(adapter, {0x7D, 0x06, 0x12, 0x00, 0x00, 0x21, 0x00, 0x00, 0x7E});
    // Neither the short frame nor the frame with the other marker byte has changed the id.
    EXPECT_EQ(adapter.getSensorId(1), 12);
    // Unit removed.
    feed(adapter, {0x7D, 0x06, 0x12, 0x00, 0x00, 0x20, 0x00, 0x00, 0x7E});
    // A well-formed removal event sets the sensor id to 255 and clears both lock flags.
    EXPECT_EQ(adapter.getSensorId(1), 255);
    EXPECT_FALSE(adapter.isLocked());
    EXPECT_FALSE(adapter.isLockedByOther());
}

TEST(WavriTunnelReceive, ReadsWithoutARecordingOrChannelsEndAtOnce)
{
    CTCPT4WavriLink2Adapter adapter;
    int index = 0;
    int channels = 0;
    int values[4];
    int count = 4;
    // With no recording begun, the read ends at once with -2 and zero values. Every unit operation
    // that follows fails with -1, since no tunnel was ever opened.
    EXPECT_EQ(adapter.readMeasuredValues(&index, &channels, values, &count), -2);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(adapter.startRecording(), -1) << "no tunnel";
    EXPECT_EQ(adapter.setSensorChannelMask(0, 1), -1);
    EXPECT_EQ(adapter.setMeasuringRateInHz(0, 100.0f, 0), -1);
    int single[2];
    EXPECT_EQ(adapter.getSingleValues(1, 2, single), -1);
}

// ---------------------------------------------------------------- against the simulated peer

// A clock the test moves.
struct ManualClock {
    std::atomic<std::int64_t> ns{0};
    sim::Clock::time_point now() const { return sim::Clock::time_point(std::chrono::nanoseconds(ns.load())); }
    void advance(std::chrono::milliseconds by) { ns += std::chrono::nanoseconds(by).count(); }
};

// Only the error, stop, start and end callbacks record anything. The counters are atomic and
// errors is guarded by mutex, so the test can read them while callbacks may still arrive.
// onErrorTree expects a tree with both device and reason entries.
class Listener : public IDataListener {
public:
    void onChannelValues(const std::string&, const ChannelValue*, int) override {}
    void onRawValues(const std::string&, int, const mathcore::SingleChannelDataRange&, float) override {}
    void onDataFrame(const std::string&, int, const std::string&, int, float) override {}
    void onError(int, const std::string&) override {}
    void onErrorTree(int code, const boost::property_tree::ptree& tree) override
    {
        std::lock_guard lock(mutex);
        errors.emplace_back(code, tree.get<std::string>("device") + " " + tree.get<std::string>("reason"));
    }
    int getMeasurementState() override { return 0; }
    void onStopping() override { ++stops; }
    int getSessionNumber() override { return 0; }
    void onProgress(const std::string&, float) override {}
    bool startMeasurement() override
    {
        ++starts;
        return true;
    }
    void onRecordingEnded(int) override { ++ends; }
    void onScopeAnalysis(const std::string&, int, const std::string&, const ScopeAnalysis&) override {}
    void onTriggerSample(const std::string&, int, bool*, mathcore::MultiChannelDataBuffer*, bool*, float,
                         float) override
    {
    }
    int onTriggerStopped(mathcore::MultiChannelDataBuffer*, const std::string&, std::vector<int>&, float*, float*,
                         bool*) override
    {
        return 0;
    }
    bool hasActiveTrigger() override { return false; }
    database::CVisualElement* getVisualElement(int) override { return nullptr; }

    std::atomic<int> stops{0};
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> errors;
};

// A channel that keeps the coefficients it was given.
class RecordingChannel : public core::CT4Channel {
public:
    // The base channel gets a null first argument and 1; only the calibration hook below is used
    // by the tests.
    RecordingChannel() : core::CT4Channel(nullptr, 1) {}
    void setValueCalculator(const core::CalibrationCoefficients& coefficients) override
    {
        // Keeps the last coefficients and counts the installs, so a test can tell "never
        // installed" apart from "installed with zeros".
        record = coefficients;
        ++installed;
    }
    core::CalibrationCoefficients record;
    int installed = 0;
};

struct PeerSetup {
    int sensorId = 1;
    // Six waits for the adapter. Tests that need another timing change single fields by name and
    // rebuild the adapter and peer through start.
    TunnelTiming timing{5000ms, 5000ms, 5000ms, 2000ms, 5000ms, 60s};
};

class WavriTunnelPeer : public ::testing::Test {
protected:
    void start(PeerSetup setup = {})
    {
        // The peer is built first because the adapter needs the peer's tunnel port. The peer's
        // clock is the test's ManualClock, so its time moves only when the test advances it.
        peer = std::make_unique<sim::CSimulatedWavriLink2>(
            sim::WavriLink2Setup{"Wavri-Link-2_0042", setup.sensorId},
            sim::WavriLink2Options{0, [this] { return clock.now(); }});
        adapter = std::make_unique<CTCPT4WavriLink2Adapter>(setup.timing);
        adapter->setHost("127.0.0.1");
        adapter->setPort(peer->tunnelPort());
        adapter->setSerialNumber("Wavri_Link_2_0042");
        adapter->setSensorId(setup.sensorId);
        adapter->setListener(&listener);
        // The adapter is only opened here; each test calls connect itself, so connecting and
        // failing to connect can both be tested.
        adapter->open();
    }
    void SetUp() override { start(); }
    void TearDown() override
    {
        // The adapter is destroyed before the peer, the reverse of the order start builds them.
        adapter.reset();
        peer.reset();
    }

    std::vector<sim::CSimulatedTarvo4::Write> writesAfter(std::size_t from) const
    {
        const auto all = peer->unit()->writes();
        // The start is clamped to the number of writes, so a start past the end gives an empty
        // list instead of an out-of-range iterator.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    // Reads until the predicate over the samples so far holds or the reads
    // end; false when the reads stalled.
    struct Gathered {
        std::vector<int> samples;
        bool continuous = true;  // every read's first index followed the samples before it
        int lastResult = 0;
    };
    template <typename Done>
    bool gather(Gathered& got, int capacity, Done done)
    {
        int channels = 1;
        std::vector<int> buffer(static_cast<std::size_t>(capacity));
        while (!done(got)) {
            // The arrival count is taken before the read. That way, data landing between an empty
            // read and the wait still ends the wait at once instead of being missed.
            const auto seen = adapter->dataArrivals();
            int index = -1;
            int count = capacity;
            got.lastResult = adapter->readMeasuredValues(&index, &channels, buffer.data(), &count);
            // -2 means the reads are over for good, which counts as finishing and not as stalling.
            if (got.lastResult == -2)
                return true;  // the reads have ended
            if (got.lastResult == 0 && count > 0) {
                // With one channel, the read's first index must equal the number of samples
                // already gathered for the run to stay continuous; this assumes the recording
                // starts at index 0.
                got.continuous = got.continuous && index == static_cast<int>(got.samples.size());
                got.samples.insert(got.samples.end(), buffer.begin(), buffer.begin() + count);
                continue;
            }
            // An empty or failed read waits for new data. The gather fails only if none arrives
            // within kEventWait.
            if (!adapter->waitForData(seen, kEventWait))
                return false;
        }
        return true;
    }

    ManualClock clock;
    Listener listener;
    std::unique_ptr<sim::CSimulatedWavriLink2> peer;
    std::unique_ptr<CTCPT4WavriLink2Adapter> adapter;
};

TEST_F(WavriTunnelPeer, ConnectsAndDisconnectsAndConnectsAgain)
{
    EXPECT_FALSE(adapter->isConnected());
    ASSERT_TRUE(adapter->connect());
    EXPECT_TRUE(adapter->isConnected());
    // The peer must also see one open tunnel; the adapter's own flag alone would not show that.
    EXPECT_TRUE(peer->waitForTunnels(1, kEventWait));
    const auto info = adapter->getDeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->deviceType, 13);
    EXPECT_EQ(info->serial, "Wavri_Link_2_0042");
    EXPECT_EQ(info->deviceNumber, -2);
    EXPECT_EQ(info->sensorId, 1);
    // Right after connecting, the device record reports the unit as locked.
    EXPECT_TRUE(info->locked);

    adapter->disconnect();
    EXPECT_FALSE(adapter->isConnected());
    EXPECT_TRUE(peer->waitForTunnels(0, kEventWait));
    // When disconnected, being locked elsewhere alone makes the device record report locked.
    adapter->setLockedByOther(true);
    EXPECT_TRUE(adapter->getDeviceInfo()->locked) << "locked elsewhere";

    ASSERT_TRUE(adapter->connect());
    // After reconnecting, a unit request gets its reply again, returning 1.
    EXPECT_EQ(adapter->setSensorChannelMask(0, 1), 1);
}

TEST_F(WavriTunnelPeer, ConnectToAPortNobodyListensOnFails)
{
    const int port = peer->tunnelPort();
    // Destroying the peer frees its port, so the connect below meets no listener.
    peer.reset();
    adapter->setPort(port);
    EXPECT_FALSE(adapter->connect());
    EXPECT_FALSE(adapter->isConnected());
    EXPECT_EQ(adapter->setSensorChannelMask(0, 1), -1);
}

TEST_F(WavriTunnelPeer, RateSettingsAreWrittenInTheirChainAndTakenFromTheReplies)
{
    ASSERT_TRUE(adapter->connect());
    struct Case {
        float rate;
        int channels;
        std::uint32_t setsPerBlock, period, unit;
    };
    // Each case gives a rate and channel count with the three values written. For example, 100 Hz
    // on two channels writes 2 sets per block, a period of 10 and unit 2. 0.5 Hz on one channel
    // writes 1, 2 and 3.
    const Case cases[] = {{100.0f, 2, 2, 10, 2}, {1000.0f, 1, 40, 1, 2}, {0.5f, 1, 1, 2, 3}};
    for (const auto& c : cases) {
        const auto before = peer->unit()->writes().size();
        EXPECT_EQ(adapter->setMeasuringRateInHz(0, c.rate, c.channels), 1) << c.rate;
        const auto writes = writesAfter(before);
        // Exactly three writes per rate, in the order 0x1A, 9, 0x14, all with command 0x11.
        ASSERT_EQ(writes.size(), 3u) << c.rate;
        EXPECT_EQ(writes[0].command, 0x11);
        EXPECT_EQ(writes[0].id, 0x1A);
        EXPECT_EQ(writes[0].value, c.setsPerBlock) << c.rate;
        EXPECT_EQ(writes[1].id, 9);
        EXPECT_EQ(writes[1].value, c.period) << c.rate;
        EXPECT_EQ(writes[2].id, 0x14);
        EXPECT_EQ(writes[2].value, c.unit) << c.rate;
        EXPECT_EQ(adapter->getMeasuringRateInHz(), c.rate);
    }
    const auto requests = peer->requestCount();
    // A rate for zero channels fails before any request goes out. repliesAwaited of 0 shows every
    // request id taken has been given back.
    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 0), -1);
    EXPECT_EQ(peer->requestCount(), requests) << "nothing sent for no channels";
    EXPECT_EQ(adapter->repliesAwaited(), 0);
}

TEST_F(WavriTunnelPeer, UnitOperationsAnswerWhatTheInterfaceReplied)
{
    ASSERT_TRUE(adapter->connect());
    EXPECT_EQ(adapter->getMaxChannelsMask(nullptr, 1), 0x0F) << "thermo unit: four channels";

    const auto before = peer->unit()->writes().size();
    EXPECT_EQ(adapter->setSensorChannelMask(0, 3), 1);
    EXPECT_EQ(adapter->getSensorChannelMask(), 3);
    EXPECT_EQ(adapter->setSensorChannelRange(0, 2, 1), 1);
    EXPECT_EQ(adapter->sendSensorCommand(0, 5, 0x1234), 1);
    const auto writes = writesAfter(before);
    // The mask goes to parameter 0x1C; the range and the sensor command are sent with commands
    // 0x4C and 0x63.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].id, 0x1C);
    EXPECT_EQ(writes[0].value, 3u);
    EXPECT_EQ(writes[1].command, 0x4C);
    EXPECT_EQ(writes[2].command, 0x63);
    EXPECT_EQ(writes[2].value, 0x1234u);

    // Calibration written to channel index 0 comes back in the read of channel 1.
    EXPECT_EQ(adapter->setCalibrationValues(0, 0, 0.25f, 2.5f), 1);
    RecordingChannel channel;
    // The channel receives exactly one install. Offset and gain come from the write, with
    // calibration gain 1, calibration offset 0 and block number 1.
    EXPECT_EQ(adapter->readCalibrationParameters(&channel, 1), 1);
    EXPECT_EQ(channel.installed, 1);
    EXPECT_EQ(channel.record.offset, 0.25f);
    EXPECT_EQ(channel.record.gain, 2.5f);
    EXPECT_EQ(channel.record.calibrationGain, 1.0f);
    EXPECT_EQ(channel.record.calibrationOffset, 0.0f);
    EXPECT_EQ(channel.record.blockNumber, 1);
    // A null target makes this call throw instead of returning an error code.
    EXPECT_THROW(adapter->getSensorCalibrationParameters(nullptr, 1, 1), std::invalid_argument);
    EXPECT_EQ(adapter->repliesAwaited(), 0);
}

TEST_F(WavriTunnelPeer, SingleValuesStreamFromTheUnitsCurrentReadings)
{
    ASSERT_TRUE(adapter->connect());
    int values[2] = {-1, -1};
    // Reading single values switches the adapter into streaming. The readings must match the
    // simulated unit's current values within the tolerances.
    ASSERT_EQ(adapter->getSingleValues(1, 2, values), 1);
    EXPECT_TRUE(adapter->isStreaming());
    EXPECT_NEAR(values[0], 4621, 15) << "cold junction";
    EXPECT_NEAR(values[1], 40, 8);
    EXPECT_GE(peer->singleValueFramesSent(), 1);

    int index = 0;
    int channels = 1;
    int samples[4];
    int count = 4;
    // While single values stream, a recording read fails with -1 instead of waiting.
    EXPECT_EQ(adapter->readMeasuredValues(&index, &channels, samples, &count), -1) << "while streaming";

    adapter->stopSingleValueStream();
    EXPECT_FALSE(adapter->isStreaming());
}

TEST_F(WavriTunnelPeer, RecordingHandsOverEverySetThePeerStreamed)
{
    ASSERT_TRUE(adapter->connect());
    ASSERT_EQ(adapter->setSensorChannelMask(0, 1), 1);
    // 100 Hz on one channel gives the peer 10 ms sets, so the clock steps below translate directly
    // into set counts.
    ASSERT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 1), 1);
    ASSERT_EQ(adapter->startRecording(), 1);
    ASSERT_TRUE(waitUntil([&] { return peer->isMeasuring(); }));
    EXPECT_FALSE(adapter->getDeviceInfo()) << "no record while recording";

    clock.advance(1000ms);  // 100 sets of 10 ms
    Gathered got;
    // A room of 7 never divides a 100-set run evenly, so reads end in the middle of blocks and
    // continuity across reads is tested.
    ASSERT_TRUE(gather(got, 7, [](const Gathered& g) { return g.samples.size() >= 100; }));
    // Sets due when the stop comes go out with the end of the measurement;
    // the recording mode lasts until the reader has taken them.
    clock.advance(55ms);
    // The stop runs on its own thread because it does not return until the reader has taken the
    // last sets. Called here, it would block the gather that drains them.
    auto stopping = std::async(std::launch::async, [&] { return adapter->stopRecording(); });
    ASSERT_TRUE(waitUntil([&] { return !adapter->isRecording(); })) << "end confirmed";
    EXPECT_FALSE(peer->isMeasuring());
    // The end is confirmed but the mode stays 1 until the remaining sets are read.
    EXPECT_EQ(adapter->getMode(), 1);
    ASSERT_TRUE(gather(got, 7, [](const Gathered&) { return false; }));
    EXPECT_EQ(got.lastResult, -2);
    ASSERT_EQ(stopping.wait_for(kEventWait), std::future_status::ready);
    EXPECT_EQ(stopping.get(), 1);
    EXPECT_EQ(adapter->getMode(), 0);

    // Every set the peer streamed arrived exactly once, with no gap in numbering.
    EXPECT_EQ(static_cast<long long>(got.samples.size()), peer->setsStreamed());
    EXPECT_TRUE(got.continuous);
    for (int sample : got.samples)
        ASSERT_NEAR(sample, 4621, 15) << "only cold-junction readings, never an index word";
    // The listener's stop count stays 0 because this stop was asked for by the adapter itself.
    EXPECT_EQ(listener.stops, 0) << "a stop asked for is not reported back";
}

TEST_F(WavriTunnelPeer, StatusEventsFollowTheInterface)
{
    ASSERT_TRUE(adapter->connect());
    // The peer tells only the tunnels it has taken in.
    ASSERT_TRUE(peer->waitForTunnels(1, kEventWait));
    peer->setSensorId(3);
    EXPECT_TRUE(waitUntil([&] { return adapter->getSensorId(1) == 3; })) << "read again after the change";

    // The lock flag is set first so the check below can show that a removed unit clears it.
    adapter->setLocked(true);
    peer->setSensorId(255);
    EXPECT_TRUE(waitUntil([&] { return adapter->getSensorId(1) == 255; }));
    EXPECT_FALSE(adapter->isLocked());

    peer->setSensorId(1);
    ASSERT_TRUE(waitUntil([&] { return adapter->getSensorId(1) == 1; }));
    peer->toggleMeasurement();
    EXPECT_TRUE(waitUntil([&] { return listener.starts == 1; })) << "started at the interface";
    EXPECT_TRUE(adapter->isRecording());
    // The stop sends the end frames before its status frame: one end, not a
    // second start.
    peer->toggleMeasurement();
    EXPECT_TRUE(waitUntil([&] { return listener.stops + listener.ends >= 1; })) << "stopped at the interface";
    // The reply to this request arrives after the stop's status frame. By the time the call
    // returns, recording has ended.
    EXPECT_EQ(adapter->setSensorChannelMask(0, 1), 1);  // the status frame came before this reply
    EXPECT_FALSE(adapter->isRecording());
    peer->toggleMeasurement();
    // A second start at the interface is counted again, so starts go from 1 to 2.
    EXPECT_TRUE(waitUntil([&] { return listener.starts == 2; })) << "started again";
}

TEST_F(WavriTunnelPeer, PeerClosingEndsTheRecordingAndFailsWaitingRequests)
{
    adapter.reset();
    PeerSetup setup;
    // The 60 s reply wait means the request can only end within kEventWait because the connection
    // closes.
    setup.timing.replyWait = 60s;  // a request can only end early through the close
    peer.reset();
    start(setup);
    ASSERT_TRUE(adapter->connect());
    ASSERT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 1), 1);
    ASSERT_EQ(adapter->startRecording(), 1);
    ASSERT_TRUE(waitUntil([&] { return peer->isMeasuring(); }));
    clock.advance(200ms);
    Gathered got;
    ASSERT_TRUE(gather(got, 50, [](const Gathered& g) { return g.samples.size() >= 20; }));

    peer->setSilent(true);
    const auto requests = peer->requestCount();
    // The request runs on its own thread so the connection can be dropped while it waits. The peer
    // must have counted it before the drop.
    auto waiting = std::async(std::launch::async, [&] { return adapter->setSensorChannelMask(0, 1); });
    ASSERT_TRUE(peer->waitForRequests(requests + 1, kEventWait));
    peer->dropConnections();
    ASSERT_EQ(waiting.wait_for(kEventWait), std::future_status::ready) << "failed with the close";
    EXPECT_EQ(waiting.get(), -1);
    EXPECT_TRUE(adapter->waitForClose(kEventWait));
    EXPECT_FALSE(adapter->isConnected());

    ASSERT_TRUE(gather(got, 50, [](const Gathered&) { return false; }));
    EXPECT_EQ(got.lastResult, -2) << "the reads end";
    // The listener is told of the stop exactly once. stopRecording still returns 1 after the
    // tunnel is gone.
    EXPECT_TRUE(waitUntil([&] { return listener.stops == 1; })) << "the listener hears of the end";
    EXPECT_EQ(adapter->stopRecording(), 1);
    EXPECT_EQ(adapter->setSensorChannelMask(0, 1), -1) << "fails at once without a tunnel";
}

TEST_F(WavriTunnelPeer, SilentPeerStallsNoOperation)
{
    adapter.reset();
    PeerSetup setup;
    // Only the first wait is long; every other wait is 200 ms, so each failing call below returns
    // quickly.
    setup.timing = {60s, 200ms, 200ms, 200ms, 200ms, 200ms};
    peer.reset();
    start(setup);
    ASSERT_TRUE(adapter->connect());
    peer->setSilent(true);
    const auto requests = peer->requestCount();

    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 1), -1);
    // The peer may count the write only after the adapter gave up on it.
    ASSERT_TRUE(peer->waitForRequests(requests + 1, kEventWait));
    // A rate change whose first write goes unanswered sends none of the others, so the peer's
    // count rises by exactly one.
    EXPECT_EQ(peer->requestCount(), requests + 1) << "the chain stops at the first write";
    EXPECT_EQ(adapter->setSensorChannelMask(0, 1), -1);
    EXPECT_EQ(adapter->getMaxChannelsMask(nullptr, 1), -1);
    EXPECT_EQ(adapter->setSensorChannelRange(0, 1, 1), -1);
    EXPECT_EQ(adapter->setSensorCommand(0, 1, 1), -1);
    EXPECT_EQ(adapter->setCalibrationValues(0, 0, 1.0f, 1.0f), -1);
    RecordingChannel channel;
    EXPECT_EQ(adapter->readCalibrationParameters(&channel, 1), -1);
    EXPECT_EQ(channel.installed, 0);
    int values[2];
    EXPECT_EQ(adapter->getSingleValues(1, 2, values), -1);
    adapter->stopSingleValueStream();
    // Starting succeeds without a reply, but the stop returns 0 because no end is confirmed.
    // Silence alone leaves the tunnel connected.
    EXPECT_EQ(adapter->startRecording(), 1);
    EXPECT_EQ(adapter->stopRecording(), 0) << "stop sent, no end confirmed";
    EXPECT_EQ(adapter->repliesAwaited(), 0) << "every id given back";
    EXPECT_TRUE(adapter->isConnected());
}

TEST_F(WavriTunnelPeer, FirmwareQueryAnswersOrNamesTheBlockedPort)
{
    adapter.reset();
    PeerSetup setup;
    // The long config wait is for the server that answers; the silent-server tries below use waits
    // of their own.
    setup.timing.configWait = 60s;
    peer.reset();
    start(setup);

    sim::CSimulatedWaliConfig config("2.13");
    adapter->setConfigPort(config.port());
    // The answering server yields its version string after exactly one request.
    EXPECT_EQ(adapter->getSoftwareInfo(), "2.13");
    EXPECT_EQ(config.requestCount(), 1);

    // A silent server: the query gives up after its wait, and not before. On
    // a loaded machine that wait may end before the request is sent; each
    // such try doubles it until the server has the request. Each try has a
    // server of its own, so that its requests count exactly.
    bool reached = false;
    // The waits run 300 ms, 600 ms and so on, doubling up to 19.2 s, so there are at most seven
    // tries. The loop stops at the first try whose request reached the server.
    for (auto wait = 300ms; !reached && wait <= 20s; wait *= 2) {
        SCOPED_TRACE("wait " + std::to_string(wait.count()) + " ms");
        sim::CSimulatedWaliConfig silent("2.13");
        silent.setSilent(true);
        TunnelTiming timing = setup.timing;
        timing.configWait = wait;
        CTCPT4WavriLink2Adapter quick(timing);
        quick.setHost("127.0.0.1");
        quick.setConfigPort(silent.port());
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(quick.getSoftwareInfo(), "Port 80 blocked for websocket");
        // The failure may not come back before the full wait has passed.
        EXPECT_GE(std::chrono::steady_clock::now() - began, wait);
        // The query is over: whatever it sent is there once the server has read it.
        reached = waitUntil([&] { return silent.requestCount() >= 1; }, wait);
        EXPECT_LE(silent.requestCount(), 1);
    }
    EXPECT_TRUE(reached) << "no query reached the silent server";

    int refused = 0;
    {
        sim::CSimulatedWaliConfig gone;
        // The server is destroyed at the end of the block, so its port is known to have no
        // listener.
        refused = gone.port();
    }
    adapter->setConfigPort(refused);
    EXPECT_EQ(adapter->getSoftwareInfo(), "Port 80 blocked for websocket");
    adapter->setHost("");
    // With an empty host the query fails with the same message as a refused port.
    EXPECT_EQ(adapter->getSoftwareInfo(), "Port 80 blocked for websocket");
}

TEST_F(WavriTunnelPeer, FailureReportNamesTheInterfaceAndReason)
{
    // The listener's error tree gives its device and reason joined by a space. Code 20 and that
    // joined string are what this report must produce.
    adapter->reportError("253 setMeasuringRateInHz", 0);
    std::lock_guard lock(listener.mutex);
    ASSERT_EQ(listener.errors.size(), 1u);
    EXPECT_EQ(listener.errors[0].first, 20);
    EXPECT_EQ(listener.errors[0].second, "253 253 setMeasuringRateInHz");
}

}  // namespace
