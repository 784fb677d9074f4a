#include "core/T4Channel.h"
#include "mathcore/SingleChannelDataRange.h"
#include "devices/tarvo4/InterfaceParsers.h"
#include "devices/tarvo4/USBT4HallEffectUnitAdapter.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "devices/tarvo4/platform/SimulatedHallEffectUnit.h"
#include "sensors/tarvo4/T4VirtualSU_HallEffectUnit.h"
#include "tests/core/containers/RecordingListener.h"
#include "tests/devices/tarvo4/QueueTransport.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using core::CT4USBHallEffectUnitAdapter;

// Records the events the adapter reports as trees.
class EventListener : public RecordingListener {
public:
    struct Event {
        int code;
        std::string device;
        std::string reason;
    };
    void onErrorTree(int code, const boost::property_tree::ptree& tree) override
    {
        events.push_back({code, tree.get<std::string>("device", ""), tree.get<std::string>("reason", "")});
    }
    std::vector<int> codes() const
    {
        std::vector<int> result;
        for (const Event& event : events)
            result.push_back(event.code);
        return result;
    }
    std::vector<Event> events;
};

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

class HallEffectUnitAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = scope.bus->add({"Hall-effect-unit", "HEU1", 252});
        adapter = openHallAdapter();
        adapter->setListener(&listener);
    }
    void TearDown() override { sim::setHallEffectSamplePresent("HEU1", true); }

    std::shared_ptr<CT4USBHallEffectUnitAdapter> openHallAdapter()
    {
        auto opened = std::make_shared<CT4USBHallEffectUnitAdapter>(createFTDIWrapper(), clock.timing());
        opened->setSerial("HEU1");
        opened->open();
        EXPECT_TRUE(opened->isIdentified());
        return opened;
    }

    // Writes a unit parameter of the interface as the sensor-parameter write does.
    void writeUnitParameter(int id, int size, std::uint32_t value)
    {
        core::CT4HallEffectUnitProtParser parser;
        std::uint8_t request[16];
        std::uint8_t reply[16];
        const int length = parser.buildWriteSensorParameter(0, id, value, size, request);
        ASSERT_EQ(adapter->transact(request, length, reply, 6), 6);
    }

    int poll(int* values)
    {
        return adapter->getChannelsValue(1, values, 5);
    }

    FakeClock clock;
    SimulatedBusScope scope{clock};
    std::shared_ptr<sim::CSimulatedTarvo4> device;
    EventListener listener;
    std::shared_ptr<CT4USBHallEffectUnitAdapter> adapter;
};

TEST(HallEffectUnitAdapterChoice, ProductNameGetsTheHallEffectAdapterAndDevice)
{
    auto adapter = core::CUSBZelvoDevicesController::makeAdapter("Hall-effect-unit");
    EXPECT_NE(dynamic_cast<CT4USBHallEffectUnitAdapter*>(adapter.get()), nullptr);
    EXPECT_NE(dynamic_cast<core::IdentifyableAdapter*>(adapter.get()), nullptr);
}

TEST_F(HallEffectUnitAdapterTest, NoSampleIsReportedOnceEachWay)
{
    int values[5] = {};
    ASSERT_EQ(poll(values), 1);
    EXPECT_TRUE(listener.events.empty());

    sim::setHallEffectSamplePresent("HEU1", false);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(poll(values), -1) << i;
    ASSERT_EQ(listener.codes(), std::vector<int>{21});
    EXPECT_EQ(listener.events[0].device, "252");
    EXPECT_EQ(listener.events[0].reason, "NOSAMPLE");
    // Recording is refused, and the interface never hears of it.
    EXPECT_EQ(adapter->startRecording(), -1);
    EXPECT_EQ(device->startCount(), 0);

    sim::setHallEffectSamplePresent("HEU1", true);
    EXPECT_EQ(poll(values), 1);
    EXPECT_EQ(poll(values), 1);
    EXPECT_EQ(listener.codes(), (std::vector<int>{21, 22}));
    EXPECT_EQ(listener.events[1].reason, "NOSAMPLE");
    ASSERT_EQ(adapter->startRecording(), 1);
    EXPECT_EQ(device->startCount(), 1);
    EXPECT_EQ(adapter->stopRecording(), 1);
}

TEST_F(HallEffectUnitAdapterTest, WithoutListenerNoSampleChangesNothing)
{
    adapter->setListener(nullptr);
    sim::setHallEffectSamplePresent("HEU1", false);
    int values[5] = {};
    EXPECT_EQ(poll(values), -1);
    EXPECT_TRUE(adapter->isSamplePresent());
    ASSERT_EQ(adapter->startRecording(), 1);
    EXPECT_EQ(adapter->stopRecording(), 1);
    EXPECT_TRUE(listener.events.empty());
}

TEST_F(HallEffectUnitAdapterTest, FailedValuesExchangeIsEvent20)
{
    device->setLinkDown(true);
    int values[5] = {7, 7, 7, 7, 7};
    EXPECT_EQ(poll(values), -1);
    ASSERT_EQ(listener.codes(), std::vector<int>{20});
    EXPECT_EQ(listener.events[0].device, "252");
    EXPECT_EQ(listener.events[0].reason, "getChannelsValue");
    EXPECT_EQ(values[0], 7);
}

TEST_F(HallEffectUnitAdapterTest, MemoryFlagIsReadAtTheFirstCalibration)
{
    const struct {
        std::uint32_t stored;
        bool valid;
    } cases[] = {{1, true}, {0, false}, {2, false}};
    for (const auto& c : cases) {
        adapter.reset();
        adapter = openHallAdapter();
        writeUnitParameter(0, 1, c.stored);
        EXPECT_FALSE(adapter->getIsEEPROMvalid()) << c.stored;
        core::CT4Channel channel(adapter, 1);
        adapter->getSensorCalibrationParameters(&channel, 0, 1);
        EXPECT_EQ(adapter->getIsEEPROMvalid(), c.valid) << c.stored;
        // Only the first call reads it.
        writeUnitParameter(0, 1, c.valid ? 0 : 1);
        adapter->getSensorCalibrationParameters(&channel, 0, 2);
        EXPECT_EQ(adapter->getIsEEPROMvalid(), c.valid) << c.stored;
    }
}

TEST_F(HallEffectUnitAdapterTest, CalibrationTakesGainThenOffsetOfTheBlock)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        float first, second;  // parameters 18 and 19, block 1
        bool installed;
        float gain, offset;
    } cases[] = {
        {"both numbers", 2.0f, 0.5f, true, 2.0f, 0.5f},
        {"gain not a number", nan, 0.25f, true, nan, 0.25f},
        {"neither a number", nan, nan, false, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        writeUnitParameter(18, 4, bitsOf(c.first));
        writeUnitParameter(19, 4, bitsOf(c.second));
        core::CT4Channel channel(adapter, 1);
        adapter->getSensorCalibrationParameters(&channel, 0, 1);
        ASSERT_EQ(channel.hasCalculator(), c.installed) << c.what;
        if (!c.installed)
            continue;
        if (std::isnan(c.gain))
            EXPECT_TRUE(std::isnan(channel.getGain())) << c.what;
        else
            EXPECT_FLOAT_EQ(channel.getGain(), c.gain) << c.what;
        EXPECT_FLOAT_EQ(channel.getOffset(), c.offset) << c.what;
    }

    // No block 6; and a read that fails leaves the channel uncalibrated.
    core::CT4Channel beyond(adapter, 6);
    adapter->getSensorCalibrationParameters(&beyond, 0, 6);
    EXPECT_FALSE(beyond.hasCalculator());
    device->setLinkDown(true);
    core::CT4Channel unread(adapter, 2);
    adapter->getSensorCalibrationParameters(&unread, 0, 2);
    EXPECT_FALSE(unread.hasCalculator());
}

TEST_F(HallEffectUnitAdapterTest, BuiltInUnitReadsItsCalibrationThroughTheAdapter)
{
    // The simulated unit calibrates its Hall voltage with gain 2 and offset 0.5.
    core::CT4VirtualSU_HallEffectUnit* unit = core::attachSensor<core::CT4VirtualSU_HallEffectUnit>(adapter);
    EXPECT_TRUE(unit->isReady());
    unit->activate(true);
    EXPECT_EQ(unit->getActiveChannelCount(1), 5);
    float raw = 1000.0f;
    unit->convertChannelValue(0, raw, 0);
    EXPECT_FLOAT_EQ(raw, 20.5f);
    // The unit's constructor clears the interface's channel mask.
    bool maskCleared = false;
    for (const auto& write : device->writes())
        maskCleared = maskCleared || (write.command == 0x11 && write.id == 28 && write.value == 0);
    EXPECT_TRUE(maskCleared);
}

TEST_F(HallEffectUnitAdapterTest, DeviceInfoAlwaysNamesTheBuiltInUnit)
{
    device->setSensorId(0);
    adapter->setLocked(true);
    for (const int mode : {0, 4}) {
        adapter->setMode(mode);
        const auto info = adapter->getDeviceInfo();
        ASSERT_TRUE(info.has_value()) << mode;
        EXPECT_EQ(info->deviceType, 14);
        EXPECT_EQ(info->serial, "HEU1");
        EXPECT_EQ(info->deviceNumber, -2);
        EXPECT_EQ(info->sensorId, 252);
        EXPECT_TRUE(info->locked);
        EXPECT_TRUE(info->ports.empty());
    }
    adapter->setMode(1);
    EXPECT_FALSE(adapter->getDeviceInfo().has_value());
    adapter->setMode(0);
    device->unplug();
    EXPECT_FALSE(adapter->getDeviceInfo().has_value());
}

TEST_F(HallEffectUnitAdapterTest, IdentifySendsItsFrame)
{
    adapter->identify();
    const auto writes = device->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().command, 0x52);
}

TEST_F(HallEffectUnitAdapterTest, RecordingDeliversEverySetInOrder)
{
    ASSERT_EQ(adapter->setMeasuringRateInHz(1, 100.0f, 5), 1);
    ASSERT_EQ(adapter->setSensorChannelMask(1, 0x1F), 1);
    ASSERT_EQ(adapter->startRecording(), 1);
    const Delivery first = readSets(*adapter, 5, 60);
    EXPECT_GE(first.sets, 60);
    EXPECT_EQ(first.firstIndex, 0);
    EXPECT_TRUE(first.contiguous);

    std::thread stopper([&] { EXPECT_EQ(adapter->stopRecording(), 1); });
    const Delivery rest = readSets(*adapter, 5, 1 << 30);
    stopper.join();
    EXPECT_EQ(rest.endCode, -2);
    EXPECT_TRUE(rest.contiguous);
    if (rest.sets > 0)
        EXPECT_EQ(rest.firstIndex, first.firstIndex + first.sets);
    EXPECT_FALSE(device->isMeasuring());
    EXPECT_EQ(adapter->getMode(), 0);
    EXPECT_EQ(adapter->getDroppedFrameCount(), 0);
}

TEST_F(HallEffectUnitAdapterTest, UnplugDuringRecordingEndsIt)
{
    ASSERT_EQ(adapter->setMeasuringRateInHz(1, 100.0f, 5), 1);
    ASSERT_EQ(adapter->setSensorChannelMask(1, 0x1F), 1);
    ASSERT_EQ(adapter->startRecording(), 1);
    const Delivery before = readSets(*adapter, 5, 20);
    EXPECT_GE(before.sets, 20);

    device->unplug();
    const Delivery after = readSets(*adapter, 5, 1 << 30);
    EXPECT_EQ(after.endCode, -2);
    EXPECT_TRUE(after.contiguous);
    EXPECT_TRUE(testsupport::waitUntil([&] { return adapter->getMode() == 0; }));
    EXPECT_EQ(adapter->stopRecording(), 1);
    int values[5] = {};
    EXPECT_EQ(poll(values), -1);
}

// A transport that answers every request with the same bytes.
class FixedReplyTransport : public QueueTransport {
public:
    explicit FixedReplyTransport(std::vector<std::uint8_t> reply) : m_reply(std::move(reply)) {}

    int write(const std::uint8_t*, int count) override
    {
        queue = m_reply;
        return count;
    }

private:
    std::vector<std::uint8_t> m_reply;
};

TEST(HallEffectUnitBadReplies, AreRefusedWithoutTouchingTheValues)
{
    const struct {
        const char* what;
        std::vector<std::uint8_t> reply;
    } cases[] = {
        {"nothing", {}},
        {"start byte only", {0x7D}},
        {"cut short", {0x7D, 0x0D, 0x09, 0x01, 0x00, 0x10, 0x27}},
        {"wrong reply code", {0x7D, 0x0D, 0x1A, 0x01, 0x00, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0x7E}},
        {"wrong length byte", {0x7D, 0x05, 0x09, 0x01, 0x00, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0x7E}},
        {"no end byte", {0x7D, 0x0D, 0x09, 0x01, 0x00, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0x00}},
        {"garbage", {0xFF, 0x00, 0x42, 0x13, 0x37, 0x7E}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        CT4USBHallEffectUnitAdapter adapter(std::make_unique<FixedReplyTransport>(c.reply), clock.timing());
        int values[5] = {9, 9, 9, 9, 9};
        EXPECT_EQ(adapter.getChannelsValue(1, values, 5), -1) << c.what;
        EXPECT_EQ(values[4], 9) << c.what;
    }
    // The same frame whole is read.
    FakeClock clock;
    CT4USBHallEffectUnitAdapter adapter(std::make_unique<FixedReplyTransport>(std::vector<std::uint8_t>{
                                            0x7D, 0x0D, 0x09, 0x01, 0x00, 1, 0, 2, 0, 3, 0, 4, 0, 0x38, 0xFF, 0x7E}),
                                        clock.timing());
    int values[5] = {};
    ASSERT_EQ(adapter.getChannelsValue(1, values, 5), 1);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[4], 0xFF38);
}

}  // namespace
