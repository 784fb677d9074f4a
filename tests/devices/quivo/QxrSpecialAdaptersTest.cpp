// The methane, ethanol-vapour, weather and oxygen adapters against their
// simulated sensors, linked straight to the adapter's send function and
// receive path, and their decoders on the messages as the sensors send them.
#include "core/QxrSensor.h"
#include "devices/quivo/QxrAdapterFactory.h"
#include "devices/quivo/QxrBleMethaneAdapter.h"
#include "devices/quivo/QxrBleOxygenAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoSensor.h"
#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrValueCalculators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using core::CQxrBleAdapter;
using core::CQxrChannel;
using Message = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Keeps the whole record it was built from.
class KeepingCalculator : public core::CQxrValueCalculator {
public:
    // Passes unit, variant and record on to the base calculator and keeps its own copy of the
    // record, so a test can read back every field, the spare points included, after the channel
    // has been configured.
    KeepingCalculator(int unit, int variant, QxrCalibrationRecord record)
        : CQxrValueCalculator(unit, variant, record), kept(record)
    {
    }
    // The record exactly as the adapter handed it to createCalculator.
    QxrCalibrationRecord kept;
};

// A channel that registers as one of `count` and keeps its whole record.
class KeepingChannel : public CQxrChannel {
public:
    // A count above zero registers the channel with the adapter, which then waits for its channel
    // information (channelInfoComplete stays false until it arrives). A count of zero skips
    // registering, as in the oxygen tests, where the adapter reaches the channel through a
    // callback instead.
    KeepingChannel(std::shared_ptr<core::CAdapter> adapter, int number, int count)
        : CQxrChannel(std::move(adapter), number)
    {
        if (count > 0)
            registerWithAdapter(count);
    }
    QxrCalibrationRecord kept() const
    {
        // The calculator is read under the base channel's mutex, the same lock that guards
        // m_calculator in the base.
        std::lock_guard lock(m_mutex);
        auto* calculator = dynamic_cast<KeepingCalculator*>(m_calculator.get());
        // Gives a default record while no calculator exists yet, or when the calculator is of
        // another type.
        return calculator ? calculator->kept : QxrCalibrationRecord{};
    }

protected:
    // The base calls this with the record decoded from the sensor's reply. The variant is always
    // 1, and the result is a KeepingCalculator so that kept() can find the record again.
    std::unique_ptr<core::CQxrValueCalculator> createCalculator(int unit,
                                                                const QxrCalibrationRecord& record) override
    {
        // Every channel of this type ends up with a KeepingCalculator, which is what the
        // dynamic_cast in kept() relies on.
        return std::make_unique<KeepingCalculator>(unit, 1, record);
    }
};

// A unit whose channels (all active) are made by `make`.
class TestUnit : public core::CQxrSensor {
public:
    using Make = std::function<std::unique_ptr<CQxrChannel>(std::shared_ptr<core::CAdapter>, int number)>;
    // `channels` is how many channels buildChannels will make, and `make` builds each one from the
    // adapter and its 1-based number.
    TestUnit(std::shared_ptr<core::CAdapter> adapter, int channels, Make make)
        : CQxrSensor(std::move(adapter)), m_count(channels), m_make(std::move(make))
    {
    }
    CQxrChannel* channel(int index) { return getChannel(index); }

protected:
    // Numbers the channels 1..m_count, marks all of them active in mask 0 and turns on idle values
    // so single values can be polled without recording.
    void buildChannels() override
    {
        for (int number = 1; number <= m_count; ++number)
            addChannel(m_make(m_adapter, number));
        setChannelMask(0, allChannelsMask());
        m_idleValuesEnabled = true;
    }
    // A no-op, so the unit's pauses cost no time on the fake clock.
    void pause(std::chrono::milliseconds) override {}

private:
    int m_count;
    Make m_make;
};

// The adapter the factory makes for the type id and its simulated sensor on
// one fake clock: the adapter's waits advance the clock and tick the sensor.
class SpecialBridge {
public:
    // The sensor reads the same `now` as the adapter, so both see one time. Member order puts the
    // sensor before the adapter, which matches this initialiser list. The factory's second
    // argument is the device type, which getDeviceType echoes back.
    explicit SpecialBridge(int typeId)
        : sensor(sim::QuivoSensorSetup{"A1B2C3D4E5F6", typeId},
                 [this] {
                     std::lock_guard lock(clockMutex);
                     return now;
                 }),
          adapter(core::makeQxrAdapter(typeId, 20))
    {
        // Replies from the sensor go straight into the adapter's receive path. lastResult is -2
        // while a call is under way, so result() never reports a stale value during one.
        sensor.setSink([this](Message bytes) {
            {
                std::lock_guard lock(clockMutex);
                lastResult = -2;
            }
            const int result = adapter->onDataReceived(bytes);
            std::lock_guard lock(clockMutex);
            lastResult = result;
        });
        // The adapter takes the sensor's serial text as its name, and the same type id, so the
        // adapter and the sensor match.
        adapter->setName(sensor.serialText());
        adapter->setSensorTypeId(typeId);
        // Each adapter wait advances the fake clock by its length and records the adapter's mode
        // during it. onSleep and tick run after the lock is released because tick can reach the
        // sink, and the sink locks clockMutex, which is not recursive.
        adapter->setSleep([this](std::chrono::milliseconds d) {
            {
                std::lock_guard lock(clockMutex);
                now += d;
                sleeps.push_back({d, adapter->getMode()});
            }
            if (onSleep)
                onSleep();
            sensor.tick();
        });
        adapter->setClock([this] {
            std::lock_guard lock(clockMutex);
            return now;
        });
        // Every text the adapter sends is recorded and then given to the sensor outside the lock.
        // onHostText can answer through the sink at once, and the sink takes clockMutex, so
        // holding it here would deadlock. Returning 0 reports the send as done.
        adapter->setSendFunction([this](std::string text, bool, std::pair<int, int>) {
            {
                std::lock_guard lock(clockMutex);
                sent.push_back(text);
            }
            sensor.onHostText(text);
            return 0;
        });
    }
    // Cuts both links before the members go: the adapter is destroyed first, so the sensor must no
    // longer feed it, and the adapter must no longer reference the unit.
    ~SpecialBridge()
    {
        sensor.setSink({});
        adapter->setSensor(nullptr);
    }

    // A unit of `channels` channels made by `make`, on the locked sensor.
    TestUnit* connect(int channels, TestUnit::Make make)
    {
        // Attaching the unit makes the adapter ask for and receive channel information through the
        // bridge, so channels are configured before this returns (the methane test counts exactly
        // one request).
        TestUnit* unit = core::attachSensor<TestUnit>(adapter, channels, std::move(make));
        unit->activate(true);
        adapter->setLocked(true);
        return unit;
    }
    // Records for `seconds` at `hz` and hands all the data off.
    std::vector<std::int32_t> record(double seconds, float hz, int* channels = nullptr)
    {
        // The adapter answers 1 on success, so any other result fails the test but recording still
        // goes on.
        EXPECT_EQ(adapter->setMeasuringRateInHz(0, hz, 1), 1);
        adapter->startRecording();
        // A single tick covers the whole span, so the sensor yields every frame of it at once: 1 s
        // at 1000 Hz gives 1000 samples.
        advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
        adapter->stopRecording();
        std::vector<std::int32_t> all;
        // Reads until getRecordedData reports no more data (a negative result). The cap of 1000
        // reads ends the loop even if data never runs out. `length` goes in as the buffer size and
        // comes back as the count filled.
        for (int reads = 0; reads < 1000; ++reads) {
            std::vector<std::int32_t> out(4096);
            int status = 0, c = 0, length = 4096;
            if (adapter->getRecordedData(status, c, out.data(), length) < 0)
                break;
            // The channel count of the last read that returned data.
            if (channels)
                *channels = c;
            all.insert(all.end(), out.begin(), out.begin() + length);
        }
        return all;
    }
    void advance(std::chrono::steady_clock::duration d)
    {
        {
            std::lock_guard lock(clockMutex);
            now += d;
        }
        sensor.tick();
    }
    int result()
    {
        std::lock_guard lock(clockMutex);
        return lastResult;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(clockMutex);
        return sent;
    }

    // Guards now, sent, sleeps and lastResult, which both the test thread and the adapter's
    // callbacks touch.
    std::mutex clockMutex;
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> sent;
    std::vector<std::pair<std::chrono::milliseconds, int>> sleeps;  // with the adapter's mode
    std::function<void()> onSleep;
    // -2 means nothing has been received yet or a call is still running.
    int lastResult = -2;
    sim::CSimulatedQuivoSensor sensor;
    std::shared_ptr<CQxrBleAdapter> adapter;
};

// Per channel: the samples of every group of a hand-off, in order.
std::vector<std::vector<std::int32_t>> samplesOf(const std::vector<std::int32_t>& handOff, int channels)
{
    // A hand-off is a series of groups: `channels` counts, then each channel's samples in turn.
    // For channels 2 and [2, 1, a, b, c], channel 0 gets {a, b} and channel 1 gets {c}. A tail
    // shorter than one set of counts is ignored.
    std::vector<std::vector<std::int32_t>> out(static_cast<std::size_t>(channels));
    for (std::size_t at = 0; at + channels <= handOff.size();) {
        std::size_t entry = at + static_cast<std::size_t>(channels);
        for (int c = 0; c < channels; ++c) {
            const auto count = static_cast<std::size_t>(handOff[at + c]);
            out[c].insert(out[c].end(), handOff.begin() + entry, handOff.begin() + entry + count);
            entry += count;
        }
        at = entry;
    }
    return out;
}

// F2 of the methane sensor as its Part's example gives it, for channel 1.
Message methanePoints(int channel = 1)
{
    // Byte 1 is the whole length: 7 header bytes + 4×2 raw bytes + 4×3 value bytes = 27. Raw
    // points are little-endian, so 44, 1 is 44 + 256 = 300. The top bit of each value point's
    // third byte gives its sign.
    return {0xF2, 27, static_cast<std::uint8_t>(channel), 181, 0, 7, 9,
            100, 0, 200, 0, 44, 1, 144, 1,                      // raw points 100, 200, 300, 400
            0x00, 0x00, 0x80, 50, 0, 0x80, 100, 0, 0x80, 150, 0, 0x80};  // +0, +50, +100, +150
}

}  // namespace

TEST(QxrPointsDecoding, MethaneAndEthanolRecords)
{
    QxrCalibrationRecord r;
    // The header lands in channelNumber, sampleType, decimals, rawOffset and rawPoint1. The four
    // raw points go to spare[0..3] and the four value points to spare[10..13].
    ASSERT_TRUE(core::qxr::decodePointsChannelInfo(methanePoints(), 4, r));
    EXPECT_EQ(r.channelNumber, 1);
    EXPECT_EQ(r.sampleType, 181);
    EXPECT_EQ(r.decimals, 0);
    EXPECT_EQ(r.rawOffset, 7);
    EXPECT_EQ(r.rawPoint1, 9);
    for (int value : {r.rawPoint2, r.valuePoint1, r.valuePoint2, r.rangeMin, r.rangeMax})
        EXPECT_EQ(value, 0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.spare[k], 100 * (k + 1));
        EXPECT_EQ(r.spare[10 + k], 50 * k);
    }
    // With four points the fifth slots stay zero.
    EXPECT_EQ(r.spare[4], 0);
    EXPECT_EQ(r.spare[14], 0);

    // The sign of a value point: bit 23 set is positive.
    struct Case {
        std::uint8_t high;
        int value;
    };
    // The sign is a flag, not two's complement: a magnitude of 5 with the high byte 0x00 decodes
    // to -5, and with 0x80 to +5.
    for (const Case c : {Case{0x00, -5}, Case{0x80, 5}}) {
        Message m = methanePoints();
        m[15] = 5;
        m[16] = 0;
        m[17] = c.high;
        ASSERT_TRUE(core::qxr::decodePointsChannelInfo(m, 4, r));
        EXPECT_EQ(r.spare[10], c.value);
    }

    // The length is checked: the points must all lie inside the message.
    const Message whole = methanePoints();
    // One byte short, or five points asked of a message that holds four, both fail.
    EXPECT_FALSE(core::qxr::decodePointsChannelInfo(Message(whole.begin(), whole.end() - 1), 4, r));
    EXPECT_FALSE(core::qxr::decodePointsChannelInfo(methanePoints(), 5, r));
    Message ethanol = methanePoints();
    ethanol[1] = 32;
    // Offset 15 is just after the fourth raw point, and 0xF4, 1 is 244 + 256 = 500. The new value
    // point is 0x20, 3 → 32 + 768 = 800 with the positive flag, and the length becomes 27 + 5 =
    // 32.
    ethanol.insert(ethanol.begin() + 15, {0xF4, 1});  // a fifth raw point, 500
    ethanol.insert(ethanol.end(), {0x20, 3, 0x80});    // a fifth value point, 800
    ASSERT_TRUE(core::qxr::decodePointsChannelInfo(ethanol, 5, r));
    EXPECT_EQ(r.spare[4], 500);
    EXPECT_EQ(r.spare[14], 800);
    // The fourth value is unchanged, so the fifth point is added after it rather than shifting the
    // others.
    EXPECT_EQ(r.spare[13], 150);
    Message b5 = methanePoints();
    b5[0] = 0xB5;
    // The decoder takes only messages led by 0xF2.
    EXPECT_FALSE(core::qxr::decodePointsChannelInfo(b5, 4, r));
}

TEST(QxrSpecialAdapters, TheFactoryBuildsEachKind)
{
    EXPECT_TRUE(dynamic_cast<core::CQxrBleOxygenAdapter*>(core::makeQxrAdapter(10015, 20).get()));
    EXPECT_TRUE(dynamic_cast<core::CQxrBleMethaneAdapter*>(core::makeQxrAdapter(10040, 19).get()));
    EXPECT_TRUE(dynamic_cast<core::CQxrBleEthanolVaporAdapter*>(core::makeQxrAdapter(10042, 20).get()));
    EXPECT_TRUE(dynamic_cast<core::CQxrBleWeatherAdapter*>(core::makeQxrAdapter(10044, 20).get()));
    EXPECT_EQ(core::makeQxrAdapter(10044, 19)->getDeviceType(), 19);
}

TEST(QxrSpecialAdapters, MethaneChannelIsConfiguredFromItsCalibrationPoints)
{
    SpecialBridge bridge(10040);
    TestUnit* unit = bridge.connect(1, [](auto adapter, int number) {
        return std::make_unique<KeepingChannel>(std::move(adapter), number, 1);
    });
    const auto texts = bridge.texts();
    // Connecting asks for channel information exactly once, and that one answer completes it.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "a502"), 1);
    EXPECT_TRUE(bridge.adapter->channelInfoComplete());

    auto* channel = static_cast<KeepingChannel*>(unit->channel(0));
    const QxrCalibrationRecord r = channel->kept();
    EXPECT_EQ(r.channelNumber, 1);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.spare[k], 100 * (k + 1));
        EXPECT_EQ(r.spare[10 + k], 50 * k);
    }
    const core::ChannelDescription description = channel->getDescription();
    // Decimals come from the record's decimals byte, 0 here. The single range is left unset:
    // bounds 0, id -1 and resolution -1.
    EXPECT_EQ(description.maxDecimalPlaces, 0);
    ASSERT_EQ(description.ranges.size(), 1u);
    EXPECT_EQ(description.ranges[0].min, 0.0f);
    EXPECT_EQ(description.ranges[0].max, 0.0f);
    EXPECT_EQ(description.ranges[0].id, -1);
    EXPECT_EQ(description.ranges[0].resolution, -1.0f);

    // Data frames go the base's way.
    int channels = 0;
    // Frames need no special handling: 1 s at 1000 Hz gives one channel with 1000 samples.
    const auto data = bridge.record(1.0, 1000.0f, &channels);
    ASSERT_EQ(channels, 1);
    const auto samples = samplesOf(data, 1);
    EXPECT_EQ(samples[0].size(), 1000u);
}

TEST(QxrSpecialAdapters, CalibrationPointsThatFitNoWaitingChannelAreDropped)
{
    // With no bridge, messages are fed in by hand and anything sent is thrown away.
    auto adapter = core::makeQxrAdapter(10040, 20);
    adapter->setSendFunction([](std::string, bool, std::pair<int, int>) { return 0; });
    // Channel 2 registers, so the adapter waits for channel 2's information only.
    auto kept = std::make_unique<KeepingChannel>(adapter, 2, 1);
    ASSERT_FALSE(adapter->channelInfoComplete());

    // For channel 1, which does not wait: dropped, and later messages still pass.
    const Message bd{0xBD, 23, 0, 0, 0, 0, 0, 0, 181, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 50, 0, 6};
    Message both = methanePoints(1);
    both.insert(both.end(), bd.begin(), bd.end());
    // The F2 for channel 1 finds no waiting channel and is skipped, and the BD after it in the
    // same chunk is still parsed. The result is the lead byte of the last message handled, and the
    // battery level is read from it.
    EXPECT_EQ(adapter->onDataReceived(both), 0xBD);
    EXPECT_EQ(adapter->getBattery(), 50);
    EXPECT_FALSE(adapter->channelInfoComplete());

    // Too short for four points: dropped, the channel still waits.
    Message shortPoints = methanePoints(2);
    // The frame is well formed (its length byte matches) but holds fewer bytes than four points
    // need, so it is rejected with -1 and no calculator is made.
    shortPoints.resize(26);
    shortPoints[1] = 26;
    EXPECT_EQ(adapter->onDataReceived(shortPoints), -1);
    EXPECT_FALSE(adapter->channelInfoComplete());
    EXPECT_FALSE(kept->hasCalculator());

    // Split in two: the first part waits.
    const Message points = methanePoints(2);
    // A partial message is buffered and reported as -1. The rest completes it, a handled F2
    // returns 0, and channel 2 is configured.
    EXPECT_EQ(adapter->onDataReceived(Message(points.begin(), points.begin() + 10)), -1);
    EXPECT_EQ(adapter->onDataReceived(Message(points.begin() + 10, points.end())), 0);
    EXPECT_TRUE(adapter->channelInfoComplete());
    EXPECT_EQ(kept->kept().spare[3], 400);
    adapter->close();
}

TEST(QxrSpecialAdapters, EthanolVapourChannelConvertsThroughFivePoints)
{
    using EthanolChannel = core::CQxrChannelOf<core::su_qxr_ethanol_vapor::CQXRValCalEthanol, 1, 1>;
    SpecialBridge bridge(10042);
    TestUnit* unit = bridge.connect(
        1, [](auto adapter, int number) { return std::make_unique<EthanolChannel>(std::move(adapter), number); });
    EXPECT_TRUE(bridge.adapter->channelInfoComplete());
    CQxrChannel* channel = unit->channel(0);
    EXPECT_EQ(channel->getDescription().maxDecimalPlaces, 1);
    // The sensor's points: 100..500 -> 0, 100, 250, 450, 700 tenths.
    struct Case {
        float raw;
        float value;
    };
    // The points map raw 100, 200, 300, 400, 500 to 0, 10, 25, 45, 70 and interpolate linearly
    // between them. 150 falls midway between 0 and 10, giving 5. 250 gives (10 + 25) / 2 = 17.5,
    // and 450 gives (45 + 70) / 2 = 57.5. Below 100 holds at 0 and above 500 holds at 70.
    for (const Case c : {Case{50, 0.0f}, Case{150, 5.0f}, Case{250, 17.5f}, Case{450, 57.5f}, Case{600, 70.0f}}) {
        channel->calculateValue(c.raw);
        EXPECT_FLOAT_EQ(channel->getValue(), c.value) << c.raw;
    }
    // A plain adapter takes the F2 for garbage and configures nothing.
    auto plain = std::make_shared<CQxrBleAdapter>(20);
    plain->setSendFunction([](std::string, bool, std::pair<int, int>) { return 0; });
    EthanolChannel waiting(plain, 1);
    Message f2 = methanePoints();
    plain->onDataReceived(f2);
    EXPECT_FALSE(plain->channelInfoComplete());
    plain->close();
}

TEST(QxrSpecialAdapters, WeatherPositionArrivesAsThreeByteSamples)
{
    SpecialBridge bridge(10044);
    // Seventeen channels, each registering as one of 17.
    bridge.connect(17, [](auto adapter, int number) {
        return std::make_unique<KeepingChannel>(std::move(adapter), number, 17);
    });
    EXPECT_TRUE(bridge.adapter->channelInfoComplete());

    int values[17] = {};
    // Channels 1..17 polled without recording, 0 meaning success. values[13] is channel 14.
    ASSERT_EQ(bridge.adapter->getSingleValues(1, 17, values), 0);
    EXPECT_EQ(values[13], 470707);
    // A negative three-byte value arrives as its unsigned 24-bit pattern, not sign-extended: 2^24
    // - 154395.
    EXPECT_EQ(values[14], 16777216 - 154395);
    EXPECT_NEAR(values[3], 550, 110);

    int channels = 0;
    // 5 s at 10 Hz gives 50 samples on every channel.
    const auto data = bridge.record(5.0, 10.0f, &channels);
    ASSERT_EQ(channels, 17);
    const auto samples = samplesOf(data, 17);
    ASSERT_EQ(samples[13].size(), 50u);  // 10 Hz
    ASSERT_EQ(samples[3].size(), 50u);
    for (std::size_t i = 0; i < samples[13].size(); ++i) {
        EXPECT_EQ(samples[13][i], 470707) << i;
        EXPECT_EQ(samples[14][i], 16777216 - 154395) << i;
        EXPECT_NEAR(samples[3][i], 550, 110) << i;
    }
    // Six-byte samples keep their width.
    EXPECT_EQ(bridge.adapter->sampleWidth(0xBA), 6);
    EXPECT_EQ(bridge.adapter->sampleWidth(0xAF), 3);
    EXPECT_EQ(bridge.adapter->sampleWidth(0x01), 2);
}

namespace {

// The oxygen adapter with a callback that records its calls and answers
// the unit's channel for position 0.
struct OxygenSetup {
    // Valid only for a bridge built with the oxygen type id, whose factory adapter is a
    // CQxrBleOxygenAdapter.
    explicit OxygenSetup(SpecialBridge& bridge) : oxygen(static_cast<core::CQxrBleOxygenAdapter&>(*bridge.adapter))
    {
        // Count 0 leaves the channel unregistered: the oxygen adapter finds it only through the
        // callback.
        unit = core::attachSensor<TestUnit>(bridge.adapter, 1, [](auto adapter, int number) {
            return std::make_unique<KeepingChannel>(std::move(adapter), number, 0);
        });
        // Records each (code, position) the adapter asks for and answers only position 0. Replies
        // for other positions get null.
        oxygen.setChannelCallback([this](int code, int position) -> CQxrChannel* {
            std::lock_guard lock(mutex);
            calls.push_back({code, position});
            return position == 0 ? unit->channel(0) : nullptr;
        });
    }
    std::vector<std::pair<int, int>> taken()
    {
        std::lock_guard lock(mutex);
        return calls;
    }

    core::CQxrBleOxygenAdapter& oxygen;
    TestUnit* unit = nullptr;
    std::mutex mutex;
    std::vector<std::pair<int, int>> calls;
};

Message oxygenInfo(int number, std::uint8_t code, int decimals)
{
    // Byte 2 is the channel number, and the adapter asks for position number - 1 (numbers 1, 2, 3
    // give positions 0, 1, 2). Byte 3 is the code passed to the callback, and byte 4 the decimals.
    return {0xB5, 23, static_cast<std::uint8_t>(number), code, static_cast<std::uint8_t>(decimals), 0, 0, 0, 0,
            0xE8, 0x03, 0x00, 0x00, 0x80, 0xE8, 0x03, 0x80, 0, 0, 0x80, 0xE8, 0x03, 0x80};
}

}  // namespace

TEST(QxrOxygenAdapter, ChannelInformationGoesToTheUnitsCallback)
{
    SpecialBridge bridge(10015);
    OxygenSetup setup(bridge);
    setup.unit->activate(true);
    // One channel means one callback, for code 23 at position 0. The reply is decoded with no
    // error (result 0) and sets rawPoint2 to 1000 and decimals to 1.
    bridge.adapter->requestChannelInfo();
    EXPECT_EQ(setup.taken(), (std::vector<std::pair<int, int>>{{23, 0}}));
    EXPECT_EQ(bridge.result(), 0);
    CQxrChannel* channel = setup.unit->channel(0);
    ASSERT_TRUE(channel->hasCalculator());
    EXPECT_EQ(channel->getCalibration().rawPoint2, 1000);
    EXPECT_EQ(channel->getDescription().maxDecimalPlaces, 1);

    // The mode change switches the sensor to fluid, which its information tells.
    bridge.sent.clear();
    bridge.sleeps.clear();
    bridge.adapter->setMode(CQxrBleAdapter::kRecording);
    // The change sends one text, waits twice for 300 ms each while the adapter is busy, and ends
    // idle. Afterwards the sensor reports code 28 and two decimals.
    EXPECT_EQ(bridge.adapter->sensorModeChanged(1, 0, 2), 0);
    EXPECT_EQ(bridge.texts(), std::vector<std::string>{"0A02"});
    ASSERT_EQ(bridge.sleeps.size(), 2u);
    for (const auto& [duration, mode] : bridge.sleeps) {
        EXPECT_EQ(duration, 300ms);
        EXPECT_EQ(mode, CQxrBleAdapter::kBusy);
    }
    EXPECT_EQ(bridge.adapter->getMode(), CQxrBleAdapter::kIdle);
    bridge.adapter->requestChannelInfo();
    EXPECT_EQ(setup.taken().back(), std::make_pair(28, 0));
    EXPECT_EQ(channel->getDescription().maxDecimalPlaces, 2);
    // The sensor found nothing it could not parse in all that it was sent.
    EXPECT_EQ(bridge.sensor.garbageCount(), 0);
}

TEST(QxrOxygenAdapter, SeveralRepliesInOneChunkAndPartsOfThem)
{
    auto adapter = std::make_shared<core::CQxrBleOxygenAdapter>(20);
    std::vector<std::pair<int, int>> calls;
    auto first = std::make_unique<KeepingChannel>(adapter, 1, 0);
    auto second = std::make_unique<KeepingChannel>(adapter, 2, 0);
    adapter->setChannelCallback([&](int code, int position) -> CQxrChannel* {
        calls.push_back({code, position});
        return position == 0 ? first.get() : position == 1 ? second.get() : nullptr;
    });
    // Two whole replies and the start of a third: both decoded in order, the third waits.
    Message chunk = oxygenInfo(1, 23, 1);
    const Message two = oxygenInfo(2, 28, 2);
    chunk.insert(chunk.end(), two.begin(), two.end());
    const Message three = oxygenInfo(3, 23, 0);
    chunk.insert(chunk.end(), three.begin(), three.begin() + 5);
    // Both whole replies are decoded in order and the five-byte start of the third is buffered. An
    // empty chunk after that returns -1, and the buffered start stays incomplete.
    EXPECT_EQ(adapter->onDataReceived(chunk), 0);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{23, 0}, {28, 1}}));
    EXPECT_EQ(first->getDescription().maxDecimalPlaces, 1);
    EXPECT_EQ(second->getDescription().maxDecimalPlaces, 2);
    EXPECT_EQ(adapter->onDataReceived({}), -1);

    // The sensor starts the third anew: the stale start goes, and what
    // follows is read from its own start.
    EXPECT_EQ(adapter->onDataReceived(three), 0);
    EXPECT_EQ(calls.back(), std::make_pair(23, 2));
    EXPECT_EQ(adapter->onDataReceived(oxygenInfo(1, 28, 2)), 0);
    EXPECT_EQ(calls.back(), std::make_pair(28, 0));
    EXPECT_EQ(first->getDescription().maxDecimalPlaces, 2);

    // A data frame is the base's: decoded into the sample buffer.
    adapter->startRecording();
    const Message frame{0xB2, 14, 1, 1, 0x01, 4, 0x10, 0x00, 0x20, 0x00, 0, 0, 0, 0};
    // The adapter must be recording to buffer a frame. The hand-off {2, 16, 32} is one group:
    // count 2, then the little-endian samples 0x0010 and 0x0020.
    EXPECT_EQ(adapter->onDataReceived(frame), 0xB2);
    std::vector<std::int32_t> out(16);
    int status = 0, channels = 0, length = 16;
    ASSERT_EQ(adapter->getRecordedData(status, channels, out.data(), length), 0);
    EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + length), (std::vector<std::int32_t>{2, 16, 32}));

    // Without a callback a reply is dropped.
    adapter->setChannelCallback({});
    // With no callback the reply is still consumed (result 0) but no channel changes.
    EXPECT_EQ(adapter->onDataReceived(oxygenInfo(1, 23, 1)), 0);
    EXPECT_EQ(first->getDescription().maxDecimalPlaces, 2);
}

TEST(QxrOxygenAdapter, AnIdlePollWaitsForAModeChange)
{
    SpecialBridge bridge(10015);
    OxygenSetup setup(bridge);
    setup.unit->activate(true);
    bridge.adapter->setLocked(true);
    bridge.sent.clear();
    bridge.sleeps.clear();

    // The poll is started during the first wait of the mode change.
    std::thread poller;
    std::atomic<bool> started{false};
    // Only the first wait starts the poller, since exchange returns true from then on. The poll is
    // thus issued while the mode change is in progress.
    bridge.onSleep = [&] {
        if (started.exchange(true))
            return;
        poller = std::thread([&] {
            int values[1] = {};
            bridge.adapter->getSingleValues(1, 1, values);
        });
    };
    bridge.adapter->sensorModeChanged(1, 0, 1);
    // The thread and its captured locals must be joined before onSleep is cleared and the test
    // returns.
    poller.join();
    bridge.onSleep = nullptr;
    const auto texts = bridge.texts();
    ASSERT_GE(texts.size(), 2u);
    // The poll's request comes only after the mode-change text, so the poll waited for the change
    // to end.
    EXPECT_EQ(texts[0], "0A02");
    EXPECT_EQ(texts[1], "A303" + std::string("01"));
}
