#include "devices/quivo/QxrBleAdapter.h"
#include "tests/devices/quivo/QuivoTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using quivotest::RecordingListener;
using Messages = std::vector<std::pair<int, std::string>>;

namespace {

class BLEAdapterTest : public ::testing::Test {
protected:
    BLEAdapterTest()
    {
        adapter->setName("C00AB");
        adapter->setSleep([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
    }

    std::shared_ptr<core::CQxrBleAdapter> adapter = std::make_shared<core::CQxrBleAdapter>(19);
    std::vector<std::chrono::milliseconds> sleeps;
    RecordingListener session{7};
};

}  // namespace

TEST_F(BLEAdapterTest, RssiIsStoredOffsetAndReported)
{
    adapter->addSession(&session);
    adapter->setListener(&session);
    adapter->setRssi(-72);
    EXPECT_EQ(adapter->getRssi(), 48);
    adapter->setBattery(80);
    adapter->setMemory(3);
    EXPECT_EQ(session.received(), (Messages{{35, R"({"serial":"C00AB","rssi":48})"},
                                            {33, R"({"serial":"C00AB","battery":80})"},
                                            {34, R"({"serial":"C00AB","memory":3})"}}));
}

// The serial holds characters of the advertised name: they stay inside the
// text's string.
TEST_F(BLEAdapterTest, ReportsEscapeTheSerial)
{
    adapter->setName("C0\"}\\x");
    adapter->addSession(&session);
    adapter->setListener(&session);
    adapter->setBattery(5);
    EXPECT_EQ(session.received(), (Messages{{33, R"({"serial":"C0\"}\\x","battery":5})"}}));
}

TEST_F(BLEAdapterTest, HeldReportsReachTheListenerInOrderWithPauses)
{
    adapter->setBattery(1);
    adapter->setBattery(2);
    adapter->setBattery(3);
    EXPECT_TRUE(session.received().empty());
    adapter->addSession(&session);
    adapter->setListener(&session);
    const Messages got = session.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].second, R"({"serial":"C00AB","battery":1})");
    EXPECT_EQ(got[2].second, R"({"serial":"C00AB","battery":3})");
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(100)));

    // Delivered once: a second listener gets nothing of them.
    RecordingListener other(8);
    adapter->setListener(&other);
    EXPECT_TRUE(other.received().empty());
}

TEST_F(BLEAdapterTest, AListenerWithoutSessionsIsDroppedAndReportsAreHeld)
{
    adapter->setListener(&session);
    adapter->setMemory(1);  // no session: the listener goes, the report too
    adapter->setMemory(2);  // held
    EXPECT_TRUE(session.received().empty());
    adapter->addSession(&session);
    adapter->setListener(&session);
    EXPECT_EQ(session.received(), (Messages{{34, R"({"serial":"C00AB","memory":2})"}}));
}

TEST_F(BLEAdapterTest, HeldReportsAreBounded)
{
    for (int i = 0; i < 100; ++i)
        adapter->setBattery(i);
    adapter->addSession(&session);
    adapter->setListener(&session);
    const Messages got = session.received();
    ASSERT_EQ(got.size(), core::CBLEAdapter::kMaxHeldReports);
    EXPECT_EQ(got.front().second, R"({"serial":"C00AB","battery":36})");  // the oldest went
    EXPECT_EQ(got.back().second, R"({"serial":"C00AB","battery":99})");
}

TEST_F(BLEAdapterTest, RemovingTheListenersSessionClearsIt)
{
    RecordingListener other(8);
    adapter->addSession(&session);
    adapter->addSession(&other);
    adapter->setListener(&session);
    adapter->removeSession(&other);  // another session: the listener stays
    adapter->setBattery(5);
    EXPECT_EQ(session.received().size(), 1u);

    adapter->removeSession(&session);
    EXPECT_EQ(adapter->sessionCount(), 0u);
    adapter->setBattery(6);  // held, not delivered
    EXPECT_EQ(session.received().size(), 1u);
}

TEST_F(BLEAdapterTest, AThrowingListenerIsDropped)
{
    adapter->addSession(&session);
    adapter->setListener(&session);
    session.throws = true;
    adapter->setBattery(1);
    session.throws = false;
    adapter->setBattery(2);  // no listener any more: held
    EXPECT_TRUE(session.received().empty());
    adapter->setListener(&session);
    EXPECT_EQ(session.received(), (Messages{{33, R"({"serial":"C00AB","battery":2})"}}));
}
