// A Wavri-Link 2 through the engine executable, on USB and on the network:
// one simulated interface with the electro-physiology unit (one channel) at
// 1000 Hz recorded to one WebSocket client. Samples per second the client's
// data frames reach, and the engine's share of one core while recording, for
// the same unit over both transports.
#include "bench/BenchSupport.h"
#include "bench/EngineBench.h"
#include "tests/support/RoadSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace {

using benchsupport::Clock;
using benchsupport::dataFrameOf;
using benchsupport::EngineRun;
using benchsupport::intAt;
using benchsupport::kStepTimeout;
using benchsupport::left;
using benchsupport::LoadWindow;
using benchsupport::receiveUntil;
using benchsupport::seconds;

// Sensor id of the simulated unit; it goes into the engine's device string, the diagram's channel
// binding and the expected container name.
constexpr int kSensorId = 17;
constexpr int kRateHz = 1000;
// Only data frames that arrive within this window count toward the rate.
constexpr auto kRecordingWindow = 5s;
// Frames arriving this long after the first data frame are read and dropped, so that start-up does
// not enter the rate.
constexpr auto kSettle = 500ms;

// Runs one engine from device setup to stop, with `network` choosing the serial and the device
// string. Each failing step calls engine.fail, and the caller catches the std::exception and marks
// the run skipped.
void measure(benchmark::State& state, bool network)
{
    // Serial under which the interface is expected to be listed; it also names the channel's
    // container below.
    const std::string serial = network ? "bench_wavri" : "SIMWAVRI";
    EngineRun engine(network ? "Wavri-Link 2 network|bench-wavri|" + std::to_string(kSensorId)
                             : "Tarvo4 Wavri-Link 2|SIMWAVRI|" + std::to_string(kSensorId));
    // The setup steps run in order: device listed, diagram created, channel bound to the diagram's
    // id, rate set.
    if (!testsupport::waitForDevice(engine.tab, serial, true, kStepTimeout))
        engine.fail("interface not listed");
    // The reply text carries the new diagram's id, which the channel binding needs.
    const std::string created =
        engine.reply(10, R"({"name":"bench","options":{"type":2,"positionIndex":{"index":0},)"
                         R"("width":1000,"xaxis":{"min":0,"max":10},"channels":[{"bindsensorid":)" +
                             std::to_string(kSensorId) + R"(,"bindchannel":0,"duplicatedeviceindex":0}]}})");
    // A negative id means no diagram was created.
    const int diagram = intAt(created, "id");
    if (diagram < 0)
        engine.fail("diagram not created");
    // The binding reply must equal this name, e.g. "channel17SIMWAVRI" on USB.
    const std::string container = "channel" + std::to_string(kSensorId) + serial;
    if (engine.reply(12, R"({"datatype":"channel","optid":")" + serial + R"(","channelfileid":0,"sensor":)" +
                             std::to_string(kSensorId) + R"(,"duplicatedeviceindex":0,"visualdbid":)" +
                             std::to_string(diagram) + "}") != container)
        engine.fail("channel not bound");
    // The rate is sent as a string, and any nonzero reply code counts as refused.
    if (engine.request(31, R"({"hz":")" + std::to_string(kRateHz) + R"("})").code != 0)
        engine.fail("rate refused");

    // Start is sent raw instead of through request, so that messages can be read as they come; the
    // loop ends at the first data frame or after kStepTimeout.
    engine.tab.send(R"({"type":14,"callbackId":"start","context":{}})");
    bool streaming = false;
    const auto startDeadline = Clock::now() + kStepTimeout;
    while (!streaming && Clock::now() < startDeadline)
        if (auto message = engine.tab.receive(left(startDeadline)))
            streaming = dataFrameOf(*message).has_value();
    if (!streaming)
        engine.fail("no data frames after the start");
    receiveUntil(engine.tab, Clock::now() + kSettle, [](const testsupport::WsMessage&) {});

    // first and last hold the values field of the first and the latest data frame in the window;
    // -1 means none seen yet.
    long long first = -1, last = -1;
    // The load window opens just before timing starts and closes right after the window, so
    // stopping the recording falls outside it.
    LoadWindow window(engine.pid());
    const auto t0 = Clock::now();
    receiveUntil(engine.tab, t0 + kRecordingWindow, [&](const testsupport::WsMessage& message) {
        const auto frame = dataFrameOf(message);
        // Non-data messages, and frames with a negative values field, are skipped.
        if (!frame || frame->values < 0)
            return;
        if (first < 0)
            first = frame->values;
        last = frame->values;
    });
    const auto load = window.finish();
    // The rate uses the measured wall time, not the nominal window, since receiveUntil returns
    // only once it is done.
    const double wall = seconds(Clock::now() - t0);
    // The recording is stopped before the load result is checked.
    if (engine.request(15, "{}").code != 0)
        engine.fail("stop refused");
    if (!load)
        engine.fail("the engine's load could not be read");
    // Example: first 500 and last 5500 over 5.0 s give 1000 per second. With no frame both values
    // stay -1, and max keeps the rate at 0.
    state.counters["samples_per_s"] = static_cast<double>(std::max(0LL, last - first)) / wall;
    state.counters["rate_hz"] = kRateHz;
    state.counters["cpu_share"] = load->cpuShare;
}

// Arg 0: on USB; 1: on the network. One run is one engine, about 10 s.
void BM_WavriLinkEngineRecording(benchmark::State& state)
{
    // An exception from any step ends the run, skipped with its message.
    for (auto _ : state) {
        try {
            measure(state, state.range(0) == 1);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
// Two runs, USB then network. Iterations(1) gives one engine per run, and UseRealTime reports wall
// time.
BENCHMARK(BM_WavriLinkEngineRecording)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("network")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
