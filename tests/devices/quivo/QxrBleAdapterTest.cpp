/*
 * Drives CQxrBleAdapter through a scripted FakeSensor to test parsing, recording, idle polling,
 * calibration and offline transfer. The fixture injects a sleep that only advances a fake clock, a
 * clock that reads it, and a send function. That send function records each command and feeds any
 * scripted reply back through onDataReceived before it returns, as a waiting send would. TestUnit
 * and TestChannel stand in for a real sensor, so the adapter's channel registration, sample
 * delivery and channel information can be checked. Helpers build B5, BD and B2 messages byte by
 * byte, and handOff unpacks getRecordedData into a vector.
 */
#include "core/QxrSensor.h"
#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrProtocol.h"
#include "tests/devices/quivo/QuivoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using core::CQxrBleAdapter;
using core::CQxrChannel;
using core::qxr::toHex;
using Message = std::vector<std::uint8_t>;
using quivotest::RecordingListener;
using namespace std::chrono_literals;

namespace {

// A channel as the per-sensor channels make them: registers with the adapter
// as one of `count`.
class TestChannel : public CQxrChannel {
public:
    // Registering with the count lets the adapter ask for channel information only once, after the
    // last of count channels has registered.
    TestChannel(std::shared_ptr<core::CAdapter> adapter, int number, int count)
        : CQxrChannel(std::move(adapter), number)
    {
        registerWithAdapter(count);
        setUnit(8);
    }
};

class TestUnit : public core::CQxrSensor {
public:
    TestUnit(std::shared_ptr<core::CAdapter> adapter, int channels)
        : CQxrSensor(std::move(adapter)), m_count(channels)
    {
        // Matches the sensor type id the fixture gives the adapter.
        m_sensorType = 10001;
    }
    CQxrChannel* channel(int index) { return getChannel(index); }

protected:
    void buildChannels() override
    {
        // Channels are numbered from 1, and this numbering is what the B5 replies address.
        for (int number = 1; number <= m_count; ++number)
            addChannel<TestChannel>(m_adapter, number, m_count);
        // All channels are enabled in mask 0, and idle values are switched on so that
        // getSingleValues has channels to ask for.
        setChannelMask(0, allChannelsMask());
        m_idleValuesEnabled = true;
    }
    // Does nothing, so unit code never blocks the test.
    void pause(std::chrono::milliseconds) override {}

private:
    int m_count;
};

// B5 for channel `number`: raw 0..1000 is value 0..1000, no decimals, range -50..50.
Message channelInfo(int number, int decimals = 0)
{
    // Byte 1 is the whole length, 23, and byte 2 picks the channel; a reply shorter than 23 bytes
    // is treated as malformed.
    return {0xB5, 23, static_cast<std::uint8_t>(number), 0x21, static_cast<std::uint8_t>(decimals), 0, 0, 0, 0,
            0xE8, 0x03, 0x00, 0x00, 0x80, 0xE8, 0x03, 0x80, 50, 0, 0, 50, 0, 0x80};
}

// BD with the given rate codes.
Message identification(std::vector<int> codes, int battery = 90, int memory = 4)
{
    // The fixed part is 22 bytes. Bytes 16 to 19 come back from getSoftwareInfo as "01020ABC", and
    // bytes 20 and 21 as battery and memory.
    Message m(22, 0);
    m[0] = 0xBD;
    m[16] = 0x01;
    m[17] = 0x02;
    m[18] = 0x0A;
    m[19] = 0xBC;
    m[20] = static_cast<std::uint8_t>(battery);
    m[21] = static_cast<std::uint8_t>(memory);
    // Rate codes follow the fixed part. Byte 1 then takes the final size, so identification({3,
    // 20, 26}) is 25 bytes with m[1] = 25.
    for (int code : codes)
        m.push_back(static_cast<std::uint8_t>(code));
    m[1] = static_cast<std::uint8_t>(m.size());
    return m;
}

// B2 with one 2-byte block per channel id 1..channels, `samples` each
// counting up from `first`.
Message dataFrame(int channels, int samples, int first, std::uint8_t code = 0xB2)
{
    Message f{code, 0, static_cast<std::uint8_t>(channels)};
    for (int id = 1; id <= channels; ++id)
        f.push_back(static_cast<std::uint8_t>(id));
    for (int c = 0; c < channels; ++c) {
        f.push_back(0x21);
        f.push_back(static_cast<std::uint8_t>(2 * samples));
        for (int s = 0; s < samples; ++s) {
            // Channel c is offset by 100 per channel. dataFrame(2, 3, 10) holds 10, 11, 12 for
            // channel 1 and 110, 111, 112 for channel 2, little-endian, in 3 + 2 + 2 * 8 + 4 = 25
            // bytes.
            const int v = first + s + 100 * c;
            f.push_back(static_cast<std::uint8_t>(v));
            f.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    }
    f.insert(f.end(), {0, 0, 0, 0});
    // The length is one byte, so callers keep frames under 256 bytes.
    f[1] = static_cast<std::uint8_t>(f.size());
    return f;
}

Message join(std::initializer_list<Message> parts)
{
    Message all;
    for (const Message& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Sent {
    std::string text;
    bool wait;
};

// The sensor's side of the link: records every command and answers those it
// has a scripted reply for, as the transport does before a waiting send
// returns.
class FakeSensor {
public:
    int send(CQxrBleAdapter& adapter, const std::string& text, bool wait)
    {
        std::vector<Message> answer;
        int outcome;
        {
            std::lock_guard lock(m_mutex);
            // Every command is recorded, even one with no reply, so tests can count sends that
            // failed.
            sent.push_back({text, wait});
            outcome = result;
            std::string key = text;
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            auto reply = replies.find(key);
            if (reply != replies.end())
                answer = reply->second;
        }
        // Replies are delivered after the lock is released. The adapter may send again while
        // handling them, and a nested send would otherwise deadlock on m_mutex.
        for (const Message& chunk : answer)
            adapter.onDataReceived(chunk);
        return outcome;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const Sent& s : sent)
            out.push_back(s.text);
        return out;
    }
    int count(const std::string& text)
    {
        const auto all = texts();
        return static_cast<int>(std::count(all.begin(), all.end(), text));
    }

    // Keys are lower case because send lowers the text before lookup, so "A3040102" finds the
    // "a3040102" reply.
    std::map<std::string, std::vector<Message>> replies;  // by lower-case text
    std::vector<Sent> sent;
    // What every send returns; tests set it to -1 to make sends fail.
    int result = 0;

private:
    std::mutex m_mutex;
};

class QxrBleAdapterTest : public ::testing::Test {
protected:
    QxrBleAdapterTest()
    {
        adapter->setName("0123456789AB");
        adapter->setSensorTypeId(10001);
        // Each wait is recorded and only moves fakeNow forward, so timeouts run instantly and
        // tests can sum the waits.
        adapter->setSleep([this](std::chrono::milliseconds d) {
            std::lock_guard lock(sleepMutex);
            sleeps.push_back(d);
            fakeNow += d;
        });
        adapter->setClock([this] {
            std::lock_guard lock(sleepMutex);
            return fakeNow;
        });
        // The adapter's commands reach FakeSensor, whose replies come back into the same adapter
        // before the send returns.
        adapter->setSendFunction(
            [this](std::string text, bool wait, std::pair<int, int>) { return sensor.send(*adapter, text, wait); });
    }
    // Detaches the unit before the adapter is destroyed.
    ~QxrBleAdapterTest() override { adapter->setSensor(nullptr); }

    // A unit of `channels` channels, configured by the sensor's B5 replies
    // and identified with the rates 100 Hz, 1 kHz and 10 kHz.
    std::shared_ptr<TestUnit> connect(int channels)
    {
        std::vector<Message> infos;
        for (int number = 1; number <= channels; ++number)
            infos.push_back(channelInfo(number));
        // Replies are scripted before setSensor, so the A5 02 sent on activation and the AD 02
        // sent on locking are both answered at once.
        sensor.replies["a502"] = infos;
        sensor.replies["ad02"] = {identification({3, 20, 26})};
        auto unit = std::make_shared<TestUnit>(adapter, channels);
        adapter->setSensor(unit);
        unit->activate(true);
        adapter->setLocked(true);
        return unit;
    }
    std::vector<std::int32_t> handOff(int room = 4096, int* status = nullptr, int* channels = nullptr)
    {
        // A negative room gives an empty buffer instead of a huge unsigned size.
        std::vector<std::int32_t> out(static_cast<std::size_t>(std::max(room, 0)));
        // Non-zero start values mean that a status or channel count of 0 was written by the
        // adapter, not left over.
        int s = -7, c = -7, length = room;
        // A negative return means nothing was handed off, and the adapter must then report length
        // 0.
        if (adapter->getRecordedData(s, c, out.data(), length) < 0) {
            EXPECT_EQ(length, 0);
            return {};
        }
        out.resize(static_cast<std::size_t>(length));
        if (status)
            *status = s;
        if (channels)
            *channels = c;
        return out;
    }

    std::shared_ptr<CQxrBleAdapter> adapter = std::make_shared<CQxrBleAdapter>(20);
    FakeSensor sensor;
    std::mutex sleepMutex;
    std::vector<std::chrono::milliseconds> sleeps;
    std::chrono::steady_clock::time_point fakeNow{};
};

}  // namespace

TEST_F(QxrBleAdapterTest, ChannelInformationIsAskedOnceAfterTheLastRegistration)
{
    auto unit = std::make_shared<TestUnit>(adapter, 3);
    adapter->setSensor(unit);
    unit->activate(true);
    // Three channels register, and a single A5 02 is sent.
    EXPECT_EQ(sensor.count("a502"), 1);
    EXPECT_FALSE(adapter->channelInfoComplete());

    // Replies in any order; only the last of them completes the request.
    EXPECT_EQ(adapter->onDataReceived(channelInfo(3, 2)), -1);
    EXPECT_EQ(adapter->onDataReceived(channelInfo(1)), -1);
    // Only the third reply, for channel 2, completes the set, and only that call returns 0xB5; the
    // first two return -1.
    EXPECT_EQ(adapter->onDataReceived(channelInfo(2)), 0xB5);
    EXPECT_TRUE(adapter->channelInfoComplete());

    // Index 2 is channel 3, the one answered with 2 decimals.
    CQxrChannel* third = unit->channel(2);
    EXPECT_EQ(third->getCalibration().rawPoint2, 1000);
    EXPECT_EQ(third->getCalibration().decimals, 2);
    const core::ChannelDescription description = third->getDescription();
    EXPECT_EQ(description.maxDecimalPlaces, 2);
    ASSERT_EQ(description.ranges.size(), 1u);
    EXPECT_EQ(description.ranges[0].min, -50.0f);
    EXPECT_EQ(description.ranges[0].max, 50.0f);
    EXPECT_EQ(description.ranges[0].id, -1);

    // Replies no channel waits for are dropped, never applied.
    EXPECT_EQ(adapter->onDataReceived(channelInfo(1)), -1);
}

TEST_F(QxrBleAdapterTest, SplitAndJoinedMessagesAreAllHandled)
{
    auto unit = std::make_shared<TestUnit>(adapter, 2);
    adapter->setSensor(unit);
    unit->activate(true);

    // Two B5 and a BD in one buffer, cut in the middle of the second B5.
    const Message all = join({channelInfo(1), channelInfo(2), identification({3, 2, 20})});
    // The first B5 is 23 bytes, so the cut falls 7 bytes into the second B5.
    const Message first(all.begin(), all.begin() + 30);
    const Message rest(all.begin() + 30, all.end());
    EXPECT_EQ(adapter->onDataReceived(first), -1);
    EXPECT_FALSE(adapter->channelInfoComplete());
    // The remaining bytes finish the second B5 and the whole BD, and the call returns the code of
    // the last message it handled.
    EXPECT_EQ(adapter->onDataReceived(rest), 0xBD);
    EXPECT_TRUE(adapter->channelInfoComplete());
    EXPECT_EQ(adapter->getSoftwareInfo(), "01020ABC");
    EXPECT_EQ(adapter->getRateCodes(), (std::vector<int>{3, 2, 20}));

    // One byte at a time.
    const Message again = identification({9});
    int result = -1;
    for (std::size_t i = 0; i < again.size(); ++i) {
        // A single byte is never a whole message until the last byte of the BD arrives.
        result = adapter->onDataReceived({again[i]});
        if (i + 1 < again.size()) {
            EXPECT_EQ(result, -1);
        }
    }
    EXPECT_EQ(result, 0xBD);
    EXPECT_EQ(adapter->getRateCodes(), (std::vector<int>{9}));
}

TEST_F(QxrBleAdapterTest, UntrustedBytesAreDroppedWithoutHarm)
{
    auto unit = connect(2);
    Message shortInfo = channelInfo(1);
    shortInfo.resize(12);
    shortInfo[1] = 12;
    Message shortIdent = identification({});
    shortIdent.resize(10);
    shortIdent[1] = 10;
    // Each case is fed alone. A following good BD must still parse, which shows that no partial
    // bytes were left to corrupt the stream.
    const Message cases[] = {
        {0x12, 0x34, 0x56},                // unknown code
        {0xB2, 0x01, 0xB2},                // impossible length
        {0xB3, 0x02},                      // shorter than a B3 can be
        shortInfo,                         // B5 under 23 bytes
        shortIdent,                        // BD under 22 bytes
        {0xB2, 6, 1, 21, 0x21, 0},         // channel id above 20
        {0xB2, 8, 1, 1, 0x21, 200, 1, 0},  // block past the frame
        {0xA0, 4, 0xC3, 7},                // event without meaning
        {0xD2, 5, 1, 2, 3},                // offline entry nobody asked for
    };
    for (const Message& bytes : cases) {
        adapter->onDataReceived(bytes);
        // The next whole message is handled as usual.
        EXPECT_EQ(adapter->onDataReceived(identification({3})), 0xBD) << toHex(bytes, true);
    }
    int status = 0, channels = 0, length = 0;
    // None of these cases put anything in the sample buffer.
    EXPECT_EQ(adapter->getRecordedData(status, channels, nullptr, length), -1);
}

TEST_F(QxrBleAdapterTest, RecordedFramesReachTheUnitInOrder)
{
    auto unit = connect(2);
    // Sets 1 kHz for two channels while idle.
    ASSERT_EQ(adapter->setMeasuringRateInHz(0, 1000.0f, 2), 1);
    ASSERT_EQ(adapter->startRecording(), 1);
    // The start command goes out with byte 1 and channel count 2.
    EXPECT_EQ(sensor.sent.back().text, "a2040102");
    EXPECT_EQ(adapter->getMode(), 1);

    // Two whole frames and the start of a third: the whole ones are kept.
    const Message third = dataFrame(2, 3, 30);
    Message buffer = join({dataFrame(2, 3, 10), dataFrame(2, 3, 20)});
    buffer.insert(buffer.end(), third.begin(), third.begin() + 5);
    // The cut third frame is held back, and the two whole frames are handled.
    EXPECT_EQ(adapter->onDataReceived(buffer), 0xB2);
    EXPECT_EQ(unit->readValues(), 0);  // the running count before these frames
    auto [count, values] = unit->getSamples();
    // Two frames of 3 samples on 2 channels give 12 values.
    ASSERT_EQ(count, 12);
    // Rows of (channel 1, channel 2).
    EXPECT_EQ(std::vector<float>(values, values + 4), (std::vector<float>{10, 110, 11, 111}));
    // Index 6 is the first row of the second frame.
    EXPECT_EQ(values[6], 20.0f);
    EXPECT_EQ(values[11], 122.0f);

    EXPECT_EQ(adapter->onDataReceived(Message(third.begin() + 5, third.end())), 0xB2);
    // The first read returns 6, the 6 values from the first two frames, as the running count
    // before this frame.
    EXPECT_EQ(unit->readValues(), 6);
    EXPECT_EQ(unit->getSamples().first, 6);
    EXPECT_EQ(unit->getSamples().second[0], 30.0f);
    EXPECT_EQ(unit->readValues(), -1);  // nothing new
}

// A start is answered only by the data stream, whose first frame may come
// minutes later: it is never waited for, and fails only when its send did.
TEST_F(QxrBleAdapterTest, AStartIsNotWaitedForAndFailsWithItsSend)
{
    connect(1);
    // A failed send leaves the mode at 0.
    sensor.result = -1;
    EXPECT_EQ(adapter->startRecording(), -1);
    EXPECT_FALSE(sensor.sent.back().wait);
    EXPECT_EQ(adapter->getMode(), 0);
    sensor.result = 1;
    EXPECT_EQ(adapter->startRecording(), 1);
    EXPECT_FALSE(sensor.sent.back().wait);
    EXPECT_EQ(adapter->getMode(), 1);
}

TEST_F(QxrBleAdapterTest, AHandOffTakesWholeGroupsThatFit)
{
    connect(1);
    adapter->startRecording();
    // Three receives, three groups of 1 count + 4 samples each.
    for (int first : {0, 10, 20})
        adapter->onDataReceived(dataFrame(1, 4, first));

    int status = -1, channels = -1;
    // Each group is 5 ints. Room 12 fits two groups, 10 ints, so the third group stays for the
    // next call.
    EXPECT_EQ(handOff(12, &status, &channels), (std::vector<std::int32_t>{4, 0, 1, 2, 3, 4, 10, 11, 12, 13}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(channels, 1);
    // Room 4 is smaller than the next group, so that group is discarded instead of blocking every
    // later hand-off.
    EXPECT_EQ(handOff(4), (std::vector<std::int32_t>{}));  // the next group does not fit: dropped, no stall
    adapter->onDataReceived(dataFrame(1, 4, 30));
    EXPECT_EQ(handOff(5, &status), (std::vector<std::int32_t>{4, 30, 31, 32, 33}));
    // 12 counts the eight samples handed off and the four dropped before this group.
    EXPECT_EQ(status, 12);
    EXPECT_EQ(handOff(), (std::vector<std::int32_t>{}));
}

TEST_F(QxrBleAdapterTest, TheSampleBufferIsSizedFromTheRateAndBounded)
{
    connect(1);
    EXPECT_EQ(adapter->sampleCapacity(), 0u);  // nothing before a recording
    adapter->setMeasuringRateInHz(0, 10000.0f, 1);
    adapter->startRecording();
    const std::size_t capacity = adapter->sampleCapacity();
    // At 10 kHz the buffer holds at least kBufferSeconds of samples, but never more than
    // kMaxSampleCapacity.
    EXPECT_GE(capacity, 10000u * CQxrBleAdapter::kBufferSeconds);
    EXPECT_LE(capacity, CQxrBleAdapter::kMaxSampleCapacity);

    // Far more than it holds, and nobody reads: the buffer stops growing.
    const Message frame = dataFrame(1, 100, 0);  // 101 ints a group
    std::size_t fed = 0;
    while (fed < 2 * capacity) {
        adapter->onDataReceived(frame);
        // Each frame adds one count plus 100 samples, 101 ints.
        fed += 101;
    }
    std::size_t kept = 0;
    for (auto got = handOff(1 << 16); !got.empty(); got = handOff(1 << 16))
        kept += got.size();
    EXPECT_LE(kept, capacity);
    // Only whole groups are kept, so up to one group's 101 ints of room can stay unused.
    EXPECT_GE(kept, capacity - 101);
}

TEST_F(QxrBleAdapterTest, IdlePollExchangesA3AndB3)
{
    connect(2);
    // Channel 3 does not exist and channel 0 is not a channel: both refused.
    sensor.replies["a3040102"] = {{0xB3, 23, 4, 1, 2, 0, 3, 0, 2, 0x10, 0, 0, 2, 0x20, 0, 0, 2, 1, 0, 0, 2, 2, 0}};
    int values[2] = {-1, -1};
    sleeps.clear();
    EXPECT_EQ(adapter->getSingleValues(1, 2, values), 0);
    EXPECT_EQ(sensor.sent.back().text, "A3040102");
    EXPECT_TRUE(sensor.sent.back().wait);
    EXPECT_EQ(values[0], 0x10);
    EXPECT_EQ(values[1], 0x20);
    // One waiting exchange costs a single 500 ms wait on the injected clock.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{500ms});

    // Silent while recording or busy.
    const std::size_t before = sensor.sent.size();
    // Mode 1 is the recording mode set by startRecording, and mode 4 is set during offline
    // transfer; neither sends a poll.
    for (int mode : {1, 4}) {
        adapter->setMode(mode);
        EXPECT_EQ(adapter->getSingleValues(1, 2, values), -1);
    }
    EXPECT_EQ(sensor.sent.size(), before);
    adapter->setMode(0);

    // AD 02 at the second poll, then at every 102nd.
    EXPECT_EQ(sensor.count("AD02"), 1);  // the lock's
    adapter->getSingleValues(1, 2, values);
    // The AD 02 goes out without waiting for its answer.
    EXPECT_EQ(sensor.count("AD02"), 2);
    EXPECT_FALSE(sensor.sent.back().wait);
    // After the second poll, 101 more polls send no AD 02, and the next one does.
    for (int i = 0; i < 101; ++i)
        adapter->getSingleValues(1, 2, values);
    EXPECT_EQ(sensor.count("AD02"), 2);
    adapter->getSingleValues(1, 2, values);
    EXPECT_EQ(sensor.count("AD02"), 3);
}

TEST_F(QxrBleAdapterTest, FailedIdleExchangesAreReportedAtThe102nd)
{
    RecordingListener session;
    adapter->addSession(&session);
    adapter->setListener(&session);
    connect(1);
    sensor.result = -1;
    int value = 0;
    // 101 failed polls produce no report.
    for (int i = 0; i < 101; ++i)
        adapter->getSingleValues(1, 1, &value);
    auto reports = [&] {
        int n = 0;
        for (const auto& [code, text] : session.received())
            if (code == -6) {
                ++n;
                EXPECT_NE(text.find("\"reason\": \"no data in idle Value\""), std::string::npos) << text;
                EXPECT_NE(text.find("\"serial\": \"0123456789AB\""), std::string::npos) << text;
            }
        return n;
    };
    EXPECT_EQ(reports(), 0);
    // The 102nd consecutive failure reports code -6 with the reason and the adapter's name as
    // serial.
    adapter->getSingleValues(1, 1, &value);
    EXPECT_EQ(reports(), 1);
    sensor.result = 0;
    // One success restarts the count, so 101 more failures report nothing.
    adapter->getSingleValues(1, 1, &value);  // a success starts the count again
    sensor.result = -1;
    for (int i = 0; i < 101; ++i)
        adapter->getSingleValues(1, 1, &value);
    EXPECT_EQ(reports(), 1);
}

TEST_F(QxrBleAdapterTest, RatesComeFromTheIdentification)
{
    // With no rate codes known, nothing is sent.
    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 1), -1);  // no rates known yet
    EXPECT_TRUE(sensor.sent.empty());
    std::vector<float> none;
    adapter->getSupportedRates(none);
    EXPECT_TRUE(none.empty());
    // The call gives up after 50 injected waits of 100 ms.
    EXPECT_EQ(sleeps.size(), 50u);  // 5 s of 100 ms waits, on the injected sleep

    adapter->onDataReceived(identification({3, 2, 20, 26, 27, 28}));
    std::vector<float> rates;
    adapter->getSupportedRates(rates);
    // Codes 3, 2, 20, 26, 27 and 28 map in order to these rates.
    EXPECT_EQ(rates, (std::vector<float>{100, 200, 1000, 10000, 20000, 50000}));
    const struct {
        float hz;
        const char* text;
    } cases[] = {{10000, "a8031a"}, {20000, "a8031b"}, {50000, "a8031c"}, {150, "a80303"}};
    for (const auto& c : cases) {
        EXPECT_EQ(adapter->setMeasuringRateInHz(0, c.hz, 1), 1);
        EXPECT_EQ(sensor.sent.back().text, c.text);
        EXPECT_EQ(adapter->getMeasuringRateInHz(), c.hz);
    }
    // 5 Hz is refused and the previous rate stays.
    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 5.0f, 1), -1);
    EXPECT_EQ(adapter->getMeasuringRateInHz(), 150.0f);
}

TEST_F(QxrBleAdapterTest, CalibrationCommands)
{
    adapter->setChannelOffset(0, 0, -5.7f);
    // Channel index 0 goes out as channel byte 01.
    EXPECT_EQ(sensor.sent.back().text, "A705010580");
    adapter->setChannelOffset(0, 1, 300.2f);
    // The value goes out as 2C 01, which is 300 little-endian; the fraction is dropped.
    EXPECT_EQ(sensor.sent.back().text, "A705022C01");

    QxrCalibrationRecord record;
    record.channelNumber = 1;
    record.valuePoint1 = -1;
    sleeps.clear();
    adapter->writeChannelCalibration(record);
    EXPECT_EQ(sensor.sent.back().text, "A617010000000000000000010000000080000080000080");
    EXPECT_FALSE(sensor.sent.back().wait);
    // The calibration write is not waited for, but it is followed by one 500 ms pause.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{500ms});

    adapter->resetCalibration();
    adapter->sendAB02();
    adapter->sendAA08();
    // The name set in the fixture follows AA 08.
    EXPECT_EQ(sensor.texts(), (std::vector<std::string>{"A705010580", "A705022C01",
                                                        "A617010000000000000000010000000080000080000080", "AF02",
                                                        "AB02", "AA080123456789AB"}));
}

TEST_F(QxrBleAdapterTest, LockIdentifiesAndRestoresTheMode)
{
    adapter->setMode(0);
    sensor.replies["ad02"] = {identification({3}, 77, 5)};
    RecordingListener session;
    adapter->addSession(&session);
    adapter->setListener(&session);
    adapter->setLocked(true);
    // Locking identifies the sensor with a waiting AD 02, and the reply's bytes 20 and 21 become
    // battery and memory.
    EXPECT_EQ(sensor.sent.back().text, "AD02");
    EXPECT_TRUE(sensor.sent.back().wait);
    EXPECT_EQ(adapter->getMode(), 0);
    EXPECT_EQ(adapter->getBattery(), 77);
    EXPECT_EQ(adapter->getMemory(), 5);
    EXPECT_EQ(sleeps.back(), 300ms);
    adapter->setLocked(false);
    // Unlocking sends nothing.
    EXPECT_EQ(sensor.sent.size(), 1u);
}

TEST_F(QxrBleAdapterTest, StopEndsTheRecordingAndTellsTheListener)
{
    RecordingListener session;
    adapter->addSession(&session);
    adapter->setListener(&session);
    connect(1);
    std::shared_ptr<std::atomic<bool>> readerStop;
    // The reader is handed the stop flag it must watch, and the test keeps it to check the stop.
    adapter->setRecordingReader([&](std::shared_ptr<std::atomic<bool>> stop) { readerStop = std::move(stop); });
    adapter->startRecording();
    ASSERT_TRUE(readerStop);
    EXPECT_FALSE(sensor.sent.back().wait);  // the reader takes the data
    EXPECT_FALSE(*readerStop);

    sensor.result = -1;
    adapter->stopRecording();
    // A failed stop is sent once more, and then the recording ends regardless.
    EXPECT_EQ(sensor.count("a402"), 2);  // once more after a failure
    EXPECT_TRUE(*readerStop);
    EXPECT_EQ(adapter->getMode(), 0);
    // onStopping reaches the listener once.
    EXPECT_EQ(session.stops.load(), 1);
}

TEST_F(QxrBleAdapterTest, OfflineTransferEvents)
{
    adapter->setMode(4);
    // The count bytes 10 27 are read little-endian, giving 0x2710, which is 10000.
    adapter->onDataReceived({0xA0, 8, 0xC3, 1, 0x10, 0x27, 0, 0});
    EXPECT_EQ(adapter->getOfflineSampleCount(), 10000);
    EXPECT_TRUE(adapter->isOfflineTransferRunning());
    // A C3 event with 0 ends the transfer and returns the mode to 0.
    adapter->onDataReceived({0xA0, 4, 0xC3, 0});
    EXPECT_FALSE(adapter->isOfflineTransferRunning());
    EXPECT_EQ(adapter->getMode(), 0);
}

TEST_F(QxrBleAdapterTest, StoredDataIsReadBackIntoTheSampleBuffer)
{
    auto unit = connect(1);
    sensor.sent.clear();
    // Offline data is only asked for when a channel list is set.
    adapter->readOfflineData(3);
    EXPECT_TRUE(sensor.sent.empty());  // no channel waits for its information

    std::vector<CQxrChannel*> channels;
    unit->getChannels(channels);
    adapter->setChannelList(channels);
    adapter->readOfflineData(3);
    EXPECT_EQ(sensor.texts(), (std::vector<std::string>{"c30303"}));
    EXPECT_EQ(adapter->getMode(), 4);

    // The sensor reconfigures the channel, announces the transfer, sends its
    // frames and ends the transfer, all in one stream.
    adapter->onDataReceived(join({channelInfo(1), {0xA0, 8, 0xC3, 1, 8, 0, 0, 0}, dataFrame(1, 4, 0, 0xD3)}));
    EXPECT_TRUE(adapter->isChannelListEmpty());
    EXPECT_EQ(adapter->getOfflineSampleCount(), 8);
    adapter->onDataReceived(join({dataFrame(1, 4, 4, 0xD3), {0xA0, 4, 0xC3, 0}}));
    EXPECT_FALSE(adapter->isOfflineTransferRunning());
    EXPECT_EQ(adapter->getMode(), 0);

    // Stored data counts what was read so far.
    int status = -1;
    EXPECT_EQ(handOff(4096, &status), (std::vector<std::int32_t>{4, 0, 1, 2, 3, 4, 4, 5, 6, 7}));
    // The status is the 8 samples the transfer announced and delivered.
    EXPECT_EQ(status, 8);
}

TEST_F(QxrBleAdapterTest, ChannelInfoRequestWaitsForTheIdlePollAtMostThreeSeconds)
{
    adapter->requestChannelInfo();
    EXPECT_EQ(sensor.texts(), (std::vector<std::string>{"a502"}));
    std::chrono::milliseconds waited{0};
    for (auto d : sleeps)
        waited += d;
    // Without a reply the request waits at least 3 s, but less than 3.1 s, of injected time.
    EXPECT_GE(waited, 3000ms);
    EXPECT_LT(waited, 3100ms);
}

TEST_F(QxrBleAdapterTest, TheClockGoesOutAsLocalTime)
{
    adapter->setLocalTime([] {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 2;
        t.tm_mday = 2;
        t.tm_hour = 9;
        t.tm_min = 8;
        t.tm_sec = 7;
        return t;
    });
    adapter->setMode(4);
    adapter->setDateTime();
    // The year byte is tm_year less 100, and the month byte is tm_mon plus one; the day and time
    // go out as they are.
    EXPECT_EQ(sensor.texts(), (std::vector<std::string>{"ae081a0302090807"}));
    // Setting the clock ends mode 4.
    EXPECT_EQ(adapter->getMode(), 0);
}

// The transport thread, the recording reader and the idle poll at once; every
// sample fed arrives once.
TEST_F(QxrBleAdapterTest, ConcurrentReceiveAndHandOff)
{
    // Two channels at 10 kHz; each frame carries 5 samples per channel.
    auto unit = connect(2);
    adapter->setMeasuringRateInHz(0, 10000.0f, 2);
    adapter->startRecording();
    constexpr int kFrames = 2000;
    std::atomic<bool> fed{false};
    std::thread transport([&] {
        for (int i = 0; i < kFrames; ++i)
            adapter->onDataReceived(dataFrame(2, 5, i));
        fed = true;
    });
    std::thread poller([&] {
        int values[2];
        while (!fed) {
            adapter->getSingleValues(1, 2, values);  // skipped while recording
            adapter->getMode();
            std::this_thread::yield();
        }
    });
    long samples = 0;
    std::vector<std::int32_t> buffer(4096);
    for (;;) {
        // fed is read before the hand-off. An empty result after feeding ended therefore means
        // everything has been collected.
        const bool done = fed;
        int status = 0, channels = 0, length = static_cast<int>(buffer.size());
        if (adapter->getRecordedData(status, channels, buffer.data(), length) == 0) {
            EXPECT_EQ(channels, 2);
            // Each group starts with one count per channel, and the samples for both channels
            // follow.
            for (int at = 0; at < length;) {
                samples += buffer[at] + buffer[at + 1];
                at += 2 + buffer[at] + buffer[at + 1];
            }
        } else if (done) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    transport.join();
    poller.join();
    // 2 channels times 5 samples times 2000 frames, each counted once.
    EXPECT_EQ(samples, 2L * 5 * kFrames);
}
