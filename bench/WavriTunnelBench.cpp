// Frames through the Wavri-Link 2 tunnel over loopback, adapter against the
// simulated peer: request/reply round trips, and streamed data frames taken
// through the adapter's receive path.
#include "devices/tarvo4/TCPT4WavriLink2Adapter.h"
#include "devices/tarvo4/platform/SimulatedWavriLink2.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Simulated peer and adapter joined over loopback. The peer's clock reads ns, so its time moves
// only when a benchmark adds to ns. Members are built in order: ns before the peer whose clock
// lambda reads it, and the peer before the adapter that opens to its port.
struct Tunnel {
    std::atomic<std::int64_t> ns{0};
    sim::CSimulatedWavriLink2 peer{sim::WavriLink2Setup{"Wavri-Link-2_bench", 1},
                                   sim::WavriLink2Options{0, [this] {
                                       return sim::Clock::time_point(std::chrono::nanoseconds(ns.load()));
                                   }}};
    core::CTCPT4WavriLink2Adapter adapter;

    // Points the adapter at the peer's tunnel port on loopback and opens it; returns true only
    // when connect succeeds.
    bool open()
    {
        adapter.setHost("127.0.0.1");
        adapter.setPort(peer.tunnelPort());
        adapter.setSerialNumber("Wavri_Link_2_bench");
        adapter.open();
        return adapter.connect();
    }
};

// One acknowledged parameter write per iteration: two tunnel frames.
void BM_WavriTunnelRoundTrip(benchmark::State& state)
{
    Tunnel tunnel;
    if (!tunnel.open()) {
        state.SkipWithError("tunnel did not open");
        return;
    }
    for (auto _ : state) {
        // A reply of 1 counts as acknowledged; anything else ends the run skipped.
        if (tunnel.adapter.setSensorChannelMask(0, 1) != 1) {
            state.SkipWithError("no acknowledgement");
            break;
        }
    }
    // Each iteration is one request and one reply, so frames are twice the iterations, reported
    // per second by kIsRate.
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(2 * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WavriTunnelRoundTrip)->UseRealTime();

// A recording at 10 kHz on one channel (50 sets a frame): each iteration
// lets 200 ms of samples fall due and reads them all.
void BM_WavriTunnelDataFrames(benchmark::State& state)
{
    // At 10000 Hz, a 200 ms step makes 2000 sample sets due, which is 40 frames of 50.
    constexpr int kSetsPerFrame = 50;
    constexpr int kSetsPerStep = 2000;
    Tunnel tunnel;
    if (!tunnel.open() || tunnel.adapter.setSensorChannelMask(0, 1) != 1 ||
        tunnel.adapter.setMeasuringRateInHz(0, 10000.0f, 1) != 1 || tunnel.adapter.startRecording() != 1) {
        state.SkipWithError("recording did not start");
        return;
    }
    // Spins until the peer reports measuring, so that the first clock step lands on a running
    // recording.
    while (!tunnel.peer.isMeasuring())
        std::this_thread::yield();
    // Read buffer far larger than the 2000 sets of one step; count is reset to its size before
    // each read.
    std::vector<int> values(100000);
    long long delivered = 0;
    long long due = 0;
    for (auto _ : state) {
        // Advances the simulated clock by one step, which makes 2000 more sets due at the peer.
        tunnel.ns += std::chrono::nanoseconds(200ms).count();
        due += kSetsPerStep;
        // Reads until every set due so far has arrived. A read that yields nothing waits up to 5 s
        // for new data, and a timeout ends the run skipped.
        while (delivered < due) {
            // The arrival count is taken before the read and handed to waitForData, so the wait is
            // judged against the state before that read.
            const auto seen = tunnel.adapter.dataArrivals();
            int index = 0;
            int channels = 1;
            int count = static_cast<int>(values.size());
            if (tunnel.adapter.readMeasuredValues(&index, &channels, values.data(), &count) == 0 && count > 0) {
                delivered += count;
                continue;
            }
            if (!tunnel.adapter.waitForData(seen, 5s)) {
                state.SkipWithError("data stopped");
                return;
            }
        }
    }
    tunnel.adapter.stopRecording();
    // Frames are derived from the sets read at 50 per frame; integer division drops a partial
    // frame.
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(delivered / kSetsPerFrame),
                                                    benchmark::Counter::kIsRate);
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WavriTunnelDataFrames)->UseRealTime();

}  // namespace
