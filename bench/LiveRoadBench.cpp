// The live road of the engine executable as a whole: eight simulated
// interfaces, each carrying the electro-physiology unit (one channel), stream
// at 1000 Hz to one WebSocket client through a diagram bound to all eight.
// Measured on the engine process from /proc (run time of all its threads and
// their context switches), first bound but idle, then while recording: the
// share of one core and the switches per second of both, and what the
// recording costs above idle. From the same recording, the gaps between the
// client's receive times of consecutive data frames of each curve (p50, p99,
// max) against the interface's block period, the frames and samples per second.
#include "bench/BenchSupport.h"
#include "devices/tarvo4/Tarvo4ProtParser.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::percentile;
using benchsupport::seconds;

constexpr int kInterfaces = 8;
constexpr int kSensorId = 17;
constexpr int kChannelsPerUnit = 1;
constexpr int kRateHz = 1000;
constexpr auto kIdleWindow = 3s;
constexpr auto kRecordingWindow = 5s;
constexpr auto kSettle = 500ms;
constexpr auto kStepTimeout = 20s;

double milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string serialOf(int interface)
{
    return "EPHYS" + std::to_string(interface);
}

std::string containerOf(int interface)
{
    return "channel" + std::to_string(kSensorId) + serialOf(interface);
}

std::string interfaceList()
{
    std::string list;
    for (int i = 0; i < kInterfaces; ++i)
        list += (i ? ";" : "") + std::string("Tarvo4 Cordo-Link|") + serialOf(i) + "|" + std::to_string(kSensorId);
    return list;
}

// Run time and context switches of all threads of a process so far.
struct ProcessLoad {
    double cpuSeconds = 0.0;
    long long switches = 0;
};

std::optional<long long> firstNumber(const std::filesystem::path& file)
{
    std::ifstream in(file);
    long long value = 0;
    if (in >> value)
        return value;
    return std::nullopt;
}

// Utime plus stime of a task in seconds, from its stat line (the fields after
// the parenthesised command name, which may itself hold blanks).
std::optional<double> statCpuSeconds(const std::filesystem::path& file)
{
    const std::string line = testsupport::readFile(file);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 .. 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    if (!(fields >> utime >> stime))
        return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sums over /proc/<pid>/task/*: the scheduler's run time in nanoseconds (clock
// ticks from stat where schedstat is missing) and the voluntary plus
// involuntary switches. Threads that ended before the call are not counted.
std::optional<ProcessLoad> readLoad(pid_t pid)
{
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    std::filesystem::directory_iterator it(tasks, error);
    if (error)
        return std::nullopt;
    ProcessLoad load;
    for (const auto& task : it) {
        if (const auto ns = firstNumber(task.path() / "schedstat"))
            load.cpuSeconds += static_cast<double>(*ns) * 1e-9;
        else if (const auto cpu = statCpuSeconds(task.path() / "stat"))
            load.cpuSeconds += *cpu;
        std::ifstream status(task.path() / "status");
        std::string key;
        long long value = 0;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                if (status >> value)
                    load.switches += value;
            }
        }
    }
    return load;
}

// The load of the process over a span of wall time.
struct LoadRate {
    double cpuShare = 0.0;  // of one core
    double switchesPerSecond = 0.0;
};

class LoadWindow {
public:
    explicit LoadWindow(pid_t pid) : m_pid(pid), m_start(readLoad(pid)), m_t0(Clock::now()) {}
    std::optional<LoadRate> finish() const
    {
        const auto end = readLoad(m_pid);
        const double wall = seconds(Clock::now() - m_t0);
        if (!m_start || !end || wall <= 0.0)
            return std::nullopt;
        return LoadRate{(end->cpuSeconds - m_start->cpuSeconds) / wall,
                        static_cast<double>(end->switches - m_start->switches) / wall};
    }

private:
    pid_t m_pid;
    std::optional<ProcessLoad> m_start;
    Clock::time_point m_t0;
};

// What a live data frame tells: its container, the channels of its curves and
// the store position it reached.
struct DataFrame {
    std::string container;
    std::vector<std::string> channels;
    long long values = -1;
};

std::optional<DataFrame> dataFrameOf(const testsupport::WsMessage& message)
{
    if (!message.binary)
        return std::nullopt;
    const auto frame = testsupport::decodeFrame(message.payload);
    if (!frame || frame->kind != 6 || frame->code != 65534)
        return std::nullopt;
    const std::string& text = frame->payload;
    static const std::string kContainer = "\"containerid\":\"";
    const auto at = text.find(kContainer);
    if (at == std::string::npos)
        return std::nullopt;
    const auto begin = at + kContainer.size();
    const auto end = text.find('"', begin);
    if (end == std::string::npos)
        return std::nullopt;
    DataFrame data;
    data.container = text.substr(begin, end - begin);
    static const std::string kChannel = "\"channel\":";
    for (auto c = text.find(kChannel, end); c != std::string::npos; c = text.find(kChannel, c + 1)) {
        const auto from = c + kChannel.size();
        data.channels.push_back(text.substr(from, text.find_first_of(",}", from) - from));
    }
    if (data.channels.empty())
        data.channels.emplace_back();
    const auto values = text.rfind("\"values\":");
    if (values != std::string::npos)
        data.values = std::strtoll(text.c_str() + values + 9, nullptr, 10);
    return data;
}

// The interface's block period at the rate: the sets per block it is given,
// over the rate, in milliseconds.
double blockPeriodMs()
{
    int period = 0, setsPerBlock = 0, timeUnit = 0;
    core::CTarvo4ProtParser().computeRateSettings(kChannelsPerUnit, static_cast<float>(kRateHz), period, setsPerBlock,
                                                  timeUnit);
    return 1000.0 * setsPerBlock / kRateHz;
}

// The time to the deadline, at least a millisecond.
std::chrono::milliseconds left(Clock::time_point deadline)
{
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// False once the process has ended (a zombie not yet reaped counts as ended).
bool running(pid_t pid)
{
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The number at the path of a JSON answer; -1 when there is none.
int intAt(const std::string& json, const std::string& path)
{
    try {
        return testsupport::parseJson(json).get<int>(path, -1);
    } catch (const std::exception&) {
        return -1;
    }
}

// The engine with its interfaces, one logged-in client with a project open,
// and a diagram bound to the channel of every interface. Throws with what
// failed; the engine is killed and reaped on destruction.
class BoundEngine {
public:
    BoundEngine()
    {
        m_port = testsupport::freePort();
        testsupport::writePort(m_dir.path(), m_port);
        m_engine.emplace(m_dir.path(), std::map<std::string, std::string>{
                                           {"ONDARA_SIMULATED_INTERFACES", interfaceList()}});
        const auto listenDeadline = Clock::now() + kStepTimeout;
        while (!m_engine->waitListening(m_port, 250ms)) {
            if (!running(m_engine->pid()))
                fail("the engine ended before it listened");
            if (Clock::now() >= listenDeadline)
                fail("the engine did not listen");
        }
        if (!tab.connect(m_port))
            fail("no connection");
        if (!testsupport::logIn(tab, "bench", "pw", kStepTimeout))
            fail("login refused");
        if (intAt(reply(9, R"({"projectid":"bench"})"), "project.id") < 0)
            fail("project not opened");
        const auto listedDeadline = Clock::now() + kStepTimeout;
        for (int i = 0; i < kInterfaces; ++i)
            if (!testsupport::waitForDevice(tab, serialOf(i), true, left(listedDeadline)))
                fail("interface " + serialOf(i) + " not listed");

        std::string bindings;
        for (int i = 0; i < kInterfaces; ++i)
            bindings += std::string(i ? "," : "") + R"({"bindsensorid":)" + std::to_string(kSensorId) +
                        R"(,"bindchannel":0,"duplicatedeviceindex":)" + std::to_string(i) + "}";
        // A 10 s axis 1000 pixels wide, as a tab shows it: a curve is thinned
        // to two points a pixel, so a frame is due every few samples. Without a
        // width the span counts as one and frames wait for half a second of samples.
        const std::string created = reply(10, R"({"name":"bench","options":{"type":2,"positionIndex":{"index":0},)"
                                              R"("width":1000,"xaxis":{"min":0,"max":10},)"
                                              R"("channels":[)" + bindings + "]}}");
        const int diagram = intAt(created, "id");
        if (diagram < 0)
            fail("diagram not created: " + created.substr(0, 200));
        for (int i = 0; i < kInterfaces; ++i) {
            const std::string bound =
                reply(12, R"({"datatype":"channel","optid":")" + serialOf(i) + R"(","channelfileid":0,"sensor":)" +
                              std::to_string(kSensorId) + R"(,"duplicatedeviceindex":)" + std::to_string(i) +
                              R"(,"visualdbid":)" + std::to_string(diagram) + "}");
            if (bound != containerOf(i))
                fail("channel of " + serialOf(i) + " not bound: " + bound.substr(0, 200));
        }
        if (request(31, R"({"hz":")" + std::to_string(kRateHz) + R"("})").code != 0)
            fail("rate refused");
    }
    ~BoundEngine()
    {
        tab.close();
        tab.waitClosed(2s);
    }
    BoundEngine(const BoundEngine&) = delete;
    BoundEngine& operator=(const BoundEngine&) = delete;

    pid_t pid() const { return m_engine->pid(); }

    testsupport::Frame request(int type, const std::string& context)
    {
        auto frame = tab.request(type, "b" + std::to_string(++m_requests), context, kStepTimeout);
        if (!frame)
            fail("no answer to command " + std::to_string(type));
        return *frame;
    }
    std::string reply(int type, const std::string& context) { return request(type, context).payload; }

    [[noreturn]] void fail(const std::string& what) const
    {
        std::string output = m_engine ? m_engine->output() : std::string();
        if (output.size() > 400)
            output = "..." + output.substr(output.size() - 400);
        throw std::runtime_error(what + (output.empty() ? "" : "; engine output: " + output));
    }

    testsupport::WsClient tab;

private:
    testsupport::TempDir m_dir;
    std::uint16_t m_port = 0;
    std::optional<testsupport::EngineProcess> m_engine;
    int m_requests = 0;
};

// The client's receive times of the data frames of every curve, and the
// store position each container's frames reached.
struct Reception {
    std::map<std::string, std::vector<Clock::time_point>> curves;
    std::map<std::string, std::pair<long long, long long>> positions;  // first, last
    long long frames = 0;

    void take(const testsupport::WsMessage& message)
    {
        const auto frame = dataFrameOf(message);
        if (!frame)
            return;
        ++frames;
        for (const auto& channel : frame->channels)
            curves[frame->container + "/" + channel].push_back(message.received);
        if (frame->values < 0)
            return;
        auto [it, fresh] = positions.try_emplace(frame->container, frame->values, frame->values);
        if (!fresh)
            it->second.second = frame->values;
    }

    long long samples() const
    {
        long long total = 0;
        for (const auto& [container, span] : positions)
            total += std::max(0LL, span.second - span.first);
        return total;
    }

    static std::vector<double> gapsMs(const std::vector<Clock::time_point>& times)
    {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < times.size(); ++i)
            gaps.push_back(milliseconds(times[i] - times[i - 1]));
        return gaps;
    }
    // The gaps of all curves together.
    std::vector<double> gapsMs() const
    {
        std::vector<double> gaps;
        for (const auto& [curve, times] : curves) {
            const auto own = gapsMs(times);
            gaps.insert(gaps.end(), own.begin(), own.end());
        }
        return gaps;
    }
    // The largest p99 gap of any one curve.
    double worstCurveP99Ms() const
    {
        double worst = 0.0;
        for (const auto& [curve, times] : curves)
            worst = std::max(worst, percentile(gapsMs(times), 0.99));
        return worst;
    }
};

// Reads the client's messages until the deadline, every one handed to take.
template <typename Take>
void receiveUntil(testsupport::WsClient& tab, Clock::time_point deadline, Take&& take)
{
    while (Clock::now() < deadline)
        if (auto message = tab.receive(left(deadline)))
            take(*message);
}

void measureLiveRoad(benchmark::State& state, BoundEngine& road)
{
    // Bound but idle.
    receiveUntil(road.tab, Clock::now() + kSettle, [](const testsupport::WsMessage&) {});
    LoadWindow idleWindow(road.pid());
    receiveUntil(road.tab, Clock::now() + kIdleWindow, [](const testsupport::WsMessage&) {});
    const auto idle = idleWindow.finish();
    if (!idle)
        road.fail("the engine's load could not be read");

    // Recording, once every interface's frames have come.
    road.tab.send(R"({"type":14,"callbackId":"start","context":{}})");
    Reception first;
    const auto startDeadline = Clock::now() + kStepTimeout;
    while (first.positions.size() < static_cast<std::size_t>(kInterfaces) && Clock::now() < startDeadline)
        if (auto message = road.tab.receive(left(startDeadline)))
            first.take(*message);
    if (first.positions.size() < static_cast<std::size_t>(kInterfaces))
        road.fail("frames of " + std::to_string(first.positions.size()) + " of " + std::to_string(kInterfaces) +
                  " interfaces after the start");
    receiveUntil(road.tab, Clock::now() + kSettle, [](const testsupport::WsMessage&) {});

    Reception reception;
    LoadWindow window(road.pid());
    const auto t0 = Clock::now();
    receiveUntil(road.tab, t0 + kRecordingWindow, [&](const testsupport::WsMessage& m) { reception.take(m); });
    const auto recording = window.finish();
    const double wall = seconds(Clock::now() - t0);
    if (!recording)
        road.fail("the engine's load could not be read");
    if (road.request(15, "{}").code != 0)
        road.fail("stop refused");

    state.counters["cpu_share"] = recording->cpuShare;
    state.counters["idle_cpu_share"] = idle->cpuShare;
    state.counters["above_idle"] = recording->cpuShare - idle->cpuShare;
    state.counters["switches_per_s"] = recording->switchesPerSecond;
    state.counters["idle_switches_per_s"] = idle->switchesPerSecond;
    state.counters["samples_per_s"] = static_cast<double>(reception.samples()) / wall;
    state.counters["frames_per_s"] = static_cast<double>(reception.frames) / wall;
    const auto gaps = reception.gapsMs();
    state.counters["curves"] = static_cast<double>(reception.curves.size());
    state.counters["gap_p50_ms"] = percentile(gaps, 0.50);
    state.counters["gap_p99_ms"] = percentile(gaps, 0.99);
    state.counters["gap_max_ms"] = percentile(gaps, 1.0);
    state.counters["worst_curve_gap_p99_ms"] = reception.worstCurveP99Ms();
    state.counters["block_period_ms"] = blockPeriodMs();
}

// The engine executable (ONDARA_EXECUTABLE names another build) with eight
// electro-physiology interfaces at 1000 Hz to one client; one run is one
// engine, about 15 s.
void BM_EngineLiveRoad(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            BoundEngine road;
            measureLiveRoad(state, road);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
BENCHMARK(BM_EngineLiveRoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
