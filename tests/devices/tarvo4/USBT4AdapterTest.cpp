#include "core/T4Channel.h"
#include "devices/tarvo4/USBT4Adapter.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"
#include "tests/support/RoadSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using core::CUSBT4Adapter;

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

class USBT4AdapterTest : public ::testing::Test {
protected:
    FakeClock clock;
    SimulatedBusScope scope{clock};
};

TEST_F(USBT4AdapterTest, OpenIdentifiesTheInterface)
{
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    scope.bus->add({"Tarvo4 Pomi-Link", "SIM0002", 12});
    auto cordo = openAdapter(clock, "SIM0001");
    auto pomi = openAdapter(clock, "SIM0002");

    EXPECT_EQ(cordo->getDeviceType(), 4);
    EXPECT_EQ(pomi->getDeviceType(), 10);
    EXPECT_NE(cordo->getHardwareInfo(), "-1");
    EXPECT_NE(cordo->getSoftwareInfo(), "-1");
    EXPECT_EQ(cordo->getSensorId(0), 3);
    EXPECT_EQ(pomi->getDeviceNumber(0), -2);

    cordo->setDeviceNumber(0, 2);
    auto info = cordo->getDeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->deviceType, 4);
    EXPECT_EQ(info->serial, "SIM0001");
    EXPECT_EQ(info->deviceNumber, 2);
    ASSERT_TRUE(info->sensorId);
    EXPECT_EQ(*info->sensorId, 3);

    // No unit plugged: no sensor record; while measuring: no record at all.
    scope.bus->find("SIM0002")->setSensorId(255);
    auto pomiInfo = pomi->getDeviceInfo();
    ASSERT_TRUE(pomiInfo);
    EXPECT_FALSE(pomiInfo->sensorId);
    pomi->setMode(1);
    EXPECT_FALSE(pomi->getDeviceInfo());
}

TEST_F(USBT4AdapterTest, UnknownInterfaceFailsToOpen)
{
    auto adapter = openAdapter(clock, "NOPE");
    EXPECT_EQ(adapter->getDeviceType(), 18);
    EXPECT_FALSE(adapter->isConnected());
    EXPECT_FALSE(adapter->getDeviceInfo());
}

TEST_F(USBT4AdapterTest, RateChannelMaskRangeAndCommandReachTheInterface)
{
    auto device = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 12});
    auto adapter = openAdapter(clock, "SIM0001");

    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 1000.0f, 1), 1);
    EXPECT_EQ(adapter->setSensorChannelMask(0, 0x3), 1);
    EXPECT_EQ(adapter->getSensorChannelMask(), 0x3);
    EXPECT_EQ(adapter->setSensorChannelRange(1, 2, 5), 1);
    EXPECT_EQ(adapter->sendSensorCommand(0, 0x21, 0x1234), 1);
    EXPECT_EQ(adapter->getMaxChannelsMask(nullptr, 1), 0x7);

    using Write = sim::CSimulatedTarvo4::Write;
    std::vector<std::tuple<int, int, int, std::uint32_t>> got;
    for (const Write& w : device->writes())
        if (w.id != 29)  // the device number written on open is not asked here
            got.emplace_back(w.command, w.port, w.id, w.value);
    const std::vector<std::tuple<int, int, int, std::uint32_t>> expected = {
        {0x11, 1, 26, 40}, {0x11, 1, 9, 1}, {0x11, 1, 20, 2}, {0x11, 1, 28, 3}, {0x4C, 1, 2, 5}, {0x63, 1, 0x21, 0x1234},
    };
    EXPECT_EQ(got, expected);
}

TEST_F(USBT4AdapterTest, CalibrationIsWrittenAsFloatPatternsAndReadBack)
{
    auto device = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    auto adapter = openAdapter(clock, "SIM0001");

    EXPECT_EQ(adapter->setCalibrationValues(1, 0, 0.25f, 1.5f), 1);
    const auto writes = device->writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2].id, 18);
    EXPECT_EQ(writes[writes.size() - 2].value, bitsOf(0.25f));
    EXPECT_EQ(writes.back().id, 19);
    EXPECT_EQ(writes.back().value, bitsOf(1.5f));

    core::CT4Channel channel(adapter, 1);
    adapter->getSensorCalibrationParameters(&channel, 1, 1);
    EXPECT_FLOAT_EQ(channel.getOffset(), 0.25f);
    EXPECT_FLOAT_EQ(channel.getGain(), 1.5f);

    // A channel number without a calibration block leaves the channel alone.
    core::CT4Channel other(adapter, 6);
    adapter->getSensorCalibrationParameters(&other, 1, 6);
    EXPECT_FALSE(other.hasCalculator());
}

TEST_F(USBT4AdapterTest, CurrentValuesOfTheChannels)
{
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 12});
    auto adapter = openAdapter(clock, "SIM0001");
    int values[5] = {-1, -1, -1, -1, -1};
    EXPECT_EQ(adapter->getChannelsValue(1, values, 3), 1);
    // The simulated unit's raw readings swing around a room's values: the
    // cold junction 4621 by 15, the thermocouples 40 and 80 by 8.
    EXPECT_NEAR(values[0], 4621, 15);
    EXPECT_NEAR(values[1], 40, 8);
    EXPECT_NEAR(values[2], 80, 8);
    EXPECT_EQ(values[3], -1);  // only the asked channels are written
    EXPECT_EQ(adapter->getChannelsValue(1, values, 6), -1);
}

struct RecordingCase {
    float rate;
    int mask;
    int channels;
};

class USBT4AdapterRecordingTest : public USBT4AdapterTest, public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(USBT4AdapterRecordingTest, EverySampleSetArrivesInOrderAndTheStopEndsTheStream)
{
    const RecordingCase c = GetParam();
    auto device = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 12});
    auto adapter = openAdapter(clock, "SIM0001");
    ASSERT_EQ(adapter->setMeasuringRateInHz(1, c.rate, c.channels), 1);
    ASSERT_EQ(adapter->setSensorChannelMask(1, c.mask), 1);

    ASSERT_EQ(adapter->startRecording(), 1);
    EXPECT_EQ(adapter->getMode(), 1);
    const int wanted = static_cast<int>(c.rate) * 2;
    Delivery first = readSets(*adapter, c.channels, wanted);
    EXPECT_EQ(first.firstIndex, 0);
    EXPECT_TRUE(first.contiguous);
    EXPECT_GE(first.sets, wanted);

    // A request in the middle of a recording drops no streamed sample.
    EXPECT_EQ(adapter->getSensorId(1), 12);

    std::thread stopper([&] { EXPECT_EQ(adapter->stopRecording(), 1); });
    Delivery rest = readSets(*adapter, c.channels, 1 << 30);
    stopper.join();
    EXPECT_TRUE(rest.contiguous);
    EXPECT_EQ(rest.endCode, -2);
    if (rest.sets > 0)
        EXPECT_EQ(rest.firstIndex, first.firstIndex + first.sets);
    EXPECT_FALSE(adapter->isRecordThreadRunning());
    EXPECT_EQ(adapter->getMode(), 0);
    EXPECT_FALSE(device->isMeasuring());
    EXPECT_EQ(adapter->getDroppedFrameCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, USBT4AdapterRecordingTest,
                         ::testing::Values(RecordingCase{10.0f, 0x1, 1}, RecordingCase{1000.0f, 0x1, 1},
                                           RecordingCase{1000.0f, 0x7, 3}));

TEST_F(USBT4AdapterTest, UnplugDuringRecordingEndsItWithTheSamplesSoFar)
{
    auto device = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    auto adapter = openAdapter(clock, "SIM0001");
    ASSERT_EQ(adapter->setMeasuringRateInHz(1, 100.0f, 1), 1);
    ASSERT_EQ(adapter->setSensorChannelMask(1, 1), 1);
    ASSERT_EQ(adapter->startRecording(), 1);
    Delivery before = readSets(*adapter, 1, 50);
    EXPECT_GE(before.sets, 50);

    device->unplug();
    Delivery after = readSets(*adapter, 1, 1 << 30);
    EXPECT_EQ(after.endCode, -2);
    EXPECT_TRUE(after.contiguous);
    // The record thread ended by itself; the stop needs no stop frame.
    EXPECT_TRUE(testsupport::waitUntil([&] { return adapter->getMode() == 0; }));
    EXPECT_EQ(adapter->stopRecording(), 1);
    EXPECT_FALSE(adapter->isConnected());
}

TEST_F(USBT4AdapterTest, FailedStartLeavesMeasuringMode)
{
    auto device = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    auto adapter = openAdapter(clock, "SIM0001");
    device->unplug();
    EXPECT_EQ(adapter->startRecording(), -1);
    EXPECT_EQ(adapter->getMode(), 0);
    EXPECT_FALSE(adapter->isRecordThreadRunning());
    EXPECT_THROW(adapter->stopRecording(), std::runtime_error);
}

// Requests to an interface that went are not written, and one waiting to
// retry when it goes gives up there: releasing it never sits out the
// back-off of every write failing.
TEST_F(USBT4AdapterTest, NothingIsWrittenToAnInterfaceThatWentAndItsBackOffEnds)
{
    auto device = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    auto* probe = new ProbeWrapper();
    int pauses = 0;
    bool goneAtPause = false;
    std::shared_ptr<CUSBT4Adapter> adapter;
    core::AdapterTiming timing{clock.source(), [&](std::chrono::milliseconds ms) {
                                   clock.advance(ms);
                                   ++pauses;
                                   if (goneAtPause)
                                       adapter->markGone();
                               }};
    adapter = std::make_shared<CUSBT4Adapter>(std::unique_ptr<IFTDIWrapper>(probe), timing);
    adapter->setSerial("SIM0001");
    adapter->open();
    ASSERT_EQ(adapter->getSensorId(0), 3);

    // Every write fails once the interface is out; it is found gone at the
    // first pause before a retry.
    device->unplug();
    goneAtPause = true;
    int writes = probe->writes;
    int paused = pauses;
    EXPECT_EQ(adapter->getSensorId(0), -1);
    goneAtPause = false;
    EXPECT_EQ(probe->writes - writes, 1);
    EXPECT_EQ(pauses - paused, 1);
    ASSERT_TRUE(adapter->isGone());

    writes = probe->writes;
    paused = pauses;
    int values[4] = {};
    EXPECT_LT(adapter->getSingleValues(1, 1, values), 0);
    EXPECT_LT(adapter->setSensorChannelMask(1, 1), 1);
    EXPECT_FALSE(adapter->isConnected());
    EXPECT_FALSE(adapter->getDeviceInfo());
    EXPECT_EQ(probe->writes, writes);
    EXPECT_EQ(pauses, paused);
}

// An adapter on real time over a steady-clock bus, behind a probe that
// counts its transport calls.
class USBT4AdapterWaitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
        probe = new ProbeWrapper();
        adapter = std::make_shared<CUSBT4Adapter>(std::unique_ptr<IFTDIWrapper>(probe));
        adapter->setSerial("SIM0001");
        adapter->open();
        ASSERT_EQ(adapter->getDeviceType(), 4);
    }

    SimulatedBusScope scope;
    std::shared_ptr<sim::CSimulatedTarvo4> device;
    ProbeWrapper* probe = nullptr;  // owned by the adapter
    std::shared_ptr<CUSBT4Adapter> adapter;
};

// At 20 Hz on one channel the interface sends one set per frame, a frame
// every 50 ms: the record thread looks at the queue once per frame, where a
// 10 ms poll would look five times and a 1 ms poll fifty.
TEST_F(USBT4AdapterWaitTest, RecordThreadWakesWithTheDataFrames)
{
    EXPECT_TRUE(adapter->signalsData());
    ASSERT_EQ(adapter->setMeasuringRateInHz(1, 20.0f, 1), 1);
    ASSERT_EQ(adapter->setSensorChannelMask(1, 1), 1);
    const int looksBefore = probe->queueLooks;
    const std::uint64_t arrivalsBefore = adapter->dataArrivals();
    ASSERT_EQ(adapter->startRecording(), 1);

    Delivery first = readSets(*adapter, 1, 20);
    EXPECT_GE(first.sets, 20);
    EXPECT_TRUE(first.contiguous);
    const int looks = probe->queueLooks - looksBefore;
    const std::uint64_t arrivals = adapter->dataArrivals() - arrivalsBefore;
    const long long frames = device->setsStreamed();
    EXPECT_LE(looks, 2 * frames + 5) << frames << " frames";
    EXPECT_LE(probe->waits.load(), 2 * frames + 5) << frames << " frames";
    // Each batch of received bytes counts as one arrival.
    EXPECT_GE(arrivals, 1u);
    EXPECT_LE(arrivals, static_cast<std::uint64_t>(frames) + 1);

    // Requests while the consumer reads: their replies are not lost to it.
    std::atomic<bool> asking{true};
    std::thread asker([&] {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(adapter->getSensorId(1), 3) << "request " << i;
        asking = false;
    });
    Delivery more = readSets(*adapter, 1, 1);
    while (asking && more.endCode == 0) {
        const Delivery next = readSets(*adapter, 1, 1);
        more.sets += next.sets;
        more.endCode = next.endCode;
    }
    asker.join();

    std::thread stopper([&] { EXPECT_EQ(adapter->stopRecording(), 1); });
    Delivery rest = readSets(*adapter, 1, 1 << 30);
    stopper.join();
    EXPECT_EQ(rest.endCode, -2);
    EXPECT_TRUE(rest.contiguous);
    if (rest.sets > 0) {
        EXPECT_EQ(rest.firstIndex, first.firstIndex + first.sets + more.sets);
    }
    EXPECT_EQ(first.sets + more.sets + rest.sets, device->setsStreamed());
    EXPECT_EQ(adapter->getMode(), 0);
}

// Whatever ends a recording wakes the record thread from its wait for bytes
// at once: the probe holds each wait until it is woken, far beyond the test's
// bound, whatever its time-out.
TEST_F(USBT4AdapterWaitTest, EveryKindOfStopWakesTheWaitingRecordThread)
{
    const std::vector<std::pair<const char*, std::function<void()>>> stops = {
        {"stopRecording", [&] { EXPECT_EQ(adapter->stopRecording(), 1); }},
        {"setStopFlag", [&] { adapter->setStopFlag(); }},
        {"stopMeasurement", [&] { adapter->stopMeasurement(); }},
    };
    probe->holdWaits();
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        ASSERT_EQ(adapter->startRecording(), 1);
        ASSERT_TRUE(probe->waitForHeldWait());
        std::thread stopper(stop);
        EXPECT_TRUE(testsupport::waitUntil([&] { return adapter->getMode() == 0; }));
        stopper.join();
        EXPECT_EQ(adapter->stopRecording(), 1);
        EXPECT_FALSE(adapter->isRecordThreadRunning());
        EXPECT_FALSE(device->isMeasuring());
    }
}

}  // namespace
