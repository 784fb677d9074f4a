// Bytes as they arrive from the Quivo sensors with adapters of their own:
// the rotary motion sensor's frames, the radioactivity sensor's counts and
// buzzer replies, the Stirling engine's calibration replies and angle marks,
// cut into transfers of varying size; and the rotary frame decoder straight
// on the same bytes.
#include "core/QxrChannel.h"
#include "devices/quivo/QxrBleRadioactivityAdapter.h"
#include "devices/quivo/QxrBleRotaryMotionAdapter.h"
#include "devices/quivo/USBQXRStirlingEngineAdapter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Prints the reason to standard error and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "QuivoKindsFuzz: %s\n", what);
    std::abort();
}

void decoder(const std::uint8_t* data, std::size_t size)
{
    // The decoder gets a vector of exactly the input's bytes.
    const std::vector<std::uint8_t> copy(data, data + size);
    core::qxr::RotaryFrame frame;
    // Only frames the decoder fully accepts are checked for their size.
    if (core::qxr::decodeRotaryFrame(copy, frame) != core::qxr::RotaryFrameResult::kOk)
        return;
    // Every sample and the trailer lie inside the message.
    if (3 + copy[2] + 2 * frame.blocks.size() + 4 * frame.sampleCount() + 4 > std::min<std::size_t>(size, copy[1]))
        fail("decoded more than the message holds");
}

// A hand-off must be whole groups within the room given.
void checkHandOff(core::CQxrBleAdapter& adapter, int room)
{
    // One slot past the room holds a marker that the hand-off must not overwrite.
    std::vector<std::int32_t> buffer(static_cast<std::size_t>(room) + 1, 0x5A5A5A5A);
    int status = 0, channels = 0, length = room;
    // On a refused hand-off only the length is checked, and it must be zero.
    if (adapter.getRecordedData(status, channels, buffer.data(), length) < 0) {
        if (length != 0)
            fail("failed hand-off with a length");
        return;
    }
    if (buffer[static_cast<std::size_t>(room)] != 0x5A5A5A5A)
        fail("hand-off wrote past the room given");
    // Unlike the plain adapter's check, no upper bound is set on the channel count.
    if (length <= 0 || length > room || channels < 1)
        fail("hand-off length or channel count out of range");
    // Each group is the channel count's sample counts followed by that many samples, and none may
    // run past the length.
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

}  // namespace

// The first byte picks the adapter, its mode and how the rest is cut.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    decoder(data + 1, size - 1);

    std::shared_ptr<core::CQxrBleAdapter> adapter;
    core::CQxrBleRotaryMotionAdapter* rotary = nullptr;
    core::CQxrBleRadioactivityAdapter* radioactivity = nullptr;
    core::CUSBQXRStirlingEngineAdapter* stirling = nullptr;
    // control % 3 picks the adapter; the typed pointer of that kind alone is set, so the
    // kind-specific calls below run for one adapter only.
    switch (control % 3) {
    case 0: {
        auto a = std::make_shared<core::CQxrBleRotaryMotionAdapter>(20);
        rotary = a.get();
        adapter = a;
        break;
    }
    case 1: {
        auto a = std::make_shared<core::CQxrBleRadioactivityAdapter>(20);
        radioactivity = a.get();
        adapter = a;
        break;
    }
    default: {
        // The Stirling engine adapter is built with 21 where the other two get 20.
        auto a = std::make_shared<core::CUSBQXRStirlingEngineAdapter>(21);
        stirling = a.get();
        adapter = a;
        break;
    }
    }
    adapter->setSleep([](std::chrono::milliseconds) {});
    adapter->setSendFunction([](std::string, bool, std::pair<int, int>) { return 0; });
    std::vector<std::unique_ptr<core::CQxrChannel>> channels;
    std::vector<core::CQxrChannel*> pending;
    // Five channels, numbered 1 to 5, are listed as waiting for their information.
    for (int number = 1; number <= 5; ++number) {
        channels.push_back(std::make_unique<core::CQxrChannel>(adapter, number));
        pending.push_back(channels.back().get());
    }
    adapter->setChannelList(pending);
    if (radioactivity)
        radioactivity->selectGateTime((control >> 2) % 8);
    if (stirling)
        stirling->requestCalibration(channels[(control >> 2) % 2].get());
    const int modes[] = {0, 1, 4, 2};
    // Bits 5 and 6 pick the mode: control 0x40 gives index 2, so mode 4.
    adapter->setMode(modes[(control >> 5) % 4]);

    std::uint8_t cut = control;
    for (std::size_t at = 1; at < size;) {
        cut = static_cast<std::uint8_t>(cut * 29 + 7);
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + cut % 80);
        adapter->onDataReceived(std::vector<std::uint8_t>(data + at, data + at + chunk));
        at += chunk;
        // The room changes with every chunk, 1 to 253 ints in steps of 4.
        checkHandOff(*adapter, 1 + cut % 64 * 4);
        if (rotary) {
            int idle[16];
            // Starts at -1, so a count that is never written fails the check.
            int count = -1;
            rotary->takeIdleSamples(16, count, idle);
            if (count < 0 || count > 16)
                fail("idle samples beyond the room given");
        } else if (!(cut & 3)) {
            int values[5] = {};
            adapter->getSingleValues(1, 5, values);
        }
    }
    // Four large reads drain what is left after the stream.
    for (int i = 0; i < 4; ++i)
        checkHandOff(*adapter, 4096);
    // Closed before the channels and the adapter are destroyed at return.
    adapter->close();
    return 0;
}
