#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The only access to the FTDI USB-serial driver. Every operation answers 1
// (or a count) on success and -1 (false, "ERROR") on failure; driver status
// codes are not passed on. Each instance serialises its own driver calls.
class IFTDIWrapper {
public:
    virtual ~IFTDIWrapper() = default;

    // Opens the device named by the key getSerialNumber gave for it.
    virtual int openPort(const std::string& key) = 0;
    virtual int configurePort(int baudRate, int wordLength, int stopBits, int parity, int flowControl,
                              int readTimeoutMs, int writeTimeoutMs) = 0;
    // Lists the devices; their number, or -1.
    virtual int scanDevices() = 0;
    virtual bool isDeviceOpen(int index) = 0;
    virtual std::string getSerialNumber(int index) = 0;
    virtual std::string getDescription(int index) = 0;
    virtual int purge(bool transmit, bool receive) = 0;
    virtual int write(const std::uint8_t* bytes, int count) = 0;
    virtual int getQueueStatus() = 0;
    // Reads up to count bytes, fewer when the read time-out runs out.
    virtual int read(std::uint8_t* buffer, int count) = 0;
    // Waits up to timeoutMs for received bytes without holding up the other
    // calls: the count queued (0 after the time-out), or -1. wakeWaiter ends
    // it at once (or the next one, when none runs). This default looks at the
    // queue in short steps.
    virtual int waitForReceive(int timeoutMs);
    virtual void wakeWaiter() {}
    virtual int resetDevice() = 0;
    virtual int closePort() = 0;
    virtual int getStatus() = 0;
    // Marks the port as streaming a recording (the adapter's record thread).
    virtual void setBusy(bool busy) {}
};

// The wrapper kind this platform uses: the driver's own enumeration, keyed by
// serial number.
std::unique_ptr<IFTDIWrapper> createFTDIWrapper();
