// Bytes as they arrive from a Quivo sensor: assembled into messages by the
// adapter's receive path, cut into notifications of varying size, while it
// records or polls idle values, with channels waiting for their information;
// and the protocol's decoders straight on the same bytes.
#include "core/QxrChannel.h"
#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrProtocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Prints the reason to standard error and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "QuivoFrameFuzz: %s\n", what);
    std::abort();
}

// A hand-off must be whole groups: per group the channel count's sample
// counts, then that many samples.
void checkHandOff(core::CQxrBleAdapter& adapter, int room)
{
    // One slot past the room holds a marker; the hand-off must leave it untouched.
    std::vector<std::int32_t> buffer(static_cast<std::size_t>(room) + 1, 0x5A5A5A5A);
    int status = 0, channels = 0, length = room;
    // The length goes in as the room and comes back as the number of ints written.
    const int answer = adapter.getRecordedData(status, channels, buffer.data(), length);
    if (buffer[static_cast<std::size_t>(room)] != 0x5A5A5A5A)
        fail("hand-off wrote past the room given");
    // A refused hand-off must report zero length.
    if (answer < 0) {
        if (length != 0)
            fail("failed hand-off with a length");
        return;
    }
    if (length <= 0 || length > room || channels < 1 || channels > core::qxr::kMaxBlocks)
        fail("hand-off length or channel count out of range");
    // Walks the groups: with 2 channels and [1, 2, a, b, c], the counts 1 and 2 announce 3
    // samples, so the next group would start at 2 + 3 = 5, which is the end.
    for (int at = 0; at < length;) {
        if (at + channels > length)
            fail("hand-off group cut in its counts");
        long samples = 0;
        for (int c = 0; c < channels; ++c) {
            if (buffer[at + c] < 0)
                fail("negative sample count");
            samples += buffer[at + c];
        }
        at += channels + static_cast<int>(samples);
        if (at > length)
            fail("hand-off group cut in its samples");
    }
}

void decoders(const std::uint8_t* data, std::size_t size)
{
    // The decoders read a heap copy of exactly the input's size, one byte when empty so the
    // pointer is valid, so reads past the end leave the allocation.
    const auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(size, 1));
    if (size)
        std::memcpy(copy.get(), data, size);
    const core::qxr::Bytes bytes(copy.get(), size);

    QxrCalibrationRecord record;
    core::qxr::decodeChannelInfo(bytes, record);
    int values[4] = {};
    // Given room for 4, a larger count means it claims values it had no place for.
    if (core::qxr::decodeIdleValues(bytes, values, 4) > 4)
        fail("more idle values than room");
    core::qxr::Identification id;
    core::qxr::decodeIdentification(bytes, id);
    core::qxr::FrameBatch batch;
    batch.addFrame(bytes);
    std::vector<std::int32_t> group;
    batch.appendGroup(group);
    if (group.size() != batch.groupSize())
        fail("group size differs from what was appended");
    const core::qxr::OfflineEntry entry = core::qxr::decodeOfflineEntry(bytes);
    // An entry the plausibility test accepts must have a month of 12 or less and an hour of 23 or
    // less.
    if (core::qxr::isPlausibleOfflineEntry(entry) && (entry.month > 12 || entry.hour > 23))
        fail("implausible offline entry accepted");
    std::ostringstream json;
    core::qxr::writeOfflineEntryJson(json, entry);
    std::vector<std::uint8_t> hex;
    // The same raw bytes are also read as hex text.
    core::qxr::fromHex(std::string(reinterpret_cast<const char*>(data), size), hex);
}

}  // namespace

// The first byte picks the mode, the channels waiting and how the rest is cut.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    decoders(data + 1, size - 1);

    auto adapter = std::make_shared<core::CQxrBleAdapter>(20);
    adapter->setSleep([](std::chrono::milliseconds) {});
    adapter->setSendFunction([](std::string, bool, std::pair<int, int>) { return 0; });
    std::vector<std::unique_ptr<core::CQxrChannel>> channels;
    std::vector<core::CQxrChannel*> pending;
    // One to four channels, control % 4 + 1: control 6 gives 3, all waiting for their information.
    for (int number = 1; number <= 1 + control % 4; ++number) {
        channels.push_back(std::make_unique<core::CQxrChannel>(adapter, number));
        pending.push_back(channels.back().get());
    }
    adapter->setChannelList(pending);
    const bool recording = control & 0x80;
    if (recording)
        adapter->startRecording();

    std::uint8_t cut = control;
    // The room is 1 to 505 ints in steps of 8: control 0x0C gives 3 * 8 + 1 = 25.
    const int room = 1 + (control >> 2) % 64 * 8;
    for (std::size_t at = 1; at < size;) {
        // Each step mixes the cut byte again, giving chunks of 1 to 80 bytes from the same input
        // every run.
        cut = static_cast<std::uint8_t>(cut * 29 + 7);
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + cut % 80);
        adapter->onDataReceived(std::vector<std::uint8_t>(data + at, data + at + chunk));
        at += chunk;
        if (recording) {
            checkHandOff(*adapter, room);
        } else {
            int idle[3] = {};
            // When not recording, idle values are polled after each chunk instead.
            adapter->getSingleValues(1, 3, idle);
        }
    }
    // An empty notification after the stream must be taken too.
    adapter->onDataReceived({});
    // Eight large reads drain what is left, each still checked group by group.
    for (int i = 0; i < 8; ++i)
        checkHandOff(*adapter, 4096);
    adapter->close();
    return 0;
}
