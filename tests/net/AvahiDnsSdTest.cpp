// The Avahi backend against a real avahi-daemon. The test runs its body in a
// child process inside a network and mount namespace of its own (unshare):
// only a loopback interface with multicast on, a private system bus and the
// daemon on it, so no packet leaves the machine. Where the namespaces or the
// daemons cannot be made it skips, saying why; under scripts/test.sh that is
// a failure (tests/support/RealDaemons.h).

#include "net/Bonjour.h"
#include "net/platform/AvahiDnsSd.h"

#include "tests/net/NetTestSupport.h"
#include "tests/support/RealDaemons.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp below hands this environment to each child. That is how the private bus address and
// kChildVariable reach the processes started here.
extern char** environ;

// ThreadSanitizer: libdbus (uninstrumented, under libavahi-client) takes its
// global lock and a connection's lock in either order when a connection is
// opened and freed on one thread; that order is libdbus's own affair.
extern "C" const char* __tsan_default_suppressions()
{
    // Tells ThreadSanitizer to ignore lock-order reports that come from inside the libdbus shared
    // library.
    return "deadlock:libdbus-1.so\n";
}

using NBonjour::CMacBonjour;
using NBonjour::Service;
using nettest::Recorder;

namespace {

// The variable's presence marks the process as the child inside the namespaces, and its value is
// the path of the result file the child writes a skip reason to.
constexpr const char* kChildVariable = "ONDARA_AVAHI_TEST_RESULT";
// How long the parent reads the child's output before it kills the child.
constexpr auto kChildLimit = std::chrono::seconds(120);

// Runs a program; its output goes to the file (or is read back when
// output is null). Answers the pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& output, int* readEnd = nullptr)
{
    // The pointers refer into args, which stays alive until posix_spawnp has returned.
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe is made only when the caller wants stdout back. With O_CLOEXEC, the child keeps
    // just the duplicate on descriptor 1, and the original ends close on exec.
    int pipeFds[2] = {-1, -1};
    if (readEnd) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    } else {
        // The open on descriptor 1 must come before the dup2 onto 2, so that stdout and stderr
        // share one append-mode file.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Standard input comes from /dev/null, so no child can wait on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end; otherwise readUntil would never see end of file after the
    // child exits. The read end is handed back even when the spawn failed, so the caller always
    // owns it.
    if (readEnd) {
        ::close(pipeFds[1]);
        *readEnd = pipeFds[0];
    }
    // posix_spawnp returns an error number instead of setting errno, so any failure comes back as
    // -1.
    return error == 0 ? pid : -1;
}

// Reads what the descriptor gives until it ends or the deadline passes.
// False on the deadline.
bool readUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string& text, char stopAt = 0)
{
    // The time left is recomputed on each pass. A poll that times out or is interrupted only loops
    // back to the deadline check, and a read that returns 0 or an error counts as the normal end.
    // With stopAt set to '\n', the call returns as soon as any newline is in the accumulated text,
    // so "unix:path=…\n" ends the wait even though the writer stays open.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(got));
        if (stopAt && text.find(stopAt) != std::string::npos)
            return true;
    }
}

// Reads a whole file, such as a daemon log, to quote in a skip reason.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// /usr/sbin and /sbin are searched even when PATH leaves them out, since the daemons may live
// there. Without PATH, a fixed list is searched. Empty entries are skipped, and only an executable
// file counts.
bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? std::string(path) + ":/usr/sbin:/sbin" : "/usr/bin:/usr/sbin:/sbin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Ends a daemon we started.
void stop(pid_t pid)
{
    // Zero means never started or already reaped, as backend() sets it. waitpid reaps the daemon
    // so that it leaves no zombie.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

// The body, inside the namespaces. Writes "skip <reason>" to the result file
// when the setting cannot be made.
class InNamespace {
public:
    explicit InNamespace(std::string result) : m_result(std::move(result)) {}
    ~InNamespace()
    {
        // avahi-daemon, a client of the bus, is stopped before dbus-daemon. Then the temporary
        // folder and its configs and logs are removed, with errors ignored.
        stop(m_avahi);
        stop(m_bus);
        std::error_code ignored;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ignored);
    }

    // Empty when ready, else why not.
    std::string setUp()
    {
        // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the created path.
        char pattern[] = "/tmp/ondara-avahi-XXXXXX";
        if (!::mkdtemp(pattern))
            return "cannot create a temporary folder";
        m_dir = pattern;
        const std::string log = m_dir + "/setup.log";
        // A new network namespace starts with its loopback down. It must be up and take multicast
        // before mDNS can work on it.
        const pid_t ip = spawn({"ip", "link", "set", "lo", "up", "multicast", "on"}, log);
        int status = -1;
        if (ip < 0 || ::waitpid(ip, &status, 0) != ip || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "cannot switch on multicast on the namespace's loopback: " + fileText(log);
        // A /run of our own in this mount namespace: the daemon's pid file
        // and socket, and the bus socket, stay here.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            return std::string("cannot mount a private /run: ") + std::strerror(errno);
        // These directories are made in the fresh tmpfs: the bus listens in the first, and the
        // second serves avahi-daemon's runtime files.
        std::filesystem::create_directories("/run/dbus");
        std::filesystem::create_directories("/run/avahi-daemon");

        // The policy lets any user own any name and send anywhere. This lets avahi-daemon claim
        // its bus name without the host's system policy.
        const std::string busConfig = m_dir + "/bus.conf";
        std::ofstream(busConfig)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>system</type>\n"
               "  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        int busOut = -1;
        // --nofork keeps the pid that of the daemon itself, so stop() ends the right process.
        // --print-address=1 writes the bus address to the pipe.
        m_bus = spawn({"dbus-daemon", "--config-file=" + busConfig, "--nofork", "--nopidfile", "--print-address=1"},
                      m_dir + "/bus.log", &busOut);
        if (m_bus < 0)
            return "cannot start dbus-daemon";
        std::string address;
        // The wait lasts up to 30 s for the first line, which is the address.
        const bool ready = readUntil(busOut, std::chrono::steady_clock::now() + std::chrono::seconds(30), address, '\n');
        ::close(busOut);
        if (!ready || address.find("unix:") == std::string::npos)
            return "the private dbus-daemon did not start: " + fileText(m_dir + "/bus.log");
        // The newline is trimmed before the address is exported. libdbus then sends this process's
        // system-bus connections, including the backends opened below, to the private bus.
        address.erase(address.find('\n'));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

        const std::string avahiConfig = m_dir + "/avahi.conf";
        std::ofstream(avahiConfig) << "[server]\nhost-name=ondara-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                                      "allow-interfaces=lo\nenable-dbus=yes\n"
                                      "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                                      "[wide-area]\nenable-wide-area=no\n"
                                      "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        m_avahi = spawn({"avahi-daemon", "-f", avahiConfig, "--no-drop-root", "--no-chroot", "--no-rlimits"},
                        m_dir + "/avahi.log");
        if (m_avahi < 0)
            return "cannot start avahi-daemon";
        return {};
    }

    // A backend once the daemon answers on the bus (bounded retries: the
    // daemon gives no sign of readiness but its name on the bus).
    std::unique_ptr<dnssd::IBackend> backend(std::string& why)
    {
        // Each failed open leaves its reason in why. If the daemon has exited (checked with
        // WNOHANG), its log is reported at once and m_avahi is zeroed, so the destructor does not
        // signal a reaped pid. Otherwise the loop retries every 50 ms until the 30 s deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto backend = dnssd::openAvahiBackend(why, [](const std::string&) {});
            if (backend) {
                why.clear();
                return backend;
            }
            int status = 0;
            if (::waitpid(m_avahi, &status, WNOHANG) == m_avahi) {
                m_avahi = 0;
                why = "avahi-daemon ended: " + fileText(m_dir + "/avahi.log");
                return nullptr;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                why = "avahi-daemon did not answer on the private bus: " + why + "; " + fileText(m_dir + "/avahi.log");
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The parent reads this file and turns a "skip " prefix into its own unavailable report.
    void skip(const std::string& why) { std::ofstream(m_result) << "skip " << why; }

private:
    std::string m_result;
    std::string m_dir;
    pid_t m_bus = 0;
    pid_t m_avahi = 0;
};

TEST(AvahiDnsSd, RegistersAndBrowsesBackThroughARealDaemon)
{
    // The child path: setup failures become a skip, both in gtest and in the result file.
    if (const char* result = std::getenv(kChildVariable)) {
        // In the namespaces.
        InNamespace setting(result);
        std::string why = setting.setUp();
        // Two connections are opened: one registers the service, and the other is given to
        // CMacBonjour to browse for it.
        std::unique_ptr<dnssd::IBackend> announcing, browsingBackend;
        if (why.empty())
            announcing = setting.backend(why);
        if (why.empty())
            browsingBackend = setting.backend(why);
        if (!why.empty()) {
            setting.skip(why);
            GTEST_SKIP() << why;
        }
        Recorder recorder;
        CMacBonjour browsing(std::move(browsingBackend), [](const std::string&) {});
        browsing.browse("_ws._tcp.", "local.", "", recorder.listener());

        std::mutex mutex;
        std::condition_variable registered;
        std::string reply;
        // The callback runs on a backend thread, so reply is written under the mutex and the wait
        // below uses a predicate. Status 0 with the given name and an empty reason is the expected
        // outcome.
        const dnssd::Handle handle = announcing->registerService(
            "_ws._tcp.", "SN_0042", 4242, {{"sensor", "1"}, {"locked", "0"}},
            [&](dnssd::RegisterStatus status, const std::string& name, const std::string& why) {
                std::lock_guard<std::mutex> lock(mutex);
                reply = std::to_string(static_cast<int>(status)) + " " + name + " " + why;
                registered.notify_all();
            });
        ASSERT_NE(handle, 0u);
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(registered.wait_for(lock, nettest::kWait, [&] { return !reply.empty(); }));
            EXPECT_EQ(reply, "0 SN_0042 ");
        }
        // Event 1 is the report of a found service, as in BonjourTest's scripts. The predicate
        // waits until the port and both TXT entries have arrived through the daemon.
        ASSERT_TRUE(recorder.waitFor("SN_0042", 1, [](const Service& s) {
            return s.port == 4242 && s.TXT.count("locked") && s.TXT.at("locked") == "0" && s.TXT.at("sensor") == "1";
        }));
        const Service found = browsing.service("SN_0042");
        // Host and address follow from the avahi config: the host name set there, and IPv4 on lo
        // only.
        EXPECT_EQ(found.host, "ondara-test.local");
        EXPECT_EQ(found.address, "127.0.0.1");

        ASSERT_TRUE(announcing->updateTxt(handle, {{"sensor", "1"}, {"locked", "1"}}));
        ASSERT_TRUE(recorder.waitFor("SN_0042", 1, [](const Service& s) {
            return s.TXT.count("locked") && s.TXT.at("locked") == "1";
        }));
        // Withdrawing the registration must produce a removal report, which is event 2.
        announcing->cancel(handle);
        ASSERT_TRUE(recorder.waitFor("SN_0042", 2));
        // Returns so that the child never runs the parent path below.
        return;
    }

    for (const char* program : {"unshare", "ip", "dbus-daemon", "avahi-daemon"})
        if (!onPath(program))
            ONDARA_REAL_DAEMONS_UNAVAILABLE(std::string("the Avahi test needs ") + program +
                                            " (scripts/install-deps.sh installs it)");
    // mkstemp creates an empty result file. If it is still empty afterwards, the child did not
    // skip.
    char pattern[] = "/tmp/ondara-avahi-result-XXXXXX";
    const int resultFd = ::mkstemp(pattern);
    ASSERT_GE(resultFd, 0);
    ::close(resultFd);
    const std::string resultPath = pattern;
    ::setenv(kChildVariable, resultPath.c_str(), 1);
    int out = -1;
    const std::string errors = resultPath + ".err";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The same binary is rerun under unshare, filtered to this one test. Its stdout comes back
    // through the pipe, and unshare's own errors go to the .err file.
    const pid_t child = spawn({"unshare", "--net", "--mount", "--", self,
                               "--gtest_filter=AvahiDnsSd.RegistersAndBrowsesBackThroughARealDaemon"},
                              errors, &out);
    ::unsetenv(kChildVariable);
    ASSERT_GT(child, 0);
    std::string output;
    const bool ended = readUntil(out, std::chrono::steady_clock::now() + kChildLimit, output);
    ::close(out);
    // A child that outlives kChildLimit is killed, then reaped below.
    if (!ended)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Both files are read before they are removed.
    const std::string result = fileText(resultPath);
    const std::string unshareErrors = fileText(errors);
    std::filesystem::remove(resultPath);
    std::filesystem::remove(errors);
    ASSERT_TRUE(ended) << "the test in the namespaces did not end in time:\n" << output;
    if (result.rfind("skip ", 0) == 0)
        ONDARA_REAL_DAEMONS_UNAVAILABLE("the Avahi daemon cannot run here: " + result.substr(5));
    // A non-zero exit with no gtest "[ RUN      ]" line means the test binary never started inside
    // the namespaces, so unshare itself failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && output.find("[ RUN      ]") == std::string::npos)
        ONDARA_REAL_DAEMONS_UNAVAILABLE("cannot create a network and mount namespace (unshare --net --mount): " +
                                        unshareErrors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << unshareErrors;
}

}  // namespace
