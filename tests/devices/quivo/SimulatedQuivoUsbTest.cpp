/*
 * Tests the simulated Quivo USB layer from the parsing of its setup string to single transfers.
 * The setup string gives serial and type-id entries, and installing a bus with one device per
 * entry makes that bus the global one. The other tests build a bus, switch its time-outs to
 * instant, add an EchoPeer and list, open and transfer through a handle, just as the controller
 * does. Unplug and plug are reported through the hotplug handler and end the handles opened before
 * them. Bytes the peer sends come back as reads of at most 64 bytes.
 */
#include "devices/quivo/platform/SimulatedQuivoUsb.h"
#include "tests/devices/quivo/QuivoTestPeers.h"

#include <gtest/gtest.h>

#include <atomic>

using quivotest::EchoPeer;

namespace {

// Six entries: the Tarvo4 one is skipped silently. The type "abc", the missing type after "y" and
// the empty serial each make one console line. Only the two well-formed Quivo entries are kept.
TEST(SimulatedQuivoUsb, ParsesOnlyQuivoEntries)
{
    // The parser reports malformed entries on standard output, so it is captured to count those
    // lines.
    testing::internal::CaptureStdout();
    const auto setups = qusb::parseQuivoUsbSetups(
        "Tarvo4 Cordo-Link|SIM0001|3; Quivo USB | 0A1122334455 | 10001 ;Quivo USB|x|abc;Quivo USB|y;"
        "Quivo USB||10003;Quivo USB|B1|50968");
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(setups.size(), 2u);
    // The spaces around the fields of the second entry are trimmed away.
    EXPECT_EQ(setups[0].serial, "0A1122334455");
    EXPECT_EQ(setups[0].typeId, 10001);
    EXPECT_EQ(setups[1].serial, "B1");
    EXPECT_EQ(setups[1].typeId, 50968);
    // One line for each malformed Quivo entry, none for the Tarvo4 one.
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 3);
    EXPECT_EQ(console.find("Tarvo4"), std::string::npos);
}

TEST(SimulatedQuivoUsb, InstallsADeviceForEachSetupWithItsPeer)
{
    std::vector<std::string> made;
    // The factory is called once per setup, in the setup's order, and the peer it returns backs
    // that device.
    auto bus = qusb::installSimulatedQuivoBus({{"S1", 10001}, {"S2", 10003}}, [&](const qusb::QuivoUsbSetup& setup) {
        made.push_back(setup.serial);
        return std::make_shared<EchoPeer>();
    });
    // Installing also makes the new bus the one qusb::bus() returns.
    EXPECT_EQ(qusb::bus(), bus);
    EXPECT_EQ(made, (std::vector<std::string>{"S1", "S2"}));
    std::vector<qusb::DevicePtr> list;
    bus->listDevices(list);
    EXPECT_EQ(list.size(), 2u);
    qusb::installBus(nullptr);  // the platform bus again
}

TEST(SimulatedQuivoUsb, PlugAndUnplugAreReportedAndEndOpenHandles)
{
    auto bus = qusb::createSimulatedQuivoBus();
    // A read that finds nothing can then answer kErrorTimeout without spending its 100 ms.
    bus->setInstantTimeouts(true);
    auto peer = std::make_shared<EchoPeer>();
    auto device = bus->add(peer);
    std::atomic<int> notices{0};
    EXPECT_TRUE(bus->setHotplugHandler([&] { ++notices; }));

    std::vector<qusb::DevicePtr> list;
    bus->listDevices(list);
    ASSERT_EQ(list.size(), 1u);
    qusb::HandlePtr handle;
    ASSERT_EQ(bus->open(list[0], handle), qusb::kSuccess);
    const auto before = device->info().address;

    device->unplug();
    // The second unplug of a device already gone adds no notice, so the count stays at 1.
    device->unplug();  // once only
    EXPECT_EQ(notices.load(), 1);
    bus->listDevices(list);
    EXPECT_TRUE(list.empty());
    std::uint8_t byte = 0xA4;
    int transferred = 0;
    // The handle opened before the unplug now fails on write with kErrorNoDevice.
    EXPECT_EQ(bus->bulkTransfer(handle, 0x01, &byte, 1, transferred, 100), qusb::kErrorNoDevice);

    device->plug();
    EXPECT_EQ(notices.load(), 2);
    // Plugging back in gives the device a new address, so the old handle cannot match it.
    EXPECT_NE(device->info().address, before);
    // A handle of the earlier plug-in stays dead.
    EXPECT_EQ(bus->bulkTransfer(handle, 0x01, &byte, 1, transferred, 100), qusb::kErrorNoDevice);
    // Closing the dead handle still releases it: the device counts no open handles afterwards.
    bus->close(handle);
    EXPECT_EQ(device->openHandles(), 0);
}

TEST(SimulatedQuivoUsb, BytesFromThePeerArriveInPacketsOfSixtyFour)
{
    auto bus = qusb::createSimulatedQuivoBus();
    bus->setInstantTimeouts(true);
    auto peer = std::make_shared<EchoPeer>();
    bus->add(peer);
    std::vector<qusb::DevicePtr> list;
    bus->listDevices(list);
    qusb::HandlePtr handle;
    ASSERT_EQ(bus->open(list.at(0), handle), qusb::kSuccess);

    // 130 bytes split into two full packets of 64 and a rest of 2 (64 + 64 + 2 = 130), which the
    // loop below expects in that order.
    std::vector<std::uint8_t> bytes(130, 7);
    peer->send(bytes);
    std::uint8_t buffer[256];
    int got = 0;
    for (int expected : {64, 64, 2}) {
        // The 256-byte buffer is larger than a packet, so each read is cut at the packet and not
        // at the buffer.
        EXPECT_EQ(bus->bulkTransfer(handle, 0x81, buffer, sizeof buffer, got, 100), qusb::kSuccess);
        EXPECT_EQ(got, expected);
    }
    // Once all 130 bytes are read the next read times out and sets got back to 0.
    EXPECT_EQ(bus->bulkTransfer(handle, 0x81, buffer, sizeof buffer, got, 100), qusb::kErrorTimeout);
    EXPECT_EQ(got, 0);
}

}  // namespace
