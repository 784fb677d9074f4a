#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Our own layer in place of libusb for the Quivo sensors on USB: the calls
// and result codes the Quivo USB wrapper relies on. A process installs one
// bus: the platform bus on libusb (the default) or the simulated sensors.
namespace qusb {

// Results: 0 success, negative failures (the numbers libusb uses).
enum Result : int {
    kSuccess = 0,
    kErrorIo = -1,
    kErrorInvalidParam = -2,
    kErrorAccess = -3,
    kErrorNoDevice = -4,
    kErrorNotFound = -5,
    kErrorBusy = -6,
    kErrorTimeout = -7,
    kErrorOverflow = -8,
    kErrorPipe = -9,
    kErrorInterrupted = -10,
    kErrorNoMem = -11,
    kErrorNotSupported = -12,
    kErrorOther = -99,
};

enum class EndpointType { kControl, kIsochronous, kBulk, kInterrupt };

struct Endpoint {
    std::uint8_t address = 0;  // bit 7 set: IN
    EndpointType type = EndpointType::kBulk;
};

// One interface of configuration 0, as its first alternate setting shows it.
struct Interface {
    int number = 0;
    std::vector<Endpoint> endpoints;
};

struct DeviceInfo {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    int bus = 0;
    int port = 0;
    std::uint8_t address = 0;
};

// A device of the bus's list; each bus derives its own state from it.
class Device {
public:
    virtual ~Device() = default;
};
using DevicePtr = std::shared_ptr<Device>;

// An open device; closed by Bus::close.
class Handle {
public:
    virtual ~Handle() = default;
};
using HandlePtr = std::shared_ptr<Handle>;

enum class TransferStatus { kCompleted, kError, kTimedOut, kCancelled, kStall, kNoDevice, kOverflow };

// An asynchronous bulk IN transfer with a buffer of its own. Its completion
// runs on the thread that handles the bus's events; after a completion the
// transfer is idle until submitted again.
class Transfer {
public:
    using Completion = std::function<void(TransferStatus status, const std::uint8_t* data, int length)>;
    virtual ~Transfer() = default;
    virtual int submit() = 0;
    // Asks an in-flight transfer to end; its completion then comes with
    // kCancelled (or with what it had already received).
    virtual int cancel() = 0;
};
using TransferPtr = std::shared_ptr<Transfer>;

class Bus {
public:
    virtual ~Bus() = default;

    virtual int init() = 0;
    virtual void exit() = 0;

    virtual int listDevices(std::vector<DevicePtr>& devices) = 0;
    virtual int deviceInfo(const DevicePtr& device, DeviceInfo& info) = 0;
    virtual int configuration(const DevicePtr& device, std::vector<Interface>& interfaces) = 0;

    virtual int open(const DevicePtr& device, HandlePtr& handle) = 0;
    virtual void close(const HandlePtr& handle) = 0;
    virtual int claimInterface(const HandlePtr& handle, int number) = 0;
    virtual int releaseInterface(const HandlePtr& handle, int number) = 0;
    virtual int resetDevice(const HandlePtr& handle) = 0;
    // A control request without data.
    virtual int controlTransfer(const HandlePtr& handle, std::uint8_t requestType, std::uint8_t request,
                                std::uint16_t value, std::uint16_t index, unsigned timeoutMs) = 0;
    // A synchronous bulk transfer; IN when bit 7 of the endpoint is set.
    virtual int bulkTransfer(const HandlePtr& handle, std::uint8_t endpoint, std::uint8_t* data, int length,
                             int& transferred, unsigned timeoutMs) = 0;

    // A bulk IN transfer of up to bufferSize bytes, not yet submitted.
    virtual TransferPtr makeBulkInTransfer(const HandlePtr& handle, std::uint8_t endpoint, int bufferSize,
                                           Transfer::Completion completion) = 0;
    // Runs the completions that are due, waiting up to timeoutMs for one.
    virtual int handleEvents(unsigned timeoutMs) = 0;
    // Ends the current handleEvents at once (or the next one when none runs).
    virtual void interruptEvents() = 0;

    // Calls changed on each arrival or removal of a device, where the bus
    // learns of them itself; false when it does not (the engine's own
    // hot-plug notice or a rescan then finds the change).
    virtual bool setHotplugHandler(std::function<void()> changed) = 0;
};

// The process's bus; the platform bus on libusb until another is installed.
std::shared_ptr<Bus> bus();
void installBus(std::shared_ptr<Bus> bus);
std::shared_ptr<Bus> createLibUsbBus();

}  // namespace qusb
