// Bytes as the methane, ethanol-vapour and weather sensors send them: the
// calibration-point decoder and the weather sensor's 3-byte samples straight
// on the bytes, then the bytes through those adapters' receive paths in
// chunks, with channels waiting for their information and a recording
// running.
#include "core/QxrChannel.h"
#include "devices/quivo/QxrAdapterFactory.h"
#include "devices/quivo/QxrBleMethaneAdapter.h"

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
    std::fprintf(stderr, "QuivoPointsFrameFuzz: %s\n", what);
    std::abort();
}

int weatherWidth(int sampleType, const void*)
{
    return core::qxr::weatherSampleWidth(sampleType);
}

void decoders(const std::uint8_t* data, std::size_t size)
{
    // Copies the input onto the heap at exactly size bytes, with at least 1 so the allocation is
    // never empty, so that any read past the input falls outside the allocation.
    const auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(size, 1));
    if (size)
        std::memcpy(copy.get(), data, size);
    const core::qxr::Bytes bytes(copy.get(), size);
    // Tries point counts 0 to 11 on the same bytes. A decode that succeeds must not come from
    // fewer bytes than pointsChannelInfoLength gives for that count.
    for (int points = 0; points <= 11; ++points) {
        QxrCalibrationRecord record;
        const bool decoded = core::qxr::decodePointsChannelInfo(bytes, points, record);
        if (decoded && size < core::qxr::pointsChannelInfoLength(points))
            fail("points decoded from a message too short for them");
    }
    core::qxr::FrameBatch batch;
    // weatherWidth fits weatherSampleWidth to the callback shape addFrame takes; its context
    // pointer is null and ignored.
    batch.addFrame(bytes, &weatherWidth, nullptr);
    std::vector<std::int32_t> group;
    batch.appendGroup(group);
    // Appending to an empty vector must add exactly groupSize values.
    if (group.size() != batch.groupSize())
        fail("group size differs from what was appended");
}

}  // namespace

// The first byte picks the sensor, the channels waiting and how the rest is cut.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    decoders(data + 1, size - 1);

    static const int kTypes[] = {10040, 10042, 10044};
    // control % 3 picks the sensor type, e.g. control 133 gives 133 % 3 = 1, type 10042.
    auto adapter = core::makeQxrAdapter(kTypes[control % 3], 20);
    // Sleeps return at once and sends report 0, so receiving never waits on a device.
    adapter->setSleep([](std::chrono::milliseconds) {});
    adapter->setSendFunction([](std::string, bool, std::pair<int, int>) { return 0; });
    std::vector<std::unique_ptr<core::CQxrChannel>> channels;
    std::vector<core::CQxrChannel*> pending;
    // One to three channels, from 1 + (control >> 2) % 3; for control 133 that is 1 + 33 % 3 = 1.
    for (int number = 1; number <= 1 + (control >> 2) % 3; ++number) {
        channels.push_back(std::make_unique<core::CQxrChannel>(adapter, number));
        pending.push_back(channels.back().get());
    }
    adapter->setChannelList(pending);
    if (control & 0x80)
        adapter->startRecording();

    std::uint8_t cut = control;
    for (std::size_t at = 1; at < size;) {
        // The seed steps as cut * 29 + 7 mod 256 and sets chunks of 1 to 64 bytes; for control 133
        // it becomes 3864 mod 256 = 24, a 25-byte chunk.
        cut = static_cast<std::uint8_t>(cut * 29 + 7);
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + cut % 64);
        adapter->onDataReceived(std::vector<std::uint8_t>(data + at, data + at + chunk));
        at += chunk;
    }
    // One slot beyond the 4096 offered holds a marker, so a write past the given room changes it.
    std::vector<std::int32_t> out(4097, 0x5A5A5A5A);
    for (int i = 0; i < 8; ++i) {
        int status = 0, count = 0, length = 4096;
        if (adapter->getRecordedData(status, count, out.data(), length) >= 0 && (length <= 0 || length > 4096))
            fail("hand-off length out of range");
        if (out[4096] != 0x5A5A5A5A)
            fail("hand-off wrote past the room given");
    }
    adapter->close();
    return 0;
}
