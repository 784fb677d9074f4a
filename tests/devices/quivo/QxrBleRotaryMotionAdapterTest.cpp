// The rotary motion adapter: its frame decoder and rate mapping, and the
// adapter against the simulated rotary motion sensor (idle stream, recording,
// the receive path's faults).
#include "devices/quivo/QxrBleRotaryMotionAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoRotary.h"
#include "tests/devices/quivo/QuivoKindBridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using core::CQxrBleRotaryMotionAdapter;
using core::qxr::RotaryFrame;
using core::qxr::RotaryFrameResult;
using Message = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

const Message kVector{0xB2, 0x0E, 0x01, 0x00, 0xBA, 0x04, 0x2A, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00};

// A rotary frame of one block with these samples and trailer.
Message frame(const std::vector<std::int32_t>& samples, std::int32_t trailer)
{
    Message f{0xB2, 0, 1, 1, 0xBA, static_cast<std::uint8_t>(4 * samples.size())};
    auto put = [&](std::int32_t v) {
        for (int i = 0; i < 4; ++i)
            f.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    };
    for (auto v : samples)
        put(v);
    put(trailer);
    f[1] = static_cast<std::uint8_t>(f.size());
    return f;
}

Message join(std::initializer_list<Message> parts)
{
    Message all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

TEST(RotaryFrameDecoder, Table)
{
    struct Case {
        const char* name;
        Message bytes;
        RotaryFrameResult result;
        std::vector<std::vector<std::int32_t>> blocks;
        std::int32_t trailer;
    };
    const Case cases[] = {
        {"vector", kVector, RotaryFrameResult::kOk, {{42}}, 100},
        {"negative samples and trailer", frame({-1, -70000}, -2), RotaryFrameResult::kOk, {{-1, -70000}}, -2},
        // A byte count that is not a multiple of 4 still takes whole samples.
        {"f = 5 takes two samples", {0xB2, 0x12, 1, 0, 0xBA, 5, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0},
         RotaryFrameResult::kOk, {{1, 2}}, 9},
        {"two blocks", {0xB2, 0x15, 2, 1, 2, 0xBA, 4, 7, 0, 0, 0, 0xBA, 4, 8, 0, 0, 0, 3, 0, 0, 0},
         RotaryFrameResult::kOk, {{7}, {8}}, 3},
        {"no blocks", {0xB2, 0x07, 0, 5, 0, 0, 0}, RotaryFrameResult::kOk, {}, 5},
        {"f = 2", {0xB2, 0x0E, 0x01, 0x00, 0xBA, 0x02, 0x2A, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00},
         RotaryFrameResult::kShortBlock, {}, 0},
        {"sample past the message", {0xB2, 0x0E, 0x01, 0x00, 0xBA, 0x08, 0x2A, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00},
         RotaryFrameResult::kOutOfRange, {}, 0},
        {"length cuts the trailer", {0xB2, 0x0C, 0x01, 0x00, 0xBA, 0x04, 0x2A, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00},
         RotaryFrameResult::kOutOfRange, {}, 0},
        {"ids past the message", {0xB2, 0x05, 0x09, 1, 2}, RotaryFrameResult::kOutOfRange, {}, 0},
        {"not B2", {0xB3, 0x0E, 0x01, 0x00, 0xBA, 0x04, 0x2A, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00},
         RotaryFrameResult::kNotAFrame, {}, 0},
        {"too short", {0xB2, 0x02}, RotaryFrameResult::kNotAFrame, {}, 0},
    };
    for (const Case& c : cases) {
        RotaryFrame decoded;
        EXPECT_EQ(core::qxr::decodeRotaryFrame(c.bytes, decoded), c.result) << c.name;
        if (c.result != RotaryFrameResult::kOk)
            continue;
        EXPECT_EQ(decoded.blocks, c.blocks) << c.name;
        EXPECT_EQ(decoded.trailer, c.trailer) << c.name;
    }
    RotaryFrame vector;
    ASSERT_EQ(core::qxr::decodeRotaryFrame(kVector, vector), RotaryFrameResult::kOk);
    EXPECT_EQ(vector.runningCount(), 100);
}

TEST(RotaryRates, MappingHasNoCodesAboveTenKilohertz)
{
    const std::pair<float, int> cases[] = {{20000.0f, 26}, {10000.0f, 26}, {8000.0f, 24}, {1000.0f, 20}, {500.0f, 25},
                                           {100.0f, 3},    {25.0f, 5},     {10.0f, 6},    {0.5f, 10},    {0.2f, 11},
                                           {1.0f / 60, 14}, {0.0001f, 0}};
    for (const auto& [hz, code] : cases)
        EXPECT_EQ(core::qxr::rotaryCodeFromRate(hz), code) << hz;
}

namespace {

class RotaryBridge : public quivotest::KindBridge<CQxrBleRotaryMotionAdapter> {
protected:
    RotaryBridge() : KindBridge(10028, 20) {}

    std::vector<std::int32_t> idleSamples()
    {
        std::vector<std::int32_t> out(256);
        int count = -1;
        EXPECT_EQ(adapter->takeIdleSamples(static_cast<int>(out.size()), count, out.data()), 1);
        out.resize(static_cast<std::size_t>(std::max(count, 0)));
        return out;
    }
    // The steps the simulated sensor streams for sets first..first+count-1
    // of a stream.
    static std::vector<std::int32_t> steps(int first, int count)
    {
        std::vector<std::int32_t> out;
        for (int k = first; k < first + count; ++k)
            out.push_back(static_cast<std::int32_t>(sim::CRotaryBehaviour::stepWord(k)));
        return out;
    }
    // Seconds on the shared clock (the sensor's starts with it).
    double seconds()
    {
        std::lock_guard lock(clockMutex);
        return std::chrono::duration<double>(now.time_since_epoch()).count();
    }
    std::vector<std::int32_t> handOff(int* status = nullptr, int* channels = nullptr)
    {
        std::vector<std::int32_t> buffer(4096);
        int s = -1, c = -1, length = static_cast<int>(buffer.size());
        if (adapter->getRecordedData(s, c, buffer.data(), length) < 0)
            return {};
        if (status)
            *status = s;
        if (channels)
            *channels = c;
        buffer.resize(static_cast<std::size_t>(length));
        return buffer;
    }
};

}  // namespace

TEST_F(RotaryBridge, TheIdleStreamRunsAtTenHertzAndFeedsTheIdleSamples)
{
    connect();
    // Busy until the unit starts the stream: the common idle poll stays silent.
    EXPECT_EQ(adapter->getMode(), 4);
    int values[1] = {};
    EXPECT_EQ(adapter->getSingleValues(1, 1, values), -1);
    EXPECT_TRUE(takeSent().empty());

    ASSERT_EQ(adapter->startIdleStream(), 0);
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"a402", "a8030600", "A20301", "A20301"}));
    EXPECT_EQ(adapter->getMode(), 0);
    EXPECT_EQ(sensor.rateCode(), 6);
    EXPECT_TRUE(sensor.isStreaming());
    // The rate command's trailing zero byte is padding to the sensor.
    EXPECT_EQ(sensor.garbageCount(), 0);
    EXPECT_EQ(adapter->getMeasuringRateInHz(), 10.0f);

    // One second gives ten frames of one sample.
    for (int i = 0; i < 10; ++i)
        advance(100ms);
    EXPECT_EQ(idleSamples(), steps(0, 10));
    EXPECT_TRUE(idleSamples().empty());
    // Idle samples are no recording.
    EXPECT_TRUE(handOff().empty());
}

TEST_F(RotaryBridge, TakingIdleSamplesWhileBusyStartsTheStream)
{
    connect();
    EXPECT_TRUE(idleSamples().empty());
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"a402", "a8030600", "A20301", "A20301"}));
    EXPECT_EQ(adapter->getMode(), 0);
}

TEST_F(RotaryBridge, RecordingRunsAtItsRateAndRestartsTheIdleStream)
{
    connect();
    adapter->startIdleStream();
    takeSent();

    // 20 kHz maps to code 26, which this sensor does not list.
    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 20000.0f, 1), -1);
    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 1), 1);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(adapter->getMeasuringRateInHz(), 10.0f);

    adapter->startRecording();
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"a402", "a8030300", "A20301", "A20301"}));
    EXPECT_EQ(adapter->getMode(), 1);
    EXPECT_EQ(adapter->getMeasuringRateInHz(), 100.0f);
    EXPECT_EQ(sensor.rateCode(), 3);

    for (int i = 0; i < 5; ++i)
        advance(100ms);
    int status = -1, channels = -1;
    std::vector<std::int32_t> data = handOff(&status, &channels);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(channels, 1);
    // Frames of ten samples (one per 100 ms at 100 Hz), each as its count
    // then its samples.
    ASSERT_EQ(data.size(), 5u * 11u);
    const auto expected = steps(0, 50);
    for (int f = 0; f < 5; ++f) {
        EXPECT_EQ(data[f * 11], 10);
        EXPECT_EQ(std::vector<std::int32_t>(data.begin() + f * 11 + 1, data.begin() + f * 11 + 11),
                  std::vector<std::int32_t>(expected.begin() + f * 10, expected.begin() + f * 10 + 10));
    }
    EXPECT_TRUE(handOff().empty());
    // The next hand-off starts where the sensor's count stood: 10 samples x frame 5.
    advance(100ms);
    data = handOff(&status);
    EXPECT_EQ(data.size(), 11u);
    EXPECT_EQ(status, 50);

    adapter->stopRecording();
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"a402", "a402", "a8030600", "A20301", "A20301"}));
    EXPECT_EQ(listener.stops, 1);
    EXPECT_EQ(adapter->getMode(), 0);
    EXPECT_EQ(sensor.rateCode(), 6);
    EXPECT_EQ(adapter->getMeasuringRateInHz(), 10.0f);
}

TEST_F(RotaryBridge, ARateTheSensorDoesNotListLeavesTheStreamAtItsRate)
{
    connect();
    adapter->startIdleStream();
    takeSent();
    EXPECT_EQ(adapter->applyRate(20000.0f), -1);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 25.0f, 1), 1);  // code 5 is listed
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(RotaryBridge, ReceivePathTakesSplitPaddedAndBadFrames)
{
    // Mode 1 without a start: the frames decode into the recording.
    adapter->setMode(1);
    // A frame whose block runs past it, then the vector twice with two zero
    // bytes of padding after the first, cut into pieces.
    Message bad = kVector;
    bad[5] = 0x08;
    const Message all = join({bad, kVector, {0, 0}, frame({43, 44}, 100)});
    for (std::size_t at = 0; at < all.size(); at += 5) {
        const Message piece(all.begin() + static_cast<std::ptrdiff_t>(at),
                            all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 5)));
        EXPECT_NO_THROW(adapter->onDataReceived(piece));
    }
    int status = -1;
    EXPECT_EQ(handOff(&status), (std::vector<std::int32_t>{1, 42, 2, 43, 44}));
    EXPECT_EQ(status, 0);

    // A sensor count that goes back (1 sample x frame 50 below 200) holds
    // the data back until the count has passed the hand-off's start again.
    adapter->onDataReceived(frame({45}, 200));
    EXPECT_EQ(handOff(&status), (std::vector<std::int32_t>{1, 45}));
    adapter->onDataReceived(frame({46}, 50));
    EXPECT_TRUE(handOff().empty());
    adapter->onDataReceived(frame({47}, 300));
    EXPECT_EQ(handOff(&status), (std::vector<std::int32_t>{1, 46, 1, 47}));
    EXPECT_EQ(status, 200);

    // Other messages reach the common path: the identification's rates.
    Message bd(22, 0);
    bd[0] = 0xBD;
    bd.insert(bd.end(), {3, 6});
    bd[1] = static_cast<std::uint8_t>(bd.size());
    adapter->onDataReceived(join({frame({48}, 400), bd}));
    EXPECT_EQ(adapter->getRateCodes(), (std::vector<int>{3, 6}));
    EXPECT_EQ(adapter->onDataReceived({}), -1);
}

TEST_F(RotaryBridge, FramesWhileBusyAreNotDecoded)
{
    EXPECT_EQ(adapter->onDataReceived(kVector), 0);
    adapter->setMode(0);
    EXPECT_TRUE(idleSamples().empty());
}
