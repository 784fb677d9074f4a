#pragma once

#include "devices/tarvo4/FTDIWrapper.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// A transport with no interface behind it: the port opens and configures,
// and reads hand out the bytes a subclass queued (usually in write).
class QueueTransport : public IFTDIWrapper {
public:
    int openPort(const std::string&) override { return 1; }
    int configurePort(int, int, int, int, int, int, int) override { return 1; }
    int scanDevices() override { return 0; }
    bool isDeviceOpen(int) override { return false; }
    std::string getSerialNumber(int) override { return ""; }
    std::string getDescription(int) override { return ""; }
    int purge(bool, bool) override { return 1; }
    int write(const std::uint8_t*, int count) override { return count; }
    int getQueueStatus() override { return static_cast<int>(queue.size()); }
    int read(std::uint8_t* buffer, int count) override
    {
        const int n = std::min<int>(count, static_cast<int>(queue.size()));
        std::copy_n(queue.begin(), n, buffer);
        queue.erase(queue.begin(), queue.begin() + n);
        return n;
    }
    int resetDevice() override { return 1; }
    int closePort() override { return 1; }
    int getStatus() override { return 0; }

protected:
    std::vector<std::uint8_t> queue;
};
