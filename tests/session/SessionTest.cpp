#include "common/Command.h"
#include "core/Device.h"
#include "core/TimeAdapter.h"
#include "session/Connection.h"
#include "session/SessionMap.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/FakeEndpoint.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class SessionTest : public ::testing::Test {
protected:
    // A session entered in the map under a new connection.
    std::shared_ptr<CZelDIMSessionInfo> open(std::shared_ptr<int>& handle)
    {
        auto tab = testsupport::openTab(sessions, endpoint);
        handle = tab.handle;
        return tab.session;
    }

    testsupport::EngineSettingsScope engine;
    FakeEndpoint endpoint;
    CSessionMap sessions;
};

}  // namespace

TEST_F(SessionTest, NumbersComeFromTheLivingSessionCount)
{
    ASSERT_EQ(CZelDIMSessionInfo::getSessionCount(), 0);
    std::shared_ptr<int> h0, h1, h2, h3;
    auto s0 = open(h0);
    auto s1 = open(h1);
    auto s2 = open(h2);
    EXPECT_EQ(s0->getSessionNumber(), 0);
    EXPECT_EQ(s1->getSessionNumber(), 1);
    EXPECT_EQ(s2->getSessionNumber(), 2);

    sessions.take(h0);
    s0.reset();
    EXPECT_EQ(CZelDIMSessionInfo::getSessionCount(), 2);
    auto s3 = open(h3);
    EXPECT_EQ(s3->getSessionNumber(), 2);  // numbers repeat once the counter went down
    for (auto* h : {&h1, &h2, &h3})
        sessions.take(*h);
}

TEST_F(SessionTest, EndingSessionPushesTheCountToTheOthers)
{
    std::shared_ptr<int> h0, h1, h2;
    auto s0 = open(h0);
    auto s1 = open(h1);
    auto s2 = open(h2);
    sessions.take(h0);
    s0.reset();

    auto sent = endpoint.sent();
    ASSERT_EQ(sent.size(), 2u);  // one to each remaining connection
    for (const auto& message : sent) {
        auto frame = testsupport::decodeFrame(message.bytes);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->kind, 2);
        EXPECT_EQ(frame->code, 25);
        boost::property_tree::ptree tree;
        std::istringstream in(frame->payload);
        boost::property_tree::read_json(in, tree);
        EXPECT_EQ(tree.get<std::string>("reason.answere.count"), "2");
    }
    sessions.take(h1);
    sessions.take(h2);
}

TEST_F(SessionTest, ConnectionTable)
{
    std::shared_ptr<int> h0;
    auto session = open(h0);
    auto second = std::make_shared<CConnection>(h0, &endpoint);
    session->addConnection(second);  // same handle: replaced
    ASSERT_EQ(session->getConnections().size(), 1u);
    EXPECT_EQ(session->findConnection(h0), second);

    auto other = std::make_shared<int>(1);
    EXPECT_EQ(session->findConnection(other), nullptr);
    session->removeConnection(other);  // unknown: no change
    EXPECT_EQ(session->getConnections().size(), 1u);
    session->removeConnection(h0);
    EXPECT_TRUE(session->getConnections().empty());

    bool accepting = false;
    session->getCommandMutex(accepting);
    EXPECT_TRUE(accepting);
    session->markClosing();
    session->getCommandMutex(accepting);
    EXPECT_FALSE(accepting);
    sessions.take(h0);
}

TEST_F(SessionTest, LastSessionEndingExecutesShutdownAfterTheDelay)
{
    auto registry = zelvo::command::getInstance();
    std::promise<void> shutdownRan;
    ASSERT_EQ(registry->registerCommand("shutdown", [&](boost::property_tree::ptree) {
        shutdownRan.set_value();
        return std::string();
    }), 0);
    CZelDIMSessionInfo::setShutdownDelay(20ms);

    std::shared_ptr<int> h0;
    auto session = open(h0);
    sessions.take(h0);
    session.reset();
    EXPECT_EQ(shutdownRan.get_future().wait_for(60s), std::future_status::ready);
    CZelDIMSessionInfo::stopShutdownTimer();
    registry->unregisterCommand("shutdown");
}

TEST_F(SessionTest, NewSessionWithinTheDelayKeepsTheEngineRunning)
{
    auto registry = zelvo::command::getInstance();
    std::atomic<int> shutdowns{0};
    ASSERT_EQ(registry->registerCommand("shutdown", [&](boost::property_tree::ptree) {
        ++shutdowns;
        return std::string();
    }), 0);
    // The delay never passes on its own here: the test runs its expiry.
    CZelDIMSessionInfo::setShutdownDelay(std::chrono::hours(1));

    std::shared_ptr<int> h0, h1;
    auto first = open(h0);
    sessions.take(h0);
    first.reset();
    auto second = open(h1);
    CZelDIMSessionInfo::shutdownIfIdle();
    EXPECT_EQ(shutdowns, 0);
    sessions.take(h1);
    second.reset();
    CZelDIMSessionInfo::shutdownIfIdle();
    EXPECT_EQ(shutdowns, 1);
    CZelDIMSessionInfo::stopShutdownTimer();
    registry->unregisterCommand("shutdown");
}

namespace {

// Notes the steady-clock time at which each message leaves.
class StampingEndpoint : public IWebSocketEndpoint {
public:
    void sendText(const ConnectionHandle&, const std::string& text) override { stamp(text); }
    void sendBinary(const ConnectionHandle&, const std::string& bytes) override { stamp(bytes); }
    // When each frame of the container left.
    std::vector<std::chrono::steady_clock::time_point> stamps(const std::string& containerName)
    {
        std::lock_guard lock(m_mutex);
        return m_stamps[containerName];
    }

private:
    void stamp(const std::string& bytes)
    {
        const auto now = std::chrono::steady_clock::now();
        const std::string key = "\"containerid\":\"";
        const auto at = bytes.find(key);
        const auto from = at == std::string::npos ? at : at + key.size();
        const std::string name = at == std::string::npos ? "" : bytes.substr(from, bytes.find('"', from) - from);
        std::lock_guard lock(m_mutex);
        m_stamps[name].push_back(now);
    }

    std::mutex m_mutex;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> m_stamps;
};

}  // namespace

// Two containers reporting at once: every data frame of a container leaves at
// least the frame gap after that container's frame before, and a container's
// gap never holds back the frames of another.
TEST_F(SessionTest, PacedFramesOfAContainerLeaveAtLeastTheGapApart)
{
    constexpr auto kGap = 5ms;
    constexpr int kFramesEach = 12;
    CZelDIMSessionInfo::setPushPacing(0ns, kGap);
    StampingEndpoint stamping;
    auto tab = testsupport::openTab(sessions, stamping);
    auto report = [&](const std::string& name) {
        for (int i = 0; i < kFramesEach; ++i)
            tab.session->onDataFrame(name, 1, "[]", i, 0.0f);
    };
    testsupport::runBounded("two containers reporting frames", 30s, [&] {
        std::thread first(report, "channel1A");
        std::thread second(report, "channel1B");
        first.join();
        second.join();
    });
    for (const std::string name : {"channel1A", "channel1B"}) {
        const auto stamps = stamping.stamps(name);
        ASSERT_EQ(stamps.size(), static_cast<std::size_t>(kFramesEach)) << name;
        for (std::size_t i = 1; i < stamps.size(); ++i)
            EXPECT_GE(stamps[i] - stamps[i - 1], kGap) << name << " frame " << i;
    }

    // With an endless gap the first frame of a third container still leaves at once.
    CZelDIMSessionInfo::setPushPacing(0ns, std::chrono::hours(1));
    testsupport::runBounded("a container's first frame after other containers' frames", 30s,
                            [&] { tab.session->onDataFrame("channel1C", 1, "[]", 0, 0.0f); });
    EXPECT_EQ(stamping.stamps("channel1C").size(), 1u);
    sessions.take(tab.handle);
}

namespace {

// A pacing clock that starts a moment past its epoch, as the steady clock
// does on a machine booted a moment ago. A push that waits notes until when
// and moves the clock on to it at once.
class NewlyBootedClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    CZelDIMSessionInfo::PacingClock clock()
    {
        return {[this] {
                    std::lock_guard lock(m_mutex);
                    return m_now;
                },
                [this](TimePoint until) {
                    std::lock_guard lock(m_mutex);
                    m_waits.push_back(until);
                    m_now = std::max(m_now, until);
                }};
    }
    // Until when the pushes waited, in seconds since the clock's epoch.
    std::vector<long long> waits()
    {
        std::lock_guard lock(m_mutex);
        std::vector<long long> seconds;
        for (const auto until : m_waits)
            seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count());
        return seconds;
    }

private:
    static constexpr TimePoint kBoot = TimePoint{} + std::chrono::seconds(1);
    std::mutex m_mutex;
    TimePoint m_now = kBoot;
    std::vector<TimePoint> m_waits;
};

}  // namespace

// Whatever the clock reads, a container's first frame leaves without a wait;
// its next one waits the gap after the first.
TEST_F(SessionTest, FirstPacedFrameOfAContainerLeavesAtOnceWhateverTheUptime)
{
    NewlyBootedClock booted;
    CZelDIMSessionInfo::setPacingClock(booted.clock());
    CZelDIMSessionInfo::setPushPacing(0ns, std::chrono::hours(1));
    StampingEndpoint stamping;
    auto tab = testsupport::openTab(sessions, stamping);
    testsupport::runBounded("paced frames on a newly booted clock", 30s, [&] {
        tab.session->onDataFrame("channel1A", 1, "[]", 0, 0.0f);
        tab.session->onDataFrame("channel1B", 1, "[]", 0, 0.0f);
        EXPECT_TRUE(booted.waits().empty());
        tab.session->onDataFrame("channel1A", 1, "[]", 1, 0.0f);
    });
    EXPECT_EQ(booted.waits(), std::vector<long long>{3601});  // an hour after the first frame, at 1 s
    EXPECT_EQ(stamping.stamps("channel1A").size(), 2u);
    EXPECT_EQ(stamping.stamps("channel1B").size(), 1u);
    sessions.take(tab.handle);
}

namespace {

class SessionLockPushTest : public testsupport::TabSessionTest {};

}  // namespace

TEST_F(SessionLockPushTest, ALockHeldHereIsPushedByItsCommandOnlyAndAnotherComputersLockIsPushed)
{
    auto device = std::make_shared<core::CDevice>(std::make_shared<core::CTimeAdapter>());
    device->setLocked(true);
    session->onDeviceLockChanged(device, true);
    EXPECT_TRUE(pushes().empty());

    // Locked elsewhere: this engine does not hold it.
    device->setLocked(false);
    session->onDeviceLockChanged(device, true);
    EXPECT_TRUE(pushed(23, "\"devicelocked\""));
    session->onDeviceLockChanged(device, false);
    EXPECT_TRUE(pushed(23, "\"deviceunlocked\""));
}
