// Bytes as they arrive from a Quivo sound sensor: channel announcements that
// swap the unit's configuration, data frames of level samples or ADPCM
// blocks, cut into notifications of varying size, each batch taken by the
// sound unit's read; and the ADPCM decoder straight on the same bytes.
#include "devices/quivo/QxrBleSoundAdapter.h"
#include "sensors/quivo/QXRSU_Sound.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "QuivoSoundFuzz: %s\n", what);
    std::abort();
}

void decoder(const std::uint8_t* data, std::size_t size)
{
    using namespace core::su_qxr_Sound;
    std::uint8_t block[kBlockBytes] = {};
    std::memcpy(block, data, std::min<std::size_t>(size, kBlockBytes));
    std::int16_t out[kBlockSamples + 1];
    out[kBlockSamples] = 0x5A5A;
    const int count = size > 0 ? data[0] * 2 - 100 : 0;
    const int n = decodeAdpcmBlock(block, out, count);
    if (n != std::clamp(count, 0, kBlockSamples))
        fail("decoded count differs from the count asked");
    if (out[kBlockSamples] != 0x5A5A)
        fail("decoder wrote past one block");
    for (int i = 0; i < n; ++i)
        if (out[i] < -32767)
            fail("sample below -32767");
}

}  // namespace

// The first byte picks the configuration to start in and how the rest is cut.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    decoder(data + 1, size - 1);

    auto adapter = std::make_shared<core::CQxrBleSoundAdapter>(20);
    auto now = std::make_shared<std::atomic<long long>>(0);
    adapter->setSleep([now](std::chrono::milliseconds d) { *now += d.count(); });
    adapter->setClock([now] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load())); });
    adapter->setSendFunction([](std::string, bool, std::pair<int, int>) { return 0; });
    auto* unit = core::attachSensor<core::CQXRSU_Sound>(adapter);
    unit->activate(true);
    if (control & 1) {
        const std::vector<std::uint8_t> signal{0xB5, 23, 1, 0xA1, 0, 0, 0, 0, 0, 0xE8, 3, 0, 0, 0x80,
                                               0xE8, 3, 0x80, 0, 0, 0x80, 0, 0, 0x80};
        adapter->onDataReceived(signal);
    }
    adapter->startRecording();

    std::uint8_t cut = control;
    for (std::size_t at = 1; at < size;) {
        cut = static_cast<std::uint8_t>(cut * 29 + 7);
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + cut % 160);
        adapter->onDataReceived(std::vector<std::uint8_t>(data + at, data + at + chunk));
        at += chunk;
        const bool signal = unit->getSensorMode() == 1;
        const int read = unit->readValues();
        const auto [count, values] = unit->getSamples();
        if (count < 0 || count > core::CSensor::kSampleCapacity)
            fail("sample count out of the sample area");
        if (read >= 0 && signal && count % core::su_qxr_Sound::kBlockSamples != 0)
            fail("signal values not in whole blocks");
        (void)values;
    }
    adapter->setSensor(nullptr);
    adapter.reset();
    return 0;
}
