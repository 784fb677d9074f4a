#pragma once

// Helpers of the benchmarks that run the engine executable (or
// ONDARA_EXECUTABLE) as a child process and drive it through one WebSocket
// client: its load and memory from /proc, its live data frames, and one
// logged-in client with a project open.
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kStepTimeout{20};

// Run time and context switches of all threads of a process so far.
struct ProcessLoad {
    double cpuSeconds = 0.0;
    long long switches = 0;
};
// Sums over /proc/<pid>/task/*; threads that ended before the call are not counted.
std::optional<ProcessLoad> readLoad(pid_t pid);

// The load of the process over a span of wall time.
struct LoadRate {
    double cpuShare = 0.0;  // of one core
    double switchesPerSecond = 0.0;
};

class LoadWindow {
public:
    explicit LoadWindow(pid_t pid) : m_pid(pid), m_start(readLoad(pid)), m_t0(Clock::now()) {}
    std::optional<LoadRate> finish() const;

private:
    pid_t m_pid;
    std::optional<ProcessLoad> m_start;
    Clock::time_point m_t0;
};

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM", ...); none when missing.
std::optional<long long> statusKilobytes(pid_t pid, const std::string& field);

// What a live data frame tells: its container, the channels of its curves and
// the store position it reached (-1 when it gives none).
struct DataFrame {
    std::string container;
    std::vector<std::string> channels;
    long long values = -1;
};
std::optional<DataFrame> dataFrameOf(const testsupport::WsMessage& message);

// The time to the deadline, at least a millisecond.
std::chrono::milliseconds left(Clock::time_point deadline);
// False once the process has ended (a zombie not yet reaped counts as ended).
bool running(pid_t pid);
// The number at the path of a JSON answer; -1 when there is none.
int intAt(const std::string& json, const std::string& path);

// Reads the client's messages until the deadline, every one handed to take.
template <typename Take>
void receiveUntil(testsupport::WsClient& tab, Clock::time_point deadline, Take&& take)
{
    while (Clock::now() < deadline)
        if (auto message = tab.receive(left(deadline)))
            take(*message);
}

// The engine with the simulated interfaces ("product|serial|sensor" entries
// separated by ";") and one client, logged in with a project open. Throws
// with what failed; the engine is killed and reaped on destruction unless it
// ended by itself before (finish).
class EngineRun {
public:
    explicit EngineRun(const std::string& interfaces);
    ~EngineRun();
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

    pid_t pid() const { return m_engine->pid(); }
    testsupport::Frame request(int type, const std::string& context);
    std::string reply(int type, const std::string& context) { return request(type, context).payload; }
    // Throws with what failed and the tail of the engine's console output.
    [[noreturn]] void fail(const std::string& what) const;
    std::string output() const { return m_engine->output(); }
    // Closes the client and waits for the engine to end on its own (it does
    // once its last client has gone); its console output.
    std::string finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    testsupport::WsClient tab;

private:
    testsupport::TempDir m_dir;
    std::uint16_t m_port = 0;
    std::optional<testsupport::EngineProcess> m_engine;
    int m_requests = 0;
};

// The engine of the live-road benchmarks: eight simulated interfaces, each
// carrying the electro-physiology unit (one channel), one logged-in client
// with a project open, a diagram 1000 px wide over a 10 s axis bound to the
// channel of every interface, and the rate set to 1000 Hz. Throws with what
// failed; the engine is killed and reaped on destruction.
class BoundEngine : public EngineRun {
public:
    static constexpr int kInterfaces = 8;
    static constexpr int kSensorId = 17;
    static constexpr int kRateHz = 1000;

    BoundEngine();

    static std::string serialOf(int interface);
    // The data container of an interface's channel.
    static std::string containerOf(int interface);
    // The interface list of the engine ("product|serial|sensor;...").
    static std::string interfaceList();
    // Starts the recording and reads until data frames of every interface
    // have come, each message handed to take; throws when they do not come.
    void startRecording(const std::function<void(const testsupport::WsMessage&)>& take);
};

// The seconds an environment variable gives (1 to 3600), else fallback.
std::chrono::seconds secondsFromEnvironment(const char* name, std::chrono::seconds fallback);

}  // namespace benchsupport
