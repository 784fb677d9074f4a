/*
 * Helpers for tests that run the engine as a separate process: scratch directories, choosing free
 * ports and keeping ports busy, small HTTP clients over loopback sockets, JSON parsing and
 * printing, and EngineProcess, which forks and execs the engine with extra environment and its
 * output in a file. On destruction EngineProcess stops the engine and turns a hung shutdown, an
 * unexpected exit code or a sanitizer report in the output into a test failure. runBounded aborts
 * the whole process when its work hangs, and residentKb reads a process's memory use from /proc.
 */
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

// The test process's own environment, copied into the engine's.
extern char** environ;

namespace testsupport {

TempDir::TempDir()
{
    std::random_device random;
    // The pid and a random number keep the directories of parallel test processes, and of several
    // TempDirs in one process, apart.
    m_path = std::filesystem::temp_directory_path() /
             ("ondara-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(m_path);
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

namespace {

// A TCP socket that `step` (bind or connect) has taken to host:port; -1 on failure.
int tcpSocket(std::uint32_t host, std::uint16_t port, int (*step)(int, const sockaddr*, socklen_t))
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    // On failure the socket is closed here, so callers only ever see -1 or a socket that is bound
    // or connected.
    if (step(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int bindLoopbackSocket(std::uint16_t port)
{
    // Binds on every IPv4 address, so success means no IPv4 listener holds the port at this
    // moment.
    return tcpSocket(INADDR_ANY, port, ::bind);
}

int connectLoopback(std::uint16_t port)
{
    return tcpSocket(INADDR_LOOPBACK, port, ::connect);
}

// The ports the system gives to outgoing connections and to bind(0).
std::pair<int, int> ephemeralPorts()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    // Any unreadable or implausible range falls back to 32768 to 60999.
    if (in >> low >> high && low > 0 && low <= high && high <= 65535)
        return {low, high};
    return {32768, 60999};
}

std::uint16_t portFromTheSystem()
{
    for (;;) {
        // Retries until bind(0) gives a port outside 5000 to 5010; the socket is closed at once,
        // so the port is only likely to stay free.
        int fd = bindLoopbackSocket(0);
        if (fd < 0)
            continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        const std::uint16_t port = ntohs(address.sin_port);
        if (port < 5000 || port > 5010)
            return port;
    }
}

}  // namespace

// Chosen at random outside the system's ephemeral ports: a port from bind(0)
// could be taken by any test's outgoing connection before the engine that was
// given it binds it. A port is handed out once per process.
std::uint16_t freePort()
{
    // The wider of the ranges below and above the ephemeral ports.
    static const std::pair<int, int> range = [] {
        const auto [low, high] = ephemeralPorts();
        // With the fallback range there are 4536 ports above it and 22767 below, so 10000 to 32767
        // is used.
        return 65535 - high > low - 1 - 10000 ? std::pair<int, int>{high + 1, 65535}
                                              : std::pair<int, int>{10000, low - 1};
    }();
    static std::mutex mutex;
    static std::set<int> given;                          // guarded by mutex
    static std::mt19937 random{std::random_device{}()};  // guarded by mutex
    const auto [first, last] = range;
    // Fewer than 1000 ports to choose from are left to bind(0).
    if (last - first < 1000)
        return portFromTheSystem();
    std::uniform_int_distribution<int> pick(first, last);
    std::lock_guard lock(mutex);
    // Up to 1000 random tries, skipping ports already handed out and ports that do not bind; the
    // bind test is released at once.
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = pick(random);
        if (given.count(port))
            continue;
        const int fd = bindLoopbackSocket(static_cast<std::uint16_t>(port));
        if (fd < 0)
            continue;
        ::close(fd);
        given.insert(port);
        return static_cast<std::uint16_t>(port);
    }
    return portFromTheSystem();
}

PortBlocker::PortBlocker(std::uint16_t port)
{
    // With IPV6_V6ONLY off the socket is dual-stack and holds the port for IPv4 and IPv6 alike.
    // Any failure leaves m_fd at -1 and the port unblocked, without an error. Nothing is ever
    // accepted, so connections at most wait in the backlog of 1.
    m_fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (m_fd < 0)
        return;
    int off = 0;
    ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 1) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

PortBlocker::~PortBlocker()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

namespace {

// A loopback connection that sent the request; -1 when none could be made.
int sendHttp(std::uint16_t port, const std::string& method, const std::string& resource, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers, std::size_t contentLength,
             int timeoutSeconds)
{
    int fd = connectLoopback(port);
    if (fd < 0)
        return -1;
    // Bounds every later recv on this socket, so a silent server makes recv fail after
    // timeoutSeconds.
    timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::ostringstream request;
    request << method << " " << resource << " HTTP/1.1\r\nHost: 127.0.0.1:" << port
            << "\r\nContent-Length: " << std::max(contentLength, body.size()) << "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        request << name << ": " << value << "\r\n";
    request << "\r\n" << body;
    const std::string text = request.str();
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    return fd;
}

}  // namespace

int httpStatus(std::uint16_t port, const std::string& method, const std::string& resource, const std::string& body)
{
    int fd = sendHttp(port, method, resource, body, {}, 0, 5);
    if (fd < 0)
        return -1;
    std::string response;
    char buffer[1024];
    // Reading stops once the status line's CRLF has arrived; the rest of the answer is not
    // awaited.
    for (ssize_t n; response.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        response.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // "HTTP/1.1 405 Method Not Allowed"
    auto space = response.find(' ');
    if (space == std::string::npos)
        return -1;
    // Text that is no number after the first space gives 0.
    return std::atoi(response.c_str() + space + 1);
}

namespace {

// Reads the answer on a connection that sent its request, and closes it.
HttpResponse readResponse(int fd)
{
    HttpResponse result;
    std::string response;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos, wanted = 0;
    // Reads until the server closes, recv fails or times out, or the head and Content-Length bytes
    // have all arrived.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        response.append(buffer, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos && (headerEnd = response.find("\r\n\r\n")) != std::string::npos) {
            std::string head = response.substr(0, headerEnd);
            // Lower-casing finds the header in any case; strtoul skips the blanks after the colon.
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            const auto length = head.find("content-length:");
            // Without Content-Length nothing of the body is awaited or returned, so a chunked body
            // comes back empty.
            wanted = length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 15, nullptr, 10);
        }
        if (headerEnd != std::string::npos && response.size() >= headerEnd + 4 + wanted)
            break;
    }
    ::close(fd);
    const auto space = response.find(' ');
    // Without a space or a complete head the default HttpResponse is returned.
    if (space == std::string::npos || headerEnd == std::string::npos)
        return result;
    result.status = std::atoi(response.c_str() + space + 1);
    // Shorter than wanted when the connection ended early.
    result.body = response.substr(headerEnd + 4, wanted);
    return result;
}

}  // namespace

HttpResponse httpRequest(std::uint16_t port, const std::string& method, const std::string& resource,
                         const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::size_t contentLength)
{
    // Up to 30 s per recv; the default HttpResponse when no connection could be made.
    int fd = sendHttp(port, method, resource, body, headers, contentLength, 30);
    if (fd < 0)
        return {};
    return readResponse(fd);
}

HttpResponse rawHttp(std::uint16_t port, const std::string& request)
{
    int fd = connectLoopback(port);
    if (fd < 0)
        return {};
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return readResponse(fd);
}

std::string readFile(const std::filesystem::path& path)
{
    // Binary mode keeps the bytes as they are in the file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

boost::property_tree::ptree parseJson(const std::string& text)
{
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    // read_json throws on text that is not valid JSON.
    boost::property_tree::read_json(in, tree);
    return tree;
}

std::string wideNestedJson(int depth, int count)
{
    // A depth of 2 and a count of 3 give "[[1,1,1]]".
    std::string text(static_cast<std::size_t>(depth), '[');
    for (int i = 0; i < count; ++i)
        text += i == 0 ? "1" : ",1";
    return text + std::string(static_cast<std::size_t>(depth), ']');
}

std::string jsonText(const boost::property_tree::ptree& tree, bool pretty)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, pretty);
    return out.str();
}

std::filesystem::path engineExecutable()
{
    // The environment variable wins over the path fixed at build time.
    if (const char* path = std::getenv("ONDARA_EXECUTABLE"))
        return path;
    return ONDARA_EXECUTABLE_PATH;
}

EngineProcess::EngineProcess(const std::filesystem::path& appSupport, std::map<std::string, std::string> extraEnv,
                             const std::string& outputName)
    : m_outputFile(appSupport / outputName)
{
    // Always set to appSupport, replacing any value given in extraEnv.
    extraEnv["ONDARA_APP_SUPPORT"] = appSupport.string();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // Inherited variables whose names extraEnv also sets are left out, so each name appears
        // once, with the extraEnv value.
        if (!extraEnv.count(text.substr(0, text.find('='))))
            environment.push_back(text);
    }
    for (const auto& [key, value] : extraEnv)
        environment.push_back(key + "=" + value);
    // envp and the strings below are all built before fork, so the child only calls open, dup2,
    // execve and _exit.
    std::vector<char*> envp;
    for (auto& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string executable = engineExecutable().string();
    const std::string output = m_outputFile.string();

    m_pid = ::fork();
    if (m_pid == 0) {
        // Standard output and standard error both go to the output file, emptied at each start.
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // When execve fails the child exits with 127, which shows up as the engine's exit code.
        char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
        ::execve(executable.c_str(), argv, envp.data());
        ::_exit(127);
    }
}

EngineProcess::~EngineProcess()
{
    std::string problem;
    // stop returns -1 when the process outlived its wait after SIGTERM; it is then killed and
    // reaped here.
    if (m_pid > 0 && stop() < 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        problem = "The engine did not end within 60 s of SIGTERM.";
    } else if (!m_killed && m_exitCode != m_expectedExit) {
        problem = "The engine exited with " + std::to_string(m_exitCode) + ", not " + std::to_string(m_expectedExit) +
                  ".";
    }
    const std::string text = output();
    // A sanitizer report takes precedence and carries any other problem in front of it.
    const std::string report = sanitizerReport(text);
    if (!report.empty())
        ADD_FAILURE() << problem << (problem.empty() ? "" : "\n") << "The engine's output holds a sanitizer report:\n"
                      << report;
    else if (!problem.empty())
        ADD_FAILURE() << problem << " Its output ends:\n"
                      << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
}

bool EngineProcess::waitListening(std::uint16_t port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Tries a connection every 20 ms; the process itself is not checked, so an engine that died
    // only shows up as false after the time-out.
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = connectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int EngineProcess::waitExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            // A death by signal maps to 128 plus the signal: SIGKILL gives 137, SIGTERM 143.
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_exitCode;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Also -1 when the process was already reaped, since the loop then never runs.
    return -1;
}

int EngineProcess::stop(std::chrono::milliseconds timeout)
{
    // Already reaped: the exit code recorded then.
    if (m_pid <= 0)
        return m_exitCode;
    ::kill(m_pid, SIGTERM);
    return waitExit(timeout);
}

void EngineProcess::kill()
{
    // Set even when the process has already ended, so the destructor skips the exit-code check.
    m_killed = true;
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    waitExit(std::chrono::minutes(1));
}

std::string EngineProcess::output() const
{
    return readFile(m_outputFile);
}

std::string sanitizerReport(const std::string& output)
{
    auto first = std::string::npos;
    // The earliest position of any of these markers, or npos when none occurs.
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                               "runtime error:"})
        first = std::min(first, output.find(marker));
    // "SUMMARY: <name>Sanitizer: ..." of any sanitizer.
    const std::string summary = "SUMMARY: ", sanitizer = "Sanitizer";
    // A "SUMMARY: " line before that position counts too when its name, ending at the line's end
    // or first colon, ends in "Sanitizer", as in "SUMMARY: UndefinedBehaviorSanitizer: ...". Once
    // a match moves first to it, the loop condition ends the loop.
    for (auto at = output.find(summary); at < first; at = output.find(summary, at + 1)) {
        const auto name = at + summary.size();
        const auto end = std::min({output.find('\n', name), output.find(':', name), output.size()});
        if (end - name >= sanitizer.size() &&
            output.compare(end - sanitizer.size(), sanitizer.size(), sanitizer) == 0)
            first = at;
    }
    if (first == std::string::npos)
        return {};
    const auto lineStart = output.rfind('\n', first);
    const auto start = lineStart == std::string::npos ? 0 : lineStart + 1;
    constexpr std::size_t kShown = 8000;
    // From the start of the report's line, at most 8000 bytes, with "\n..." when more follows.
    return output.substr(start, kShown) + (output.size() - start > kShown ? "\n..." : "");
}

void runBounded(const std::string& what, std::chrono::milliseconds limit, const std::function<void()>& work)
{
    std::promise<void> done;
    auto finished = done.get_future();
    // The thread captures by reference; an exception from work is stored in the promise and
    // rethrown by get in the calling thread.
    std::thread runner([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::cerr << what << " did not finish within " << limit.count() << " ms" << std::endl;
        // Aborting the process rather than returning, since the thread still uses the caller's
        // references.
        std::abort();
    }
    runner.join();
    finished.get();
}

long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace testsupport
