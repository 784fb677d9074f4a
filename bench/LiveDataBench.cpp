// The live-data road: a recording device container, its stream loop and the
// session's pushes. Samples per second through the road, the CPU share of a
// recording at 8 channels x 1000 Hz, and the latency from a sample leaving
// the device to the frame carrying it arriving at a WebSocket client.
#include "bench/BenchSupport.h"
#include "session/Connection.h"
#include "app/WebServer.h"
#include "core/GlobalDevicesManager.h"
#include "core/T4Sensor.h"
#include "core/containers/ContainerTiming.h"
#include "core/containers/DeviceContainer.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "session/SessionMap.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/core/ScriptedDevicesManager.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::percentile;
using benchsupport::seconds;

constexpr int kUnitId = 12;
constexpr int kDiagramId = 9;
constexpr float kRateHz = 1000.0f;
const std::string kSerial = "LIVE1";
const std::string kContainerName = "channel12LIVE1";

// The session's own defaults; there is no getter to save them from.
constexpr auto kDefaultRawGap = 50ms;
constexpr auto kDefaultFrameGap = 10ms;
constexpr auto kDefaultShutdownDelay = 2000ms;

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Voluntary and involuntary context switches of the process so far.
long contextSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// A Tarvo4 interface that generates its rows. Unpaced it hands over as many
// rows as the read has room for; paced it hands over the rows a device
// measuring at that rate has produced since recording started. Every value
// of row i is i. With stamps kept, the time each row was handed over is
// recorded by row number. Rows are generated on the recording thread; the
// mode is atomic because a command thread stops it meanwhile.
class GeneratingAdapter : public ScriptedT4Adapter {
public:
    void setPace(double rateHz) { m_rateHz = rateHz; }
    void keepStamps(std::size_t rows)
    {
        m_stamps = std::make_unique<std::atomic<Clock::rep>[]>(rows);
        for (std::size_t i = 0; i < rows; ++i)
            m_stamps[i].store(0, std::memory_order_relaxed);
        m_stampCount = rows;
    }
    // When row was handed over; nullopt for a row not (yet) handed over.
    std::optional<Clock::time_point> stampOf(long long row) const
    {
        if (row < 0 || static_cast<std::size_t>(row) >= m_stampCount)
            return std::nullopt;
        const Clock::rep ticks = m_stamps[row].load(std::memory_order_acquire);
        if (ticks == 0)
            return std::nullopt;
        return Clock::time_point(Clock::duration(ticks));
    }

    int startRecording() override
    {
        m_handed = 0;
        m_started = Clock::now();
        return 1;
    }
    int stopRecording() override
    {
        m_atomicMode = 0;
        return 1;
    }
    int getMode() override { return m_atomicMode; }
    void setMode(int mode) override { m_atomicMode = mode; }

    int readMeasuredValues(int* firstSampleIndex, int* valuesPerRow, int* buffer, int* count) override
    {
        const int perRow = *valuesPerRow > 0 ? *valuesPerRow : 1;
        long long rows = *count / perRow;
        const auto now = Clock::now();
        if (m_rateHz > 0.0) {
            const auto due = static_cast<long long>(seconds(now - m_started) * m_rateHz);
            rows = std::max(0LL, std::min(rows, due - m_handed));
        }
        for (long long r = 0; r < rows; ++r) {
            const long long row = m_handed + r;
            std::fill_n(buffer + r * perRow, perRow, static_cast<int>(row));
            if (static_cast<std::size_t>(row) < m_stampCount)
                m_stamps[row].store(now.time_since_epoch().count(), std::memory_order_release);
        }
        m_handed += rows;
        *count = static_cast<int>(rows) * perRow;
        *firstSampleIndex = nextSetIndex;
        nextSetIndex += static_cast<int>(rows);
        return 0;
    }

private:
    std::atomic<int> m_atomicMode{0};
    double m_rateHz = 0.0;
    Clock::time_point m_started = Clock::now();
    long long m_handed = 0;
    std::unique_ptr<std::atomic<Clock::rep>[]> m_stamps;
    std::size_t m_stampCount = 0;
};

class GeneratedUnit : public core::CT4Sensor {
public:
    GeneratedUnit(std::shared_ptr<core::CAdapter> adapter, int channels)
        : CT4Sensor(std::move(adapter)), m_channelCount(channels)
    {
        m_sensorType = kUnitId;
    }

protected:
    void buildChannels() override
    {
        for (int number = 1; number <= m_channelCount; ++number)
            addChannel<core::CT4Channel>(m_adapter, number)->requestCalibration();
    }

private:
    int m_channelCount;
};

// The process-wide state a recording needs: short container waits, the unit
// in the sensor factory and a USB manager holding one generating device.
// Everything is put back on destruction.
class DeviceRig {
public:
    explicit DeviceRig(int channels)
    {
        m_ok = !CGlobalDevicesManager::getInstance()->getManager(CGlobalDevicesManager::kUsb);
        if (!m_ok)
            return;
        m_savedTiming = core::ContainerTiming::current();
        auto& timing = core::ContainerTiming::current();
        timing.recordingStartDelay = 1ms;
        timing.stopModePoll = 1ms;
        timing.recordingEndPoll = 1ms;
        CZelDIMSessionInfo::setShutdownDelay(1h);
        core::CT4SensorFactory::instance().registerUnit(kUnitId, [channels](const std::shared_ptr<core::CAdapter>& a) {
            return core::attachSensor<GeneratedUnit>(a, channels);
        });
        auto owner = std::make_unique<ScriptedManager>();
        ScriptedManager* usb = owner.get();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, std::move(owner));
        adapter = std::make_shared<GeneratingAdapter>();
        adapter->serial = kSerial;
        adapter->sensorId = kUnitId;
        adapter->maxMask = (1 << channels) - 1;
        for (int number = 1; number <= channels; ++number)
            adapter->calibration[number] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f};  // value == raw
        device = std::make_shared<core::CDeviceWithT4Sensor>(adapter);
        usb->devices[kSerial] = device;
        device->createSensor(kUnitId);
    }
    ~DeviceRig()
    {
        if (!m_ok)
            return;
        device->removeSensor();
        adapter->setSensor(nullptr);
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, nullptr);
        core::CT4SensorFactory::instance().registerUnit(kUnitId, nullptr);
        core::ContainerTiming::current() = m_savedTiming;
        CZelDIMSessionInfo::stopShutdownTimer();
        CZelDIMSessionInfo::setShutdownDelay(kDefaultShutdownDelay);
    }
    DeviceRig(const DeviceRig&) = delete;
    DeviceRig& operator=(const DeviceRig&) = delete;

    bool ok() const { return m_ok; }

    std::shared_ptr<GeneratingAdapter> adapter;
    std::shared_ptr<core::CDeviceWithT4Sensor> device;

private:
    bool m_ok = false;
    core::ContainerTiming m_savedTiming;
};

// Unpaced pushes for the lifetime of the object.
class UnpacedPushes {
public:
    UnpacedPushes() { CZelDIMSessionInfo::setPushPacing(0ns, 0ns); }
    ~UnpacedPushes() { CZelDIMSessionInfo::setPushPacing(kDefaultRawGap, kDefaultFrameGap); }
};

// A locked device's container and the diagram bound to it; the container
// holds its elements weakly, so the diagram lives here.
struct BoundDevice {
    std::shared_ptr<core::CContainer> container;
    std::shared_ptr<database::CVisualElement> diagram;

    explicit operator bool() const { return container != nullptr; }
    void reset()
    {
        container.reset();
        diagram.reset();
    }
};

// Locks the device into a container of the session and binds a diagram to
// every channel, as binding a diagram in the front end does.
BoundDevice lockAndBind(CZelDIMSessionInfo& session, int channels)
{
    BoundDevice bound;
    bound.container = session.lockDevice(kUnitId, kSerial, kContainerName);
    if (!bound.container)
        return bound;
    auto& diagram = bound.diagram = std::make_shared<database::CVisualElement>();
    diagram->setType(database::kElementDiagram);
    diagram->setId(kDiagramId);
    for (int channel = 0; channel < channels; ++channel) {
        database::VEChannel binding;
        binding.sensorId = kUnitId;
        binding.channel = channel;
        binding.serial = kSerial;
        diagram->addChannel(binding);
    }
    bound.container->addVisualElement(diagram);
    return bound;
}

// An endpoint that only counts data frames, their bytes and the rows they carry.
class CountingEndpoint : public IWebSocketEndpoint {
public:
    void sendText(const ConnectionHandle&, const std::string&) override {}
    void sendBinary(const ConnectionHandle&, const std::string& bytes) override
    {
        if (bytes.size() < 12 || word(bytes, 0) != 6 || word(bytes, 4) != 65534)
            return;
        ++frames;
        frameBytes += bytes.size();
        // "values" is the store position the frame reached; it restarts at 0 with every recording.
        const auto at = bytes.rfind("\"values\":");
        if (at == std::string::npos)
            return;
        const long long end = std::strtoll(bytes.c_str() + at + 9, nullptr, 10);
        framedRows += end >= m_lastEnd ? end - m_lastEnd : end;
        m_lastEnd = end;
    }

    std::atomic<long long> frames{0};
    std::atomic<long long> frameBytes{0};
    std::atomic<long long> framedRows{0};  // rows carried by all data frames so far

private:
    static std::uint32_t word(const std::string& bytes, std::size_t offset)
    {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
        return value;
    }

    long long m_lastEnd = 0;  // pushes are serialised by the session
};

// A session of its own behind a counting endpoint, no network.
class EndpointSession {
public:
    EndpointSession()
    {
        session = std::make_shared<CZelDIMSessionInfo>(&m_sessions);
        session->addConnection(std::make_shared<CConnection>(m_handle, &endpoint));
        m_sessions.set(m_handle, session);
    }
    ~EndpointSession()
    {
        m_sessions.take(m_handle);
        session.reset();  // stops the recording and joins the container threads
    }

    CountingEndpoint endpoint;
    std::shared_ptr<CZelDIMSessionInfo> session;

private:
    CSessionMap m_sessions;
    std::shared_ptr<int> m_handle = std::make_shared<int>(0);
};

// The engine's server on loopback with one connected client and its session.
class LoopbackSession {
public:
    LoopbackSession()
    {
        m_server.init();
        const auto port = testsupport::freePort();
        if (m_server.listen(port) != port)
            return;
        m_loop = std::thread([this] { m_server.run(); });
        if (!client.connect(port))
            return;
        for (int i = 0; i < 400 && m_server.getSessionMap().size() != 1u; ++i)
            std::this_thread::sleep_for(5ms);
        if (m_server.getSessionMap().size() == 1u)
            session = m_server.getSessionMap().entries().front().second;
        // Recording commands need a logged-in tab.
        try {
            if (session)
                testsupport::logInSession(*session, "bench");
        } catch (const std::exception&) {
            session.reset();
        }
    }
    ~LoopbackSession()
    {
        bound.reset();
        session.reset();
        if (client.isOpen()) {
            client.close();
            client.waitClosed();
        }
        m_server.shutdown();
        if (m_loop.joinable())
            m_loop.join();
    }

    testsupport::WsClient client;
    std::shared_ptr<CZelDIMSessionInfo> session;
    BoundDevice bound;

private:
    CWebServer m_server;
    std::thread m_loop;
};

// False, the benchmark skipped, when the rig could not install its unit.
bool rigReady(benchmark::State& state, const DeviceRig& rig)
{
    if (!rig.ok())
        state.SkipWithError("a unit or USB manager is already installed");
    return rig.ok();
}

// Locks the device into the loopback client's session with a diagram bound to
// every channel; false, the benchmark skipped, when that fails.
bool bindOverLoopback(benchmark::State& state, LoopbackSession& live, int channels)
{
    if (live.session && (live.bound = lockAndBind(*live.session, channels)))
        return true;
    state.SkipWithError("no session or device not locked");
    return false;
}

bool isDataFrame(const testsupport::WsMessage& message, testsupport::Frame& frame)
{
    if (!message.binary)
        return false;
    auto decoded = testsupport::decodeFrame(message.payload);
    if (!decoded || decoded->kind != 6 || decoded->code != 65534 ||
        decoded->payload.find("\"containerid\":\"" + kContainerName + "\"") == std::string::npos)
        return false;
    frame = std::move(*decoded);
    return true;
}

// Sets the rate and starts the recording over the wire; true once the first
// data frame has arrived.
bool startOverTheWire(testsupport::WsClient& client)
{
    auto rate = client.request(31, "rate", R"({"hz":")" + std::to_string(static_cast<int>(kRateHz)) + R"("})");
    if (!rate || rate->code != 0)
        return false;
    client.send(R"({"type":14,"callbackId":"start","context":{}})");
    const auto deadline = Clock::now() + 5s;
    testsupport::Frame frame;
    while (Clock::now() < deadline) {
        auto message = client.receive(1s);
        if (message && isDataFrame(*message, frame))
            return true;
    }
    return false;
}

bool stopOverTheWire(testsupport::WsClient& client)
{
    auto stop = client.request(15, "stop", "{}", 10s);
    return stop && stop->code == 0;
}

// The newest row a data frame carries: the largest value among its points.
long long newestRow(const std::string& payload)
{
    long long newest = -1;
    try {
        const auto tree = testsupport::parseJson(payload);
        const auto channels = tree.get_child_optional("data");
        if (!channels)
            return -1;
        for (const auto& [key, channel] : *channels) {
            const auto points = channel.get_child_optional("data");
            if (!points)
                continue;
            for (const auto& [pointKey, point] : *points) {
                if (point.size() < 2)
                    continue;
                const auto y = std::next(point.begin())->second.get_value_optional<double>();
                if (y && std::isfinite(*y))
                    newest = std::max(newest, std::llround(*y));
            }
        }
    } catch (const std::exception&) {
        return -1;
    }
    return newest;
}

// Samples per second from the device through frame building to the
// session's send call: the adapter hands over as many rows as fit on every
// read, a diagram shows every channel, the session sends to a counting
// endpoint. Each iteration is one recording; 1 s of it is counted.
void runThroughput(benchmark::State& state)
{
    constexpr auto kWindow = 1s;
    const int channels = static_cast<int>(state.range(0));
    DeviceRig rig(channels);
    if (!rigReady(state, rig))
        return;
    double rows = 0, frames = 0, bytes = 0, framed = 0, elapsed = 0;
    bool storeFull = false;
    {
        EndpointSession live;
        auto bound = lockAndBind(*live.session, channels);
        if (!bound) {
            state.SkipWithError("device not locked");
            return;
        }
        live.session->setMeasuringRate(false, kRateHz);
        auto& store = bound.container->getStore();
        for (auto _ : state) {
            if (!live.session->startMeasurement()) {
                state.SkipWithError("recording did not start");
                break;
            }
            const auto waitUntil = Clock::now() + 2s;
            while (store.getTotalCount() == 0 && Clock::now() < waitUntil)
                std::this_thread::sleep_for(100us);
            const auto t0 = Clock::now();
            const auto rows0 = store.getTotalCount();
            const auto frames0 = live.endpoint.frames.load();
            const auto bytes0 = live.endpoint.frameBytes.load();
            const auto framed0 = live.endpoint.framedRows.load();
            std::this_thread::sleep_until(t0 + kWindow);
            const auto rows1 = store.getTotalCount();
            const auto frames1 = live.endpoint.frames.load();
            const auto bytes1 = live.endpoint.frameBytes.load();
            const auto framed1 = live.endpoint.framedRows.load();
            elapsed += seconds(Clock::now() - t0);
            storeFull = storeFull || store.getCount() >= mathcore::MultiChannelDataBuffer::kHoldLimit;
            live.session->stopMeasurement();
            rows += rows1 - rows0;
            frames += static_cast<double>(frames1 - frames0);
            bytes += static_cast<double>(bytes1 - bytes0);
            framed += static_cast<double>(framed1 - framed0);
        }
        bound.reset();
    }
    if (elapsed <= 0.0)
        return;
    // Frames carry every new sample; when they cannot keep up, each carries the
    // whole backlog and only a few fall into the window.
    state.counters["samples_per_s"] = rows * channels / elapsed;
    state.counters["framed_samples_per_s"] = framed * channels / elapsed;
    state.counters["frames_per_s"] = frames / elapsed;
    state.counters["frame_MB_per_s"] = bytes / elapsed / 1e6;
    state.counters["store_full"] = storeFull ? 1 : 0;
}

void BM_LiveThroughput(benchmark::State& state)
{
    runThroughput(state);
}
BENCHMARK(BM_LiveThroughput)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveThroughputUnpaced(benchmark::State& state)
{
    UnpacedPushes unpaced;
    runThroughput(state);
}
BENCHMARK(BM_LiveThroughputUnpaced)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The process CPU share of a recording of 8 channels at 1000 Hz through the
// engine's server to a client on loopback, in fractions of one core; the
// client's own thread is reported apart, the idle share of the same set-up
// before the start for comparison.
void BM_LiveCpuShare(benchmark::State& state)
{
    constexpr int kChannels = 8;
    constexpr auto kIdleWindow = 1s;
    constexpr auto kWindow = 2s;
    DeviceRig rig(kChannels);
    if (!rigReady(state, rig))
        return;
    rig.adapter->setPace(kRateHz);
    LoopbackSession live;
    if (!bindOverLoopback(state, live, kChannels))
        return;
    for (auto _ : state) {
        const double idleCpu0 = processCpuSeconds();
        const auto idle0 = Clock::now();
        std::this_thread::sleep_for(kIdleWindow);
        const double idleShare = (processCpuSeconds() - idleCpu0) / seconds(Clock::now() - idle0);

        if (!startOverTheWire(live.client)) {
            state.SkipWithError("no data frame after the start");
            break;
        }
        auto& store = live.bound.container->getStore();
        const auto rows0 = store.getTotalCount();
        const double cpu0 = processCpuSeconds();
        const double clientCpu0 = threadCpuSeconds();
        const long switches0 = contextSwitches();
        const auto t0 = Clock::now();
        long long frames = 0;
        testsupport::Frame frame;
        for (auto now = t0; now < t0 + kWindow; now = Clock::now()) {
            auto message = live.client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(t0 + kWindow - now));
            if (message && isDataFrame(*message, frame))
                ++frames;
        }
        const double wall = seconds(Clock::now() - t0);
        const double cpu = processCpuSeconds() - cpu0;
        const double clientCpu = threadCpuSeconds() - clientCpu0;
        const long switches = contextSwitches() - switches0;
        const auto rows1 = store.getTotalCount();
        if (!stopOverTheWire(live.client)) {
            state.SkipWithError("stop failed");
            break;
        }
        state.counters["cpu_share"] = cpu / wall;
        state.counters["client_thread_cpu_share"] = clientCpu / wall;
        state.counters["idle_cpu_share"] = idleShare;
        state.counters["samples_per_s"] = static_cast<double>(rows1 - rows0) * kChannels / wall;
        state.counters["frames_per_s"] = static_cast<double>(frames) / wall;
        state.counters["switches_per_s"] = static_cast<double>(switches) / wall;
    }
}
BENCHMARK(BM_LiveCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Device sample -> client frame over loopback at 1000 Hz: for every data
// frame the client receives, the time since the adapter handed over the
// newest row the frame carries; p50 and p99 in microseconds.
void BM_LiveLatency(benchmark::State& state)
{
    constexpr auto kWindow = 2s;
    const int channels = static_cast<int>(state.range(0));
    DeviceRig rig(channels);
    if (!rigReady(state, rig))
        return;
    rig.adapter->setPace(kRateHz);
    rig.adapter->keepStamps(static_cast<std::size_t>(kRateHz) * 30);
    LoopbackSession live;
    if (!bindOverLoopback(state, live, channels))
        return;
    for (auto _ : state) {
        if (!startOverTheWire(live.client)) {
            state.SkipWithError("no data frame after the start");
            break;
        }
        std::vector<double> latencies;
        long long unmatched = 0;
        const auto t0 = Clock::now();
        testsupport::Frame frame;
        for (auto now = t0; now < t0 + kWindow; now = Clock::now()) {
            auto message = live.client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(t0 + kWindow - now));
            const auto received = Clock::now();
            if (!message || !isDataFrame(*message, frame))
                continue;
            const auto stamp = rig.adapter->stampOf(newestRow(frame.payload));
            if (!stamp) {
                ++unmatched;
                continue;
            }
            latencies.push_back(std::chrono::duration<double, std::micro>(received - *stamp).count());
        }
        if (!stopOverTheWire(live.client)) {
            state.SkipWithError("stop failed");
            break;
        }
        state.counters["p50_us"] = percentile(latencies, 0.50);
        state.counters["p99_us"] = percentile(latencies, 0.99);
        state.counters["max_us"] = percentile(latencies, 1.0);
        state.counters["frames"] = static_cast<double>(latencies.size());
        state.counters["unmatched"] = static_cast<double>(unmatched);
    }
}
BENCHMARK(BM_LiveLatency)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
