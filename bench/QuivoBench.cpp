// The Quivo sensors on USB.
//
// Receive path: the data frames a simulated high-current sensor streams at
// 10 kHz through the frame decoder alone (QuivoFrameDecode), through the
// adapter as the USB controller's 64-byte receive transfers hand them over
// (QuivoReceivePath, with QuivoReceivePathVersusCopy against a plain copy of
// the same bytes), and through the USB wrapper's message assembly on the
// simulated bus (QuivoUsbMessageAssembly); bytes and sample sets per second.
//
// Engine executable (or ONDARA_EXECUTABLE): one simulated sensor at its
// highest rate recorded through one client (QuivoEngineRecording: sets lost,
// CPU share idle and recording), the time from the start command to the
// first recorded values at the client (QuivoStartLatency), and the resident
// memory of an idle engine with eight simulated sensors (QuivoIdleMemory).
#include "bench/BenchSupport.h"
#include "bench/EngineBench.h"
#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrProtocol.h"
#include "devices/quivo/USBQXRDevicesController.h"
#include "devices/quivo/platform/LibUSBWrapper.h"
#include "devices/quivo/platform/SimulatedQuivoSensor.h"
#include "devices/quivo/platform/SimulatedQuivoUsb.h"
#include "tests/devices/quivo/QuivoTestPeers.h"
#include "tests/support/RoadSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using benchsupport::Clock;
using benchsupport::EngineRun;
using benchsupport::left;
using benchsupport::LoadWindow;
using benchsupport::percentile;
using benchsupport::receiveUntil;
using benchsupport::seconds;

constexpr int kHighCurrent = 10054;
constexpr int kVoltage = 10003;
constexpr int k10kHzCode = 26;
constexpr int k1kHzCode = 20;
constexpr int kSensorChannel = 1;  // the one channel of the voltage and high-current sensors

// ---------------------------------------------------------------- receive path

// What a simulated sensor streams: its data frames back to back, where each
// frame starts, and the sample sets in them.
struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> frames;
    long long sets = 0;
};

// The high-current sensor at 10 kHz for two seconds of its own (injected)
// clock: 20000 sets of one channel.
const Stream& highCurrentStream()
{
    static const Stream stream = [] {
        auto now = sim::CSimulatedQuivoSensor::Clock::time_point{} + 1h;
        sim::CSimulatedQuivoSensor sensor({"0A1B2C3D4E5F", kHighCurrent}, [&now] { return now; });
        Stream made;
        sensor.setSink([&made](sim::CSimulatedQuivoSensor::Bytes bytes) {
            made.bytes.insert(made.bytes.end(), bytes.begin(), bytes.end());
        });
        sensor.onHostText("a803" + core::qxr::hexByte(k10kHzCode, false));
        sensor.onHostText("a203" + core::qxr::hexByte(kSensorChannel, false));
        made.bytes.clear();  // the replies to the commands
        now += 2s;
        sensor.tick();
        made.sets = sensor.setsStreamed();
        for (std::size_t at = 0; at + 2 <= made.bytes.size(); at += made.bytes[at + 1]) {
            if (made.bytes[at] != core::qxr::kData || made.bytes[at + 1] < 3)
                throw std::runtime_error("the simulated sensor streamed something else than data frames");
            made.frames.push_back(at);
        }
        return made;
    }();
    return stream;
}

// The sample sets of a hand-off of one-channel groups (a count, then the samples).
long long setsOfHandOff(const std::vector<std::int32_t>& buffer, int length)
{
    long long sets = 0;
    for (int at = 0; at < length; at += 1 + buffer[static_cast<std::size_t>(at)])
        sets += buffer[static_cast<std::size_t>(at)];
    return sets;
}

void reportStream(benchmark::State& state, const Stream& stream)
{
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.bytes.size()));
    state.counters["sets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * stream.sets), benchmark::Counter::kIsRate);
    state.counters["bytes_per_set"] = static_cast<double>(stream.bytes.size()) / static_cast<double>(stream.sets);
}

// The frames through the decoder in the adapter's batches, each batch's group
// appended to one sample list.
void BM_QuivoFrameDecode(benchmark::State& state)
{
    const Stream& stream = highCurrentStream();
    core::qxr::FrameBatch batch;
    std::vector<std::int32_t> samples;
    samples.reserve(static_cast<std::size_t>(stream.sets) + stream.frames.size());
    long long sets = 0;
    for (auto _ : state) {
        samples.clear();
        sets = 0;
        for (std::size_t first = 0; first < stream.frames.size(); first += core::CQxrBleAdapter::kMaxBatchFrames) {
            batch.reset();
            const std::size_t end =
                std::min(stream.frames.size(), first + static_cast<std::size_t>(core::CQxrBleAdapter::kMaxBatchFrames));
            for (std::size_t f = first; f < end; ++f) {
                const std::size_t at = stream.frames[f];
                sets += batch.addFrame(core::qxr::Bytes(stream.bytes.data() + at, stream.bytes[at + 1]));
            }
            batch.appendGroup(samples);
        }
        benchmark::DoNotOptimize(samples.data());
    }
    if (sets != stream.sets)
        state.SkipWithError("the decoder did not give every streamed set");
    reportStream(state, stream);
}
BENCHMARK(BM_QuivoFrameDecode);

// The adapter of a recording sensor, fed as the USB controller feeds it: one
// call per 64-byte receive transfer, the recorded data taken every 64 transfers
// (as the recording reader takes them, about every 4 kB).
struct ReceiveRoad {
    static constexpr int kTransfer = core::CUSBQXRDevicesController::kReceiveBuffer;
    static constexpr int kTransfersPerHandOff = 64;

    const Stream& stream = highCurrentStream();
    std::shared_ptr<core::CQxrBleAdapter> adapter = std::make_shared<core::CQxrBleAdapter>(20);
    std::vector<std::int32_t> handOff = std::vector<std::int32_t>(1u << 16);

    ReceiveRoad()
    {
        adapter->setName("0A1B2C3D4E5F");
        adapter->setSensorTypeId(kHighCurrent);
        adapter->setSendFunction([](const std::string&, bool, std::pair<int, int>) { return 1; });
        if (adapter->startRecording() != 1)
            throw std::runtime_error("the adapter did not start recording");
    }

    long long drain()
    {
        long long sets = 0;
        for (;;) {
            int status = 0, channels = 0, length = static_cast<int>(handOff.size());
            if (adapter->getRecordedData(status, channels, handOff.data(), length) != 0)
                return sets;
            sets += setsOfHandOff(handOff, length);
        }
    }

    // Bytes in, recorded data out; the sample sets taken.
    long long run()
    {
        long long sets = 0;
        int transfers = 0;
        for (std::size_t at = 0; at < stream.bytes.size(); at += kTransfer) {
            const auto* data = stream.bytes.data() + at;
            const std::size_t size = std::min<std::size_t>(kTransfer, stream.bytes.size() - at);
            adapter->onDataReceived(std::vector<std::uint8_t>(data, data + size));
            if (++transfers % kTransfersPerHandOff == 0)
                sets += drain();
        }
        return sets + drain();
    }
};

void BM_QuivoReceivePath(benchmark::State& state)
{
    ReceiveRoad road;
    long long sets = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(sets = road.run());
    if (sets != road.stream.sets)
        state.SkipWithError("the adapter did not hand over every streamed set");
    reportStream(state, road.stream);
}
BENCHMARK(BM_QuivoReceivePath);

// The same bytes copied once; with the receive path in one run, the ratio of
// their times is the receive path's cost in copies.
void BM_QuivoReceivePathVersusCopy(benchmark::State& state)
{
    ReceiveRoad road;
    std::vector<std::uint8_t> copy(road.stream.bytes.size());
    double pathSeconds = 0.0;
    double copySeconds = 0.0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(road.run());
        auto t1 = Clock::now();
        std::memcpy(copy.data(), road.stream.bytes.data(), copy.size());
        benchmark::ClobberMemory();
        auto t2 = Clock::now();
        pathSeconds += seconds(t1 - t0);
        copySeconds += seconds(t2 - t1);
    }
    state.counters["path/memcpy"] = copySeconds > 0.0 ? pathSeconds / copySeconds : 0.0;
}
BENCHMARK(BM_QuivoReceivePathVersusCopy);

// CLibUSBWrapper::readMessage over the simulated bus: each frame sent by the
// sensor side as one transfer (cut into 64-byte packets by the bus), read back
// and assembled message by message. The bus's own hand-over of the packets is
// part of the time.
void BM_QuivoUsbMessageAssembly(benchmark::State& state)
{
    const Stream& stream = highCurrentStream();
    auto bus = qusb::createSimulatedQuivoBus();
    bus->setInstantTimeouts(true);
    CLibUSBWrapper wrapper(bus);
    wrapper.initContext();
    auto peer = std::make_shared<quivotest::EchoPeer>();
    const auto device = bus->add(peer);
    auto sensor = std::make_shared<LibUSBQuivoDescriptor>(bus);
    std::vector<qusb::DevicePtr> list;
    bus->listDevices(list);
    sensor->device = list.at(0);
    sensor->bulkInEndpoint = 0x81;
    sensor->bulkOutEndpoint = 0x01;
    sensor->bulkInterface = 1;
    sensor->interruptInterface = 0;
    sensor->serial = "0A1B2C3D4E5F";
    if (wrapper.openDevice(sensor) != 0) {
        state.SkipWithError("the simulated device did not open");
        return;
    }
    std::vector<std::uint8_t> message;
    bool whole = true;
    for (auto _ : state) {
        state.PauseTiming();
        for (const std::size_t at : stream.frames)
            peer->send(stream.bytes.data() + at, stream.bytes[at + 1]);
        state.ResumeTiming();
        for (const std::size_t at : stream.frames) {
            const int result = wrapper.readMessage(message, sensor);
            whole = whole && result == 0 && message.size() == stream.bytes[at + 1];
        }
    }
    wrapper.closeDevice(sensor);
    wrapper.exitContext();
    if (!whole)
        state.SkipWithError("a message was not assembled whole");
    reportStream(state, stream);
}
BENCHMARK(BM_QuivoUsbMessageAssembly)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- engine

std::string serialOf(int index)
{
    return "0A1B2C3D4E" + std::string(index < 10 ? "0" : "") + std::to_string(index);
}

std::string quivoEntry(const std::string& serial, int typeId)
{
    return "Quivo USB|" + serial + "|" + std::to_string(typeId);
}

// The stored positions of the container's data frames; the frame's store
// position, or -1 for another frame.
long long positionOf(const testsupport::WsMessage& message, const std::string& container)
{
    const auto frame = benchsupport::dataFrameOf(message);
    return frame && frame->container == container ? frame->values : -1;
}

// The engine with one simulated sensor, its channel bound to a diagram of the
// client and the sensor's rate set.
class QuivoRecording : public EngineRun {
public:
    QuivoRecording(int typeId, int hz)
        : EngineRun(quivoEntry(serialOf(0), typeId)), serial(serialOf(0)),
          container("channel" + std::to_string(typeId) + serial), rateHz(hz)
    {
        if (!testsupport::waitForDevice(tab, serial, true, benchsupport::kStepTimeout))
            fail("sensor " + serial + " not listed");
        // A 10 s axis 1000 pixels wide, as a tab shows it.
        const std::string created =
            reply(10, R"({"name":"bench","options":{"type":2,"positionIndex":{"index":0},"width":1000,)"
                      R"("xaxis":{"min":0,"max":10},"channels":[{"bindsensorid":)" +
                          std::to_string(typeId) + R"(,"bindchannel":0,"duplicatedeviceindex":0}]}})");
        diagram = benchsupport::intAt(created, "id");
        if (diagram < 0)
            fail("diagram not created: " + created.substr(0, 200));
        const std::string bound = reply(12, R"({"datatype":"channel","optid":")" + serial +
                                                R"(","channelfileid":0,"sensor":)" + std::to_string(typeId) +
                                                R"(,"duplicatedeviceindex":0,"visualdbid":)" +
                                                std::to_string(diagram) + "}");
        if (bound != container)
            fail("channel not bound: " + bound.substr(0, 200));
        if (request(31, R"({"hz":")" + std::to_string(hz) + R"("})").code != 0)
            fail("rate refused");
    }

    // Sends the start command and reads until the first data frame of the
    // recording; the time from the send to its arrival.
    Clock::duration start()
    {
        const auto sent = Clock::now();
        tab.send(R"({"type":14,"callbackId":"start","context":{}})");
        const auto deadline = sent + benchsupport::kStepTimeout;
        while (Clock::now() < deadline)
            if (auto message = tab.receive(left(deadline)); message && positionOf(*message, container) >= 0)
                return message->received - sent;
        fail("no recorded values within " + std::to_string(benchsupport::kStepTimeout.count()) + " s of the start");
    }

    void stop()
    {
        if (request(15, "{}").code != 0)
            fail("stop refused");
    }

    // The sample sets of the recording stored last, as the stored data set
    // tells when it is shown in the diagram.
    long long storedSets()
    {
        int file = -1;
        const auto listed = testsupport::parseJson(reply(6, "{}"));
        for (const auto& [key, element] : listed.get_child("visuals"))
            if (element.get<int>("id", -1) == diagram)
                if (auto files = element.get_child_optional("options.datafiles"))
                    for (const auto& [k, f] : *files)
                        file = std::max(file, f.get<int>("id", -1));
        if (file < 0)
            fail("no data set stored");
        if (reply(12, R"({"datatype":"dataset","optid":")" + std::to_string(file) + R"(","channelfileid":)" +
                          std::to_string(file) + R"(,"sensor":-1,"visualdbid":)" + std::to_string(diagram) + "}") ==
            "-1")
            fail("data set not bound");
        tab.send(R"({"type":0,"callbackId":"range","context":{"diagramid":)" + std::to_string(diagram) +
                 R"(,"datafile":-1,"xmin":0,"xmax":100000,"width":400,"windowpositions":{},)"
                 R"("c":{"params":{"index":0,"width":1,"height":1}}}})");
        long long count = -1;
        testsupport::readUntil(
            tab,
            [&](const testsupport::Frame& f) {
                if (f.code != 65534 || f.payload.find("\"event\"") == std::string::npos ||
                    f.payload.find("\"dimension\"") == std::string::npos)
                    return false;
                count = testsupport::parseJson(f.payload).get<long long>("dimension.count", -1);
                return true;
            },
            benchsupport::kStepTimeout);
        if (count < 0)
            fail("no range of the stored data set");
        return count;
    }

    // The sets the simulated sensor streamed in the engine's run, from the
    // line the engine writes as it ends; ends the engine.
    long long streamedSets()
    {
        const std::string output = finish();
        const std::regex line("Simulated Quivo sensor " + serial + ": ([0-9]+) sample sets streamed");
        std::smatch match;
        if (!std::regex_search(output, match, line))
            fail("the engine did not tell what the sensor streamed");
        return std::stoll(match[1]);
    }

    const std::string serial;
    const std::string container;
    const int rateHz;
    int diagram = -1;
};

constexpr auto kIdleWindow = 2s;
constexpr auto kRecordingWindow = 10s;
constexpr auto kSettle = 500ms;

// One sensor at the rate, idle and then recording for 10 s.
//
// Lost sets: the simulated sensor runs inside the engine process and streams
// by its clock every set that is due, so what it streamed is learned from the
// engine itself: as it ends (the client gone) it writes each simulated
// sensor's count of streamed sets. Against that stands what the engine
// stored: the sample count of the recording's data set, read back through the
// client. The stop goes to the sensor before the recording is closed, so every
// set the sensor streamed belongs to the recording and none may be missing:
// lost_sets = streamed - stored. Elapsed time times rate would only bound the
// count to within the start and stop delays (a hundred sets and more at 10 kHz).
void measureRecording(benchmark::State& state, int typeId, int hz)
{
    QuivoRecording road(typeId, hz);
    receiveUntil(road.tab, Clock::now() + kSettle, [](const testsupport::WsMessage&) {});
    LoadWindow idleWindow(road.pid());
    receiveUntil(road.tab, Clock::now() + kIdleWindow, [](const testsupport::WsMessage&) {});
    const auto idle = idleWindow.finish();

    const auto firstValues = road.start();
    receiveUntil(road.tab, Clock::now() + kSettle, [](const testsupport::WsMessage&) {});
    LoadWindow window(road.pid());
    const auto t0 = Clock::now();
    long long first = -1, last = -1;
    receiveUntil(road.tab, t0 + kRecordingWindow, [&](const testsupport::WsMessage& m) {
        if (const long long p = positionOf(m, road.container); p >= 0) {
            first = first < 0 ? p : first;
            last = p;
        }
    });
    const auto recording = window.finish();
    const double wall = seconds(Clock::now() - t0);
    road.stop();
    if (!idle || !recording)
        road.fail("the engine's load could not be read");
    const long long stored = road.storedSets();
    const long long streamed = road.streamedSets();

    state.counters["rate_hz"] = hz;
    state.counters["streamed_sets"] = static_cast<double>(streamed);
    state.counters["stored_sets"] = static_cast<double>(stored);
    state.counters["lost_sets"] = static_cast<double>(streamed - stored);
    state.counters["cpu_share"] = recording->cpuShare;
    state.counters["idle_cpu_share"] = idle->cpuShare;
    state.counters["above_idle"] = recording->cpuShare - idle->cpuShare;
    state.counters["switches_per_s"] = recording->switchesPerSecond;
    // The store's growth as the client saw it, against the rate.
    state.counters["live_sets_per_s"] = last > first ? static_cast<double>(last - first) / wall : 0.0;
    state.counters["first_values_ms"] = std::chrono::duration<double, std::milli>(firstValues).count();
}

// The voltage sensor at 1 kHz (its highest rate) and the high-current sensor
// at 10 kHz; one run is one engine, about 20 s.
void BM_QuivoEngineRecording(benchmark::State& state)
{
    const int typeId = static_cast<int>(state.range(0));
    const int hz = static_cast<int>(state.range(1));
    for (auto _ : state) {
        try {
            measureRecording(state, typeId, hz);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
BENCHMARK(BM_QuivoEngineRecording)
    ->Args({kVoltage, 1000})
    ->Args({kHighCurrent, 10000})
    ->ArgNames({"type", "hz"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kStarts = 15;
constexpr auto kRecordingPerStart = 300ms;

// Start to first recorded values at the client, kStarts recordings of one
// engine: median, p95 and the largest.
void BM_QuivoStartLatency(benchmark::State& state)
{
    const int typeId = static_cast<int>(state.range(0));
    const int hz = static_cast<int>(state.range(1));
    for (auto _ : state) {
        try {
            QuivoRecording road(typeId, hz);
            std::vector<double> latencies;
            for (int i = 0; i < kStarts; ++i) {
                latencies.push_back(std::chrono::duration<double, std::milli>(road.start()).count());
                receiveUntil(road.tab, Clock::now() + kRecordingPerStart, [](const testsupport::WsMessage&) {});
                road.stop();
                // Frames of the recording that ended are still on their way.
                receiveUntil(road.tab, Clock::now() + kSettle, [](const testsupport::WsMessage&) {});
            }
            state.counters["starts"] = static_cast<double>(latencies.size());
            state.counters["p50_ms"] = percentile(latencies, 0.50);
            state.counters["p95_ms"] = percentile(latencies, 0.95);
            state.counters["max_ms"] = percentile(latencies, 1.0);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
BENCHMARK(BM_QuivoStartLatency)
    ->Args({kVoltage, 1000})
    ->Args({kHighCurrent, 10000})
    ->ArgNames({"type", "hz"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The engine with eight simulated sensors (the three simulated kinds in turn;
// none for the comparison) and one client with a project open, once command 7
// lists all of them: its resident memory (VmRSS), its peak (VmHWM: the
// password hashing of the first start and the login), and threads. Goal with
// eight: under 40 MB resident.
void BM_QuivoIdleMemory(benchmark::State& state)
{
    const int kinds[] = {10001, kVoltage, kHighCurrent};
    const int sensors = static_cast<int>(state.range(0));
    std::string entries;
    std::set<std::string> serials;
    for (int i = 0; i < sensors; ++i) {
        serials.insert(serialOf(i));
        entries += (i ? ";" : "") + quivoEntry(serialOf(i), kinds[i % 3]);
    }
    for (auto _ : state) {
        try {
            EngineRun engine(entries);
            std::size_t listed = 0;
            testsupport::waitUntil(
                [&] {
                    listed = 0;
                    const auto reply = engine.reply(7, "{}");
                    try {
                        const auto tree = testsupport::parseJson(reply);
                        for (const auto& [key, entry] : tree.get_child("devices"))
                            listed += serials.count(entry.get<std::string>("serial", ""));
                    } catch (const std::exception&) {
                        return false;
                    }
                    return listed == serials.size();
                },
                benchsupport::kStepTimeout, 20ms);
            if (listed != serials.size())
                engine.fail(std::to_string(listed) + " of " + std::to_string(serials.size()) + " sensors listed");
            const auto rss = benchsupport::statusKilobytes(engine.pid(), "VmRSS");
            const auto hwm = benchsupport::statusKilobytes(engine.pid(), "VmHWM");
            const auto anon = benchsupport::statusKilobytes(engine.pid(), "RssAnon");
            const auto threads = benchsupport::statusKilobytes(engine.pid(), "Threads");
            if (!rss || !hwm)
                engine.fail("the engine's memory could not be read");
            state.counters["sensors"] = static_cast<double>(listed);
            state.counters["rss_mb"] = static_cast<double>(*rss) / 1024.0;
            state.counters["hwm_mb"] = static_cast<double>(*hwm) / 1024.0;
            state.counters["rss_anon_mb"] = anon ? static_cast<double>(*anon) / 1024.0 : 0.0;
            state.counters["threads"] = threads ? static_cast<double>(*threads) : 0.0;
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
BENCHMARK(BM_QuivoIdleMemory)->Arg(8)->Arg(0)->ArgName("sensors")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
