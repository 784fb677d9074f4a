// Bytes as they arrive from a Quivo drop counter: its frames decoded straight,
// and the whole stream through the drop counter's adapter, recording or idle,
// with a channel callback that knows the sensor's channel codes.
#include "core/QxrChannel.h"
#include "devices/quivo/QxrBleDropCounterAdapter.h"
#include "devices/quivo/QxrDropFrame.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "QuivoDropFrameFuzz: %s\n", what);
    std::abort();
}

void decoder(const std::uint8_t* data, std::size_t size)
{
    const auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(size, 1));
    if (size)
        std::memcpy(copy.get(), data, size);
    core::qxr::DropFrame frame;
    const bool ok = core::qxr::decodeDropFrame(core::qxr::Bytes(copy.get(), size), frame);
    if (!ok && (!frame.ints.empty() || frame.blocks != 0))
        fail("refused frame left values");
    // At most two ints per block byte pair: never more ints than bytes.
    if (ok && frame.ints.size() > size)
        fail("more values than the frame has bytes");
}

void checkHandOff(core::CQxrBleAdapter& adapter)
{
    std::vector<std::int32_t> buffer(257, 0x5A5A5A5A);
    int status = 0, channels = 0, length = 256;
    const int answer = adapter.getRecordedData(status, channels, buffer.data(), length);
    if (buffer[256] != 0x5A5A5A5A)
        fail("hand-off wrote past the room given");
    if (answer < 0 ? length != 0 : (length <= 0 || length > 256 || channels < 1))
        fail("hand-off length or channel count out of range");
}

}  // namespace

// The first byte picks recording or idle and how the rest is cut.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    decoder(data + 1, size - 1);

    auto adapter = std::make_shared<core::CQxrBleDropCounterAdapter>(20);
    adapter->setSleep([](std::chrono::milliseconds) {});
    adapter->setSendFunction([](std::string, bool, std::pair<int, int>) { return 0; });
    core::CQxrChannel channel(adapter, 1);
    adapter->setChannelCallback([&](int code, int) -> core::CQxrChannel* {
        return code == 0x60 || code == 0x14 || code == 0x40 ? &channel : nullptr;
    });
    if (control & 0x80)
        adapter->startRecording();
    std::uint8_t cut = control;
    for (std::size_t at = 1; at < size;) {
        cut = static_cast<std::uint8_t>(cut * 29 + 7);
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + cut % 80);
        adapter->onDataReceived(std::vector<std::uint8_t>(data + at, data + at + chunk));
        at += chunk;
        checkHandOff(*adapter);
    }
    const int pending = adapter->pendingChannelReplies();
    if (pending < 1 || pending > core::CQxrBleDropCounterAdapter::kRepliesPerBurst)
        fail("pending channel replies out of range");
    adapter->setChannelCallback({});
    return 0;
}
