// The photogate adapters against the simulated photogates at the transport
// seam, and the decoding of gate events.
#include "core/QxrChannel.h"
#include "devices/quivo/QxrAdapterFactory.h"
#include "devices/quivo/QxrGateEvents.h"
#include "tests/devices/quivo/PhotogateLink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using core::CQxrBleDualPhotogateAdapter;
using core::CQxrBlePhotogateAdapter;
using core::CQxrChannel;
using Bytes = std::vector<std::uint8_t>;
using Ints = std::vector<std::int32_t>;
using sim::CSimulatedPhotogate;

namespace {

// Two whole events after a six-byte header with one identifier; the decode expects {1,2,10000} and
// {2,1,20000}, five bytes each, so the length 0x10 is 6 + 2 × 5.
const Bytes kVector{0xB2, 0x10, 0x01, 0x00, 0xBA, 0x0A, 0x12, 0x10, 0x27, 0x00, 0x00, 0x21, 0x20, 0x4E, 0x00, 0x00};

// The expected return is -1 for a refused frame, otherwise the count of whole events, and ints
// holds the flat gate, state and time triples.
struct DecodeCase {
    const char* name;
    Bytes frame;
    int events;
    Ints ints;
};

TEST(GateEventsTest, DecodesTheEventsThatLieWithinTheFrame)
{
    // A time above 31 bits comes back as its bit pattern cast to int32, so callers must
    // reinterpret it as unsigned.
    Bytes longTime = CSimulatedPhotogate::frame({{3, 1, 0xFFFFFFF0u}});
    // With three identifiers the header is eight bytes, so the one event would occupy bytes 8 to
    // 12.
    Bytes manyIds{0xB2, 0x0C, 0x03, 1, 2, 3, 0, 0, 0x41, 1, 0, 0, 0};  // n = 3: events start at 8
    Bytes cut = kVector;
    // Length 15 ends one byte before the second event's last byte, so only the first is read.
    cut[1] = 0x0F;  // the second event no longer lies within the length
    Bytes trailing = kVector;
    trailing.insert(trailing.end(), {0x31, 0xFF});  // bytes past the length are not read
    // The table copies manyIds now, at length 0x0C: the event at 8 needs bytes up to 12 and so
    // lies past the length, giving 0.
    const std::vector<DecodeCase> cases = {
        {"the vector", kVector, 2, {1, 2, 10000, 2, 1, 20000}},
        {"time above 31 bits", longTime, 1, {3, 1, static_cast<std::int32_t>(0xFFFFFFF0u)}},
        {"three identifiers", manyIds, 0, {}},
        {"last event cut by the length", cut, 1, {1, 2, 10000}},
        {"bytes past the length", trailing, 2, {1, 2, 10000, 2, 1, 20000}},
        {"events start at the length", {0xB2, 0x06, 0x01, 0x00, 0xBA, 0x00}, 0, {}},
        {"identifier count past the frame", {0xB2, 0x08, 0xFF, 0, 0, 0, 0, 0}, 0, {}},
        {"too short", {0xB2, 0x02}, -1, {}},
        {"not a data frame", {0xB5, 0x10, 0x01, 0x00, 0xBA, 0x0A, 0x12, 0x10, 0x27, 0x00, 0x00}, -1, {}},
    };
    // Raising the length to 13 after the copy affects only the check below, where the same event
    // now fits.
    manyIds[1] = 0x0D;
    // Refused frames give -1 while frames without a whole event give 0, so a caller can tell a bad
    // frame from an empty one.
    for (const auto& c : cases) {
        Ints out;
        EXPECT_EQ(core::qxr::decodeGateEvents(c.frame, out), c.events) << c.name;
        EXPECT_EQ(out, c.ints) << c.name;
    }
    Ints out;
    // The five bytes 0x41,1,0,0,0 at offset 8 give gate 4, state 1, time 1.
    EXPECT_EQ(core::qxr::decodeGateEvents(manyIds, out), 1) << "n = 3, one whole event at 8";
    EXPECT_EQ(out, (Ints{4, 1, 1}));
}

TEST(GateEventsTest, TheSimulatedPatternStartsWithTheVector)
{
    // Pattern events 0 and 1 framed together reproduce kVector byte for byte, tying the simulation
    // to the decode vector.
    EXPECT_EQ(CSimulatedPhotogate::frame({CSimulatedPhotogate::patternEvent(0), CSimulatedPhotogate::patternEvent(1)}),
              kVector);
    // Then gate 2 is blocked every period, 20 ms after the start of each.
    long long last = 0;
    // Over the first 40 events times rise strictly, and each gate-2 event with state 1 falls 20000
    // after a multiple of kPeriodUs.
    for (long long i = 0; i < 40; ++i) {
        const auto e = CSimulatedPhotogate::patternEvent(i);
        EXPECT_GT(CSimulatedPhotogate::patternTime(i), last);
        last = CSimulatedPhotogate::patternTime(i);
        if (e.gate == 2 && e.state == 1) {
            EXPECT_EQ((e.time - 20000) % CSimulatedPhotogate::kPeriodUs, 0u);
        }
    }
}

TEST(PhotogateAdapterFactoryTest, BuildsThePhotogateAdaptersByTypeAndLink)
{
    // Type 10043 gives the dual adapter for either second argument, and 10021 the single one for
    // either.
    EXPECT_TRUE(std::dynamic_pointer_cast<CQxrBleDualPhotogateAdapter>(core::makeQxrAdapter(10043, 20)));
    EXPECT_TRUE(std::dynamic_pointer_cast<CQxrBleDualPhotogateAdapter>(core::makeQxrAdapter(10043, 19)));
    EXPECT_TRUE(std::dynamic_pointer_cast<CQxrBlePhotogateAdapter>(core::makeQxrAdapter(10021, 19)));
    // On USB as well: its unit needs the gate reports and events.
    EXPECT_TRUE(std::dynamic_pointer_cast<CQxrBlePhotogateAdapter>(core::makeQxrAdapter(10021, 20)));
}

// A PhotogateLink joins a dual adapter to simulated photogates; calls and channels record what the
// channel callback saw and made.
class DualPhotogateAdapterTest : public ::testing::Test {
protected:
    // A callback that gives one channel per present gate (kept here).
    void installGates()
    {
        // Every call is recorded, but only presence 150 gets a channel, numbered index + 1; the
        // fixture owns the channels, so the returned raw pointers stay valid after the callback
        // returns.
        link.adapter->setChannelCallback([this](int presence, int index) -> CQxrChannel* {
            calls.emplace_back(presence, index);
            if (presence != 150)
                return nullptr;
            auto channel = std::make_unique<CQxrChannel>(link.adapter, index + 1);
            channels.push_back(std::move(channel));
            return channels.back().get();
        });
    }
    // A 23-byte gate report with the socket in byte 2 and presence in byte 3; byte 4 is where the
    // channel-information decoder reads decimals, so each channel built from it gets 3.
    Bytes report(int socket, int presence)
    {
        Bytes b(23, 0);
        b[0] = 0xB5;
        b[1] = 23;
        b[2] = static_cast<std::uint8_t>(socket);
        b[3] = static_cast<std::uint8_t>(presence);
        b[4] = 3;
        b[22] = 0x80;
        return b;
    }

    quivotest::PhotogateLink<CQxrBleDualPhotogateAdapter> link{10043};
    std::vector<std::pair<int, int>> calls;
    std::vector<std::unique_ptr<CQxrChannel>> channels;
};

TEST_F(DualPhotogateAdapterTest, GateEventsOfTheSensorReachTheSampleBuffer)
{
    // Starting a recording sends exactly one A2 command.
    link.adapter->startRecording();
    EXPECT_EQ(link.sent(0xA2), 1u);
    // The sensor's frames arrive in 64-byte packets.
    link.sendFrames({kVector, CSimulatedPhotogate::frame({{4, 0, 7}, {3, 1, 9}})});
    // Triples from both frames arrive concatenated in order, though the frames travel split into
    // packets.
    EXPECT_EQ(link.handOff(), (Ints{1, 2, 10000, 2, 1, 20000, 4, 0, 7, 3, 1, 9}));
    // A hand-off drains what it returns, so an immediate second one is empty.
    EXPECT_TRUE(link.handOff().empty());

    // A frame without a whole event hands nothing off.
    link.sendFrames({{0xB2, 0x08, 0x01, 0x00, 0xBA, 0x05, 0x11, 0x00}});
    // Length 8 leaves two bytes after the six-byte header, less than one five-byte event.
    EXPECT_TRUE(link.handOff().empty());
}

TEST_F(DualPhotogateAdapterTest, TheRecordingPatternArrivesEventByEvent)
{
    link.adapter->startRecording();
    // One second of fake time and one tick make the sensor send its pattern from event 0; every
    // event sent arrives as one triple, in pattern order.
    link.now += std::chrono::seconds(1);
    link.sensor.tick();
    long long sent = 0;
    link.photogate([&](CSimulatedPhotogate& gate) { sent = gate.eventsSent(); });
    const Ints got = link.handOff();
    ASSERT_EQ(static_cast<long long>(got.size()), 3 * sent);
    ASSERT_GT(sent, 30);
    for (long long i = 0; i < sent; ++i) {
        const auto e = CSimulatedPhotogate::patternEvent(i);
        EXPECT_EQ(got[3 * i], e.gate);
        EXPECT_EQ(got[3 * i + 1], e.state);
        // Times are compared as unsigned because the decode carries them as the int32 bit pattern.
        EXPECT_EQ(static_cast<std::uint32_t>(got[3 * i + 2]), e.time);
    }
}

TEST_F(DualPhotogateAdapterTest, AHandOffTakesWholeFramesThatFitAndKeepsTheRest)
{
    link.adapter->startRecording();
    // Forty events make 120 ints per frame; with a limit of 150 only one whole frame fits, so each
    // hand-off takes one and the third finds nothing.
    std::vector<CSimulatedPhotogate::GateEvent> events(40, {1, 1, 5});
    link.sendFrames({CSimulatedPhotogate::frame(events), CSimulatedPhotogate::frame(events)});
    EXPECT_EQ(link.handOff(150).size(), 120u);
    EXPECT_EQ(link.handOff(150).size(), 120u);
    EXPECT_TRUE(link.handOff(150).empty());
}

TEST_F(DualPhotogateAdapterTest, EventsBeyondTheBufferAreDroppedWithoutOverflow)
{
    link.adapter->startRecording();
    const std::size_t capacity = link.adapter->sampleCapacity();
    ASSERT_GT(capacity, 0u);
    std::vector<CSimulatedPhotogate::GateEvent> events(49, {1, 1, 5});
    // 49 events make 147 ints a frame; capacity / 147 + 4 frames overfill the buffer by at least
    // four frames.
    const std::size_t frames = capacity / (49 * 3) + 4;
    for (std::size_t i = 0; i < frames; ++i)
        link.sendFrames({CSimulatedPhotogate::frame(events)});
    std::size_t total = 0;
    for (Ints got = link.handOff(); !got.empty(); got = link.handOff())
        total += got.size();
    // The total never exceeds capacity and stays within one frame's 147 ints of it, so the
    // overflow is dropped rather than written past the end.
    EXPECT_LE(total, capacity);
    EXPECT_GE(total, capacity - 49 * 3);
    // Room again once handed off.
    link.sendFrames({kVector});
    // After draining, a new frame is accepted again.
    EXPECT_EQ(link.handOff().size(), 6u);
}

TEST_F(DualPhotogateAdapterTest, GateReportsGoToTheCallbackAndCountAgainstTheRequest)
{
    // No callback: reports are dropped.
    link.adapter->requestChannelInfo();
    // Without a callback the reports are dropped and none counts, so all 5 expected replies remain
    // pending.
    EXPECT_EQ(link.adapter->pendingGateReplies(), 5);

    installGates();
    // The simulated gates answer once per socket: sockets 1 and 2 present at index 0 and 1, the
    // other three with presence 0 and no channel.
    link.adapter->requestChannelInfo();
    EXPECT_EQ(link.sent(0xA5), 2u);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{150, 0}, {150, 1}, {0, 2}, {0, 3}, {0, 4}}));
    ASSERT_EQ(channels.size(), 2u);
    // Each present gate's report configured its channel.
    EXPECT_EQ(channels[0]->getDescription().maxDecimalPlaces, 3);
    // The report set the first channel's decimals to 3 and gave the second channel number 2.
    EXPECT_EQ(channels[1]->getCalibration().channelNumber, 2);
    // Only the two present reports counted, so 5 - 2 = 3 remain.
    EXPECT_EQ(link.adapter->pendingGateReplies(), 3);

    // Three accepted leave the first request open, the fifth closes it and
    // the next request needs three.
    EXPECT_EQ(link.adapter->onDataReceived(report(3, 150)), -1);
    // Present reports count down and absent ones do not: sockets 3, 4 and 5 present bring 3 to 0,
    // the last returns 0 and the count resets to 3, then three more close the next request the
    // same way.
    EXPECT_EQ(link.adapter->onDataReceived(report(4, 0)), -1);
    EXPECT_EQ(link.adapter->onDataReceived(report(4, 150)), -1);
    EXPECT_EQ(link.adapter->onDataReceived(report(5, 150)), 0);
    EXPECT_EQ(link.adapter->pendingGateReplies(), 3);
    EXPECT_EQ(link.adapter->onDataReceived(report(1, 150)), -1);
    EXPECT_EQ(link.adapter->onDataReceived(report(2, 150)), -1);
    EXPECT_EQ(link.adapter->onDataReceived(report(3, 150)), 0);

    // A present gate's report too short to configure a channel is not counted.
    EXPECT_EQ(link.adapter->onDataReceived({0xB5, 4, 1, 150}), -1);
    // Four bytes cannot configure a channel, so the report neither counts nor completes the
    // request.
    EXPECT_EQ(link.adapter->pendingGateReplies(), 3);
    // Socket 0 names no gate.
    calls.clear();
    // Socket 0 maps to index -1, socket minus one, and the callback is still called with it.
    link.adapter->onDataReceived(report(0, 150));
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{150, -1}}));
    // The callback is cleared before the fixture's channels are destroyed.
    link.adapter->setChannelCallback({});
}

TEST_F(DualPhotogateAdapterTest, RatesAreTakenWithoutSendingAndListedFromTheIdentification)
{
    // A positive rate is stored and read back without any command; 0 returns -1, and nothing
    // reaches the sensor.
    EXPECT_EQ(link.adapter->setMeasuringRateInHz(0, 7.0f, 1), 1);
    EXPECT_FLOAT_EQ(link.adapter->getMeasuringRateInHz(), 7.0f);
    EXPECT_EQ(link.adapter->setMeasuringRateInHz(0, 0.0f, 1), -1);
    EXPECT_TRUE(link.sensor.commands().empty());

    std::vector<float> rates;
    link.adapter->getSupportedRates(rates);
    // Before any identification the list holds only 1000.
    EXPECT_EQ(rates, (std::vector<float>{1000.0f}));

    // The idle poll sends the identification on its second call.
    EXPECT_EQ(link.adapter->getSingleValues(1, 0, nullptr), 0);
    // The first idle poll sends nothing and the second sends AD, after which the list is 1000
    // followed by the sensor's rates.
    EXPECT_EQ(link.sent(0xAD), 0u);
    EXPECT_EQ(link.adapter->getSingleValues(1, 0, nullptr), 0);
    EXPECT_EQ(link.sent(0xAD), 1u);
    rates.clear();
    link.adapter->getSupportedRates(rates);
    EXPECT_EQ(rates, (std::vector<float>{1000.0f, 1000.0f, 100.0f, 10.0f, 1.0f}));
    // Then every 102nd call.
    for (int i = 0; i < 101; ++i)
        link.adapter->getSingleValues(1, 0, nullptr);
    // After an identification, 101 polls send nothing and the 102nd sends the next.
    EXPECT_EQ(link.sent(0xAD), 1u);
    link.adapter->getSingleValues(1, 0, nullptr);
    EXPECT_EQ(link.sent(0xAD), 2u);
}

TEST_F(DualPhotogateAdapterTest, RecordingSilencesTheIdlePollAndModeChangesAskForTheGates)
{
    // While recording the poll returns 0 without advancing its counter, so the first poll after
    // returning to mode 0 is counted as the first and sends nothing.
    link.adapter->startRecording();
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(link.adapter->getSingleValues(1, 0, nullptr), 0);
    EXPECT_EQ(link.sent(0xAD), 0u);
    link.adapter->setMode(0);
    link.adapter->getSingleValues(1, 0, nullptr);
    EXPECT_EQ(link.sent(0xAD), 0u) << "the counter did not move while recording";

    // A mode change returns 0 and asks for the gates with one A5.
    EXPECT_EQ(link.adapter->sensorModeChanged(1, 0, 4), 0);
    EXPECT_EQ(link.sent(0xA5), 1u);
}

TEST_F(DualPhotogateAdapterTest, MessagesItHasNoUseForAreDroppedAndTheStreamGoesOn)
{
    link.adapter->startRecording();
    // An idle reply, an offline entry and an unknown code, then events.
    Bytes mixed{0xB3, 0x07, 0x01, 0x01, 0x01, 0x02, 0x00};
    // An idle B3 reply, a D2 entry and kVector share one buffer; the first two are dropped without
    // disturbing the frame that follows, and the call returns 0.
    const Bytes entry{0xD2, 13, 1, 26, 5, 5, 14, 5, 0, 1, 0, 0, 9};
    mixed.insert(mixed.end(), entry.begin(), entry.end());
    mixed.insert(mixed.end(), kVector.begin(), kVector.end());
    EXPECT_EQ(link.adapter->onDataReceived(mixed), 0);
    EXPECT_EQ(link.handOff(), (Ints{1, 2, 10000, 2, 1, 20000}));
    // A message with an unknown code returns -1, and the next frame still arrives.
    EXPECT_EQ(link.adapter->onDataReceived({0x17, 0x05, 1, 2, 3}), -1);
    link.sendFrames({kVector});
    EXPECT_EQ(link.handOff().size(), 6u);
    // Half a frame waits for its rest.
    EXPECT_EQ(link.adapter->onDataReceived(Bytes(kVector.begin(), kVector.begin() + 7)), -1);
    // Seven bytes of a frame return -1 and are held; the other nine complete it, return 0 and
    // yield its six ints.
    EXPECT_EQ(link.adapter->onDataReceived(Bytes(kVector.begin() + 7, kVector.end())), 0);
    EXPECT_EQ(link.handOff().size(), 6u);
}

TEST(PhotogateAdapterTest, PollsWhateverTheModeAndListsOnlyTheSensorsRates)
{
    // The single adapter's callback makes a channel for every call, and one request brings one
    // report at index 0.
    quivotest::PhotogateLink<CQxrBlePhotogateAdapter> link{10021, 19};
    std::vector<std::pair<int, int>> calls;
    std::vector<std::unique_ptr<CQxrChannel>> channels;
    link.adapter->setChannelCallback([&](int presence, int index) -> CQxrChannel* {
        calls.emplace_back(presence, index);
        channels.push_back(std::make_unique<CQxrChannel>(link.adapter, index + 1));
        return channels.back().get();
    });
    link.adapter->requestChannelInfo();
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{150, 0}}));

    link.adapter->startRecording();
    // Unlike the dual adapter, polls return -1 while recording and still count, so the second
    // sends AD.
    EXPECT_EQ(link.adapter->getSingleValues(1, 0, nullptr), -1);
    EXPECT_EQ(link.adapter->getSingleValues(1, 0, nullptr), -1);
    EXPECT_EQ(link.sent(0xAD), 1u) << "sent while recording";
    link.sendFrames({kVector});
    EXPECT_EQ(link.handOff(), (Ints{1, 2, 10000, 2, 1, 20000}));

    std::vector<float> rates;
    link.adapter->getSupportedRates(rates);
    // The list holds only the sensor's rates, without the leading 1000 the dual adapter adds.
    EXPECT_EQ(rates, (std::vector<float>{1000.0f, 100.0f, 10.0f, 1.0f}));
    // 3 Hz is accepted without checking the list.
    EXPECT_EQ(link.adapter->setMeasuringRateInHz(0, 3.0f, 1), 1);
    link.adapter->setChannelCallback({});
}

}  // namespace
