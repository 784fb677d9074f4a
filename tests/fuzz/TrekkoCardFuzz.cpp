// Bytes a data logger sends for its memory card: the check answer, the file
// listing and a file's content, read by the adapter over a transport that
// answers every request with the input. The first byte cuts the reads.
#include "devices/tarvo4/USBT4TrekkoLinkAdapter.h"
#include "tests/devices/tarvo4/QueueTransport.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// A transport whose queue holds the input again after every write, handed
// out in pieces of chunk bytes.
class ReplayTransport : public QueueTransport {
public:
    ReplayTransport(const std::uint8_t* data, std::size_t size, int chunk) : m_input(data, data + size), m_chunk(chunk)
    {
    }

    int write(const std::uint8_t*, int count) override
    {
        queue = m_input;
        return count;
    }
    int getQueueStatus() override { return static_cast<int>(std::min(m_chunk, queue.size())); }

private:
    const std::vector<std::uint8_t> m_input;
    const std::size_t m_chunk;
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
