#include "devices/quivo/platform/SimulatedQuivoSensor.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::CSimulatedQuivoSensor;
using namespace std::chrono_literals;

Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Cuts a byte stream into messages by their length bytes.
std::vector<Bytes> messagesOf(const Bytes& stream) {
    std::vector<Bytes> out;
    std::size_t p = 0;
    while (p + 1 < stream.size() && stream[p + 1] >= 2 && p + stream[p + 1] <= stream.size()) {
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(p), stream.begin() + static_cast<std::ptrdiff_t>(p + stream[p + 1]));
        p += stream[p + 1];
    }
    EXPECT_EQ(p, stream.size()) << "stream ends in a partial message";
    return out;
}

// The samples of a B2 or D3 frame, one list per block.
std::vector<std::vector<int>> frameSamples(const Bytes& frame, std::vector<int>* ids = nullptr) {
    std::vector<std::vector<int>> lists;
    const int n = frame.at(2);
    std::size_t i = 3 + static_cast<std::size_t>(n);
    for (int j = 0; j < n; ++j) {
        if (ids) ids->push_back(frame.at(3 + static_cast<std::size_t>(j)));
        const int count = frame.at(i + 1);
        i += 2;
        std::vector<int> list;
        for (int k = 0; k < count; k += 2, i += 2) list.push_back(frame.at(i) | frame.at(i + 1) << 8);
        lists.push_back(list);
    }
    EXPECT_EQ(i + 4, frame.size()) << "four bytes close a frame";
    return lists;
}

class QuivoSensorFixture : public testing::Test {
protected:
    void make(int typeId, CSimulatedQuivoSensor::Options options = {}) {
        sensor = std::make_unique<CSimulatedQuivoSensor>(sim::QuivoSensorSetup{"A1B2C3D4E5F6", typeId}, options,
                                                         [this] { return sim::CSimulatedQuivoSensor::Clock::time_point(std::chrono::nanoseconds(now.load())); });
        sensor->setSink([this](Bytes packet) {
            std::lock_guard<std::mutex> lock(mutex);
            packets.push_back(std::move(packet));
        });
    }
    void SetUp() override { make(10001); }

    void send(const std::string& text) { sensor->onHostText(text); }
    void step(std::chrono::nanoseconds d) {
        now += d.count();
        sensor->tick();
    }
    Bytes stream() {
        std::lock_guard<std::mutex> lock(mutex);
        Bytes all;
        for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
    std::vector<Bytes> take() {
        auto out = messagesOf(stream());
        std::lock_guard<std::mutex> lock(mutex);
        packets.clear();
        return out;
    }

    std::atomic<long long> now{1'000'000'000};
    std::unique_ptr<CSimulatedQuivoSensor> sensor;
    std::mutex mutex;
    std::vector<Bytes> packets;
};

const std::string kTemperatureB5 = "B51701" "1E02" "0000" "0000" "1027" "000080" "102780" "140000" "6E0080";
const std::string kTemperatureBD = "BD24" "A1B2C3D4E5F6" "1E02271100000000" "01040007" "6400" "060708090A0B0C0D0E0F10111213";

TEST_F(QuivoSensorFixture, CommandsGetTheirRepliesByteForByte) {
    struct Case {
        const char* command;
        std::vector<std::string> replies;
    };
    const std::vector<Case> cases = {
        {"AD02", {kTemperatureBD}},
        {"ad02", {kTemperatureBD}},
        {"aD02\r\n", {kTemperatureBD}},
        {"AD020", {kTemperatureBD}},  // an odd last digit is not sent
        {"a502", {kTemperatureB5}},
        {"CD02", {"DD13" "433030303120" "54656D7065726174757265"}},  // "C0001 Temperature"
        {"c202", {}},                                              // nothing stored
        {"c402", {"D40C00000000000000000000"}},                    // nothing scheduled
        {"c502", {"D506" "00000000"}},
        {"c30307", {"A004C300"}},                                  // no such experiment
        {"ce0307", {"DE0302"}},
        {"a402", {}},
        {"AB02", {}},
        {"AF02", {}},
        {"AA08A1B2C3D4E5F6", {}},
        {"a80306", {}},
        {"E102", {}},  // well-formed, unknown: ignored
        {"AD02a502", {kTemperatureBD, kTemperatureB5}},  // two commands in one transfer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        send(c.command);
        std::vector<Bytes> expected;
        for (const auto& r : c.replies) expected.push_back(hex(r));
        EXPECT_EQ(take(), expected);
    }
    EXPECT_EQ(sensor->garbageCount(), 0);
    EXPECT_EQ(sensor->commandCount(0xAD), 5u);

    // The same command as the raw bytes a USB transport makes of the text.
    const Bytes raw = {0xA5, 0x02};
    sensor->onHostBytes(raw.data(), raw.size());
    EXPECT_EQ(take(), std::vector<Bytes>{hex(kTemperatureB5)});
    const auto log = sensor->commands();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().bytes, raw);
    EXPECT_FALSE(log.back().hexText);
}

TEST_F(QuivoSensorFixture, IdleValuesAreHundredthsOfADegreeInTheRoom) {
    send("A30301");
    const auto replies = take();
    ASSERT_EQ(replies.size(), 1u);
    const std::uint16_t raw = sensor->rawValue(1, sim::CSimulatedQuivoSensor::Clock::time_point(std::chrono::nanoseconds(now.load())));
    EXPECT_EQ(replies[0], (Bytes{0xB3, 0x08, 0x01, 0x01, 0x01, 0x02, static_cast<std::uint8_t>(raw & 0xFF), static_cast<std::uint8_t>(raw >> 8)}));
    EXPECT_GE(raw, 2000);
    EXPECT_LE(raw, 2500);
    // A channel the sensor does not have is left out.
    send("A3040102");
    EXPECT_EQ(take().at(0).size(), 8u);
}

TEST_F(QuivoSensorFixture, ParametersOffsetAndFactoryCalibrationShowInTheChannelInformation) {
    // A6 17 takes bytes 3 to 22 for the channel; A7 05 the offset field.
    send("A61701" "1E03" "0500" "0100" "2000" "050000" "0A0080" "010000" "020080");
    send("A502");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("B51701" "1E03" "0500" "0100" "2000" "050000" "0A0080" "010000" "020080")});
    send("A705010580");  // channel 1, offset -5 sign-magnitude
    send("a502");
    EXPECT_EQ(take().at(0)[5], 0x05);
    send("a502");
    EXPECT_EQ(take().at(0)[6], 0x80);
    // Another channel number changes nothing; AF 02 restores the factory record.
    send("A61702" "1E03" "0500" "0100" "2000" "050000" "0A0080" "010000" "020080");
    send("AF02");
    send("A502");
    EXPECT_EQ(take(), std::vector<Bytes>{hex(kTemperatureB5)});
}

TEST_F(QuivoSensorFixture, StreamsFramesAtTheSetRateFromStartUntilStop) {
    const auto t0 = sim::CSimulatedQuivoSensor::Clock::time_point(std::chrono::nanoseconds(now.load()));
    send("a80306");  // 10 Hz
    EXPECT_EQ(sensor->rateCode(), 6);
    send("a20301");
    EXPECT_TRUE(sensor->isStreaming());
    step(999ms);
    std::vector<int> samples;
    for (const auto& frame : take()) {
        ASSERT_EQ(frame[0], 0xB2);
        std::vector<int> ids;
        auto lists = frameSamples(frame, &ids);
        EXPECT_EQ(ids, std::vector<int>{1});
        samples.insert(samples.end(), lists[0].begin(), lists[0].end());
    }
    ASSERT_EQ(samples.size(), 9u);
    EXPECT_EQ(samples[0], sensor->rawValue(1, t0 + 100ms));
    EXPECT_EQ(samples[8], sensor->rawValue(1, t0 + 900ms));
    for (int v : samples) {
        EXPECT_GE(v, 2000);
        EXPECT_LE(v, 2500);
    }

    step(1ms);
    step(2500ms);
    std::size_t more = 0;
    for (const auto& frame : take()) more += frameSamples(frame)[0].size();
    EXPECT_EQ(more, 26u);  // 35 sets after 3.5 s
    EXPECT_EQ(sensor->setsStreamed(), 35);

    // A rate the sensor does not list is ignored.
    send("a80314");
    EXPECT_EQ(sensor->rateCode(), 6);

    send("a402");
    EXPECT_FALSE(sensor->isStreaming());
    step(10s);
    EXPECT_TRUE(take().empty());
}

TEST_F(QuivoSensorFixture, FramesStayWithinTheMessageAndAClockJumpIsBounded) {
    CSimulatedQuivoSensor::Options options;
    options.samplesPerFrame = 1000;  // more than a message holds
    options.maxSetsPerTick = 5000;
    make(10003, options);
    send("a80314");  // 1000 Hz
    send("a202");    // every channel
    step(2s);
    long long sets = 0;
    for (const auto& frame : take()) {
        EXPECT_LE(frame.size(), 255u);
        sets += static_cast<long long>(frameSamples(frame)[0].size());
    }
    EXPECT_EQ(sets, 2000);
    // A changed rate goes on from what was due under the old one.
    step(500ms);
    send("a80303");  // 100 Hz
    step(1s);
    EXPECT_EQ(sensor->setsStreamed(), 2600);
    step(1h);
    EXPECT_EQ(sensor->setsStreamed(), 7600);
    EXPECT_EQ(sensor->skippedSets(), 360000 - 5000);
}

TEST_F(QuivoSensorFixture, AHighCurrentSensorStreamsTenThousandSetsASecondInSinglePackets) {
    make(10054);
    send("a8031a");  // 10000 Hz
    EXPECT_EQ(sensor->rateCode(), 26);
    send("a20301");
    for (int i = 0; i < 100; ++i) step(10ms);
    for (const auto& p : packets) EXPECT_LE(p.size(), 64u);
    long long sets = 0;
    for (const auto& frame : take()) sets += static_cast<long long>(frameSamples(frame)[0].size());
    EXPECT_EQ(sets, 10000);
    EXPECT_EQ(sensor->skippedSets(), 0);
}

TEST_F(QuivoSensorFixture, SplitAndJoinedRepliesCarryTheSameBytes) {
    send("AD02A502");
    const Bytes whole = stream();
    take();

    sensor->setDelivery({5, false});
    send("AD02A502");
    for (const auto& p : packets) EXPECT_LE(p.size(), 5u);
    EXPECT_EQ(packets.size(), 8u + 5u);  // 36 and 23 bytes, each cut on its own
    EXPECT_EQ(stream(), whole);
    take();

    sensor->setDelivery({64, true});
    send("AD02A502");
    ASSERT_EQ(packets.size(), 1u);  // 59 bytes in one packet
    EXPECT_EQ(stream(), whole);
    take();

    // Joined data frames run across packet borders.
    sensor->setDelivery({64, true});
    send("a80306");
    send("a20301");
    step(10s);
    EXPECT_GT(packets.size(), 1u);
    std::size_t sets = 0;
    for (const auto& frame : take()) sets += frameSamples(frame)[0].size();
    EXPECT_EQ(sets, 100u);
}

TEST_F(QuivoSensorFixture, KeepsItsOwnClock) {
    EXPECT_EQ(sensor->sensorTime(), (sim::QuivoCivilTime{2026, 1, 1, 0, 0, 0}));
    send("ae081a0302090807");
    EXPECT_EQ(sensor->sensorTime(), (sim::QuivoCivilTime{2026, 3, 2, 9, 8, 7}));
    now += std::chrono::nanoseconds(86400s + 65s).count();
    EXPECT_EQ(sensor->sensorTime(), (sim::QuivoCivilTime{2026, 3, 3, 9, 9, 12}));
    send("ae081a021e000000");  // 30 February: refused
    EXPECT_EQ(sensor->garbageCount(), 1);
    EXPECT_EQ(sensor->sensorTime().day, 3);
}

TEST_F(QuivoSensorFixture, OfflineExperimentsAreCreatedListedReadAndDeleted) {
    send("ae081a0302090807");
    // 10 Hz for 30 minutes, no start: dated by the sensor's clock.
    send("ca0CFFFFFFFFFFFF001e0006");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("DA0301")});
    // 5 May 2026 14:05:00, one hour at 1 Hz.
    send("CA0C1A05050E0500" "010000" "09");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("DA0301")});

    send("c202");
    EXPECT_EQ(take(), (std::vector<Bytes>{hex("D20D01" "1A0302090807" "001E00" "06"), hex("D20D02" "1A05050E0500" "010000" "09")}));
    const auto stored = sensor->experiments();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].samples.at(0).size(), 18000u);
    EXPECT_EQ(stored[1].samples.at(0).size(), 3600u);

    // The last one set up has a start time: D4 tells it; C5 its duration.
    send("c402");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("D40C" "1A05050E0500" "010000" "09")});
    send("c502");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("D506" "010000" "09")});

    // Read back: B5, the announced count, D3 frames over the ticks, the end event.
    send("c30301");
    auto head = take();
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(head[0], hex(kTemperatureB5));
    EXPECT_EQ(head[1], hex("A008C301" "50460000"));  // 18000 sets
    EXPECT_TRUE(sensor->offlineReadRunning());
    std::vector<int> values;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        step(10ms);
        for (const auto& m : take()) {
            if (m == hex("A004C300")) {
                ended = true;
                continue;
            }
            ASSERT_FALSE(ended);
            ASSERT_EQ(m[0], 0xD3);
            auto lists = frameSamples(m);
            values.insert(values.end(), lists[0].begin(), lists[0].end());
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(sensor->offlineReadRunning());
    ASSERT_EQ(values.size(), 18000u);
    EXPECT_EQ(values[17999], stored[0].samples[0][17999]);

    send("ce0301");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("DE0301")});
    send("ce0301");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("DE0302")});
    send("c202");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("D20D02" "1A05050E0500" "010000" "09")});
    // A freed number is given again.
    send("ca0CFFFFFFFFFFFF000100" "07");
    take();
    EXPECT_EQ(sensor->experiments().back().index, 1);
    // Without a start time D4 names no rate, so the host asks C5.
    send("c402");
    EXPECT_EQ(take().at(0).back(), 0);
    send("c502");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("D506" "000100" "07")});
}

TEST_F(QuivoSensorFixture, RefusesExperimentsItCannotRecord) {
    CSimulatedQuivoSensor::Options options;
    options.maxExperiments = 1;
    make(10001, options);
    for (const char* command : {
             "ca0CFFFFFFFFFFFF001e0014",  // 1000 Hz is not among its rates
             "ca0CFFFFFFFFFFFF00000006",  // no duration
             "ca0CFFFFFFFFFFFF003c0006",  // 60 minutes
             "ca0C1a0d010e0500001e0006",  // month 13
         }) {
        SCOPED_TRACE(command);
        send(command);
        EXPECT_EQ(take(), std::vector<Bytes>{hex("DA0302")});
    }
    send("ca0CFFFFFFFFFFFF001e0006");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("DA0301")});
    send("ca0CFFFFFFFFFFFF001e0006");  // the store is full
    EXPECT_EQ(take(), std::vector<Bytes>{hex("DA0302")});
    EXPECT_EQ(sensor->experiments().size(), 1u);
}

TEST_F(QuivoSensorFixture, AnExperimentStoredWithSamplesIsReadAsStoredAllAtOnce) {
    CSimulatedQuivoSensor::Options options;
    options.offlineFramesPerTick = 0;
    make(10001, options);
    CSimulatedQuivoSensor::OfflineExperiment e;
    e.start = {2025, 12, 24, 18, 30, 0};
    e.durationSeconds = 5;
    e.rateCode = 9;
    e.samples = {{2100, 2110, 2120, 2130, 2140}};
    EXPECT_EQ(sensor->addExperiment(e), 1);
    send("c202");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("D20D01" "190C18121E00" "000005" "09")});
    send("c30301");
    const auto m = take();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1], hex("A008C301" "05000000"));
    EXPECT_EQ(frameSamples(m[2]), (std::vector<std::vector<int>>{{2100, 2110, 2120, 2130, 2140}}));
    EXPECT_EQ(m[3], hex("A004C300"));
}

TEST_F(QuivoSensorFixture, GarbageIsCountedAndDroppedAndTheSensorStillAnswers) {
    const std::vector<Bytes> garbage = {
        {'A', '4'} /* half a message */, {'z', 'z', 'z', 'z'}, {'A', 'D', '0', 'G'}, {0x00}, {0xA5, 0x00},
        {0xA5, 0x30, 0x01}, {0x12, 0x02}, hex("A3FF01"), hex("A702"), hex("A61701"), hex("CA0C"), hex("F002"),
    };
    long long expected = 0;
    for (const auto& g : garbage) {
        sensor->onHostBytes(g.data(), g.size());
        EXPECT_EQ(sensor->garbageCount(), ++expected) << testing::PrintToString(g);
    }
    EXPECT_TRUE(take().empty());
    sensor->onHostBytes(nullptr, 0);
    send("");

    std::mt19937 random(27);
    for (int i = 0; i < 20000; ++i) {
        Bytes b(random() % 40);
        for (auto& x : b) x = static_cast<std::uint8_t>(random());
        if (!b.empty() && random() % 2) b[0] = static_cast<std::uint8_t>(0xA0 + random() % 0x50);
        sensor->onHostBytes(b.data(), b.size());
        if (i % 100 == 0) step(1s);
    }
    send("a402");
    take();
    send("AD02");
    const auto replies = take();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0][0], 0xBD);
}

TEST_F(QuivoSensorFixture, ASinkThatCallsBackGetsItsRepliesInOrder) {
    // The host asks on from its receive path at the first piece of a split reply.
    sensor->setDelivery({8, false});
    Bytes seen;
    sensor->setSink([&](Bytes packet) {
        const bool first = seen.empty();
        seen.insert(seen.end(), packet.begin(), packet.end());
        if (first) sensor->onHostText("A502");
    });
    send("AD02");
    EXPECT_EQ(messagesOf(seen), (std::vector<Bytes>{hex(kTemperatureBD), hex(kTemperatureB5)}));
}

TEST_F(QuivoSensorFixture, ATickingThreadAndAHostThreadMeetSafely) {
    send("a80306");
    send("a20301");
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) step(100ms);
    });
    for (int i = 0; i < 200; ++i) send(i % 2 ? "AD02" : "A30301");
    stop = true;
    ticker.join();
    send("a402");
    std::size_t idents = 0;
    for (const auto& m : take()) idents += m[0] == 0xBD;
    EXPECT_EQ(idents, 100u);
}

TEST(QuivoSensorKinds, TypesAreChosenByTypeId) {
    // Ascending, each once; kinds are added by groups.
    const std::vector<int> ids = CSimulatedQuivoSensor::simulatedTypeIds();
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<int>()) == ids.end());
    for (int id : {10001, 10003, 10008, 10012, 10015, 10016, 10021, 10025, 10028, 10039, 10040, 10042, 10043, 10044, 10054, 10058,
                   10059, 11036, 50968, 10002, 10004, 10005, 10006, 10010, 10011, 10018, 10019, 10026, 10029, 10053,
                   10013, 10014, 10017, 10024, 10027, 10030, 10031, 10032, 10033, 10034, 10035, 10037, 10041,
                   10020, 10036})
        EXPECT_TRUE(CSimulatedQuivoSensor::isSimulatedType(id)) << id;
    EXPECT_THROW((void)CSimulatedQuivoSensor(sim::QuivoSensorSetup{"A1B2C3D4E5F6", 10022}), std::invalid_argument);

    CSimulatedQuivoSensor voltage(sim::QuivoSensorSetup{"0000000000AB", 10003});
    EXPECT_EQ(voltage.serialText(), "0000000000AB");
    std::vector<Bytes> out;
    voltage.setSink([&](Bytes b) { out.push_back(std::move(b)); });
    voltage.onHostText("a502");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][3], 60);  // the type code the USB scan maps to 10003
    EXPECT_EQ(out[0][4], 3);   // millivolts
    const double v = voltage.physicalValue(1, CSimulatedQuivoSensor::Clock::now());
    EXPECT_GE(v, -10.0);
    EXPECT_LE(v, 10.0);

    // A serial that is not 12 hex digits still gives six bytes with a letter.
    CSimulatedQuivoSensor named(sim::QuivoSensorSetup{"sim-1", 10001});
    const std::string text = named.serialText();
    EXPECT_EQ(text.size(), 12u);
    EXPECT_NE(text.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(CSimulatedQuivoSensor::rateFromCode(28), 50000.0f);
    EXPECT_EQ(CSimulatedQuivoSensor::rateFromCode(22), -1.0f);
}

// The sound sensor: 0A 02 toggles level and signal, each announced with its
// channel code and identified with its own rates; the signal streams one
// ADPCM block per frame once its 248 samples are due.
TEST_F(QuivoSensorFixture, TheSoundSensorTogglesItsConfigurationAndStreamsBlocks) {
    make(10039);
    const std::string record = "0000" "0000" "E803" "000080" "E80380" "000080" "820080";
    const std::string levelBD = "BD1A" "A1B2C3D4E5F6" "A1022737" "00000000" "01040007" "6400" "03040506";
    send("A502");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("B51701A400" + record)});
    send("AD02");
    EXPECT_EQ(take(), std::vector<Bytes>{hex(levelBD)});

    send("0A02");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("B51701A100" + record)});
    send("AD02");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("BD18" "A1B2C3D4E5F6" "A1022737" "00000000" "01040007" "6400" "1E1F")});
    EXPECT_EQ(sensor->rateCode(), 30);  // the level's rate gives way to the signal's first
    send("A80303");                     // a level rate: ignored
    EXPECT_EQ(sensor->rateCode(), 30);
    send("A30301");                     // no idle values
    EXPECT_TRUE(take().empty());

    send("A20301");
    step(std::chrono::microseconds(247 * 125));  // 247 samples at 8 kHz: no block yet
    EXPECT_TRUE(take().empty());
    step(std::chrono::microseconds(249 * 125));  // 496: two blocks
    const auto frames = take();
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t b = 0; b < 2; ++b) {
        const Bytes& f = frames[b];
        ASSERT_EQ(f.size(), 138u);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0xB2, 138, 1, 1, 0x01, 128}));
        EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 11), (Bytes{0, 0, 0, 0, b == 0 ? std::uint8_t(0x77) : std::uint8_t(0x0F)}));
        EXPECT_TRUE(std::all_of(f.begin() + 11, f.begin() + 134, [](std::uint8_t v) { return v == 0; }));
        EXPECT_EQ(f[134], b);  // the frame counter
    }
    send("A402");
    send("0A02");
    EXPECT_EQ(take(), std::vector<Bytes>{hex("B51701A400" + record)});
    EXPECT_EQ(sensor->rateCode(), 3);
    EXPECT_EQ(sensor->garbageCount(), 0);
}

}  // namespace

// The kinds' own messages, byte for byte.
TEST_F(QuivoSensorFixture, KindsOfTheirOwnSpeakTheirMessages) {
    struct Case {
        int typeId;
        std::string command;
        std::string reply;  // the first message the sensor answers or streams
        std::chrono::milliseconds wait;
    };
    const Case cases[] = {
        // Four raw points 100 to 400, values +0 to +150.
        {10040, "a502", "F21B01B5000000" "6400C8002C019001" "000080" "320080" "640080" "960080", 0ms},
        // Five raw points, values in tenths.
        {10042, "a502", "F22001A0010000" "6400C8002C019001F401" "000080" "640080" "FA0080" "C20180" "BC0280", 0ms},
        // Air (code 23); after 0A 02 fluid (code 28, hundredths).
        {10015, "a502", "B5170117010000" "0000E803" "000080" "E80380" "000080" "E80380", 0ms},
        {10015, "0A02a502", "B517011C020000" "0000E803" "000080" "E80380" "000080" "E80380", 0ms},
        // Light: 9029 lx above the range bit, six bytes a sample.
        {10008, "a80306a20301", "B2100101BA06452301000000" "00000000", 100ms},
        // Conductivity 7680 with the cell's 2024 beside it, the cell's 2024 alone.
        {10059, "a80306a2040102", "B2150201" "02" "BA06" "001E0000E807" "0102" "E807" "00000000", 100ms},
        // Weather: the latitude 47.0707° as three bytes.
        {10044, "a80306a2030e", "B20D010EAE03" "B32E07" "00000000", 100ms},
        // Conductivity: 36865 with the cell's 2024 beside it (twice), the cell alone.
        {10014, "a80306a2040102", "B2150201" "02" "BA06" "0190E807E807" "0102" "E807" "00000000", 100ms},
        // Thermocouple: 3130 µV, then the cold junction's 2133.
        {10024, "a80306a20301", "B20E0101" "0104" "3A0C5508" "00000000", 100ms},
        {10024, "a3040102", "B30A0101" "0204" "3A0C5508", 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typeId);
        make(c.typeId);
        send(c.command);
        if (c.wait > 0ms) {
            step(c.wait);
            send("a402");
        }
        const auto messages = take();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], hex(c.reply));
    }
}
