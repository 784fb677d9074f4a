/*
 * Wraps an ftdi::Driver in two port variants. CWinFTDIWrapper lists devices through the driver's
 * device-info list and opens them by serial number. CMacOSFTDIWrapper inherits its I/O, lists
 * devices by walking a USB registry, and opens by a location number parsed back out of the key it
 * built. Every call on an open port goes through handleCall or countingCall: they take
 * m_callMutex, check that openPort left both m_handle and m_openDriver set, and turn driver
 * statuses and exceptions into 1, -1 or a count. openPort must succeed before configuring,
 * reading, writing or purging, and closePort clears the handle again.
 */
#include "devices/tarvo4/FTDIWrapper.h"

#include "devices/tarvo4/FTDIWrappers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace {

// Vendor id given to setVidPid before a location open; scanDevices keeps only registry entries
// with this vendor.
constexpr unsigned kFtdiVendor = 0x0403;
// Flow-control characters passed to setFlowControl by configurePort.
constexpr int kXon = 0x11;
constexpr int kXoff = 0x13;
// Time the registry variant's purge sleeps after purging, outside the call mutex.
constexpr auto kPurgeSettle = std::chrono::milliseconds(30);
// try_lock attempts CWinFTDIWrapper::purge makes, back to back with no wait, before giving up with
// -1.
constexpr int kPurgeLockTries = 1001;

// Lowercase hex without prefix, e.g. 53397 gives "d095"; 16 chars hold any 32-bit value and the
// terminator.
std::string hexText(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Registry entries with these names are skipped by scanDevices before the vendor test.
bool isFilteredName(const std::string& name) {
    // The two host-controller names are compared whole; "Apple" anywhere.
    return name == "Bluetooth USB Host Controller" || name == "BRCM20702 Hub" ||
           name.find("Apple") != std::string::npos;
}

}  // namespace

// The lambda keeps the latest count and reports non-zero, so a -1 from a failed getQueueStatus
// ends the poll as well as arriving bytes; a negative time-out is clamped to 0.
int IFTDIWrapper::waitForReceive(int timeoutMs) {
    int queued = 0;
    ftdi::pollForReceive(static_cast<unsigned>(std::max(0, timeoutMs)), [&] {
        queued = getQueueStatus();
        return queued != 0;
    });
    return queued;
}

// Uses the process driver, since no driver is injected.
std::unique_ptr<IFTDIWrapper> createFTDIWrapper() {
    // No I/O registry here: devices are listed by the driver and keyed by serial.
    return std::make_unique<CWinFTDIWrapper>();
}

// ---------------------------------------------------------------- CWinFTDIWrapper

CWinFTDIWrapper::CWinFTDIWrapper(std::shared_ptr<ftdi::Driver> driver) : m_driver(std::move(driver)) {}

// Looked up on each call without injection, so a later open may use a different driver than an
// earlier one.
std::shared_ptr<ftdi::Driver> CWinFTDIWrapper::currentDriver() const {
    return m_driver ? m_driver : ftdi::driver();
}

// Passing nullptr for both marks the wrapper as closed, which every handle call checks.
void CWinFTDIWrapper::adoptHandle(ftdi::Handle handle, std::shared_ptr<ftdi::Driver> driver) {
    m_handle = std::move(handle);
    m_openDriver = std::move(driver);
}

// The lock is dropped before the status is compared; a missing handle or driver returns false
// without calling, and a throw counts as failure.
bool CWinFTDIWrapper::handleCall(const std::function<ftdi::Status(ftdi::Driver&, const ftdi::Handle&)>& call) {
    ftdi::Status status = ftdi::kInvalidHandle;
    try {
        std::lock_guard<std::mutex> lock(m_callMutex);
        if (!m_handle || !m_openDriver) return false;
        status = call(*m_openDriver, m_handle);
    } catch (const std::exception&) {
        return false;
    }
    return status == ftdi::kOk;
}

// The driver that opened the handle is stored with it, so every later call goes to that same
// driver even if ftdi::driver() changes.
int CWinFTDIWrapper::openPort(const std::string& key) {
    ftdi::Status status = ftdi::kOtherError;
    try {
        std::lock_guard<std::mutex> lock(m_callMutex);
        auto driver = currentDriver();
        // A second open replaces the first; close the old handle so the device
        // does not stay marked open.
        if (m_handle && m_openDriver) m_openDriver->close(m_handle);
        // Cleared before openEx so that a failed open leaves the wrapper closed, not holding the
        // handle just closed.
        adoptHandle(nullptr, nullptr);
        ftdi::Handle handle;
        status = driver->openEx(key, ftdi::kOpenBySerialNumber, handle);
        if (status == ftdi::kOk) adoptHandle(std::move(handle), std::move(driver));
    } catch (const std::exception& e) {
        std::cout << "CWinFTDIWrapper::openPort " << e.what() << std::endl;
        return -1;
    }
    return status == ftdi::kOk ? 1 : -1;
}

// A failure midway leaves the settings already applied in place; the time-outs are the last step.
int CWinFTDIWrapper::configurePort(int baudRate, int wordLength, int stopBits, int parity, int flowControl,
                                   int readTimeoutMs, int writeTimeoutMs) {
    // Four calls, each under the lock on its own; the first failure ends it.
    if (!handleCall([&](ftdi::Driver& d, const ftdi::Handle& h) {
            return d.setBaudRate(h, static_cast<unsigned>(baudRate));
        }))
        return -1;
    if (!handleCall([&](ftdi::Driver& d, const ftdi::Handle& h) {
            return d.setDataCharacteristics(h, wordLength, stopBits, parity);
        }))
        return -1;
    if (!handleCall([&](ftdi::Driver& d, const ftdi::Handle& h) {
            return d.setFlowControl(h, flowControl, kXon, kXoff);
        }))
        return -1;
    if (!handleCall([&](ftdi::Driver& d, const ftdi::Handle& h) {
            return d.setTimeouts(h, static_cast<unsigned>(readTimeoutMs), static_cast<unsigned>(writeTimeoutMs));
        }))
        return -1;
    return 1;
}

// The returned count bounds the indexes detailAt, getSerialNumber and getDescription accept; the
// list is rebuilt each call.
int CWinFTDIWrapper::scanDevices() {
    unsigned count = 0;
    ftdi::Status status = ftdi::kOtherError;
    try {
        std::lock_guard<std::mutex> lock(m_callMutex);
        status = currentDriver()->createDeviceInfoList(count);
    } catch (const std::exception&) {
        return -1;
    }
    return status == ftdi::kOk ? static_cast<int>(count) : -1;
}

// A negative index becomes a large unsigned one, and the driver's answer decides the result.
bool CWinFTDIWrapper::detailAt(int index, ftdi::DeviceDetail& detail) {
    try {
        std::lock_guard<std::mutex> lock(m_callMutex);
        return currentDriver()->getDeviceInfoDetail(static_cast<unsigned>(index), detail) == ftdi::kOk;
    } catch (const std::exception&) {
        return false;
    }
}

// A failed detail lookup also answers false, the same as a closed device.
bool CWinFTDIWrapper::isDeviceOpen(int index) {
    ftdi::DeviceDetail detail;
    return detailAt(index, detail) && (detail.flags & ftdi::kFlagOpened) != 0;
}

// "ERROR" is the only failure signal; it is returned as if it were a serial.
std::string CWinFTDIWrapper::getSerialNumber(int index) {
    ftdi::DeviceDetail detail;
    return detailAt(index, detail) ? detail.serialNumber : "ERROR";
}

std::string CWinFTDIWrapper::getDescription(int index) {
    ftdi::DeviceDetail detail;
    return detailAt(index, detail) ? detail.description : "ERROR";
}

// Purging neither direction fails without touching the driver. Receive alone gives mask
// kPurgeReceive; both give the two bits or'ed. When another thread holds the call mutex through
// every try, purge returns -1 instead of blocking.
int CWinFTDIWrapper::purge(bool transmit, bool receive) {
    if (!transmit && !receive) return -1;
    const int mask = (receive ? ftdi::kPurgeReceive : 0) | (transmit ? ftdi::kPurgeTransmit : 0);
    ftdi::Status status = ftdi::kOtherError;
    try {
        std::unique_lock<std::mutex> lock(m_callMutex, std::defer_lock);
        for (int attempt = 0; attempt < kPurgeLockTries && !lock.owns_lock(); ++attempt) lock.try_lock();
        if (!lock.owns_lock()) return -1;
        if (!m_handle || !m_openDriver) return -1;
        status = m_openDriver->purge(m_handle, mask);
    } catch (const std::exception&) {
        return -1;
    }
    return status == ftdi::kOk ? 1 : -1;
}

// counted is written by the driver call; on success it becomes the result, e.g. 64 bytes read
// returns 64.
int CWinFTDIWrapper::countingCall(
    const std::function<ftdi::Status(ftdi::Driver&, const ftdi::Handle&, unsigned&)>& call) {
    unsigned counted = 0;
    if (!handleCall([&](ftdi::Driver& d, const ftdi::Handle& h) { return call(d, h, counted); })) return -1;
    return static_cast<int>(counted);
}

// A negative count is refused before the cast to unsigned; the result is the number written, which
// may be less than count.
int CWinFTDIWrapper::write(const std::uint8_t* bytes, int count) {
    if (count < 0) return -1;
    return countingCall([&](ftdi::Driver& d, const ftdi::Handle& h, unsigned& written) {
        return d.write(h, bytes, static_cast<unsigned>(count), written);
    });
}

int CWinFTDIWrapper::getQueueStatus() {
    return countingCall([](ftdi::Driver& d, const ftdi::Handle& h, unsigned& queued) {
        return d.getQueueStatus(h, queued);
    });
}

// Same shape as write: the count actually read, possibly 0, or -1.
int CWinFTDIWrapper::read(std::uint8_t* buffer, int count) {
    if (count < 0) return -1;
    return countingCall([&](ftdi::Driver& d, const ftdi::Handle& h, unsigned& got) {
        return d.read(h, buffer, static_cast<unsigned>(count), got);
    });
}

// closePort on another thread may clear m_handle while this waits; the copied shared_ptr keeps the
// driver alive until the wait returns.
int CWinFTDIWrapper::waitForReceive(int timeoutMs) {
    if (timeoutMs < 0) return -1;
    // The wait runs outside the call mutex, so requests go out meanwhile.
    ftdi::Handle handle;
    std::shared_ptr<ftdi::Driver> driver;
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        handle = m_handle;
        driver = m_openDriver;
    }
    if (!handle || !driver) return -1;
    unsigned queued = 0;
    try {
        // A non-OK status or a throw gives -1; otherwise the driver's queued count is passed on.
        if (driver->waitForReceive(handle, static_cast<unsigned>(timeoutMs), queued) != ftdi::kOk) return -1;
    } catch (const std::exception&) {
        return -1;
    }
    return static_cast<int>(queued);
}

// The result is dropped; with no open port nothing is called.
void CWinFTDIWrapper::wakeWaiter() {
    handleCall([](ftdi::Driver& d, const ftdi::Handle& h) { return d.wakeWaiters(h); });
}

int CWinFTDIWrapper::resetDevice() {
    return handleCall([](ftdi::Driver& d, const ftdi::Handle& h) { return d.resetDevice(h); }) ? 1 : -1;
}

// With nothing open this returns -1 without calling the driver. If close throws, adoptHandle is
// not reached and the handle stays stored.
int CWinFTDIWrapper::closePort() {
    ftdi::Status status = ftdi::kOtherError;
    try {
        std::lock_guard<std::mutex> lock(m_callMutex);
        if (!m_handle || !m_openDriver) return -1;
        status = m_openDriver->close(m_handle);
        // The handle is spent whatever the driver answered.
        adoptHandle(nullptr, nullptr);
    } catch (const std::exception&) {
        return -1;
    }
    return status == ftdi::kOk ? 1 : -1;
}

// The three values the driver fills are discarded; only success or failure is reported.
int CWinFTDIWrapper::getStatus() {
    unsigned rx = 0, tx = 0, events = 0;
    return handleCall([&](ftdi::Driver& d, const ftdi::Handle& h) { return d.getStatus(h, rx, tx, events); }) ? 1
                                                                                                              : -1;
}

// ---------------------------------------------------------------- CMacOSFTDIWrapper

CMacOSFTDIWrapper::CMacOSFTDIWrapper(std::shared_ptr<ftdi::Driver> driver,
                                     std::shared_ptr<usbregistry::Registry> registry, Sleep sleep)
    : CWinFTDIWrapper(std::move(driver)), m_registry(std::move(registry)), m_sleep(std::move(sleep)) {
    // The injectable sleep lets purge's settle time be replaced; without one it blocks the calling
    // thread.
    if (!m_sleep) m_sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
}

std::shared_ptr<usbregistry::Registry> CMacOSFTDIWrapper::currentRegistry() const {
    return m_registry ? m_registry : usbregistry::registry();
}

// Example: location id 0x14100000 and address 5 give 0x14 * 256 + 5 = 5125.
std::uint32_t CMacOSFTDIWrapper::locationNumber(std::uint32_t locationId, std::uint16_t address) {
    return (locationId >> 24) * 256u + address;
}

// Example: product 53397 at location 5125 gives "mac53397_5125", which getSerialNumber hands out
// and openPort parses.
std::string CMacOSFTDIWrapper::deviceKey(std::uint16_t productId, std::uint32_t locationNumber) {
    return "mac" + std::to_string(productId) + "_" + std::to_string(locationNumber);
}

// Skips the three-letter prefix deviceKey writes: "mac53397_5125" gives product "53397" and
// location "5125". A key shorter than three characters makes substr throw, which ends up as -1.
// Non-digit text parses to 0.
int CMacOSFTDIWrapper::openPort(const std::string& key) {
    // The whole open runs under the call mutex, the printing included.
    try {
        std::lock_guard<std::mutex> lock(m_callMutex);
        auto driver = currentDriver();
        const auto separator = key.find('_');
        // Without "_" the product id runs to the end and the location is read
        // from the whole key, which begins with letters: location 0.
        const std::string productText =
            key.substr(3, separator == std::string::npos ? std::string::npos : separator - 3);
        m_productId = static_cast<std::uint32_t>(std::strtoul(productText.c_str(), nullptr, 10));
        // The product id goes to the driver before the list is rebuilt and the open is made, so
        // the driver looks for this vendor and product.
        driver->setVidPid(kFtdiVendor, m_productId);
        const std::string locationText = key.substr(separator + 1);  // npos + 1 == 0: the whole key
        m_locationNumber = static_cast<std::uint32_t>(std::strtoul(locationText.c_str(), nullptr, 10));
        unsigned count = 0;
        // Its status is ignored; only the open's status decides the result.
        driver->createDeviceInfoList(count);
        if (m_handle && m_openDriver) m_openDriver->close(m_handle);
        adoptHandle(nullptr, nullptr);
        ftdi::Handle handle;
        // The location number is passed as its decimal text, together with the open-by-location
        // flag.
        const ftdi::Status status = driver->openEx(std::to_string(m_locationNumber), ftdi::kOpenByLocation, handle);
        if (status == ftdi::kOk) adoptHandle(std::move(handle), std::move(driver));
        // Printed for success and failure alike.
        std::cout << "pid: " << m_productId << "\n"
                  << "locid: " << m_locationNumber << "\n"
                  << "ftStatus: " << status << std::endl;
        return status == ftdi::kOk ? 1 : -1;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return -1;
    }
}

// Runs under m_listMutex only, so it does not wait for port calls. A failed or throwing walk keeps
// the previous list and returns its size, never -1.
int CMacOSFTDIWrapper::scanDevices() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    std::vector<usbregistry::Entry> entries;
    try {
        if (!currentRegistry()->walk(entries)) return static_cast<int>(m_devices.size());
    } catch (const std::exception&) {
        return static_cast<int>(m_devices.size());
    }

    std::vector<CLinuxDevice> found;
    for (const auto& entry : entries) {
        if (!entry.hasDeviceInterface) continue;
        if (isFilteredName(entry.name)) continue;
        // Served by the Quivo USB controller through libusb.
        if (entry.vendor == 0x16C1 && entry.product == 0xC001) continue;
        if (entry.vendor != kFtdiVendor) continue;

        std::cout << "Added " << entry.name << " productid: " << hexText(entry.product) << std::endl;
        // productId is kept as hex text, while the key holds the product in decimal.
        CLinuxDevice device{hexText(entry.product),
                            deviceKey(entry.product, locationNumber(entry.locationId, entry.address)), entry.name};
        bool listed = false;
        // All three fields must match, so a device whose name changes counts as new and moves to
        // the end.
        for (const auto& known : m_devices) listed = listed || *known == device;
        // New devices are appended, so devices already known keep their order and shared_ptr; a
        // duplicate entry in one walk is listed once.
        if (!listed) m_devices.push_back(std::make_shared<CLinuxDevice>(device));
        found.push_back(std::move(device));
    }

    // Drops the known devices this walk did not find, keeping their order; the indexes of later
    // devices shift down when one disappears.
    std::vector<std::shared_ptr<CLinuxDevice>> kept;
    for (const auto& known : m_devices) {
        for (const auto& device : found) {
            if (*known == device) {
                kept.push_back(known);
                break;
            }
        }
    }
    m_devices = std::move(kept);
    return static_cast<int>(m_devices.size());
}

bool CMacOSFTDIWrapper::isDeviceOpen(int) {
    // The registry does not tell whether another process holds the device.
    return false;
}

std::string CMacOSFTDIWrapper::getSerialNumber(int index) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    // Checked separately because a negative index would become a huge size_t; at() throws for an
    // index past the end.
    if (index < 0) throw std::out_of_range("device index " + std::to_string(index));
    return m_devices.at(static_cast<std::size_t>(index))->key;
}

std::string CMacOSFTDIWrapper::getDescription(int index) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    if (index < 0) throw std::out_of_range("device index " + std::to_string(index));
    return m_devices.at(static_cast<std::size_t>(index))->name;
}

int CMacOSFTDIWrapper::purge(bool transmit, bool receive) {
    // Unlike the base class, asking for neither direction purges receive rather than failing.
    const int mask = transmit && receive ? ftdi::kPurgeReceive | ftdi::kPurgeTransmit
                     : transmit         ? ftdi::kPurgeTransmit
                                        : ftdi::kPurgeReceive;
    ftdi::Status status = ftdi::kOtherError;
    try {
        std::lock_guard<std::mutex> lock(m_callMutex);
        // With no open handle the status stays kOtherError, so the result is -1, but the settle
        // sleep still runs.
        if (m_handle && m_openDriver) status = m_openDriver->purge(m_handle, mask);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return -1;
    }
    // Let bytes still in flight arrive (and be dropped) before the next request.
    m_sleep(kPurgeSettle);
    return status == ftdi::kOk ? 1 : -1;
}
