#pragma once

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A TCP port nobody listens on right now, outside the ports the system gives
// to outgoing connections (and outside 5000-5010).
std::uint16_t freePort();
// Holds a port by listening on it until destroyed.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port);
    ~PortBlocker();
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Sends one HTTP request on loopback and returns its status code (-1 on failure).
int httpStatus(std::uint16_t port, const std::string& method, const std::string& resource,
               const std::string& body = "");

struct HttpResponse {
    int status = -1;  // -1 when no answer came
    std::string body;
};
// Sends one HTTP request with further header fields on loopback and waits
// (at most 30 s) for the whole answer. A contentLength above the body's size
// announces more than is sent.
HttpResponse httpRequest(std::uint16_t port, const std::string& method, const std::string& resource,
                         const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::size_t contentLength = 0);

// Sends the bytes as they are on a loopback connection and waits (at most
// 30 s) for the whole answer; the connection stays open for writing until then.
HttpResponse rawHttp(std::uint16_t port, const std::string& request);

std::string readFile(const std::filesystem::path& path);
// Parses JSON text into a property tree (throws on bad JSON).
boost::property_tree::ptree parseJson(const std::string& text);
// A JSON array nested depth deep whose innermost array holds count numbers:
// small as text, but its indented form grows with depth times count.
std::string wideNestedJson(int depth, int count);

// The tree as JSON text, indented or on one line.
std::string jsonText(const boost::property_tree::ptree& tree, bool pretty = true);

// The engine executable run as a child process. Its end is checked: unless
// the test has ended it, it is ended as a user ends it (SIGTERM); it must exit
// with the expected code (0 unless told otherwise), and its output must hold
// no sanitizer report. Otherwise the running test fails, showing why.
class EngineProcess {
public:
    // Its console output goes to outputName in the application-support folder.
    EngineProcess(const std::filesystem::path& appSupport, std::map<std::string, std::string> extraEnv = {},
                  const std::string& outputName = "engine-output.txt");
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Waits until the engine accepts connections on the port.
    bool waitListening(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the process to end; its exit code (128 + the signal that
    // ended it), or -1 on time-out.
    int waitExit(std::chrono::milliseconds timeout);
    // Ends it as a user does (SIGTERM) and waits for it; as waitExit.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Ends it at once, as a crash would (SIGKILL); its exit code is not checked.
    void kill();
    // The exit code its end must show.
    void expectExit(int code) { m_expectedExit = code; }
    std::string output() const;
    // The child's process id, -1 once it has been reaped.
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::filesystem::path m_outputFile;
    int m_exitCode = -1;  // once reaped
    int m_expectedExit = 0;
    bool m_killed = false;
};

// The first sanitizer report (AddressSanitizer, LeakSanitizer,
// ThreadSanitizer, UndefinedBehaviorSanitizer) in a process's output, from
// its first line on; empty when there is none.
std::string sanitizerReport(const std::string& output);

std::filesystem::path engineExecutable();

// The resident memory of a process in kB (VmRSS); -1 when unknown.
long residentKb(pid_t pid);

// Runs the work on its own thread and waits for it at most `limit`. Work that
// hangs cannot be given up safely, so the test process ends with a message
// naming it instead of waiting for the test runner's time-out.
void runBounded(const std::string& what, std::chrono::milliseconds limit, const std::function<void()>& work);

}  // namespace testsupport
