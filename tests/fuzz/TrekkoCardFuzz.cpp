// Bytes a data logger sends for its memory card: the check answer, the file
// listing and a file's content, read by the adapter over a transport that
// answers every request with the input. The first byte cuts the reads.
#include "devices/tarvo4/USBT4TrekkoLinkAdapter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A transport whose queue holds the input again after every write.
class ReplayTransport : public IFTDIWrapper {
public:
    ReplayTransport(const std::uint8_t* data, std::size_t size, int chunk) : m_input(data, data + size), m_chunk(chunk)
    {
    }

    int openPort(const std::string&) override { return 1; }
    int configurePort(int, int, int, int, int, int, int) override { return 1; }
    int scanDevices() override { return 0; }
    bool isDeviceOpen(int) override { return false; }
    std::string getSerialNumber(int) override { return ""; }
    std::string getDescription(int) override { return ""; }
    int purge(bool, bool) override { return 1; }
    int write(const std::uint8_t*, int count) override
    {
        m_queue = m_input;
        m_position = 0;
        return count;
    }
    int getQueueStatus() override { return static_cast<int>(std::min<std::size_t>(m_chunk, left())); }
    int read(std::uint8_t* buffer, int count) override
    {
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), left());
        std::memcpy(buffer, m_queue.data() + m_position, n);
        m_position += n;
        return static_cast<int>(n);
    }
    int resetDevice() override { return 1; }
    int closePort() override { return 1; }
    int getStatus() override { return 0; }

private:
    std::size_t left() const { return m_queue.size() - m_position; }

    const std::vector<std::uint8_t> m_input;
    const std::size_t m_chunk;
    std::vector<std::uint8_t> m_queue;
    std::size_t m_position = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    core::CUSBT4TrekkoLinkAdapter::parseFileList(data + 1, size - 1);
    core::CUSBT4TrekkoLinkAdapter::cardStateOf(data + 1, static_cast<int>(size - 1));

    const int chunk = 1 + data[0] * 4;
    core::AdapterTiming timing{[] { return core::AdapterTiming::Clock::time_point{}; },
                               [](std::chrono::milliseconds) {}};
    core::CUSBT4TrekkoLinkAdapter adapter(std::make_unique<ReplayTransport>(data + 1, size - 1, chunk), timing);
    adapter.listSdCardFiles();
    adapter.loadSdCardFile("230125.KVI", static_cast<int>(size), "fuzz");
    return 0;
}
