#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "tests/support/RoadSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <tuple>
#include <cstring>
#include <thread>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A bus on a clock the test moves, with one opened interface whose reads
// never wait.
class SimulatedFixture : public testing::Test {
protected:
    void SetUp() override { openInterface({"Tarvo4 Cordo-Link", "SIM0001", 3}); }

    void openInterface(const sim::InterfaceSetup& setup) {
        bus = sim::createSimulatedBus([this] { return sim::Clock::time_point(std::chrono::nanoseconds(now.load())); });
        device = bus->add(setup);
        ASSERT_EQ(bus->openEx(setup.serial, ftdi::kOpenBySerialNumber, handle), ftdi::kOk);
        ASSERT_EQ(bus->setTimeouts(handle, 0, 0), ftdi::kOk);
    }

    void advance(std::chrono::milliseconds by) { now += std::chrono::nanoseconds(by).count(); }

    void send(const Bytes& request) {
        unsigned written = 0;
        ASSERT_EQ(bus->write(handle, request.data(), static_cast<unsigned>(request.size()), written), ftdi::kOk);
        ASSERT_EQ(written, request.size());
    }

    Bytes drain() {
        unsigned queued = 0;
        EXPECT_EQ(bus->getQueueStatus(handle, queued), ftdi::kOk);
        Bytes bytes(queued);
        unsigned got = 0;
        EXPECT_EQ(bus->read(handle, bytes.data(), queued, got), ftdi::kOk);
        bytes.resize(got);
        return bytes;
    }

    Bytes exchange(const Bytes& request) {
        send(request);
        return drain();
    }

    // Splits back-to-back frames.
    static std::vector<Bytes> frames(const Bytes& bytes) {
        std::vector<Bytes> out;
        for (std::size_t pos = 0; pos + 1 < bytes.size();) {
            EXPECT_EQ(bytes[pos], 0x7D) << "at " << pos;
            const std::size_t size = bytes[pos + 1] + 3u;
            if (pos + size > bytes.size()) {
                ADD_FAILURE() << "incomplete frame at " << pos;
                break;
            }
            out.emplace_back(bytes.begin() + pos, bytes.begin() + pos + size);
            EXPECT_EQ(out.back().back(), 0x7E);
            pos += size;
        }
        return out;
    }

    static std::uint32_t indexWord(const Bytes& frame) {
        return frame[5] | frame[6] << 8 | frame[7] << 16 | static_cast<std::uint32_t>(frame[8]) << 24;
    }

    static std::vector<int> samples(const Bytes& frame) {
        std::vector<int> values;
        for (std::size_t j = 9; j + 2 < frame.size(); j += 2) values.push_back(frame[j] | frame[j + 1] << 8);
        return values;
    }

    void writeParam(int id, std::uint32_t value, int size) {
        Bytes request = {0x7D, static_cast<std::uint8_t>(4 + size), 0x11, 0x01, 0x00, static_cast<std::uint8_t>(id)};
        for (int i = 0; i < size; ++i) request.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        request.push_back(0x7E);
        ASSERT_EQ(exchange(request), (Bytes{0x7D, 0x03, 0x18, 0x00, 0x00, 0x7E}));
    }

    std::atomic<std::int64_t> now{0};
    std::shared_ptr<sim::CSimulatedBus> bus;
    std::shared_ptr<sim::CSimulatedTarvo4> device;
    ftdi::Handle handle;
};

const Bytes kStart = {0x7D, 0x03, 0x31, 0x00, 0x00, 0x7E};
const Bytes kStop = {0x7D, 0x03, 0x32, 0x00, 0x00, 0x7E};
const Bytes kAck = {0x7D, 0x03, 0x18, 0x00, 0x00, 0x7E};
const Bytes kEnd = {0x7D, 0x03, 0x38, 0x00, 0x00, 0x7E};

}  // namespace

TEST_F(SimulatedFixture, AnswersRequestsByteForByte) {
    struct Case {
        const char* what;
        std::string product;
        int sensorId;
        Bytes request;
        Bytes reply;
    };
    const Case cases[] = {
        {"hardware version", "Tarvo4 Cordo-Link", 3, {0x7D, 0x04, 0x12, 0x00, 0x00, 0x00, 0x7E},
         {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x7E}},
        {"software version", "Tarvo4 Cordo-Link", 3, {0x7D, 0x04, 0x12, 0x00, 0x00, 0x01, 0x7E},
         {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x01, 0x07, 0x01, 0x7E}},
        {"hardware code Cordo-Link", "Tarvo4 Cordo-Link", 3, {0x7D, 0x04, 0x12, 0x00, 0x00, 0x03, 0x7E},
         {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x03, 0x04, 0x00, 0x7E}},
        {"hardware code Pomi-Link", "Tarvo4 Pomi-Link", 3, {0x7D, 0x04, 0x12, 0x00, 0x00, 0x03, 0x7E},
         {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x03, 0x0C, 0x00, 0x7E}},
        {"hardware code Cordo-Link 2", "Tarvo4 Cordo-Link 2", 3, {0x7D, 0x04, 0x12, 0x00, 0x00, 0x03, 0x7E},
         {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x03, 0x10, 0x00, 0x7E}},
        {"hardware code Alvex Connect", "Tarvo4 Alvex Connect", 3, {0x7D, 0x04, 0x12, 0x00, 0x00, 0x03, 0x7E},
         {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x03, 0x0F, 0x00, 0x7E}},
        {"hardware code Wavri-Link 2", "Tarvo4 Wavri-Link 2", 3, {0x7D, 0x04, 0x12, 0x00, 0x00, 0x03, 0x7E},
         {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x03, 0x02, 0x00, 0x7E}},
        {"period, 4 bytes, port echoed", "Tarvo4 Cordo-Link", 3, {0x7D, 0x04, 0x12, 0x01, 0x00, 0x09, 0x7E},
         {0x7D, 0x08, 0x1A, 0x01, 0x00, 0x09, 0x64, 0x00, 0x00, 0x00, 0x7E}},
        {"time unit", "Tarvo4 Cordo-Link", 3, {0x7D, 0x04, 0x12, 0x01, 0x00, 0x14, 0x7E},
         {0x7D, 0x05, 0x1A, 0x01, 0x00, 0x14, 0x02, 0x7E}},
        {"device number", "Tarvo4 Cordo-Link", 3, {0x7D, 0x04, 0x12, 0x01, 0x00, 0x1D, 0x7E},
         {0x7D, 0x05, 0x1A, 0x01, 0x00, 0x1D, 0x00, 0x7E}},
        {"port count", "Tarvo4 Cordo-Link", 3, {0x7D, 0x04, 0x12, 0x00, 0x00, 0x0B, 0x7E},
         {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x7E}},
        {"unknown parameter", "Tarvo4 Cordo-Link", 3, {0x7D, 0x04, 0x12, 0x00, 0x00, 0x30, 0x7E},
         {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x30, 0x00, 0x00, 0x7E}},
        {"sensor id", "Tarvo4 Cordo-Link", 3, {0x7D, 0x04, 0x42, 0x01, 0x00, 0x01, 0x7E},
         {0x7D, 0x05, 0x4A, 0x01, 0x00, 0x01, 0x03, 0x7E}},
        {"no sensor unit", "Tarvo4 Cordo-Link", 255, {0x7D, 0x04, 0x42, 0x01, 0x00, 0x01, 0x7E},
         {0x7D, 0x05, 0x4A, 0x01, 0x00, 0x01, 0xFF, 0x7E}},
        {"maximum mask, thermodynamics", "Tarvo4 Cordo-Link", 13, {0x7D, 0x04, 0x42, 0x01, 0x00, 0x07, 0x7E},
         {0x7D, 0x05, 0x4A, 0x01, 0x00, 0x07, 0x0F, 0x7E}},
        {"one calibration value", "Tarvo4 Cordo-Link", 3, {0x7D, 0x04, 0x42, 0x01, 0x00, 0x13, 0x7E},
         {0x7D, 0x08, 0x4A, 0x01, 0x00, 0x13, 0x00, 0x00, 0x80, 0x3F, 0x7E}},
        {"calibration record of channel 1", "Tarvo4 Cordo-Link", 3,
         {0x7D, 0x08, 0x42, 0x01, 0x00, 18, 19, 20, 33, 34, 0x7E},
         {0x7D, 0x1C, 0x4A, 0x01, 0x00, 18, 0, 0, 0, 0, 19, 0, 0, 0x80, 0x3F, 20, 0, 0, 0, 0, 33, 0, 0, 0, 0, 34, 0,
          0, 0x80, 0x3F, 0x7E}},
        {"channel values, PT100", "Tarvo4 Cordo-Link", 3, {0x7D, 0x03, 0x01, 0x01, 0x00, 0x7E},
         {0x7D, 0x05, 0x09, 0x01, 0x00, 0xD0, 0x02, 0x7E}},
        {"channel range", "Tarvo4 Cordo-Link", 3, {0x7D, 0x05, 0x4C, 0x01, 0x00, 0x02, 0x01, 0x7E}, kAck},
        {"sensor command", "Tarvo4 Cordo-Link", 3, {0x7D, 0x06, 0x63, 0x01, 0x00, 0x05, 0x34, 0x12, 0x7E}, kAck},
        {"identify", "Tarvo4 Cordo-Link", 3, {0x7D, 0x03, 0x52, 0x00, 0x00, 0x7E}, {}},
    };
    for (const auto& c : cases) {
        openInterface({c.product, "SIM-T", c.sensorId});
        EXPECT_EQ(exchange(c.request), c.reply) << c.what;
    }
}

TEST_F(SimulatedFixture, ChannelValuesFollowTheMaximumMask) {
    for (const auto& [sensorId, count] : std::vector<std::pair<int, int>>{{3, 1}, {12, 3}, {13, 4}, {255, 1}}) {
        openInterface({"Tarvo4 Cordo-Link", "SIM-V", sensorId});
        const Bytes reply = exchange({0x7D, 0x03, 0x01, 0x01, 0x00, 0x7E});
        ASSERT_EQ(reply.size(), 2u * count + 6) << sensorId;
        EXPECT_EQ(reply[1], 2 * count + 3);
        EXPECT_EQ(reply[2], 0x09);
    }
}

TEST_F(SimulatedFixture, WritesAreStoredAcknowledgedAndRecorded) {
    writeParam(0x1D, 3, 1);
    EXPECT_EQ(exchange({0x7D, 0x04, 0x12, 0x01, 0x00, 0x1D, 0x7E}), (Bytes{0x7D, 0x05, 0x1A, 0x01, 0x00, 0x1D, 0x03, 0x7E}));

    // Calibration offset 1.5 of channel 1, read back alone and in the record.
    EXPECT_EQ(exchange({0x7D, 0x08, 0x41, 0x01, 0x00, 18, 0x00, 0x00, 0xC0, 0x3F, 0x7E}),
              (Bytes{0x7D, 0x03, 0x48, 0x00, 0x00, 0x7E}));
    EXPECT_EQ(exchange({0x7D, 0x04, 0x42, 0x01, 0x00, 18, 0x7E}),
              (Bytes{0x7D, 0x08, 0x4A, 0x01, 0x00, 18, 0x00, 0x00, 0xC0, 0x3F, 0x7E}));
    const Bytes record = exchange({0x7D, 0x05, 0x42, 0x01, 0x00, 18, 19, 0x7E});
    EXPECT_EQ(record, (Bytes{0x7D, 0x0D, 0x4A, 0x01, 0x00, 18, 0, 0, 0xC0, 0x3F, 19, 0, 0, 0x80, 0x3F, 0x7E}));

    exchange({0x7D, 0x05, 0x4C, 0x01, 0x00, 0x02, 0x01, 0x7E});
    exchange({0x7D, 0x06, 0x63, 0x01, 0x00, 0x05, 0x34, 0x12, 0x7E});

    const auto writes = device->writes();
    ASSERT_EQ(writes.size(), 4u);
    const std::uint32_t onePointFive = 0x3FC00000;
    const sim::CSimulatedTarvo4::Write expected[] = {
        {0x11, 1, 0x1D, 3}, {0x41, 1, 18, onePointFive}, {0x4C, 1, 2, 1}, {0x63, 1, 5, 0x1234}};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].command, expected[i].command) << i;
        EXPECT_EQ(writes[i].port, expected[i].port) << i;
        EXPECT_EQ(writes[i].id, expected[i].id) << i;
        EXPECT_EQ(writes[i].value, expected[i].value) << i;
    }
}

TEST_F(SimulatedFixture, ToleratesSplitJoinedAndGarbledRequests) {
    const Bytes readSensorId = {0x7D, 0x04, 0x42, 0x01, 0x00, 0x01, 0x7E};
    const Bytes sensorIdReply = {0x7D, 0x05, 0x4A, 0x01, 0x00, 0x01, 0x03, 0x7E};

    send({0x7D, 0x04, 0x42});
    EXPECT_TRUE(drain().empty());
    send({0x01, 0x00, 0x01, 0x7E});
    EXPECT_EQ(drain(), sensorIdReply);

    Bytes two = readSensorId;
    two.insert(two.end(), kStop.begin(), kStop.end());
    Bytes twoReplies = sensorIdReply;
    twoReplies.insert(twoReplies.end(), kEnd.begin(), kEnd.end());
    twoReplies.insert(twoReplies.end(), kEnd.begin(), kEnd.end());
    EXPECT_EQ(exchange(two), twoReplies);

    // Noise, a stray start byte with a huge length, a frame without its end byte.
    Bytes garbled = {0x00, 0xFF, 0x7D, 0xF0, 0x12, 0x7D, 0x04, 0x12, 0x00, 0x00, 0x03, 0x00};
    garbled.insert(garbled.end(), readSensorId.begin(), readSensorId.end());
    EXPECT_EQ(exchange(garbled), sensorIdReply);
}

TEST_F(SimulatedFixture, StreamsAtTenHertzWithConsecutiveIndexWords) {
    // Defaults: period 100 ms, 4 sets per frame, channel mask 0x01.
    ASSERT_TRUE(exchange(kStart).empty());
    EXPECT_TRUE(device->isMeasuring());
    EXPECT_EQ(device->startCount(), 1);

    advance(350ms);
    EXPECT_TRUE(drain().empty()) << "three sets due: no whole frame yet";
    advance(50ms);
    auto got = frames(drain());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][2], 0x08);
    EXPECT_EQ(indexWord(got[0]), 0u);
    EXPECT_EQ(samples(got[0]).size(), 4u);
    for (int value : samples(got[0])) EXPECT_NEAR(value, 720, 32);  // about 22.5 °C on the PT100

    advance(650ms);  // 10 sets due: one more whole frame
    got = frames(drain());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(indexWord(got[0]), 4u);

    // Stop flushes the 2 sets due, then two end frames.
    got = frames(exchange(kStop));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(indexWord(got[0]), 8u);
    EXPECT_EQ(samples(got[0]).size(), 2u);
    EXPECT_EQ(got[1], kEnd);
    EXPECT_EQ(got[2], kEnd);
    EXPECT_FALSE(device->isMeasuring());
    advance(1000ms);
    EXPECT_TRUE(drain().empty());

    // A new start counts from 0 again.
    exchange(kStart);
    advance(400ms);
    got = frames(drain());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(indexWord(got[0]), 0u);
    EXPECT_EQ(device->startCount(), 2);
}

TEST_F(SimulatedFixture, StreamsAtOneKilohertzOnThreeChannels) {
    openInterface({"Tarvo4 Cordo-Link", "SIM0002", 12});
    writeParam(0x1A, 40, 1);  // sets per frame
    writeParam(0x09, 1, 4);   // period 1
    writeParam(0x14, 2, 1);   // milliseconds
    writeParam(0x1C, 0x07, 1);
    exchange(kStart);

    std::vector<Bytes> all;
    for (int step = 0; step < 37; ++step) {  // uneven steps, 1013 ms in total
        advance(std::chrono::milliseconds(step % 2 ? 13 : 41));
        auto got = frames(drain());
        all.insert(all.end(), got.begin(), got.end());
    }
    ASSERT_EQ(all.size(), 25u);  // 1013 sets due: 25 whole frames of 40
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(indexWord(all[i]), 40u * i);
        ASSERT_EQ(all[i][1], 3 + 4 + 2 * 3 * 40);
        const auto values = samples(all[i]);
        for (std::size_t j = 0; j < values.size(); j += 3) {
            EXPECT_NEAR(values[j], 4621, 15);   // cold junction, about 22 °C
            EXPECT_NEAR(values[j + 1], 40, 8);  // thermocouples a little warmer
            EXPECT_NEAR(values[j + 2], 80, 8);
        }
    }
}

TEST_F(SimulatedFixture, EnergyVoltageAndCurrentSwingBothWaysInSignMagnitude) {
    openInterface({"Tarvo4 Cordo-Link", "SIM0020", 20});
    writeParam(0x09, 1, 4);  // 1 ms, so 200 ms hold a whole cycle
    writeParam(0x1C, 0x03, 1);
    exchange(kStart);
    advance(200ms);
    const auto got = frames(drain());
    ASSERT_EQ(got.size(), 50u);  // 4 sets per frame

    // Bit 15 the sign, bits 0 to 14 the magnitude: a two's-complement word
    // below zero would show a magnitude near 32767.
    for (int channel = 0; channel < 2; ++channel) {
        int negative = 0, positive = 0;
        for (const Bytes& frame : got) {
            const auto values = samples(frame);
            for (std::size_t j = static_cast<std::size_t>(channel); j < values.size(); j += 2) {
                EXPECT_LE(values[j] & 0x7FFF, 1000) << "channel " << channel;
                if (values[j] & 0x8000)
                    ++negative;
                else if (values[j] > 0)
                    ++positive;
            }
        }
        EXPECT_GT(negative, 50) << "channel " << channel;
        EXPECT_GT(positive, 50) << "channel " << channel;
    }
}

TEST_F(SimulatedFixture, CapsSetsPerFrameToTheLargestPayload) {
    openInterface({"Tarvo4 Cordo-Link", "SIM0003", 12});
    writeParam(0x1A, 200, 1);
    writeParam(0x09, 1, 4);
    writeParam(0x1C, 0x07, 1);
    exchange(kStart);
    advance(100ms);
    const auto got = frames(drain());
    ASSERT_EQ(got.size(), 2u);  // 41 sets of 3 channels fit 252 bytes
    EXPECT_EQ(samples(got[0]).size(), 41u * 3);
    EXPECT_EQ(indexWord(got[1]), 41u);
}

TEST_F(SimulatedFixture, PurgeDropsTheReceiveQueue) {
    exchange(kStart);
    advance(800ms);
    ASSERT_EQ(bus->purge(handle, ftdi::kPurgeTransmit), ftdi::kOk);
    unsigned queued = 0;
    ASSERT_EQ(bus->getQueueStatus(handle, queued), ftdi::kOk);
    EXPECT_GT(queued, 0u);

    ASSERT_EQ(bus->purge(handle, ftdi::kPurgeReceive), ftdi::kOk);
    ASSERT_EQ(bus->getQueueStatus(handle, queued), ftdi::kOk);
    EXPECT_EQ(queued, 0u);
    advance(400ms);
    const auto got = frames(drain());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(indexWord(got[0]), 8u);  // the purged frames are gone, the count goes on
}

TEST_F(SimulatedFixture, ShortReadAfterTheReadTimeout) {
    ASSERT_EQ(bus->setTimeouts(handle, 5, 5), ftdi::kOk);
    send({0x7D, 0x04, 0x12, 0x00, 0x00, 0x14, 0x7E});  // an 8-byte reply
    std::uint8_t buffer[32];
    unsigned got = 0;
    EXPECT_EQ(bus->read(handle, buffer, sizeof buffer, got), ftdi::kOk);
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(bus->read(handle, buffer, sizeof buffer, got), ftdi::kOk);
    EXPECT_EQ(got, 0u);
}

TEST_F(SimulatedFixture, UnplugKillsHandlesAndPlugMakesAFreshDevice) {
    writeParam(0x1D, 3, 1);
    exchange(kStart);
    device->unplug();
    EXPECT_FALSE(device->isMeasuring());

    unsigned a = 0, b = 0, c = 0;
    std::uint8_t buffer[8];
    EXPECT_NE(bus->getStatus(handle, a, b, c), ftdi::kOk);
    EXPECT_NE(bus->getQueueStatus(handle, a), ftdi::kOk);
    EXPECT_NE(bus->read(handle, buffer, 8, a), ftdi::kOk);
    EXPECT_NE(bus->write(handle, kStop.data(), 6, a), ftdi::kOk);
    EXPECT_NE(bus->purge(handle, 3), ftdi::kOk);
    ftdi::Handle other;
    EXPECT_EQ(bus->openEx("SIM0001", ftdi::kOpenBySerialNumber, other), ftdi::kDeviceNotFound);
    unsigned count = 9;
    bus->createDeviceInfoList(count);
    EXPECT_EQ(count, 0u);
    std::vector<usbregistry::Entry> entries;
    ASSERT_TRUE(bus->walk(entries));
    EXPECT_TRUE(entries.empty());

    device->plug();
    EXPECT_NE(bus->getStatus(handle, a, b, c), ftdi::kOk);
    ASSERT_EQ(bus->openEx("SIM0001", ftdi::kOpenBySerialNumber, handle), ftdi::kOk);
    ASSERT_EQ(bus->setTimeouts(handle, 0, 0), ftdi::kOk);
    EXPECT_EQ(bus->getStatus(handle, a, b, c), ftdi::kOk);
    EXPECT_EQ(exchange({0x7D, 0x04, 0x12, 0x01, 0x00, 0x1D, 0x7E}),
              (Bytes{0x7D, 0x05, 0x1A, 0x01, 0x00, 0x1D, 0x00, 0x7E}));
}

TEST_F(SimulatedFixture, OneHandleAtATimeFlaggedInTheDeviceList) {
    ftdi::Handle second;
    EXPECT_EQ(bus->openEx("SIM0001", ftdi::kOpenBySerialNumber, second), ftdi::kDeviceNotOpened);
    unsigned count = 0;
    ftdi::DeviceDetail detail;
    ASSERT_EQ(bus->createDeviceInfoList(count), ftdi::kOk);
    ASSERT_EQ(bus->getDeviceInfoDetail(0, detail), ftdi::kOk);
    EXPECT_EQ(detail.flags & ftdi::kFlagOpened, ftdi::kFlagOpened);
    EXPECT_EQ(detail.id, 0x0403D095u);
    EXPECT_EQ(detail.serialNumber, "SIM0001");
    EXPECT_EQ(detail.description, "Tarvo4 Cordo-Link");

    ASSERT_EQ(bus->close(handle), ftdi::kOk);
    EXPECT_EQ(bus->close(handle), ftdi::kInvalidHandle);
    ASSERT_EQ(bus->createDeviceInfoList(count), ftdi::kOk);
    ASSERT_EQ(bus->getDeviceInfoDetail(0, detail), ftdi::kOk);
    EXPECT_EQ(detail.flags & ftdi::kFlagOpened, 0u);
    // Open by the location number the registry walk gives.
    EXPECT_EQ(bus->openEx(std::to_string(detail.locationId), ftdi::kOpenByLocation, second), ftdi::kOk);
}

TEST(SimulatedBus, RegistryEntriesAreUniqueAndOpenByLocation) {
    auto bus = sim::createSimulatedBus();
    bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    bus->add({"Tarvo4 Pomi-Link", "SIM0002", 12});
    bus->add({"Tarvo4 Wavri-Link 2", "SIM0003", 13});
    std::vector<usbregistry::Entry> entries;
    ASSERT_TRUE(bus->walk(entries));
    ASSERT_EQ(entries.size(), 3u);
    const std::uint16_t products[] = {0xD095, 0xD093, 0xA303};
    std::vector<std::uint32_t> locations;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].vendor, 0x0403);
        EXPECT_EQ(entries[i].product, products[i]);
        locations.push_back((entries[i].locationId >> 24) * 256 + entries[i].address);
    }
    EXPECT_EQ(std::set<std::uint32_t>(locations.begin(), locations.end()).size(), 3u);

    ftdi::Handle handle;
    ASSERT_EQ(bus->openEx(std::to_string(locations[1]), ftdi::kOpenByLocation, handle), ftdi::kOk);
    EXPECT_EQ(bus->find("SIM0002")->setup().productName, "Tarvo4 Pomi-Link");
    EXPECT_EQ(bus->find("SIM9999"), nullptr);
    ftdi::Handle none;
    EXPECT_EQ(bus->openEx("12345", ftdi::kOpenByLocation, none), ftdi::kDeviceNotFound);
}

TEST(SimulatedBus, RequestsAndStreamingFromSeveralThreads) {
    auto bus = sim::createSimulatedBus();
    bus->add({"Tarvo4 Cordo-Link", "SIM0001", 12});
    ftdi::Handle handle;
    ASSERT_EQ(bus->openEx("SIM0001", ftdi::kOpenBySerialNumber, handle), ftdi::kOk);
    ASSERT_EQ(bus->setTimeouts(handle, 2, 2), ftdi::kOk);
    unsigned n = 0;
    const Bytes period = {0x7D, 0x08, 0x11, 0x01, 0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x7E};
    ASSERT_EQ(bus->write(handle, period.data(), 11, n), ftdi::kOk);
    ASSERT_EQ(bus->write(handle, kStart.data(), 6, n), ftdi::kOk);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> received{0};
    std::thread reader([&] {
        std::uint8_t buffer[4096];
        while (!stop) {
            unsigned queued = 0, got = 0;
            if (bus->getQueueStatus(handle, queued) == ftdi::kOk && queued > 0 &&
                bus->read(handle, buffer, std::min<unsigned>(queued, sizeof buffer), got) == ftdi::kOk)
                received += got;
            std::this_thread::sleep_for(1ms);
        }
    });
    const Bytes readSensorId = {0x7D, 0x04, 0x42, 0x01, 0x00, 0x01, 0x7E};
    for (int i = 0; i < 20; ++i) {
        unsigned written = 0;
        EXPECT_EQ(bus->write(handle, readSensorId.data(), 7, written), ftdi::kOk);
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return received > 0; }));
    stop = true;
    reader.join();
    EXPECT_GT(received.load(), 0u);
}

TEST(SimulatedBus, ParsesInterfaceSetups) {
    struct Case {
        std::string text;
        std::vector<std::tuple<std::string, std::string, int>> specs;
        bool complains;
    };
    const Case cases[] = {
        {"Tarvo4 Cordo-Link|SIM0001|3;Tarvo4 Pomi-Link|SIM0002|12",
         {{"Tarvo4 Cordo-Link", "SIM0001", 3}, {"Tarvo4 Pomi-Link", "SIM0002", 12}}, false},
        {"  Tarvo4 Cordo-Link | SIM0001 | 3 ; ", {{"Tarvo4 Cordo-Link", "SIM0001", 3}}, false},
        {"", {}, false},
        {"Tarvo4 Cordo-Link|SIM0001", {}, true},
        {"Tarvo4 Cordo-Link|SIM0001|x;Tarvo4 Pomi-Link|SIM0002|255", {{"Tarvo4 Pomi-Link", "SIM0002", 255}}, true},
        {"Tarvo4 Cordo-Link|SIM0001|300", {}, true},
        {"|SIM0001|3", {}, true},
        {"A|B|1|2", {}, true},
        // Quivo sensors and network interfaces are left to their own parsers,
        // silently, even malformed ones.
        {"Quivo USB|0A1B2C3D4E5F|10001;Tarvo4 Cordo-Link|SIM0001|3;Quivo USB|x",
         {{"Tarvo4 Cordo-Link", "SIM0001", 3}}, false},
        {"Quivo BLE|C0001-K7Q2|10001;Wavri-Link 2 network|unit-2-07|5;Tarvo4 Cordo-Link|SIM0001|3",
         {{"Tarvo4 Cordo-Link", "SIM0001", 3}}, false},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const auto specs = sim::parseInterfaceSetups(c.text);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(specs.size(), c.specs.size()) << c.text;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            EXPECT_EQ(specs[i].productName, std::get<0>(c.specs[i])) << c.text;
            EXPECT_EQ(specs[i].serial, std::get<1>(c.specs[i])) << c.text;
            EXPECT_EQ(specs[i].sensorId, std::get<2>(c.specs[i])) << c.text;
        }
        EXPECT_EQ(!out.empty(), c.complains) << c.text << ": " << out;
    }
}

TEST(SimulatedBus, InstallsAsDriverAndRegistry) {
    auto bus = sim::installSimulatedBus({{"Tarvo4 Cordo-Link", "SIM0001", 3}});
    EXPECT_EQ(ftdi::driver(), bus);
    EXPECT_EQ(usbregistry::registry(), bus);
    EXPECT_TRUE(bus->find("SIM0001"));
    ftdi::installDriver(nullptr);
    usbregistry::installRegistry(nullptr);
}

namespace {

// A waitForReceive with a time-out far beyond the test's bound, run on its own
// thread; the test then does what should end it.
struct Waiter {
    Waiter(sim::CSimulatedBus& bus, const ftdi::Handle& handle) {
        std::promise<void> started;
        auto begun = started.get_future();
        result = std::async(std::launch::async, [&bus, handle, started = std::move(started)]() mutable {
            unsigned queued = 0;
            started.set_value();
            const ftdi::Status status = bus.waitForReceive(handle, 60'000, queued);
            return std::make_pair(status, queued);
        });
        begun.wait();
    }
    // The wait's status and queue count, or nothing when it did not end in time.
    std::optional<std::pair<ftdi::Status, unsigned>> end() {
        if (result.wait_for(testsupport::kRoadTimeout) != std::future_status::ready) return std::nullopt;
        return result.get();
    }

    std::future<std::pair<ftdi::Status, unsigned>> result;
};

}  // namespace

TEST(SimulatedBus, WaitForReceiveEndsAtOnceOnBytesWakeCloseUnplugAndLinkLoss) {
    const Bytes readSensorId = {0x7D, 0x04, 0x42, 0x01, 0x00, 0x01, 0x7E};
    struct Case {
        const char* name;
        std::function<void(sim::CSimulatedBus&, sim::CSimulatedTarvo4&, const ftdi::Handle&)> act;
        ftdi::Status status;
        bool bytes;
    };
    const std::vector<Case> cases = {
        {"a reply", [&](sim::CSimulatedBus& bus, sim::CSimulatedTarvo4&, const ftdi::Handle& h) {
             unsigned written = 0;
             bus.write(h, readSensorId.data(), 7, written);
         }, ftdi::kOk, true},
        {"a wake", [](sim::CSimulatedBus& bus, sim::CSimulatedTarvo4&, const ftdi::Handle& h) { bus.wakeWaiters(h); },
         ftdi::kOk, false},
        {"a close", [](sim::CSimulatedBus& bus, sim::CSimulatedTarvo4&, const ftdi::Handle& h) { bus.close(h); },
         ftdi::kInvalidHandle, false},
        {"an unplug", [](sim::CSimulatedBus&, sim::CSimulatedTarvo4& device, const ftdi::Handle&) { device.unplug(); },
         ftdi::kIoError, false},
        {"a lost link",
         [](sim::CSimulatedBus&, sim::CSimulatedTarvo4& device, const ftdi::Handle&) { device.setLinkDown(true); },
         ftdi::kIoError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = sim::createSimulatedBus();
        auto device = bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
        ftdi::Handle handle;
        ASSERT_EQ(bus->openEx("SIM0001", ftdi::kOpenBySerialNumber, handle), ftdi::kOk);
        Waiter waiter(*bus, handle);
        c.act(*bus, *device, handle);
        const auto end = waiter.end();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->first, c.status);
        EXPECT_EQ(end->second > 0, c.bytes);
    }
}

TEST(SimulatedBus, WaitForReceiveWakesWhenTheNextFrameIsDueOnTheSteadyClock) {
    auto bus = sim::createSimulatedBus();
    bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    ftdi::Handle handle;
    ASSERT_EQ(bus->openEx("SIM0001", ftdi::kOpenBySerialNumber, handle), ftdi::kOk);
    unsigned n = 0;
    ASSERT_EQ(bus->write(handle, kStart.data(), 6, n), ftdi::kOk);  // 4 sets of 100 ms a frame
    Waiter waiter(*bus, handle);
    const auto end = waiter.end();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, ftdi::kOk);
    EXPECT_EQ(end->second, 5u + 4 + 2 * 4 + 1);  // one data frame
}

TEST_F(SimulatedFixture, WaitForReceiveFollowsAClockThatIsMovedByHand) {
    ASSERT_TRUE(exchange(kStart).empty());
    Waiter waiter(*bus, handle);
    advance(400ms);  // the first frame is due
    const auto end = waiter.end();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, ftdi::kOk);
    EXPECT_EQ(end->second, 18u);
}
