#include "core/QxrTypeCodes.h"
#include "devices/quivo/platform/LibUSBWrapper.h"
#include "devices/quivo/platform/SimulatedQuivoUsb.h"
#include "tests/devices/quivo/QuivoTestPeers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using core::qxrSensorTypeFromName;
using quivotest::Collector;
using quivotest::EchoPeer;
using quivotest::ScanPeer;

namespace {

class LibUSBWrapperTest : public ::testing::Test {
protected:
    LibUSBWrapperTest() : bus(qusb::createSimulatedQuivoBus()), wrapper(bus)
    {
        // The test peers answer within the host's write: nothing comes later.
        bus->setInstantTimeouts(true);
        wrapper.setSleep([](std::chrono::milliseconds) {});
        wrapper.initContext();
    }

    std::shared_ptr<ScanPeer> addSensor(std::uint16_t vendor = 0x811E, std::uint16_t product = 0x8846)
    {
        auto peer = std::make_shared<ScanPeer>();
        devices.push_back(bus->add(peer, vendor, product));
        return peer;
    }

    std::shared_ptr<qusb::CSimulatedQuivoBus> bus;
    CLibUSBWrapper wrapper;
    QuivoSensorMap sensors;
    std::vector<std::shared_ptr<qusb::CSimulatedQuivoDevice>> devices;
};

TEST_F(LibUSBWrapperTest, ScanRecordsEachSensorWithSerialTypeAndEndpoints)
{
    auto first = addSensor();
    auto second = addSensor(0x0483, 0x5740);
    second->serialBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    bus->add(std::make_shared<ScanPeer>(), 0x1234, 0x5678);  // no Quivo sensor

    EXPECT_EQ(wrapper.scanDevices(sensors), 2);
    ASSERT_EQ(sensors.size(), 2u);
    const auto& a = sensors.at("0A1122334455");
    EXPECT_EQ(a->serial, "0A1122334455");
    EXPECT_EQ(a->infoText, "01020304050607EF");
    EXPECT_EQ(a->typeId, 10039);
    EXPECT_EQ(a->kind, 0);
    EXPECT_EQ(a->index, 0);
    EXPECT_EQ(a->bulkInEndpoint, 0x81);
    EXPECT_EQ(a->bulkOutEndpoint, 0x01);
    EXPECT_EQ(a->bulkInterface, 1);
    EXPECT_EQ(a->interruptInEndpoint, 0x82);
    EXPECT_EQ(a->interruptInterface, 0);
    EXPECT_FALSE(a->isOpen());
    EXPECT_EQ(a->currentHandle(), nullptr);
    // Serial bytes without a hexadecimal letter: the first digit becomes F.
    const auto& b = sensors.at("F01122334455");
    EXPECT_EQ(b->kind, 3);
    EXPECT_EQ(b->index, 1);
    EXPECT_EQ(first->writes(), (std::vector<std::string>{"AD02", "CD02", "A502"}));
    // The scan closes every handle it opened.
    for (const auto& device : devices)
        EXPECT_EQ(device->openHandles(), 0);
}

TEST_F(LibUSBWrapperTest, ScanTypeFromNameOrTypeCode)
{
    struct Case {
        std::string name;
        int typeCode;
        bool recorded;
        int typeId;
    };
    const Case cases[] = {
        {"", 30, true, 10001},           // A5 02 type code
        {"", 200, true, -1},             // unknown type code
        {"C0039 Sound", 30, true, 10039},
        {"XX VK3391", 30, true, 50968},  // the Stirling engine
        {"C0022", 30, false, 0},         // a name of no known sensor
        {"1234567", 64, true, 10001},    // no letter in bytes 2 to 7: not a name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "/" + std::to_string(c.typeCode));
        auto local = qusb::createSimulatedQuivoBus();
        local->setInstantTimeouts(true);
        CLibUSBWrapper scanner(local);
        auto peer = std::make_shared<ScanPeer>();
        peer->name = c.name;
        peer->typeCode = c.typeCode;
        local->add(peer);
        QuivoSensorMap map;
        EXPECT_EQ(scanner.scanDevices(map), c.recorded ? 1 : 0);
        if (c.recorded) {
            ASSERT_EQ(map.size(), 1u);
            EXPECT_EQ(map.begin()->second->typeId, c.typeId);
        } else {
            EXPECT_TRUE(map.empty());
        }
    }
}

// A sensor that kept measuring for an earlier host (a few frames queued, or
// a stream far longer than the identification's attempts) is stopped and
// drained once, then identified.
TEST_F(LibUSBWrapperTest, SensorStillMeasuringIsStoppedAndDrainedBeforeItIsAsked)
{
    struct Case {
        int queued;
        bool streaming;
    };
    for (const Case c : {Case{3, false}, Case{40, true}}) {
        SCOPED_TRACE(c.queued);
        auto local = qusb::createSimulatedQuivoBus();
        local->setInstantTimeouts(true);
        CLibUSBWrapper scanner(local);
        scanner.setSleep([](std::chrono::milliseconds) {});
        auto peer = std::make_shared<ScanPeer>();
        local->add(peer);
        peer->streaming = c.streaming;
        for (int i = 0; i < c.queued; ++i)
            peer->send({0xB2, 4, static_cast<std::uint8_t>(i), 0});
        QuivoSensorMap map;
        EXPECT_EQ(scanner.scanDevices(map), 1);
        EXPECT_EQ(map.count("0A1122334455"), 1u);
        EXPECT_EQ(peer->writes(), (std::vector<std::string>{"A402", "AD02", "CD02", "A502"}));
    }
}

// A device that goes on sending after its stop holds the scan (and every
// open waiting for it) no longer than the drain time, and is skipped.
TEST_F(LibUSBWrapperTest, ADeviceThatNeverStopsSendingIsDrainedForABoundedTime)
{
    struct Endless : ScanPeer {
        void onHostBytes(const std::uint8_t* data, std::size_t size) override
        {
            ScanPeer::onHostBytes(data, size);
            for (int i = 0; i < 3000; ++i)
                send({0xB2, 4, 0, 0});
        }
    };
    auto local = qusb::createSimulatedQuivoBus();
    local->setInstantTimeouts(true);
    CLibUSBWrapper scanner(local);
    scanner.setSleep([](std::chrono::milliseconds) {});
    // Each look at the clock is a millisecond later.
    std::int64_t looks = 0;
    scanner.setClock([&looks] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(looks++)); });
    auto peer = std::make_shared<Endless>();
    local->add(peer);
    peer->send({0xB2, 4, 0, 0});
    QuivoSensorMap map;
    EXPECT_EQ(scanner.scanDevices(map), 0);
    EXPECT_TRUE(map.empty());
    EXPECT_LE(looks, CLibUSBWrapper::kDrainTime.count() + 20);
}

TEST_F(LibUSBWrapperTest, SensorThatNeverIdentifiesIsResetAndSkipped)
{
    auto peer = addSensor();
    peer->answerIdentify = false;

    EXPECT_EQ(wrapper.scanDevices(sensors), 0);
    EXPECT_TRUE(sensors.empty());
    EXPECT_EQ(devices[0]->resetCount(), 1);
    EXPECT_EQ(devices[0]->openHandles(), 0);
}

TEST_F(LibUSBWrapperTest, KindThreeWithoutAnswerIsIdentifiedFromTheDefaultBytes)
{
    auto peer = addSensor(0x16C1, 0xC002);
    peer->answerIdentify = false;

    EXPECT_EQ(wrapper.scanDevices(sensors), 1);
    EXPECT_EQ(sensors.count("F33435363738"), 1u);
}

TEST_F(LibUSBWrapperTest, KindFourIsSentTheTarvo4FrameAndNotRecorded)
{
    auto peer = addSensor(0x16C1, 0xC001);

    EXPECT_EQ(wrapper.scanDevices(sensors), 0);
    EXPECT_TRUE(sensors.empty());
    EXPECT_EQ(peer->writes(), std::vector<std::string>{"7D035000007E"});
}

// A failed claim or a too short channel information opens the device again,
// a bounded number of times; the scan ends and goes on with the others.
TEST_F(LibUSBWrapperTest, ReopeningWithinOneScanIsBounded)
{
    auto stuck = addSensor();
    devices[0]->failClaims(1000);
    auto shortAnswer = addSensor();
    shortAnswer->serialBytes = {0xAA, 0, 0, 0, 0, 1};
    shortAnswer->channelAnswer = {0xB5};
    auto good = addSensor();
    good->serialBytes = {0xBB, 0, 0, 0, 0, 2};

    EXPECT_EQ(wrapper.scanDevices(sensors), 1);
    EXPECT_EQ(sensors.count("BB0000000002"), 1u);
    EXPECT_EQ(devices[0]->claimCount(), 0);
    int a5 = 0;
    for (const auto& write : shortAnswer->writes())
        a5 += write == "A502";
    EXPECT_EQ(a5, 1 + CLibUSBWrapper::kReopenLimit);
    for (const auto& device : devices)
        EXPECT_EQ(device->openHandles(), 0);

    // One failed claim: the second opening records the sensor.
    devices[0]->failClaims(1);
    QuivoSensorMap again;
    EXPECT_EQ(wrapper.scanDevices(again), 2);
    EXPECT_EQ(again.count("0A1122334455"), 1u);
}

TEST_F(LibUSBWrapperTest, RescanKeepsKnownSensorsAndFollowsUnplugAndReplug)
{
    auto peer = addSensor();
    ASSERT_EQ(wrapper.scanDevices(sensors), 1);
    const auto record = sensors.begin()->second;

    EXPECT_EQ(wrapper.scanDevices(sensors), 0);
    EXPECT_EQ(sensors.begin()->second, record);
    EXPECT_EQ(peer->writes().size(), 3u);  // a known sensor is not asked again

    devices[0]->unplug();
    EXPECT_EQ(wrapper.scanDevices(sensors), 0);
    EXPECT_TRUE(sensors.empty());

    devices[0]->plug();  // a new USB address
    EXPECT_EQ(wrapper.scanDevices(sensors), 1);
    ASSERT_EQ(sensors.size(), 1u);
    EXPECT_NE(sensors.begin()->second, record);
}

TEST_F(LibUSBWrapperTest, SameSerialOnTwoDevicesKeepsTheLaterRecord)
{
    addSensor();
    addSensor();
    EXPECT_EQ(wrapper.scanDevices(sensors), 2);
    ASSERT_EQ(sensors.size(), 1u);
    EXPECT_EQ(sensors.begin()->second->portNumber, 2);
}

class OpenSensorTest : public LibUSBWrapperTest {
protected:
    void SetUp() override
    {
        echo = std::make_shared<EchoPeer>();
        devices.push_back(bus->add(echo));
        sensor = std::make_shared<LibUSBQuivoDescriptor>(bus);
        sensor->device = [&] {
            std::vector<qusb::DevicePtr> list;
            bus->listDevices(list);
            return list.at(0);
        }();
        sensor->bulkInEndpoint = 0x81;
        sensor->bulkOutEndpoint = 0x01;
        sensor->bulkInterface = 1;
        sensor->interruptInterface = 0;
        sensor->serial = "0A1122334455";
    }

    std::shared_ptr<EchoPeer> echo;
    std::shared_ptr<LibUSBQuivoDescriptor> sensor;
};

TEST_F(OpenSensorTest, ReadMessageAssemblesPacketsUpToTheLengthByte)
{
    ASSERT_EQ(wrapper.openDevice(sensor), 0);
    std::vector<std::uint8_t> message{9, 9};

    std::vector<std::uint8_t> long100(100, 0x55);
    long100[0] = 0xB2;
    long100[1] = 100;
    echo->send(long100);
    EXPECT_EQ(wrapper.readMessage(message, sensor), 0);
    EXPECT_EQ(message, long100);

    // Length byte 0 or 1: just the first packet.
    for (std::uint8_t length : {0, 1}) {
        echo->send({0xB2, length, 1, 2});
        echo->send({0xB3, 4, 0, 0});
        EXPECT_EQ(wrapper.readMessage(message, sensor), 0);
        EXPECT_EQ(message, (std::vector<std::uint8_t>{0xB2, length, 1, 2}));
        wrapper.readMessage(message, sensor);
    }

    // A message cut short: what came, with the read's time-out.
    echo->send({0xB2, 10, 1});
    EXPECT_EQ(wrapper.readMessage(message, sensor), qusb::kErrorTimeout);
    EXPECT_EQ(message, (std::vector<std::uint8_t>{0xB2, 10, 1}));

    // Nothing: empty, with the time-out.
    EXPECT_EQ(wrapper.readMessage(message, sensor), qusb::kErrorTimeout);
    EXPECT_TRUE(message.empty());
}

TEST_F(OpenSensorTest, ReadMessageNeverCollectsMoreThanTheAssemblyBuffer)
{
    ASSERT_EQ(wrapper.openDevice(sensor), 0);
    std::vector<std::uint8_t> flood(64 * 6, 0xEE);
    flood[1] = 255;
    echo->send(flood);
    std::vector<std::uint8_t> message;
    EXPECT_EQ(wrapper.readMessage(message, sensor), 0);
    EXPECT_EQ(message.size(), CLibUSBWrapper::kAssemblySize);
    // The rest waits for the next read.
    wrapper.readMessage(message, sensor);
    EXPECT_EQ(message.size(), 128u);
}

TEST_F(OpenSensorTest, SendHexMessageConvertsAndBoundsTheText)
{
    std::vector<std::uint8_t> message;
    EXPECT_EQ(wrapper.sendHexMessage("A402", sensor), -1);  // not open
    EXPECT_EQ(wrapper.readMessage(message, sensor), -1);
    ASSERT_EQ(wrapper.openDevice(sensor), 0);

    struct Case {
        std::string text;
        std::vector<std::uint8_t> sent;
    };
    const Case cases[] = {
        {"a402", {0xA4, 0x02}},
        {"AB0", {0xAB}},  // odd length: the last digit is not sent
        {"A2050102", {0xA2, 0x05, 0x01, 0x02}},
        {"G1A4", {0x00, 0xA4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wrapper.sendHexMessage(c.text, sensor), 0);
        EXPECT_EQ(wrapper.readMessage(message, sensor), c.sent.size() >= 2 && c.sent[1] > c.sent.size()
                                                              ? qusb::kErrorTimeout
                                                              : 0);
        EXPECT_EQ(message, c.sent);
    }

    // Longer than the conversion buffer: refused, nothing sent.
    EXPECT_EQ(wrapper.sendHexMessage(std::string(2 * CLibUSBWrapper::kConversionSize + 2, 'A'), sensor),
              qusb::kErrorOverflow);
    EXPECT_EQ(wrapper.sendHexMessage(std::string(2 * CLibUSBWrapper::kConversionSize, '1'), sensor), 0);
    EXPECT_EQ(wrapper.readMessage(message, sensor), 0);
    EXPECT_EQ(message.size(), 64u);  // one packet: its length byte 0x11 asks for no more

    // A sensor that takes nothing: the write ends with its time-out.
    devices[0]->setOutStalled(true);
    EXPECT_EQ(wrapper.sendHexMessage("A402", sensor), qusb::kErrorTimeout);
    devices[0]->setOutStalled(false);

    // Kind 1 sets the control line state before each write.
    sensor->kind = 1;
    EXPECT_EQ(wrapper.sendHexMessage("A402", sensor), 0);
    EXPECT_EQ(devices[0]->controlCount(), 1);
}

TEST_F(OpenSensorTest, OpenReleaseAndTheEventThreadFollowTheOpenCount)
{
    EXPECT_EQ(wrapper.releaseDevice(sensor), -1);
    EXPECT_FALSE(wrapper.isEventThreadRunning());

    ASSERT_EQ(wrapper.openDevice(sensor), 0);
    EXPECT_TRUE(sensor->isOpen());
    EXPECT_TRUE(wrapper.isEventThreadRunning());
    ASSERT_EQ(wrapper.openDevice(sensor), 0);  // the earlier handle is closed
    EXPECT_EQ(devices[0]->openHandles(), 1);

    EXPECT_EQ(wrapper.stopEventThread(), -1);  // one open is still outstanding
    EXPECT_TRUE(wrapper.isEventThreadRunning());
    EXPECT_EQ(wrapper.stopEventThread(), 0);
    EXPECT_FALSE(wrapper.isEventThreadRunning());

    EXPECT_EQ(wrapper.releaseDevice(sensor), 0);
    EXPECT_EQ(wrapper.releaseDevice(sensor), -1);  // nothing claimed any more
    wrapper.closeDevice(sensor);
    EXPECT_EQ(devices[0]->openHandles(), 0);
    EXPECT_FALSE(sensor->isOpen());

    devices[0]->failClaims(1);
    EXPECT_EQ(wrapper.openDevice(sensor), -1);
    EXPECT_FALSE(sensor->isOpen());
    EXPECT_EQ(devices[0]->openHandles(), 0);

    devices[0]->unplug();
    EXPECT_EQ(wrapper.openDevice(sensor), -1);
}

TEST_F(OpenSensorTest, ReceiveTransferDeliversUntilStopped)
{
    ASSERT_EQ(wrapper.openDevice(sensor), 0);
    Collector received;
    auto receive = wrapper.startReceive(sensor, 64, [&](const std::uint8_t* data, int length) {
        received.add(data, length);
    });
    ASSERT_TRUE(receive);

    // 100 bytes come as one packet of 64 and one of 36, each resubmitting.
    std::vector<std::uint8_t> bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(wrapper.sendHexMessage(quivotest::hex(bytes.data(), bytes.size()), sensor), 0);
    ASSERT_TRUE(received.waitFor(100));
    EXPECT_EQ(received.bytes(), bytes);
    EXPECT_EQ(received.calls(), 2);

    EXPECT_TRUE(receive->stop(std::chrono::seconds(60)));
    EXPECT_FALSE(receive->isRunning());
    EXPECT_EQ(devices[0]->pendingTransfers(), 0);
    echo->send({1, 2, 3});  // waits for a read now
    EXPECT_EQ(received.calls(), 2);
    std::vector<std::uint8_t> message;
    EXPECT_EQ(wrapper.readMessage(message, sensor), 0);
    EXPECT_EQ(message, (std::vector<std::uint8_t>{1, 2, 3}));
}

// A receiver that stops its own transfer on the event thread does not wait
// for itself; the transfer ends after it returns.
TEST_F(OpenSensorTest, ReceiverMayStopItsOwnTransfer)
{
    ASSERT_EQ(wrapper.openDevice(sensor), 0);
    Collector received;
    std::unique_ptr<CQuivoReceiveTransfer> receive;
    std::mutex receiveLock;
    std::atomic<bool> stoppedInside{true};
    {
        std::lock_guard<std::mutex> lock(receiveLock);
        receive = wrapper.startReceive(sensor, 64, [&](const std::uint8_t* data, int length) {
            std::lock_guard<std::mutex> lock(receiveLock);
            stoppedInside = receive->stop();
            received.add(data, length);
        });
        ASSERT_TRUE(receive);
    }
    echo->send({1, 2});
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_FALSE(stoppedInside.load());
    EXPECT_TRUE(receive->stop(std::chrono::seconds(60)));
    echo->send({3, 4});
    EXPECT_EQ(received.calls(), 1);
    EXPECT_EQ(devices[0]->pendingTransfers(), 0);
}

TEST_F(OpenSensorTest, ReceiveTransferEndsWhenTheSensorIsUnplugged)
{
    ASSERT_EQ(wrapper.openDevice(sensor), 0);
    // Without the event thread the stop runs the completions itself.
    ASSERT_EQ(wrapper.stopEventThread(), 0);
    Collector received;
    auto receive = wrapper.startReceive(sensor, 12800, [&](const std::uint8_t* data, int length) {
        received.add(data, length);
    });
    ASSERT_TRUE(receive);
    devices[0]->unplug();
    EXPECT_TRUE(receive->stop(std::chrono::seconds(60)));
    EXPECT_EQ(received.calls(), 0);
    EXPECT_FALSE(wrapper.startReceive(sensor, 64, nullptr));
}

// Releasing, closing or dropping the sensor cancels its receive transfer
// before the interface or handle goes.
TEST_F(OpenSensorTest, ReleaseCloseAndDestructionStopTheReceiveTransfer)
{
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        ASSERT_EQ(wrapper.openDevice(sensor), 0);
        Collector received;
        auto receive = wrapper.startReceive(sensor, 64, [&](const std::uint8_t* data, int length) {
            received.add(data, length);
        });
        ASSERT_TRUE(receive);
        EXPECT_EQ(devices[0]->pendingTransfers(), 1);
        if (way == 0) {
            EXPECT_EQ(wrapper.releaseDevice(sensor), 0);
        } else if (way == 1) {
            wrapper.closeDevice(sensor);
        } else {
            auto replacement = std::make_shared<LibUSBQuivoDescriptor>(bus);
            replacement->device = sensor->device;
            replacement->bulkInEndpoint = sensor->bulkInEndpoint;
            replacement->bulkOutEndpoint = sensor->bulkOutEndpoint;
            replacement->bulkInterface = sensor->bulkInterface;
            replacement->interruptInterface = sensor->interruptInterface;
            sensor = replacement;  // the earlier one goes
        }
        EXPECT_FALSE(receive->isRunning());
        EXPECT_EQ(devices[0]->pendingTransfers(), 0);
        EXPECT_EQ(received.calls(), 0);
        wrapper.closeDevice(sensor);
        EXPECT_EQ(devices[0]->openHandles(), 0);
        wrapper.stopEventThread();
    }
}

// Writes, the receive transfer on the event thread, rescans and a sensor
// that comes and goes, all at once: every byte arrives once and in order.
TEST_F(OpenSensorTest, SendsReceivesAndScansRunTogether)
{
    qusb::DeviceInfo info = devices[0]->info();
    sensor->busNumber = info.bus;
    sensor->portNumber = info.port;
    sensor->address = info.address;
    sensors[sensor->serial] = sensor;  // known: the scans leave it alone
    auto other = addSensor();
    other->serialBytes = {0xCC, 0, 0, 0, 0, 3};

    ASSERT_EQ(wrapper.openDevice(sensor), 0);
    Collector received;
    auto receive = wrapper.startReceive(sensor, 64, [&](const std::uint8_t* data, int length) {
        received.add(data, length);
    });
    ASSERT_TRUE(receive);

    constexpr int kMessages = 200;
    std::thread writer([&] {
        for (int i = 0; i < kMessages; ++i) {
            const std::uint8_t message[] = {0xB2, 4, static_cast<std::uint8_t>(i), 0};
            EXPECT_EQ(wrapper.sendHexMessage(quivotest::hex(message, 4), sensor), 0);
        }
    });
    for (int round = 0; round < 20; ++round) {
        wrapper.scanDevices(sensors);
        if (round % 2)
            devices[1]->plug();
        else
            devices[1]->unplug();
    }
    writer.join();
    ASSERT_TRUE(received.waitFor(4 * kMessages));
    EXPECT_TRUE(receive->stop(std::chrono::seconds(60)));

    const auto bytes = received.bytes();
    ASSERT_EQ(bytes.size(), 4u * kMessages);
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(bytes[4 * i + 2], i);
    EXPECT_EQ(sensors.count(sensor->serial), 1u);
}

TEST(QuivoTypeCodes, TypeIdsFromTypeCodes)
{
    const std::pair<int, int> cases[] = {
        {1, 10010},   {30, 10001},  {64, 10001},  {36, 10016},  {135, 10016}, {146, 10016}, {83, 10044},
        {165, 10044}, {168, 10044}, {169, -1},    {170, 10044}, {177, 10044}, {95, 50968},  {96, 11036},
        {113, 10028}, {257, 10028}, {148, 10020}, {256, 10020}, {181, 10040}, {41, 99000},  {0, -1},
        {2, -1},      {255, -1},    {-1, -1},
    };
    for (const auto& [code, id] : cases)
        EXPECT_EQ(core::qxrSensorIdFromTypeCode(code), id) << code;
}

TEST(QuivoTypeCodes, TypeIdsFromNames)
{
    struct Case {
        std::wstring name;
        bool accepted;
        int type;
    };
    const Case cases[] = {
        {L"C0039", true, 10039},   {L"C12AB", true, 10012},   {L"Stirling VK3391", true, 50968},
        {L"C0022", false, 10022},  {L"C1036 Drops", true, 11036}, {L"Cabc", false, 10000},
        {L"C0059", true, 10059},   {L"C 042", true, 10042},
    };
    for (const auto& c : cases) {
        int type = -5;
        EXPECT_EQ(qxrSensorTypeFromName(c.name, type), c.accepted);
        EXPECT_EQ(type, c.type);
    }
    int untouched = -5;
    EXPECT_FALSE(qxrSensorTypeFromName(L"D0001", untouched));
    EXPECT_EQ(untouched, -5);
}

TEST(QuivoTypeCodes, AppendHexByte)
{
    std::string text = "x";
    EXPECT_EQ(appendHexByte(0x0A, text), "x0A");
    EXPECT_EQ(appendHexByte(0xF1, text, "0123456789abcdef"), "x0Af1");
}

// The platform bus on a machine without Quivo sensors: none, and quietly.
TEST(QuivoLibUsbBus, ListsNoSensorsQuietly)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        CLibUSBWrapper wrapper(qusb::createLibUsbBus());
        wrapper.initContext();
        QuivoSensorMap sensors;
        EXPECT_EQ(wrapper.scanDevices(sensors), 0);
        EXPECT_TRUE(sensors.empty());
        wrapper.exitContext();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
