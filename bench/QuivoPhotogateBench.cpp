// The dual photogate's event path: B2 gate-event frames into the adapter's
// receive path, the hand-off to the unit and its evaluation into values with
// times, in events per second, for the time modes and the pulse mode.
#include "devices/quivo/QxrBlePhotogateAdapter.h"
#include "sensors/quivo/QXRSU_DualPhotogate.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kEventsPerFrame = 49;
constexpr int kFrames = 40;  // 1960 events per round

// Frames of gates 1 and 2 blocked and freed in turn, 1 ms apart.
std::vector<std::vector<std::uint8_t>> eventFrames()
{
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint32_t time = 1000;
    int k = 0;
    for (int f = 0; f < kFrames; ++f) {
        std::vector<std::uint8_t> frame{0xB2, 6 + 5 * kEventsPerFrame, 0x01, 0x00, 0xBA, 5 * kEventsPerFrame};
        for (int e = 0; e < kEventsPerFrame; ++e, ++k, time += 1000) {
            const int gate = 1 + (k / 2) % 2;
            const int state = k % 2 == 0 ? 1 : 0;
            frame.push_back(static_cast<std::uint8_t>(gate << 4 | state));
            for (int b = 0; b < 4; ++b)
                frame.push_back(static_cast<std::uint8_t>(time >> (8 * b)));
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// A B5 report of a plugged gate.
std::vector<std::uint8_t> gate(int socket)
{
    std::vector<std::uint8_t> b(23, 0);
    b[0] = 0xB5;
    b[1] = 23;
    b[2] = static_cast<std::uint8_t>(socket);
    b[3] = 150;
    b[22] = 0x80;
    return b;
}

void eventPath(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    auto adapter = std::make_shared<core::CQxrBleDualPhotogateAdapter>(20);
    adapter->setSleep([](std::chrono::milliseconds) {});
    adapter->setSendFunction([](std::string, bool, std::pair<int, int>) { return 0; });
    auto* unit = core::attachSensor<core::CQXRSU_DualPhotogate>(adapter);
    unit->activate(true);
    unit->setSensorMode(mode);
    for (int socket = 1; socket <= 2; ++socket)
        adapter->onDataReceived(gate(socket));
    unit->setChannelMask(0, 0x3);
    adapter->setMeasuringRateInHz(0, 1000.0f, 2);
    unit->setMode(1);
    adapter->startRecording();
    const auto frames = eventFrames();

    long long values = 0;
    for (auto _ : state) {
        for (const auto& frame : frames)
            adapter->onDataReceived(frame);
        // Until everything given to the unit has come out of it.
        while (unit->readValues() >= 0 && unit->getSamples().first > 0)
            values += unit->getSamples().first;
        unit->onMeasuringStarted();  // the same times again from a clean state
    }
    state.SetItemsProcessed(state.iterations() * kFrames * kEventsPerFrame);
    state.counters["values"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kAvgIterations);
    unit->setMode(0);
    adapter->setSensor(nullptr);
}
BENCHMARK(eventPath)->Arg(0)->Arg(3)->Arg(5)->ArgName("mode")->Unit(benchmark::kMicrosecond);

}  // namespace
