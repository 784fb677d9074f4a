/*
 * Drives an engine child process for benchmarks and measures it through Linux /proc. readLoad sums
 * CPU time and context switches over every thread, LoadWindow takes one snapshot at construction
 * and one in finish to turn them into rates, and statusKilobytes reads memory fields. EngineRun
 * starts the engine, waits until it listens, connects the tab, logs in and opens a project, and
 * gives each request a fresh callback id; every failure throws through fail with the tail of the
 * engine's output. BoundEngine adds listed interfaces, a bound diagram and the rate, and
 * startRecording then waits for frames from every container.
 */
#include "bench/EngineBench.h"

#include "bench/BenchSupport.h"
#include "tests/support/RoadSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

using namespace std::chrono_literals;

namespace benchsupport {

namespace {

// Gives the first whitespace-separated integer, or none when the file cannot be read or does not
// start with one.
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
    // rfind finds the last ')', so a command name that holds ')' or blanks cannot shift the
    // fields; the text after it starts at field 3.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 .. 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    // utime and stime are in clock ticks. For example, 250 ticks at 100 ticks per second give 2.5
    // s.
    if (!(fields >> utime >> stime))
        return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// The scheduler's run time in nanoseconds (clock ticks from stat where
// schedstat is missing) and the voluntary plus involuntary switches.
std::optional<ProcessLoad> readLoad(pid_t pid)
{
    // When the process is gone the directory cannot be opened, and the result is none.
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    std::filesystem::directory_iterator it(tasks, error);
    if (error)
        return std::nullopt;
    ProcessLoad load;
    for (const auto& task : it) {
        // schedstat is preferred, and stat is read only for a thread without it.
        if (const auto ns = firstNumber(task.path() / "schedstat"))
            load.cpuSeconds += static_cast<double>(*ns) * 1e-9;
        else if (const auto cpu = statCpuSeconds(task.path() / "stat"))
            load.cpuSeconds += *cpu;
        std::ifstream status(task.path() / "status");
        std::string key;
        long long value = 0;
        while (status >> key) {
            // A value is read only after one of the two switch keys; every other token is skipped.
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                if (status >> value)
                    load.switches += value;
            }
        }
    }
    return load;
}

std::optional<LoadRate> LoadWindow::finish() const
{
    // Rates are per wall second. For example, 3 CPU-seconds over 2 s of wall time give a cpuShare
    // of 1.5 cores.
    const auto end = readLoad(m_pid);
    const double wall = seconds(Clock::now() - m_t0);
    // Gives none when either snapshot failed or no wall time passed, which would divide by zero.
    if (!m_start || !end || wall <= 0.0)
        return std::nullopt;
    return LoadRate{(end->cpuSeconds - m_start->cpuSeconds) / wall,
                    static_cast<double>(end->switches - m_start->switches) / wall};
}

std::optional<long long> statusKilobytes(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string key = field + ":";
    std::string word;
    while (status >> word) {
        long long value = 0;
        // The key includes the colon, such as "VmRSS:". The first number after it is returned, and
        // the trailing "kB" is never read.
        if (word == key && status >> value)
            return value;
    }
    return std::nullopt;
}

std::optional<DataFrame> dataFrameOf(const testsupport::WsMessage& message)
{
    if (!message.binary)
        return std::nullopt;
    const auto frame = testsupport::decodeFrame(message.payload);
    // Only binary frames of kind 6 with code 65534 count as data frames.
    if (!frame || frame->kind != 6 || frame->code != 65534)
        return std::nullopt;
    const std::string& text = frame->payload;
    // The container is the text between the quotes after "containerid":, found by search without
    // JSON parsing.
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
    // Each "channel": value after the container is kept as raw text up to the next ',' or '}'. For
    // example, "channel":3, gives "3", and a quoted name keeps its quotes.
    for (auto c = text.find(kChannel, end); c != std::string::npos; c = text.find(kChannel, c + 1)) {
        const auto from = c + kChannel.size();
        data.channels.push_back(text.substr(from, text.find_first_of(",}", from) - from));
    }
    // A frame without channels gets one empty entry, so channels is never empty.
    if (data.channels.empty())
        data.channels.emplace_back();
    const auto values = text.rfind("\"values\":");
    if (values != std::string::npos)
        data.values = std::strtoll(text.c_str() + values + 9, nullptr, 10);
    return data;
}

std::chrono::milliseconds left(Clock::time_point deadline)
{
    // A deadline that has passed gives 1 ms rather than zero or less, so receive still gets a
    // positive timeout.
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

bool running(pid_t pid)
{
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // The state letter sits two characters after ')'. Z (zombie), X (dead), or an unreadable stat
    // file count as not running.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

int intAt(const std::string& json, const std::string& path)
{
    try {
        // A parse error and a missing path both give -1.
        return testsupport::parseJson(json).get<int>(path, -1);
    } catch (const std::exception&) {
        return -1;
    }
}

EngineRun::EngineRun(const std::string& interfaces)
{
    m_port = testsupport::freePort();
    testsupport::writePort(m_dir.path(), m_port);
    m_engine.emplace(m_dir.path(),
                     std::map<std::string, std::string>{{"ONDARA_SIMULATED_INTERFACES", interfaces}});
    // The loop waits in 250 ms steps, so an engine that exits early is reported at once instead of
    // after the whole kStepTimeout.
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
}

EngineRun::~EngineRun()
{
    tab.close();
    tab.waitClosed(2s);
}

testsupport::Frame EngineRun::request(int type, const std::string& context)
{
    // Callback ids run "b1", "b2", ..., so each request of a run gets a distinct one.
    auto frame = tab.request(type, "b" + std::to_string(++m_requests), context, kStepTimeout);
    if (!frame)
        fail("no answer to command " + std::to_string(type));
    return *frame;
}

void EngineRun::fail(const std::string& what) const
{
    std::string output = m_engine ? m_engine->output() : std::string();
    if (output.size() > 400)
        output = "..." + output.substr(output.size() - 400);
    // The "engine output" suffix is left out when there is no output.
    throw std::runtime_error(what + (output.empty() ? "" : "; engine output: " + output));
}

std::string EngineRun::finish(std::chrono::milliseconds timeout)
{
    tab.close();
    tab.waitClosed(2s);
    // A negative result from waitExit means the engine did not end within timeout.
    if (m_engine->waitExit(timeout) < 0)
        fail("the engine did not end after its client had gone");
    return m_engine->output();
}

std::string BoundEngine::serialOf(int interface)
{
    return "EPHYS" + std::to_string(interface);
}

std::string BoundEngine::containerOf(int interface)
{
    // For example, interface 3 gives "EPHYS3" and the container "channel17EPHYS3".
    return "channel" + std::to_string(kSensorId) + serialOf(interface);
}

std::string BoundEngine::interfaceList()
{
    std::string list;
    for (int i = 0; i < kInterfaces; ++i)
        list += (i ? ";" : "") + std::string("Tarvo4 Cordo-Link|") + serialOf(i) + "|" + std::to_string(kSensorId);
    return list;
}

BoundEngine::BoundEngine() : EngineRun(interfaceList())
{
    // One deadline is shared by all eight waits, so listing takes at most kStepTimeout in total,
    // not eight times that.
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
        // The reply must be exactly the interface's container name.
        if (bound != containerOf(i))
            fail("channel of " + serialOf(i) + " not bound: " + bound.substr(0, 200));
    }
    // Success here means the answer frame has code 0.
    if (request(31, R"({"hz":")" + std::to_string(kRateHz) + R"("})").code != 0)
        fail("rate refused");
}

void BoundEngine::startRecording(const std::function<void(const testsupport::WsMessage&)>& take)
{
    // Sent without request, so every message that follows, data frames included, reaches take
    // instead of being swallowed by a reply wait.
    tab.send(R"({"type":14,"callbackId":"start","context":{}})");
    std::set<std::string> started;
    const auto deadline = Clock::now() + kStepTimeout;
    // started holds distinct containers, so repeated frames from one interface count once.
    // Messages that are not data frames are handed to take as well.
    while (started.size() < static_cast<std::size_t>(kInterfaces) && Clock::now() < deadline) {
        if (auto message = tab.receive(left(deadline))) {
            if (const auto frame = dataFrameOf(*message))
                started.insert(frame->container);
            take(*message);
        }
    }
    if (started.size() < static_cast<std::size_t>(kInterfaces))
        fail("frames of " + std::to_string(started.size()) + " of " + std::to_string(kInterfaces) +
             " interfaces after the start");
}

std::chrono::seconds secondsFromEnvironment(const char* name, std::chrono::seconds fallback)
{
    const char* text = std::getenv(name);
    const long value = text ? std::strtol(text, nullptr, 10) : 0;
    // For example, "90" gives 90 s; an unset variable, "0", text that is not a number, or "7200"
    // gives fallback.
    return value > 0 && value <= 3600 ? std::chrono::seconds(value) : fallback;
}

}  // namespace benchsupport
