#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

// Our own layer in place of the FTDI D2XX driver library: the calls and
// status codes the FTDI wrapper relies on. A process installs one driver:
// the platform driver (none on this platform: it lists no devices) or the
// simulated interfaces.
namespace ftdi {

using Status = int;
enum : Status {
    kOk = 0,
    kInvalidHandle = 1,
    kDeviceNotFound = 2,
    kDeviceNotOpened = 3,
    kIoError = 4,
    kInsufficientResources = 5,
    kInvalidParameter = 6,
    kOtherError = 18,
};

enum OpenBy : int { kOpenBySerialNumber = 1, kOpenByDescription = 2, kOpenByLocation = 4 };
enum PurgeMask : int { kPurgeReceive = 1, kPurgeTransmit = 2 };
// Bit 0 of DeviceDetail::flags: the device is open in some process.
constexpr unsigned kFlagOpened = 1;

struct DeviceDetail {
    unsigned flags = 0;
    unsigned type = 0;
    unsigned id = 0;  // vendor id << 16 | product id
    unsigned locationId = 0;
    std::string serialNumber;
    std::string description;
};

// An open device; closed by Driver::close. Each driver derives its own
// per-handle state from it.
class Port {
public:
    virtual ~Port() = default;
};
using Handle = std::shared_ptr<Port>;

class Driver {
public:
    // The step of the default waitForReceive.
    static constexpr std::chrono::milliseconds kReceivePollStep{10};

    virtual ~Driver() = default;

    virtual Status createDeviceInfoList(unsigned& count) = 0;
    virtual Status getDeviceInfoDetail(unsigned index, DeviceDetail& detail) = 0;
    virtual Status setVidPid(unsigned vendor, unsigned product) = 0;
    // by is kOpenBySerialNumber (arg: serial text) or kOpenByLocation (arg:
    // location number in decimal).
    virtual Status openEx(const std::string& arg, int by, Handle& handle) = 0;
    virtual Status setBaudRate(const Handle& handle, unsigned baud) = 0;
    virtual Status setDataCharacteristics(const Handle& handle, int wordLength, int stopBits, int parity) = 0;
    virtual Status setFlowControl(const Handle& handle, int flow, int xon, int xoff) = 0;
    virtual Status setTimeouts(const Handle& handle, unsigned readMs, unsigned writeMs) = 0;
    virtual Status purge(const Handle& handle, int mask) = 0;
    virtual Status write(const Handle& handle, const std::uint8_t* data, unsigned count, unsigned& written) = 0;
    // Waits up to the read time-out for count bytes; fewer is not an error.
    virtual Status read(const Handle& handle, std::uint8_t* buffer, unsigned count, unsigned& got) = 0;
    virtual Status getQueueStatus(const Handle& handle, unsigned& queued) = 0;
    // Waits up to timeoutMs for received bytes and gives the count queued
    // then (0 after the time-out). A wakeWaiters on the handle, its close or
    // the loss of the device end the wait at once. This default, for drivers
    // that do not signal arrivals, looks at the queue in short steps.
    virtual Status waitForReceive(const Handle& handle, unsigned timeoutMs, unsigned& queued);
    // Ends the current wait on the handle, or the next one when none runs.
    virtual Status wakeWaiters(const Handle&) { return kOk; }
    virtual Status getStatus(const Handle& handle, unsigned& rxQueue, unsigned& txQueue, unsigned& events) = 0;
    virtual Status resetDevice(const Handle& handle) = 0;
    virtual Status close(const Handle& handle) = 0;
};

// Calls look() every Driver::kReceivePollStep until it answers true or
// timeoutMs has passed: the wait of a transport that does not signal arrivals.
template <typename Look>
void pollForReceive(unsigned timeoutMs, Look look)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!look()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(Driver::kReceivePollStep, deadline - now));
    }
}

// The process's driver; the platform driver until another is installed.
std::shared_ptr<Driver> driver();
void installDriver(std::shared_ptr<Driver> driver);

}  // namespace ftdi
