// Bytes as they arrive from a dual photogate: cut into notifications and
// taken by its adapter while it records, gate reports making and deleting
// the unit's channels, and every hand-off evaluated by the unit in the mode
// the first byte picks; and the gate-event decoder straight on the bytes.
#include "devices/quivo/QxrBlePhotogateAdapter.h"
#include "devices/quivo/QxrGateEvents.h"
#include "sensors/quivo/QXRSU_DualPhotogate.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "QuivoPhotogateFuzz: %s\n", what);
    std::abort();
}

void checkRead(core::CQXRSU_DualPhotogate& unit)
{
    unit.readValues();
    const auto [count, samples] = unit.getSamples();
    if (count < 0 || count > core::CQXRSU_DualPhotogate::kMaxValues)
        fail("more values than one read gives");
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(samples[count + i]))
            fail("a value without a finite time");
}

}  // namespace

// Byte 0: mode (0..5) and rate; byte 1: the channels shown; the rest the
// sensor's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    {
        std::vector<std::int32_t> ints;
        const auto copy = std::make_unique<std::uint8_t[]>(size);
        std::memcpy(copy.get(), data, size);
        const int events = core::qxr::decodeGateEvents(core::qxr::Bytes(copy.get(), size), ints);
        if (events >= 0 && ints.size() != std::size_t(events) * 3)
            fail("event count and ints differ");
        if (events > 51)
            fail("more events than a frame holds");
    }

    const int mode = data[0] % 6;
    const float rates[] = {1000.0f, 100.0f, 10.0f, 1.0f, 0.5f, 7.0f, 2000.0f, 1e6f};
    auto adapter = std::make_shared<core::CQxrBleDualPhotogateAdapter>(20);
    adapter->setSleep([](std::chrono::milliseconds) {});
    adapter->setSendFunction([](std::string, bool, std::pair<int, int>) { return 0; });
    auto* unit = core::attachSensor<core::CQXRSU_DualPhotogate>(adapter);
    unit->activate(true);
    unit->setSensorMode(mode);
    unit->setChannelMask(0, data[1] | (data[1] & 0x80 ? 0xF80 : 0));
    adapter->setMeasuringRateInHz(0, rates[(data[0] >> 3) % 8], 1);
    unit->setMode(1);
    adapter->startRecording();

    std::uint8_t cut = data[0];
    for (std::size_t at = 2; at < size;) {
        cut = static_cast<std::uint8_t>(cut * 29 + 7);
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + cut % 64);
        adapter->onDataReceived(std::vector<std::uint8_t>(data + at, data + at + chunk));
        at += chunk;
        if (cut & 1)
            checkRead(*unit);
    }
    for (int i = 0; i < 4; ++i)
        checkRead(*unit);
    unit->setMode(0);
    unit->activate(false);
    adapter->setSensor(nullptr);
    return 0;
}
