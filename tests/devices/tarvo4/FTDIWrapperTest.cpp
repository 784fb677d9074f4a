/*
 * Tests the two serial-port wrappers against scripted drivers. CWinFTDIWrapper drives an
 * ftdi::Driver directly and opens devices by serial number. CMacOSFTDIWrapper lists devices from a
 * usbregistry::Registry and keys each one as "mac<pid>_<location>"; it then opens by location
 * after setting the vendor and product ids. FakeDriver logs each call by name, so a test can
 * compare the call order and make one chosen call fail, and FakeRegistry hands back a fixed entry
 * list. Later tests swap in the simulated bus as driver and registry to cover unplugging, blocking
 * waits and the process-wide driver and registry.
 */
#include "devices/tarvo4/FTDIWrappers.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records every driver call by name and fails the one named in failOn.
class FakeDriver : public ftdi::Driver {
public:
    // Names of the calls that reached result(), in order; a getDeviceInfoDetail past the end of
    // devices returns before it is logged.
    std::vector<std::string> calls;
    // When it holds a call name, only that call returns kIoError; it is compared on every call, so
    // a test may change it between calls.
    std::string failOn;
    // Serves createDeviceInfoList, whose count is its size, and getDeviceInfoDetail, one entry per
    // index.
    std::vector<ftdi::DeviceDetail> devices;
    // One mask per purge call, so a test sees both the mask and whether any call was made.
    std::vector<int> purgeMasks;
    // What the last openEx received: serial number or location text, and the open mode.
    std::string openArg;
    int openBy = 0;
    // Last ids passed to setVidPid.
    unsigned vid = 0, pid = 0;
    std::vector<unsigned> flowArgs;  // flow, xon, xoff
    // Makes openEx throw before anything is logged, to check that the wrapper catches it.
    bool throwOnOpen = false;

    // Logs the call and answers kIoError if it is the call named in failOn, otherwise kOk.
    ftdi::Status result(const std::string& name) {
        calls.push_back(name);
        return name == failOn ? ftdi::kIoError : ftdi::kOk;
    }

    ftdi::Status createDeviceInfoList(unsigned& count) override {
        count = static_cast<unsigned>(devices.size());
        return result("createDeviceInfoList");
    }
    // Out-of-range indices give kDeviceNotFound with no log entry; the direct wrapper then shows
    // "ERROR" and reports the device as not open.
    ftdi::Status getDeviceInfoDetail(unsigned index, ftdi::DeviceDetail& detail) override {
        if (index >= devices.size()) return ftdi::kDeviceNotFound;
        detail = devices[index];
        return result("getDeviceInfoDetail");
    }
    ftdi::Status setVidPid(unsigned v, unsigned p) override {
        vid = v;
        pid = p;
        return result("setVidPid");
    }
    // A handle is made only on success, so a failed open leaves the wrapper nothing to use.
    ftdi::Status openEx(const std::string& arg, int by, ftdi::Handle& handle) override {
        if (throwOnOpen) throw std::runtime_error("driver gone");
        openArg = arg;
        openBy = by;
        const auto status = result("openEx");
        if (status == ftdi::kOk) handle = std::make_shared<ftdi::Port>();
        return status;
    }
    ftdi::Status setBaudRate(const ftdi::Handle&, unsigned) override { return result("setBaudRate"); }
    ftdi::Status setDataCharacteristics(const ftdi::Handle&, int, int, int) override {
        return result("setDataCharacteristics");
    }
    ftdi::Status setFlowControl(const ftdi::Handle&, int flow, int xon, int xoff) override {
        flowArgs = {unsigned(flow), unsigned(xon), unsigned(xoff)};
        return result("setFlowControl");
    }
    ftdi::Status setTimeouts(const ftdi::Handle&, unsigned, unsigned) override { return result("setTimeouts"); }
    ftdi::Status purge(const ftdi::Handle&, int mask) override {
        purgeMasks.push_back(mask);
        return result("purge");
    }
    // Claims every byte was written, so write() returns the requested count.
    ftdi::Status write(const ftdi::Handle&, const std::uint8_t*, unsigned count, unsigned& written) override {
        written = count;
        return result("write");
    }
    // Reports half the request, so the driver's count can be told apart from the asked one: a
    // request of 10 yields 5.
    ftdi::Status read(const ftdi::Handle&, std::uint8_t*, unsigned count, unsigned& got) override {
        got = count / 2;
        return result("read");
    }
    // A fixed queue count of 7, which waitForReceive also returns on this driver.
    ftdi::Status getQueueStatus(const ftdi::Handle&, unsigned& queued) override {
        queued = 7;
        return result("getQueueStatus");
    }
    ftdi::Status getStatus(const ftdi::Handle&, unsigned&, unsigned&, unsigned&) override {
        return result("getStatus");
    }
    ftdi::Status resetDevice(const ftdi::Handle&) override { return result("resetDevice"); }
    ftdi::Status close(const ftdi::Handle&) override { return result("close"); }
};

// Returns the preset entries; ok set to false stands for a walk that cannot start.
class FakeRegistry : public usbregistry::Registry {
public:
    std::vector<usbregistry::Entry> entries;
    bool ok = true;
    bool walk(std::vector<usbregistry::Entry>& out) override {
        out = entries;
        return ok;
    }
};

// Builds a queryable entry with vendor 0x0403 and a location id whose top byte is locationHigh.
// The expected keys combine that byte with address: high 0x14 and address 5 give 0x1405, which is
// 5125.
usbregistry::Entry ftdiEntry(const std::string& name, std::uint16_t product, std::uint8_t locationHigh,
                             std::uint16_t address) {
    return {name, 0x0403, product, static_cast<std::uint32_t>(locationHigh) << 24 | 0x00110000u, address, true};
}

// On the registry variant getSerialNumber returns the mac key, so this gives the first count keys
// in list order.
std::vector<std::string> listedKeys(CMacOSFTDIWrapper& wrapper, int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back(wrapper.getSerialNumber(i));
    return keys;
}

}  // namespace

// Each round fails one configuration call and expects configurePort to stop right there and return
// -1; the final round fails none and expects all four calls and 1.
TEST(FTDIWrapperConfigure, StopsAtTheFirstFailingCall) {
    const std::vector<std::string> order = {"setBaudRate", "setDataCharacteristics", "setFlowControl",
                                            "setTimeouts"};
    for (std::size_t failing = 0; failing <= order.size(); ++failing) {
        auto driver = std::make_shared<FakeDriver>();
        CWinFTDIWrapper wrapper(driver);
        ASSERT_EQ(wrapper.openPort("SER1"), 1);
        // Drops the openEx entry so that only the configuration calls are compared.
        driver->calls.clear();
        if (failing < order.size()) driver->failOn = order[failing];

        const int result = wrapper.configurePort(921600, 8, 0, 0, 0, 100, 100);

        // The calls made include the failing one: with failing 1 they are setBaudRate and
        // setDataCharacteristics.
        const std::size_t made = failing < order.size() ? failing + 1 : order.size();
        EXPECT_EQ(result, failing < order.size() ? -1 : 1) << "failing " << failing;
        EXPECT_EQ(driver->calls, std::vector<std::string>(order.begin(), order.begin() + made));
    }
}

// Even with flow mode 0, setFlowControl gets 0x11 and 0x13, the XON and XOFF characters.
TEST(FTDIWrapperConfigure, PassesXonXoffWithTheFlowControl) {
    auto driver = std::make_shared<FakeDriver>();
    CWinFTDIWrapper wrapper(driver);
    ASSERT_EQ(wrapper.openPort("SER1"), 1);
    ASSERT_EQ(wrapper.configurePort(921600, 8, 0, 0, 0, 100, 100), 1);
    EXPECT_EQ(driver->flowArgs, (std::vector<unsigned>{0, 0x11, 0x13}));
}

// The direct wrapper sets bit 2 for transmit and bit 1 for receive, and refuses an empty request
// without calling the driver. In all four cases the registry wrapper purges and sleeps once for 30
// ms.
TEST(FTDIWrapperPurge, MaskPerVariant) {
    struct Case {
        bool transmit, receive;
        int winResult, winMask;  // winMask -1: no driver call
        int macMask;
    };
    const Case cases[] = {
        {true, true, 1, 3, 3},
        {true, false, 1, 2, 2},
        {false, true, 1, 1, 1},
        {false, false, -1, -1, 1},  // the registry variant purges receive
    };
    for (const auto& c : cases) {
        auto winDriver = std::make_shared<FakeDriver>();
        CWinFTDIWrapper win(winDriver);
        ASSERT_EQ(win.openPort("SER1"), 1);
        EXPECT_EQ(win.purge(c.transmit, c.receive), c.winResult);
        EXPECT_EQ(winDriver->purgeMasks,
                  c.winMask < 0 ? std::vector<int>{} : std::vector<int>{c.winMask});

        auto macDriver = std::make_shared<FakeDriver>();
        std::vector<std::chrono::milliseconds> sleeps;
        // The sleep is injected, so the 30 ms pause is recorded instead of being taken.
        CMacOSFTDIWrapper mac(macDriver, std::make_shared<FakeRegistry>(),
                              [&](std::chrono::milliseconds ms) { sleeps.push_back(ms); });
        // Opening by key needs no earlier scan; the registry here is empty.
        ASSERT_EQ(mac.openPort("mac53397_5125"), 1);
        EXPECT_EQ(mac.purge(c.transmit, c.receive), 1);
        EXPECT_EQ(macDriver->purgeMasks, std::vector<int>{c.macMask});
        EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(30)});
    }
}

// The second device carries kFlagOpened, which isDeviceOpen reports; index 2 lies past the two
// devices, so its detail call fails.
TEST(FTDIWrapperEnumeration, ListsAndOpensBySerialNumber) {
    auto driver = std::make_shared<FakeDriver>();
    driver->devices = {{0, 5, 0x0403D095, 1, "SER1", "Tarvo4 Cordo-Link"},
                       {ftdi::kFlagOpened, 5, 0x0403D093, 2, "SER2", "Tarvo4 Pomi-Link"}};
    CWinFTDIWrapper wrapper(driver);

    ASSERT_EQ(wrapper.scanDevices(), 2);
    EXPECT_EQ(wrapper.getSerialNumber(1), "SER2");
    EXPECT_EQ(wrapper.getDescription(0), "Tarvo4 Cordo-Link");
    EXPECT_FALSE(wrapper.isDeviceOpen(0));
    EXPECT_TRUE(wrapper.isDeviceOpen(1));
    // A failed detail call.
    EXPECT_EQ(wrapper.getSerialNumber(2), "ERROR");
    EXPECT_EQ(wrapper.getDescription(2), "ERROR");
    EXPECT_FALSE(wrapper.isDeviceOpen(2));

    // The serial text is passed to openEx as given, in serial-number mode.
    ASSERT_EQ(wrapper.openPort("SER2"), 1);
    EXPECT_EQ(driver->openArg, "SER2");
    EXPECT_EQ(driver->openBy, ftdi::kOpenBySerialNumber);

    // A failed list call makes scanDevices report -1 instead of a count.
    driver->failOn = "createDeviceInfoList";
    EXPECT_EQ(wrapper.scanDevices(), -1);
}

// Every operation returns -1 while no port is open, returns a count or 1 once the driver answers,
// and returns -1 when the driver reports an error.
TEST(FTDIWrapperEnumeration, OperationsAnswerTheDriverOrMinusOne) {
    auto driver = std::make_shared<FakeDriver>();
    CWinFTDIWrapper wrapper(driver);
    std::uint8_t bytes[16] = {};

    // Nothing open yet.
    EXPECT_EQ(wrapper.write(bytes, 6), -1);
    EXPECT_EQ(wrapper.read(bytes, 6), -1);
    EXPECT_EQ(wrapper.getStatus(), -1);
    EXPECT_EQ(wrapper.closePort(), -1);

    ASSERT_EQ(wrapper.openPort("SER1"), 1);
    EXPECT_EQ(wrapper.write(bytes, 6), 6);
    // The fake delivers half of the 10 bytes asked for.
    EXPECT_EQ(wrapper.read(bytes, 10), 5);
    EXPECT_EQ(wrapper.getQueueStatus(), 7);
    EXPECT_EQ(wrapper.resetDevice(), 1);
    EXPECT_EQ(wrapper.getStatus(), 1);
    driver->failOn = "read";
    EXPECT_EQ(wrapper.read(bytes, 10), -1);
    driver->failOn = "getStatus";
    EXPECT_EQ(wrapper.getStatus(), -1);
    driver->failOn.clear();
    // After closing, the handle is gone, so getStatus fails again.
    EXPECT_EQ(wrapper.closePort(), 1);
    EXPECT_EQ(wrapper.getStatus(), -1);

    driver->failOn = "openEx";
    EXPECT_EQ(wrapper.openPort("SER1"), -1);
}

// A driver exception inside openPort is caught and printed with the method name and the exception
// text, and the call returns -1.
TEST(FTDIWrapperEnumeration, OpenPortReportsADriverException) {
    auto driver = std::make_shared<FakeDriver>();
    driver->throwOnOpen = true;
    CWinFTDIWrapper wrapper(driver);
    testing::internal::CaptureStdout();
    EXPECT_EQ(wrapper.openPort("SER1"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CWinFTDIWrapper::openPort driver gone\n");
    // The call mutex was released: the wrapper still works.
    driver->throwOnOpen = false;
    EXPECT_EQ(wrapper.openPort("SER1"), 1);
}

// The key is "mac", the decimal product id, "_" and the location. Opening calls setVidPid, then
// createDeviceInfoList, then openEx with the location text in location mode. It prints the pid,
// the location and the open status.
TEST(FTDIWrapperMacOS, OpenParsesTheKey) {
    struct Case {
        std::string key;
        unsigned pid;
        std::string location;
    };
    const Case cases[] = {
        {"mac53397_5125", 53397, "5125"},
        {"mac53395_0", 53395, "0"},
        {"mac53397_", 53397, "0"},  // no digits after "_"
        {"mac53397", 53397, "0"},   // no "_": the whole key is read as the location
    };
    for (const auto& c : cases) {
        auto driver = std::make_shared<FakeDriver>();
        // A no-op stands in for the sleep; the registry plays no part in opening.
        CMacOSFTDIWrapper wrapper(driver, std::make_shared<FakeRegistry>(), [](auto) {});
        testing::internal::CaptureStdout();
        EXPECT_EQ(wrapper.openPort(c.key), 1) << c.key;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(driver->vid, 0x0403u);
        EXPECT_EQ(driver->pid, c.pid) << c.key;
        EXPECT_EQ(driver->openArg, c.location) << c.key;
        EXPECT_EQ(driver->openBy, ftdi::kOpenByLocation);
        EXPECT_EQ(driver->calls, (std::vector<std::string>{"setVidPid", "createDeviceInfoList", "openEx"}));
        // The status printed is the numeric kOk the fake returned, which shows as 0.
        EXPECT_EQ(out, "pid: " + std::to_string(c.pid) + "\nlocid: " + c.location + "\nftStatus: 0\n");
    }
}

// The three lines are printed even when openEx fails, with the failing status number, and no port
// is left open afterwards.
TEST(FTDIWrapperMacOS, FailedOpenStillPrintsItsLines) {
    auto driver = std::make_shared<FakeDriver>();
    driver->failOn = "openEx";
    CMacOSFTDIWrapper wrapper(driver, std::make_shared<FakeRegistry>(), [](auto) {});
    testing::internal::CaptureStdout();
    EXPECT_EQ(wrapper.openPort("mac53397_5125"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "pid: 53397\nlocid: 5125\nftStatus: " + std::to_string(ftdi::kIoError) + "\n");
    EXPECT_EQ(wrapper.getStatus(), -1);
}

// Only queryable entries with vendor 0x0403 and a name not excluded are kept, and a name that
// merely starts like an excluded one still passes. The printed product id is lower-case hex and
// the key uses it in decimal: d095 becomes 53397.
TEST(FTDIWrapperMacOS, ScanFiltersAndKeysTheRegistryEntries) {
    auto registry = std::make_shared<FakeRegistry>();
    registry->entries = {
        ftdiEntry("Tarvo4 Cordo-Link", 0xD095, 0x14, 5),
        ftdiEntry("Apple Internal Keyboard", 0x0203, 0x15, 1),
        ftdiEntry("My Apple FTDI", 0xD095, 0x16, 2),
        ftdiEntry("Bluetooth USB Host Controller", 0xD095, 0x17, 3),
        ftdiEntry("Bluetooth USB Host Controller 2", 0xA303, 0x18, 4),  // not the whole name
        ftdiEntry("BRCM20702 Hub", 0xD095, 0x19, 5),
        ftdiEntry("BRCM20702 Hubble", 0xD093, 0x1A, 6),
        {"Quivo Link", 0x16C1, 0xC001, 0x1B000000, 7, true},
        {"USB Mouse", 0x046D, 0xC077, 0x1C000000, 8, true},
        {"Tarvo4 Pomi-Link", 0x0403, 0xD093, 0x1D000000, 9, false},  // cannot be queried
    };
    CMacOSFTDIWrapper wrapper(std::make_shared<FakeDriver>(), registry, [](auto) {});

    testing::internal::CaptureStdout();
    const int count = wrapper.scanDevices();
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(count, 3);
    EXPECT_EQ(listedKeys(wrapper, count),
              (std::vector<std::string>{"mac53397_5125", "mac41731_6148", "mac53395_6662"}));
    EXPECT_EQ(wrapper.getDescription(1), "Bluetooth USB Host Controller 2");
    EXPECT_EQ(out,
              "Added Tarvo4 Cordo-Link productid: d095\n"
              "Added Bluetooth USB Host Controller 2 productid: a303\n"
              "Added BRCM20702 Hubble productid: d093\n");
    // Past the list, and at -1, lookups throw std::out_of_range instead of returning "ERROR" as
    // the direct wrapper does.
    EXPECT_THROW(wrapper.getSerialNumber(3), std::out_of_range);
    EXPECT_THROW(wrapper.getDescription(-1), std::out_of_range);
    EXPECT_FALSE(wrapper.isDeviceOpen(0));
}

// Keys keep the order in which they were first seen. A rescan with the same devices leaves them as
// they are, a vanished device is dropped, a returning one is appended, and a walk that fails keeps
// the old list.
TEST(FTDIWrapperMacOS, ListKeepsFirstFoundOrderAcrossScans) {
    auto registry = std::make_shared<FakeRegistry>();
    const auto a = ftdiEntry("Tarvo4 Cordo-Link", 0xD095, 0x14, 1);
    const auto b = ftdiEntry("Tarvo4 Cordo-Link", 0xD095, 0x14, 2);
    const auto c = ftdiEntry("Tarvo4 Pomi-Link", 0xD093, 0x14, 3);
    CMacOSFTDIWrapper wrapper(std::make_shared<FakeDriver>(), registry, [](auto) {});
    // Location byte 0x14 with addresses 1 to 3 gives 0x1401 to 0x1403, that is 5121 to 5123.
    const std::vector<std::string> keys = {"mac53397_5121", "mac53397_5122", "mac53395_5123"};

    testing::internal::CaptureStdout();
    registry->entries = {a, b, c};
    ASSERT_EQ(wrapper.scanDevices(), 3);
    ASSERT_EQ(wrapper.scanDevices(), 3);  // nothing changed
    EXPECT_EQ(listedKeys(wrapper, 3), keys);

    registry->entries = {a, c};  // the middle one unplugged
    ASSERT_EQ(wrapper.scanDevices(), 2);
    EXPECT_EQ(listedKeys(wrapper, 2), (std::vector<std::string>{keys[0], keys[2]}));

    registry->entries = {a, b, c};  // back: it goes to the end
    ASSERT_EQ(wrapper.scanDevices(), 3);
    EXPECT_EQ(listedKeys(wrapper, 3), (std::vector<std::string>{keys[0], keys[2], keys[1]}));

    registry->ok = false;  // a walk that cannot start leaves the list
    registry->entries = {};
    EXPECT_EQ(wrapper.scanDevices(), 3);
    const std::string out = testing::internal::GetCapturedStdout();
    // Every walk prints every listed device again.
    std::size_t added = 0;
    // Counts every "Added " line: each scan, the failed walk included, prints the whole list it
    // ends with.
    for (auto pos = out.find("Added "); pos != std::string::npos; pos = out.find("Added ", pos + 1)) ++added;
    EXPECT_EQ(added, 3u + 3u + 2u + 3u);
}

// The simulated bus acts as both driver and registry; a key from one wrapper's scan opens the
// device in a second wrapper that never scanned.
TEST(FTDIWrapperMacOS, OpensASimulatedInterfaceByItsKey) {
    auto bus = sim::createSimulatedBus();
    bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    bus->add({"Tarvo4 Pomi-Link", "SIM0002", 12});
    CMacOSFTDIWrapper scanner(bus, bus, [](auto) {});
    testing::internal::CaptureStdout();
    ASSERT_EQ(scanner.scanDevices(), 2);
    const std::string key = scanner.getSerialNumber(1);

    CMacOSFTDIWrapper port(bus, bus, [](auto) {});
    EXPECT_EQ(port.openPort(key), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bus->find("SIM0002"));
    EXPECT_EQ(port.getStatus(), 1);
}

// After an unplug the open handle stays dead even once the device returns; closePort on it fails,
// and only a fresh openPort works again.
TEST(FTDIWrapperEnumeration, LinkLossShowsInGetStatus) {
    auto bus = sim::createSimulatedBus();
    auto device = bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    CWinFTDIWrapper wrapper(bus);
    ASSERT_EQ(wrapper.scanDevices(), 1);
    ASSERT_EQ(wrapper.getSerialNumber(0), "SIM0001");
    ASSERT_EQ(wrapper.openPort("SIM0001"), 1);
    ASSERT_EQ(wrapper.getStatus(), 1);

    device->unplug();
    std::uint8_t buffer[8];
    EXPECT_EQ(wrapper.getStatus(), -1);
    EXPECT_EQ(wrapper.read(buffer, 8), -1);
    EXPECT_EQ(wrapper.scanDevices(), 0);

    device->plug();  // a fresh device: the old handle stays dead
    EXPECT_EQ(wrapper.getStatus(), -1);
    EXPECT_EQ(wrapper.closePort(), -1);
    EXPECT_EQ(wrapper.openPort("SIM0001"), 1);
    EXPECT_EQ(wrapper.getStatus(), 1);
}

// Writing the frame makes the simulated device reply, and the reply ends the blocked wait with the
// 8 bytes now queued; wakeWaiter ends a later wait early with 0.
TEST(FTDIWrapperEnumeration, AWaitForBytesLetsRequestsThroughAndEndsOnTheirReply) {
    auto bus = sim::createSimulatedBus();
    bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    CWinFTDIWrapper wrapper(bus);
    EXPECT_EQ(wrapper.waitForReceive(10), -1);  // nothing open
    ASSERT_EQ(wrapper.scanDevices(), 1);
    ASSERT_EQ(wrapper.openPort("SIM0001"), 1);

    // The wait's time-out lies far beyond the test's bound.
    auto waiting = std::async(std::launch::async, [&] { return wrapper.waitForReceive(60'000); });
    const std::uint8_t readSensorId[] = {0x7D, 0x04, 0x42, 0x01, 0x00, 0x01, 0x7E};
    EXPECT_EQ(wrapper.write(readSensorId, 7), 7);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 8);  // the one-byte sensor parameter's reply
    std::uint8_t reply[8];
    ASSERT_EQ(wrapper.read(reply, 8), 8);

    auto woken = std::async(std::launch::async, [&] { return wrapper.waitForReceive(60'000); });
    wrapper.wakeWaiter();
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(woken.get(), 0);
}

// On a driver that cannot signal arrivals, waitForReceive returns the queue count at once, or -1
// if reading the count fails.
TEST(FTDIWrapperEnumeration, AWaitOnADriverWithoutSignalsLooksAtTheQueue) {
    auto driver = std::make_shared<FakeDriver>();
    CWinFTDIWrapper wrapper(driver);
    ASSERT_EQ(wrapper.openPort("SER1"), 1);
    EXPECT_EQ(wrapper.waitForReceive(60'000), 7);
    driver->failOn = "getQueueStatus";
    EXPECT_EQ(wrapper.waitForReceive(60'000), -1);
}

// createFTDIWrapper uses the process-wide driver and registry; both are reset to null at the end
// so that later tests get the defaults.
TEST(FTDIWrapperFactory, UsesTheProcessDriver) {
    auto bus = sim::installSimulatedBus({{"Tarvo4 Pomi-Link", "SIM0009", 12}});
    auto wrapper = createFTDIWrapper();
    EXPECT_EQ(wrapper->scanDevices(), 1);
    EXPECT_EQ(wrapper->getSerialNumber(0), "SIM0009");
    EXPECT_EQ(wrapper->openPort("SIM0009"), 1);
    EXPECT_EQ(wrapper->closePort(), 1);
    ftdi::installDriver(nullptr);
    usbregistry::installRegistry(nullptr);
}

// Installing null restores a default driver that lists no devices and refuses this open while
// leaving the handle empty, so a wrapper built on it cannot open.
TEST(FTDIDriver, PlatformDefaultListsNothingAndOpensNothing) {
    ftdi::installDriver(nullptr);
    auto driver = ftdi::driver();
    unsigned count = 99;
    EXPECT_EQ(driver->createDeviceInfoList(count), ftdi::kOk);
    EXPECT_EQ(count, 0u);
    ftdi::Handle handle;
    EXPECT_EQ(driver->openEx("SIM0001", ftdi::kOpenBySerialNumber, handle), ftdi::kDeviceNotFound);
    EXPECT_FALSE(handle);
    EXPECT_EQ(createFTDIWrapper()->openPort("SIM0001"), -1);
}

TEST(UsbRegistry, DefaultWalksToAnEmptyListAndInstallReplacesIt) {
    usbregistry::installRegistry(nullptr);
    // Starts with one entry so that the walk can be seen to clear the list.
    std::vector<usbregistry::Entry> entries{usbregistry::Entry{}};
    EXPECT_TRUE(usbregistry::registry()->walk(entries));
    EXPECT_TRUE(entries.empty());

    auto fake = std::make_shared<FakeRegistry>();
    fake->entries = {ftdiEntry("Tarvo4 Cordo-Link", 0xD095, 0x14, 5)};
    usbregistry::installRegistry(fake);
    EXPECT_EQ(usbregistry::registry(), fake);
    // Built with a null registry, the wrapper scans the one just installed and finds its single
    // entry.
    CMacOSFTDIWrapper wrapper(std::make_shared<FakeDriver>(), nullptr, [](auto) {});
    testing::internal::CaptureStdout();
    EXPECT_EQ(wrapper.scanDevices(), 1);
    testing::internal::GetCapturedStdout();
    usbregistry::installRegistry(nullptr);
}
