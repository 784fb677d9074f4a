#include "net/Bonjour.h"
#include "net/platform/SimulatedDnsSd.h"

#include "tests/net/NetTestSupport.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using NBonjour::CMacBonjour;
using NBonjour::Service;
using nettest::Recorder;

namespace {

const std::string kType = "_ws._tcp.";

std::unique_ptr<dnssd::IBackend> simulated(const std::filesystem::path& folder, long pid = 0)
{
    dnssd::SimulatedOptions options;
    options.folder = folder;
    options.period = std::chrono::milliseconds(5);
    options.pid = pid;
    options.log = [](const std::string&) {};
    std::string why;
    auto backend = dnssd::openSimulatedBackend(options, why);
    EXPECT_TRUE(backend) << why;
    return backend;
}

// A child process that lives until killed.
class Child {
public:
    Child()
    {
        char arg0[] = "sleep";
        char arg1[] = "600";
        char* argv[] = {arg0, arg1, nullptr};
        EXPECT_EQ(posix_spawnp(&m_pid, "sleep", nullptr, nullptr, argv, environ), 0);
    }
    ~Child() { end(); }
    void end()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = 0;
};

TEST(SimulatedDnsSd, TwoBackendsOnOneFolderSeeEachOther)
{
    testsupport::TempDir dir;
    auto announcing = simulated(dir.path());
    Recorder recorder;
    CMacBonjour browsing(simulated(dir.path()), [](const std::string&) {});
    browsing.browse(kType, "local.", "", recorder.listener());

    std::mutex mutex;
    std::condition_variable replied;
    std::vector<std::string> replies;
    const dnssd::Handle handle = announcing->registerService(
        "_ws._tcp", "SN_0042", 4242, {{"sensor", "1"}, {"locked", "0"}},
        [&](dnssd::RegisterStatus status, const std::string& name, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            replies.push_back(std::to_string(static_cast<int>(status)) + " " + name);
            replied.notify_all();
        });
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(recorder.waitFor("SN_0042", 1, [](const Service& s) {
        return s.address == "127.0.0.1" && s.port == 4242 && s.TXT.at("locked") == "0" && s.type == kType;
    }));
    // The browser may see the record before the announcing side has replied; a cancel drops an unsent reply.
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(replied.wait_for(lock, nettest::kWait, [&] { return !replies.empty(); }));
    }
    // Changed: reported again with the new TXT record.
    ASSERT_TRUE(announcing->updateTxt(handle, {{"sensor", "1"}, {"locked", "1"}}));
    ASSERT_TRUE(recorder.waitFor("SN_0042", 1, [](const Service& s) { return s.TXT.at("locked") == "1"; }));
    // Moved: reported again at the new port, never as removed meanwhile.
    ASSERT_TRUE(announcing->updatePort(handle, 4343));
    ASSERT_TRUE(recorder.waitFor("SN_0042", 1, [](const Service& s) { return s.port == 4343; }));
    for (const auto& service : recorder.services())
        EXPECT_EQ(service.event, 1);
    // Removed.
    announcing->cancel(handle);
    ASSERT_TRUE(recorder.waitFor("SN_0042", 2, [](const Service& s) { return s.TXT.at("locked") == "1"; }));
    EXPECT_EQ(browsing.service("SN_0042").event, 2);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(replies, std::vector<std::string>{"0 SN_0042"});
}

TEST(SimulatedDnsSd, ARegistrationOfAProcessThatEndedIsRemoved)
{
    testsupport::TempDir dir;
    Child child;
    auto announcing = simulated(dir.path(), child.pid());
    Recorder recorder;
    CMacBonjour browsing(simulated(dir.path()), [](const std::string&) {});
    browsing.browse(kType, "local.", "", recorder.listener());
    ASSERT_NE(announcing->registerService(kType, "SN_7", 80, {{"sensor", "1"}}, [](auto, auto&, auto&) {}), 0u);
    ASSERT_TRUE(recorder.waitFor("SN_7", 1));
    child.end();
    ASSERT_TRUE(recorder.waitFor("SN_7", 2));
}

TEST(SimulatedDnsSd, ATakenNameIsRenamed)
{
    testsupport::TempDir dir;
    auto first = simulated(dir.path());
    auto second = simulated(dir.path());
    ASSERT_NE(first->registerService(kType, "SN_1", 80, {}, [](auto, auto&, auto&) {}), 0u);
    std::mutex mutex;
    std::condition_variable done;
    std::string renamed;
    ASSERT_NE(second->registerService(kType, "SN_1", 81, {},
                                      [&](dnssd::RegisterStatus status, const std::string& name, const std::string&) {
                                          std::lock_guard<std::mutex> lock(mutex);
                                          if (status == dnssd::RegisterStatus::kRenamed)
                                              renamed = name;
                                          done.notify_all();
                                      }),
              0u);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, nettest::kWait, [&] { return !renamed.empty(); }));
    EXPECT_EQ(renamed, "SN_1 #2");
}

TEST(SimulatedDnsSd, FilesThatAreNotValidRecordsAreIgnored)
{
    testsupport::TempDir dir;
    const std::string pid = std::to_string(::getpid());
    const std::string head = "ondara-dnssd 1\npid " + pid + "\ntype _ws._tcp\n";
    const std::vector<std::string> bad = {
        "",
        "garbage",
        head + "port 80\n",                                       // no name
        head + "name SN_1\n",                                     // no port
        head + "name SN_1\nport 65536\n",
        head + "name SN_1\nport 80\ntxt 6\n",                     // odd hex
        head + "name SN_1\nport 80\ntxt zz\n",
        head + "name " + std::string(64, 'n') + "\nport 80\n",
        "ondara-dnssd 1\npid 0\ntype _ws._tcp\nname SN_1\nport 80\n",
        "ondara-dnssd 1\npid " + pid + "\ntype ws\nname SN_1\nport 80\n",
        head + "name SN_1\nport 80\ntxt " + std::string(512, 'a') + "0\n",  // string over 255 bytes
        head + "name SN_1\nport 80\n" + std::string(dnssd::kMaxSimulatedFileBytes, '#'),
    };
    dnssd::SimulatedRecord record;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_FALSE(dnssd::parseSimulatedRecord(bad[i], record)) << i;
        std::ofstream(dir.path() / ("bad" + std::to_string(i) + ".svc")) << bad[i];
    }
    // Too many TXT strings.
    std::string many = head + "name SN_1\nport 80\n";
    for (std::size_t i = 0; i <= dnssd::kMaxTxtStrings; ++i)
        many += "txt 6b3d76\n";
    EXPECT_FALSE(dnssd::parseSimulatedRecord(many, record));

    const std::string good = head + "name SN_ok\nport 81\ntxt 73656e736f723d31\nunknown line\n";
    ASSERT_TRUE(dnssd::parseSimulatedRecord(good, record));
    EXPECT_EQ(record.txt, std::string("\x08" "sensor=1"));
    EXPECT_EQ(dnssd::formatSimulatedRecord(record), head + "name SN_ok\nport 81\ntxt 73656e736f723d31\n");
    std::ofstream(dir.path() / "zgood.svc") << good;

    Recorder recorder;

    CMacBonjour browsing(simulated(dir.path()), [](const std::string&) {});
    browsing.browse(kType, "local.", "", recorder.listener());
    ASSERT_TRUE(recorder.waitFor("SN_ok", 1));
    for (const auto& service : recorder.services())
        EXPECT_EQ(service.name, "SN_ok");
}

TEST(SimulatedDnsSd, TheProcessWideServiceUsesTheFolderOfTheEnvironment)
{
    // The process-wide service lives until the process ends, and its folder with it.
    static testsupport::TempDir dir;
    {
        testsupport::ScopedEnvironment environment(dnssd::kSimulatedEnvironment, dir.path().string());
        NBonjour::IBonjour& instance = CMacBonjour::getInstance();
        EXPECT_EQ(&instance, &CMacBonjour::getInstance());
        const std::string name = instance.registerService("_zelvo._tcp.", "local.", "", 7000, {{"ver", "0.0.1"}});
        ASSERT_FALSE(name.empty());
        Recorder recorder;
        CMacBonjour other(simulated(dir.path()), [](const std::string&) {});
        other.browse("_zelvo._tcp.", "local.", "", recorder.listener());
        ASSERT_TRUE(recorder.waitFor(name, 1, [](const Service& s) { return s.TXT.at("ver") == "0.0.1"; }));
        instance.unregisterService(name);
        ASSERT_TRUE(recorder.waitFor(name, 2));
    }
}

}  // namespace
