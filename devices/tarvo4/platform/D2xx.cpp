#include "devices/tarvo4/platform/D2xx.h"

#include "devices/tarvo4/platform/Installed.h"

#include <iostream>
#include <mutex>

namespace ftdi {
namespace {

// There is no FTDI driver library on this platform: nothing is listed and
// nothing opens. The console learns it once.
class CPlatformDriver : public Driver {
public:
    Status createDeviceInfoList(unsigned& count) override {
        announce();
        count = 0;
        return kOk;
    }
    Status getDeviceInfoDetail(unsigned, DeviceDetail&) override { return kDeviceNotFound; }
    Status setVidPid(unsigned, unsigned) override { return kOk; }
    Status openEx(const std::string&, int, Handle& handle) override {
        announce();
        handle.reset();
        return kDeviceNotFound;
    }
    Status setBaudRate(const Handle&, unsigned) override { return kInvalidHandle; }
    Status setDataCharacteristics(const Handle&, int, int, int) override { return kInvalidHandle; }
    Status setFlowControl(const Handle&, int, int, int) override { return kInvalidHandle; }
    Status setTimeouts(const Handle&, unsigned, unsigned) override { return kInvalidHandle; }
    Status purge(const Handle&, int) override { return kInvalidHandle; }
    Status write(const Handle&, const std::uint8_t*, unsigned, unsigned& written) override {
        written = 0;
        return kInvalidHandle;
    }
    Status read(const Handle&, std::uint8_t*, unsigned, unsigned& got) override {
        got = 0;
        return kInvalidHandle;
    }
    Status getQueueStatus(const Handle&, unsigned& queued) override {
        queued = 0;
        return kInvalidHandle;
    }
    Status getStatus(const Handle&, unsigned& rxQueue, unsigned& txQueue, unsigned& events) override {
        rxQueue = txQueue = events = 0;
        return kInvalidHandle;
    }
    Status resetDevice(const Handle&) override { return kInvalidHandle; }
    Status close(const Handle&) override { return kInvalidHandle; }

private:
    void announce() {
        std::call_once(m_announced, [] {
            std::cout << "No FTDI driver on this platform: no Tarvo4 interfaces on USB" << std::endl;
        });
    }

    std::once_flag m_announced;
};

}  // namespace

Status Driver::waitForReceive(const Handle& handle, unsigned timeoutMs, unsigned& queued)
{
    Status status = kOk;
    pollForReceive(timeoutMs, [&] {
        status = getQueueStatus(handle, queued);
        return status != kOk || queued > 0;
    });
    return status;
}

namespace {

using InstalledDriver = platform::Installed<Driver, CPlatformDriver>;

}  // namespace

std::shared_ptr<Driver> driver() { return InstalledDriver::get(); }

void installDriver(std::shared_ptr<Driver> driver) { InstalledDriver::install(std::move(driver)); }

}  // namespace ftdi
