#pragma once

#include "devices/tarvo4/FTDIWrapper.h"
#include "devices/tarvo4/platform/D2xx.h"
#include "devices/tarvo4/platform/UsbRegistry.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The enumeration variant: devices come from the driver's own device-info
// list and open by serial number.
class CWinFTDIWrapper : public virtual IFTDIWrapper {
public:
    // Without a driver, each call goes to the process's driver (ftdi::driver()).
    explicit CWinFTDIWrapper(std::shared_ptr<ftdi::Driver> driver = {});
    ~CWinFTDIWrapper() override = default;

    int openPort(const std::string& key) override;
    int configurePort(int baudRate, int wordLength, int stopBits, int parity, int flowControl, int readTimeoutMs,
                      int writeTimeoutMs) override;
    int scanDevices() override;
    bool isDeviceOpen(int index) override;
    std::string getSerialNumber(int index) override;
    std::string getDescription(int index) override;
    int purge(bool transmit, bool receive) override;
    int write(const std::uint8_t* bytes, int count) override;
    int getQueueStatus() override;
    int read(std::uint8_t* buffer, int count) override;
    int waitForReceive(int timeoutMs) override;
    void wakeWaiter() override;
    int resetDevice() override;
    int closePort() override;
    int getStatus() override;

protected:
    std::shared_ptr<ftdi::Driver> currentDriver() const;
    // Stores the open handle and its driver; the caller holds the call mutex.
    void adoptHandle(ftdi::Handle handle, std::shared_ptr<ftdi::Driver> driver);
    // The driver's details of a listed device; false when the call failed.
    bool detailAt(int index, ftdi::DeviceDetail& detail);
    // Runs one driver call on the open handle under the call mutex; false when
    // no handle is open or the call failed (or threw).
    bool handleCall(const std::function<ftdi::Status(ftdi::Driver&, const ftdi::Handle&)>& call);
    // handleCall for a call that counts bytes into its last argument: the
    // count, or -1.
    int countingCall(const std::function<ftdi::Status(ftdi::Driver&, const ftdi::Handle&, unsigned&)>& call);

    std::mutex m_callMutex;                      // held for exactly one driver call
    ftdi::Handle m_handle;                       // guarded by m_callMutex; null until openPort succeeds
    std::shared_ptr<ftdi::Driver> m_openDriver;  // guarded by m_callMutex; the driver that gave m_handle

private:
    std::shared_ptr<ftdi::Driver> m_driver;  // injected driver, or null for ftdi::driver()
};

// One USB device found by the registry walk.
struct CLinuxDevice {
    std::string productId;  // lowercase hexadecimal, no prefix, e.g. "d095"
    std::string key;        // "mac" + product id (decimal) + "_" + location number (decimal)
    std::string name;       // the USB product name

    bool operator==(const CLinuxDevice& other) const {
        return productId == other.productId && key == other.key && name == other.name;
    }
};

// The registry variant: devices come from a walk of the USB registry, keyed by
// their USB location, and open by location.
class CMacOSFTDIWrapper : public CWinFTDIWrapper {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // Without a registry, each scan walks the process's registry
    // (usbregistry::registry()); without a sleep, purge sleeps for real.
    explicit CMacOSFTDIWrapper(std::shared_ptr<ftdi::Driver> driver = {},
                               std::shared_ptr<usbregistry::Registry> registry = {}, Sleep sleep = {});

    int openPort(const std::string& key) override;
    int scanDevices() override;
    bool isDeviceOpen(int index) override;
    // Both throw std::out_of_range for an index outside the last scan's list.
    std::string getSerialNumber(int index) override;
    std::string getDescription(int index) override;
    int purge(bool transmit, bool receive) override;

    // The location number of a registry entry: highest byte of the location
    // id times 256 plus the device address.
    static std::uint32_t locationNumber(std::uint32_t locationId, std::uint16_t address);
    static std::string deviceKey(std::uint16_t productId, std::uint32_t locationNumber);

private:
    std::shared_ptr<usbregistry::Registry> currentRegistry() const;

    mutable std::mutex m_listMutex;  // guards m_devices
    std::vector<std::shared_ptr<CLinuxDevice>> m_devices;  // first-found order, kept across scans
    std::uint32_t m_productId = 0;       // guarded by m_callMutex; parsed by the last openPort
    std::uint32_t m_locationNumber = 0;  // guarded by m_callMutex; parsed by the last openPort
    std::shared_ptr<usbregistry::Registry> m_registry;
    Sleep m_sleep;
};
