// Messages as a Wavri-Link 2 sends them on its tunnel, handed to the
// adapter's message handler, interleaved with reads of the recorded values.
#include "devices/tarvo4/TCPT4WavriLink2Adapter.h"
#include "tests/fuzz/Tarvo4Receive.h"

#include <cstdint>
#include <memory>

namespace {

constexpr const char* kTarget = "WavriTunnelFuzz";

void read(core::CTCPT4WavriLink2Adapter& adapter, int channels, int capacity)
{
    // Exactly as long as the read may fill, so a write past it is caught.
    auto values = std::make_unique<int[]>(static_cast<std::size_t>(std::max(capacity, 1)));
    int index = -1;
    int count = capacity;
    int perSet = channels;
    const int result = adapter.readMeasuredValues(&index, &perSet, values.get(), &count);
    if (result != 0 && result != -1 && result != -2 && result != -3)
        t4fuzz::fail(kTarget, "readMeasuredValues answered an unknown code");
    if (count < 0 || count > capacity || (result == 0 && channels > 0 && count % channels != 0))
        t4fuzz::fail(kTarget, "readMeasuredValues handed over a wrong count");
    if (result != 0 && count != 0)
        t4fuzz::fail(kTarget, "a failed read handed over values");
}

}  // namespace

// Byte 0: the channel count (bits 0-2, 0 to 7) and whether a recording was
// started (bit 3). Then records: a length byte L and L message bytes; L = 0
// is a read whose capacity is the next byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static auto adapter = std::make_unique<core::CTCPT4WavriLink2Adapter>();
    const int channels = data[0] & 0x07;
    adapter->setSensorId(1);
    if (data[0] & 0x08)
        adapter->beginReceiving();
    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = data[at++];
        if (length == 0) {
            const int capacity = at < size ? data[at++] : 0;
            read(*adapter, channels, capacity);
            continue;
        }
        const std::size_t n = std::min(length, size - at);
        const auto message = t4fuzz::exactCopy(data + at, n);
        adapter->receiveMessage(message.get(), n);
        at += n;
    }
    read(*adapter, channels, 64);
    int single[5];
    adapter->getSingleValues(1, 1 + data[0] % 5, single);
    // Whatever the input left behind goes before the next one.
    adapter->beginReceiving();
    return 0;
}
