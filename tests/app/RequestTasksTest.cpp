// Long requests and logins run as tasks that hold no request worker.
#include "app/WebServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::WsClient;
using Kind = CRequest::TaskKind;

namespace {

// Holds the tasks of one kind inside their command until the test opens it
// or the task is cancelled; tasks of other kinds pass.
class TaskGate {
public:
    // The gate starts shut; only tasks whose kind equals held are stopped in pass, and all others
    // go straight through.
    explicit TaskGate(Kind held) : m_kind(held) {}

    // Called through the server's task hook with each task's kind and cancel token. A held-kind
    // task is counted as entered and as held. It stays until release opens the gate or its token
    // is cancelled, then stops counting as held. Waiters in awaitHeld are woken on both changes.
    void pass(Kind kind, const cancellation::Token& token)
    {
        if (kind != m_kind)
            return;
        std::unique_lock lock(m_mutex);
        ++m_entered;
        ++m_held;
        m_changed.notify_all();
        // The token wakes nobody: it is looked at now and then.
        while (!m_open && !token.isCancelled())
            m_changed.wait_for(lock, 5ms);
        --m_held;
        m_changed.notify_all();
    }
    // Waits up to 60 s until exactly count tasks are inside the gate and returns false on timeout;
    // the test is equality, so three tasks inside do not satisfy a wait for two.
    bool awaitHeld(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_held == count; });
    }
    // Opening is one-way: tasks inside leave on their next 5 ms check and later ones pass at once.
    // TearDown calls it too, so no held task outlives a test.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Counts every held-kind task that ever reached the gate, including those that left or were
    // cancelled, so it shows whether a waiting task has started.
    int entered()
    {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }

private:
    const Kind m_kind;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_entered = 0;
    int m_held = 0;
    bool m_open = false;
};

// Each test calls start with the kind to hold; the fixture owns the server, the thread running its
// loop and the gate.
class RequestTasksTest : public testsupport::SessionTestBase {
protected:
    // Starts the server with the gate holding tasks of that kind.
    void start(Kind held)
    {
        gate = std::make_shared<TaskGate>(held);
        server = std::make_unique<CWebServer>();
        // The hook lambda holds its own copy of the shared_ptr, so the gate it calls stays alive
        // as long as the hook does.
        server->setTaskGate([gate = gate](Kind kind, const cancellation::Token& token) { gate->pass(kind, token); });
        server->init();
        port = testsupport::freePort();
        ASSERT_EQ(server->listen(port), port);
        // run blocks, so it gets its own thread; the wait on isRunning keeps tabs from connecting
        // before the loop serves.
        loop = std::thread([this] { server->run(); });
        ASSERT_TRUE(testsupport::waitUntil([this] { return server->isRunning(); }, 30s));
    }
    // The gate is opened first so held tasks can finish. Shutdown and join happen only when the
    // loop thread was started and not yet joined, unlike after ShutdownEndsHeldTasks. The server
    // is destroyed only after its loop has returned.
    void TearDown() override
    {
        if (gate)
            gate->release();
        if (loop.joinable()) {
            server->shutdown();
            loop.join();
        }
        server.reset();
    }

    // A connected tab, logged in as `user` unless that is empty.
    std::unique_ptr<WsClient> tab(const std::string& user = "")
    {
        auto client = std::make_unique<WsClient>();
        // EXPECT rather than ASSERT: a fatal assertion needs a void function, and this one returns
        // the client.
        EXPECT_TRUE(client->connect(port));
        if (!user.empty())
            EXPECT_TRUE(testsupport::logIn(*client, user));
        return client;
    }
    // The process id and a shared counter keep names apart across parallel test processes and
    // within one: the stem fitA in process 4242 gives fitA4242t0, and the next call gives
    // fitA4242t1.
    static std::string uniqueName(const std::string& stem)
    {
        static std::atomic<int> counter{0};
        return stem + std::to_string(::getpid()) + "t" + std::to_string(counter++);
    }
    static std::string command(int type, const std::string& callbackId, const std::string& context = "{}")
    {
        // The context is inserted as raw JSON text: command(17, "x") gives
        // {"type":17,"callbackId":"x","context":{}}.
        return R"({"type":)" + std::to_string(type) + R"(,"callbackId":")" + callbackId + R"(","context":)" +
               context + "}";
    }
    // An analysis command: a fit over the data sets of a visual element.
    static std::string fit(const std::string& callbackId)
    {
        return command(26, callbackId,
                       R"({"visualID":1,"mathFunctionID":4,"fileIDs":[1],"iteration":100000,)"
                       R"("formula":{"sFormula":"m*x+b"}})");
    }
    // The next count replies, pushes skipped.
    static std::vector<testsupport::Frame> replyFrames(WsClient& client, std::size_t count)
    {
        std::vector<testsupport::Frame> frames;
        while (frames.size() < count) {
            auto message = client.receive(60s);
            // A receive that times out ends the loop, so a vector shorter than count means a reply
            // never came.
            if (!message)
                break;
            auto frame = testsupport::decodeFrame(message->payload);
            // Text frames, undecodable payloads and frames without a callbackId (the pushes) are
            // skipped.
            if (message->binary && frame && !frame->callbackId.empty())
                frames.push_back(std::move(*frame));
        }
        return frames;
    }
    // Their callbackIds.
    static std::vector<std::string> replies(WsClient& client, std::size_t count)
    {
        std::vector<std::string> ids;
        for (const auto& frame : replyFrames(client, count))
            ids.push_back(frame.callbackId);
        return ids;
    }
    bool waitForSessions(std::size_t count)
    {
        return testsupport::waitUntil([&] { return server->getSessionMap().size() == count; }, 60s);
    }
    bool waitForTasks(std::size_t running, std::size_t waiting)
    {
        return testsupport::waitUntil(
            [&] {
                const auto stats = server->taskStats().analyses;
                return stats.running == running && stats.waiting == waiting;
            },
            60s);
    }

    std::shared_ptr<TaskGate> gate;
    std::unique_ptr<CWebServer> server;
    std::uint16_t port = 0;
    std::thread loop;
};

}  // namespace

TEST_F(RequestTasksTest, TwoHeldAnalysesLeaveTheWorkersToOtherTabsAndAThirdWaitsItsTurn)
{
    start(Kind::Analysis);
    auto a = tab(uniqueName("fitA")), b = tab(uniqueName("fitB")), c = tab(uniqueName("fitC"));
    auto other = tab();
    a->send(fit("a"));
    b->send(fit("b"));
    // c goes out only after a and b are both inside the gate, so c is certainly the one left
    // waiting.
    ASSERT_TRUE(gate->awaitHeld(2));
    c->send(fit("c"));
    ASSERT_TRUE(waitForTasks(2, 1));

    // Both fits run and one more waits, yet another tab is answered.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(other->request(17, "alive" + std::to_string(i), "{}", 60s));
    // c has not reached the gate while the held pair occupies the running slots.
    EXPECT_EQ(gate->entered(), 2);

    // After release, a and b finish, c takes a freed slot, and each tab gets exactly its one
    // reply.
    gate->release();
    for (auto* client : {a.get(), b.get(), c.get()})
        EXPECT_EQ(replies(*client, 1).size(), 1u);
    EXPECT_EQ(gate->entered(), 3);
    // The peak equals the limit: the held pair filled it and it was never exceeded.
    EXPECT_EQ(server->taskStats().analyses.peakRunning, CWebServer::kMaxRunningAnalyses);
}

TEST_F(RequestTasksTest, HeldLoginsLeaveTheWorkersToOtherTabsAndAllGetIn)
{
    start(Kind::Password);
    auto other = tab();
    constexpr int kTabs = 8;
    std::vector<std::unique_ptr<WsClient>> tabs;
    std::vector<std::string> names;
    // Each tab is a fresh session logging in with command 2 under its own name; the gate holds the
    // password tasks.
    for (int i = 0; i < kTabs; ++i) {
        tabs.push_back(tab());
        names.push_back(uniqueName("login"));
        tabs.back()->send(command(2, "login", R"({"name":")" + names.back() + R"(","passwd":"pw","lang":"de"})"));
    }
    // As many logins as the hash limit are held; the remaining kTabs minus that limit must be
    // counted as waiting.
    ASSERT_TRUE(gate->awaitHeld(static_cast<int>(CWebServer::kMaxRunningHashes)));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return server->taskStats().hashes.waiting == kTabs - CWebServer::kMaxRunningHashes; }, 60s));

    // Command 17 on an unrelated tab is still answered while every login is held or waiting.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(other->request(17, "alive" + std::to_string(i), "{}", 60s));

    gate->release();
    for (int i = 0; i < kTabs; ++i) {
        // Each tab's reply must name its own account, so answers were not swapped between tabs.
        const auto frames = replyFrames(*tabs[i], 1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_NE(frames[0].payload.find(names[i]), std::string::npos);  // the account's record
    }
    EXPECT_EQ(server->taskStats().hashes.peakRunning, CWebServer::kMaxRunningHashes);
}

TEST_F(RequestTasksTest, ATabsLaterRequestsWaitForItsTaskInArrivalOrder)
{
    start(Kind::Analysis);
    auto a = tab(uniqueName("order"));
    auto other = tab();
    a->send(command(17, "before"));
    // The fit is held in the gate while after1 and after2 arrive behind it on the same tab.
    a->send(fit("fit"));
    a->send(command(17, "after1"));
    a->send(command(25, "after2"));
    ASSERT_TRUE(gate->awaitHeld(1));
    EXPECT_TRUE(other->request(17, "alive", "{}", 60s));
    // The requests after the fit wait in the tab's queue, not on a worker.
    EXPECT_TRUE(testsupport::waitUntil([&] { return server->taskStats().workerRequests == 0; }, 60s));
    gate->release();
    // All four replies come in the order sent, though the fit finished only at release.
    EXPECT_EQ(replies(*a, 4), (std::vector<std::string>{"before", "fit", "after1", "after2"}));
}

TEST_F(RequestTasksTest, OtherTabsOfASessionWithATaskWaitWithoutHoldingAWorker)
{
    start(Kind::Analysis);
    const std::string user = uniqueName("shared");
    auto first = tab(user), second = tab(user), third = tab(user);  // one session
    auto other = tab();
    first->send(fit("fit"));
    ASSERT_TRUE(gate->awaitHeld(1));
    // The fit holds the session's commands: these wait for it, as many as
    // there are workers.
    second->send(command(17, "second"));
    third->send(command(17, "third"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto stats = server->taskStats();
            // Each of the two commands counts once, whether it sits on a worker or is parked with
            // its tab, so either placement passes.
            return stats.workerRequests + stats.parkedTabs == 2;
        },
        60s));
    EXPECT_TRUE(other->request(17, "alive", "{}", 60s));

    gate->release();
    // Once the fit finishes, it is answered on its tab and the two waiting commands on theirs.
    EXPECT_EQ(replies(*first, 1), std::vector<std::string>{"fit"});
    EXPECT_EQ(replies(*second, 1), std::vector<std::string>{"second"});
    EXPECT_EQ(replies(*third, 1), std::vector<std::string>{"third"});
}

TEST_F(RequestTasksTest, ClosingATabEndsItsRunningTaskOrDropsItsWaitingOne)
{
    start(Kind::Analysis);
    auto a = tab(uniqueName("closeA")), b = tab(uniqueName("closeB")), c = tab(uniqueName("closeC"));
    // All three sessions exist before any fit, so the session count below drops from a known
    // three.
    ASSERT_TRUE(waitForSessions(3));
    a->send(fit("a"));
    b->send(fit("b"));
    ASSERT_TRUE(gate->awaitHeld(2));
    c->send(fit("c"));
    ASSERT_TRUE(waitForTasks(2, 1));

    // The waiting one is dropped and never runs; its session goes.
    c->close();
    ASSERT_TRUE(waitForTasks(2, 0));
    ASSERT_TRUE(waitForSessions(2));
    // The running one is cancelled inside its command; its session goes too.
    a->close();
    ASSERT_TRUE(waitForTasks(1, 0));
    ASSERT_TRUE(waitForSessions(1));
    // c never entered the gate: the dropped task did not run even briefly.
    EXPECT_EQ(gate->entered(), 2);

    gate->release();
    EXPECT_EQ(replies(*b, 1), std::vector<std::string>{"b"});
    EXPECT_EQ(server->taskStats().analyses.peakRunning, 2u);
}

TEST_F(RequestTasksTest, ShutdownEndsHeldTasks)
{
    start(Kind::Analysis);
    auto a = tab(uniqueName("shutA")), b = tab(uniqueName("shutB"));
    a->send(fit("a"));
    b->send(fit("b"));
    ASSERT_TRUE(gate->awaitHeld(2));
    // Joining the loop here makes it unjoinable, so TearDown opens the gate but skips a second
    // shutdown.
    server->shutdown();
    loop.join();  // the gate stays shut: the tasks end by their cancel
    EXPECT_EQ(server->taskStats().analyses.running, 0u);
}
