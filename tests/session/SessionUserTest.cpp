// Login and user settings of a session against a project database of its own.
#include "session/Connection.h"
#include "session/SessionMap.h"
#include "session/User.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/FakeEndpoint.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

class SessionUserTest : public testsupport::SessionTestBase {
protected:
    static SQLiteDatabase::Row row(int id)
    {
        SQLiteDatabase::Row result;
        SQLiteDatabase::getInstance().getUserById(id, result);
        return result;
    }
    static int userCount()
    {
        SQLiteDatabase::Row last;
        SQLiteDatabase::getInstance().getLastUser(last);
        return last.empty() ? 0 : std::stoi(last.at("id"));
    }
    static void expectRecent(const std::string& stamp)
    {
        EXPECT_LE(std::llabs(CUser::timeFromUtcString(stamp) - std::time(nullptr)), 60) << stamp;
    }

    CSessionMap sessions;
    std::shared_ptr<CZelDIMSessionInfo> session = std::make_shared<CZelDIMSessionInfo>(&sessions);
};

void expectNoUser(const std::function<void()>& operation)
{
    try {
        operation();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no instance of user");
    }
}

}  // namespace

TEST_F(SessionUserTest, WithoutUserQueriesRefuseAndTheIdIsMinusOne)
{
    EXPECT_EQ(session->getUserId(), -1);
    EXPECT_FALSE(session->isLoggedIn());
    EXPECT_FALSE(session->isLoggedInAs("anyone", "pw"));
    EXPECT_FALSE(session->isLoggedInAsUser(1));
    EXPECT_EQ(session->loginLastUser(), nullptr);
    expectNoUser([&] { session->getUserName(); });
    expectNoUser([&] { session->getUserLanguage(); });
    expectNoUser([&] { session->getUserClassroom(); });
    expectNoUser([&] { session->setUserPassword("x"); });
    expectNoUser([&] { session->setUserName("x"); });
    expectNoUser([&] { session->setUserClassroom("x"); });
    expectNoUser([&] { session->setUserShowHints("x"); });
    expectNoUser([&] { session->setUserLanguage("de"); });
}

TEST_F(SessionUserTest, LoginCreatesTheAccountAndHandsItToTheProject)
{
    const int rowsBefore = userCount();
    const int id = session->login("anton", "geheim", true, "english");
    EXPECT_GT(id, rowsBefore);
    EXPECT_TRUE(session->isLoggedIn());
    EXPECT_TRUE(session->isLoggedInAsUser(id));
    EXPECT_TRUE(session->isLoggedInAs("anton", "geheim"));
    EXPECT_FALSE(session->isLoggedInAs("anton", "other"));
    EXPECT_EQ(session->getUserName(), "anton");
    EXPECT_EQ(session->getProject().getUserId(), id);
    EXPECT_EQ(session->getProject().getAuthor(), "anton");
    expectRecent(row(id).at("last_login"));

    // A second login changes nothing, whatever it names.
    const int rowsAfter = userCount();
    EXPECT_EQ(session->login("berta", "x", true, "de"), id);
    EXPECT_EQ(userCount(), rowsAfter);
    EXPECT_EQ(session->getUserName(), "anton");
}

TEST_F(SessionUserTest, WrongPasswordLeavesTheSessionWithoutUser)
{
    session->login("carl", "richtig", true, "de");
    auto other = std::make_shared<CZelDIMSessionInfo>(&sessions);
    try {
        other->login("carl", "falsch", false, "de");
        ADD_FAILURE() << "logged in with a wrong password";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "user not present");
    }
    EXPECT_EQ(other->getUserId(), -1);
    EXPECT_FALSE(other->isLoggedIn());
    EXPECT_EQ(other->getProject().getUserId(), -1);
}

TEST_F(SessionUserTest, LoginLastUserKeepsTheCheckedAccountNotTheNewestRow)
{
    const int older = session->login("dora", "pw", true, "de");
    SQLiteDatabase::getInstance().createUser("emil-newer", "pw2", "de");
    // Another session changed the account meanwhile: the reload sees it.
    SQLiteDatabase::getInstance().updateUser(older, "classroom", "5c");

    CUser* user = session->loginLastUser();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->getId(), older);
    EXPECT_EQ(user->getClassroom(), "5c");
    EXPECT_EQ(session->getUserClassroom(), "5c");
    EXPECT_EQ(session->getProject().getUserId(), older);
    EXPECT_EQ(session->getProject().getAuthor(), "dora");
    EXPECT_TRUE(session->isLoggedInAsUser(older));
    EXPECT_FALSE(session->isLoggedInAsUser(SQLiteDatabase::getInstance().getUserIdByName("emil-newer")));
}

TEST_F(SessionUserTest, LanguageChangeAnnouncesTheCatalogueToEveryConnectionFirst)
{
    FakeEndpoint endpoint;
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    session->addConnection(std::make_shared<CConnection>(first, &endpoint));
    session->addConnection(std::make_shared<CConnection>(second, &endpoint));
    const int id = session->login("frieda", "pw", true, "de");

    session->setUserLanguage("english");
    EXPECT_EQ(session->getUserLanguage(), "en");
    EXPECT_EQ(row(id).at("lang"), "en");
    const auto sent = endpoint.sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& message : sent) {
        auto frame = testsupport::decodeFrame(message.bytes);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->code, 27);
        EXPECT_EQ(testsupport::parseJson(frame->payload).get<std::string>("reason"), "start");
    }
}

TEST_F(SessionUserTest, SettersWriteTheSessionsRow)
{
    const int id = session->login("gustav", "alt", true, "de");
    session->setUserClassroom("7a");
    session->setUserShowHints("false");
    session->setUserPassword("neu");
    session->setUserName("gustav2");
    const auto stored = row(id);
    EXPECT_EQ(stored.at("classroom"), "7a");
    EXPECT_EQ(stored.at("show_hints"), "0");
    EXPECT_EQ(stored.at("name"), "gustav2");
    expectRecent(stored.at("last_passwd_change"));
    EXPECT_EQ(SQLiteDatabase::getInstance().checkLogin("gustav2", "neu"), id);
    EXPECT_TRUE(session->isLoggedInAs("gustav2", "neu"));
}
