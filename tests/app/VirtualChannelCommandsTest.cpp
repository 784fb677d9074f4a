// The virtual-device and virtual-channel commands, run through the request
// processor against a project database of the test's own.
#include "app/Request.h"
#include "core/containers/CalculatedChannel.h"
#include "database/ProjectSettings.h"
#include "database/VirtualChannels.h"
#include "session/SessionMap.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/CommandDispatch.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

using testsupport::parseJson;

namespace {

class VirtualChannelCommandsTest : public testsupport::SessionTestBase {
protected:
    // A session with the playground open, of a fresh account or of the named one.
    std::shared_ptr<CZelDIMSessionInfo> newSession(const std::string& account = "")
    {
        auto session = std::make_shared<CZelDIMSessionInfo>(&map_);
        if (account.empty())
            testsupport::logInSession(*session, "vc-user");
        else
            session->login(account, "pw", false, "de");
        sessions_.push_back(session);
        run(session, 9, R"({"projectid":"playground"})");
        return session;
    }

    static testsupport::Frame run(const std::shared_ptr<CZelDIMSessionInfo>& session, int type,
                                  const std::string& context)
    {
        return testsupport::runCommand(session, type, context);
    }

    static std::string description(const std::string& id, const std::string& formula, const std::string& extra = "")
    {
        return R"({"id":")" + id + R"(","formula":")" + formula + R"(",)" + extra +
               R"("devices":[{"text":"t","sensor":-1,"channel":0,"serial":"software","symbol":"s","duplicateIndex":0}]})";
    }

    CSessionMap map_;
    std::vector<std::shared_ptr<CZelDIMSessionInfo>> sessions_;
};

}  // namespace

TEST_F(VirtualChannelCommandsTest, DescriptionsAreMergedStoredAndReadBackByTheNextSession)
{
    auto session = newSession();
    const std::string context = R"({"contextArray":[)" + description("p", "t * 2", R"("aformula":["t","u"],)") + "," +
                                description("p", "t * 3") + "," + description("q", "t + 1", R"("name":"Q",)") + "]}";
    auto reply = run(session, 53, context);
    EXPECT_EQ(reply.kind, 5);
    EXPECT_EQ(reply.payload, "");

    // The second "p" replaced the first; defaults where the command gave nothing.
    const auto& list = session->getVirtualChannelList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "p");
    EXPECT_EQ(list[0].formula, "t * 3");
    EXPECT_EQ(list[0].name, "p");
    EXPECT_EQ(list[0].einheit, " ");
    EXPECT_EQ(list[0].visMin, 0.0f);
    EXPECT_EQ(list[0].visMax, 10.0f);
    EXPECT_EQ(list[1].name, "Q");

    const auto stored = session->getProjectSettings()->getVirtualChannels();
    std::vector<std::string> ids, names;
    for (const auto& [key, item] : stored.get_child("vchannels")) {
        ids.push_back(item.get<std::string>("id"));
        names.push_back(item.get<std::string>("aformula"));
        EXPECT_EQ(item.get<std::string>("devices..serial"), "software");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(names, (std::vector<std::string>{"[]", "[]"}));

    run(session, 53, R"({"contextArray":[)" + description("q", "t + 1", R"("aformula":["a","b"],)") + "]}");
    names.clear();
    const auto restored = session->getProjectSettings()->getVirtualChannels();
    for (const auto& [key, item] : restored.get_child("vchannels"))
        names.push_back(item.get<std::string>("aformula"));
    EXPECT_EQ(names, (std::vector<std::string>{"[]", R"(["a","b"])"}));

    // Another session of the user opens the project and finds them.
    auto next = newSession(session->getUserName());
    ASSERT_EQ(next->getProject().getId(), session->getProject().getId());
    const auto& read = next->getVirtualChannelList();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].formula, "t * 3");
    EXPECT_EQ(read[1].aformula, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(read[1].devices.size(), 1u);
    EXPECT_EQ(read[1].devices[0].serial, "software");
}

TEST_F(VirtualChannelCommandsTest, AReplacedDescriptionRebuildsItsCalculatedChannel)
{
    auto session = newSession();
    run(session, 53, R"({"contextArray":[)" + description("p", "t * 2") + "]}");
    auto container = session->createCalculatedChannel("p", "calculatedchannel256p", -1);
    auto calculated = std::dynamic_pointer_cast<core::CCalculatedChannel>(container);
    ASSERT_TRUE(calculated);
    ASSERT_EQ(calculated->getBindings().size(), 1u);

    const std::string twoSources =
        R"({"contextArray":[{"id":"p","formula":"t * u","devices":[)"
        R"({"text":"t","sensor":-1,"channel":0,"serial":"software"},)"
        R"({"text":"u","sensor":-1,"channel":1,"serial":"software"}]}]})";
    run(session, 53, twoSources);
    const auto bindings = calculated->getBindings();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[1].reference.channel, 1);
    EXPECT_TRUE(bindings[1].cell);
}

TEST_F(VirtualChannelCommandsTest, FormulaNamesMayHoldBracesBracketsAndOtherSigns)
{
    auto session = newSession();
    const char* formulas[] = {"{5.0.0}*2", "U[V]*I[A]", "a&b+1", "{12.3.1}*2"};
    for (std::size_t i = 0; i < std::size(formulas); ++i) {
        const std::string context =
            R"({"contextArray":[)" + description("f" + std::to_string(i), formulas[i]) + "]}";
        auto reply = run(session, 53, context);
        EXPECT_EQ(reply.kind, 5) << formulas[i] << ": " << reply.payload;
    }
    EXPECT_EQ(session->getVirtualChannelList().size(), std::size(formulas));

    // The calculated channel feeds such a name from its source.
    run(session, 53,
        R"({"contextArray":[{"id":"v","formula":"{5.0.0}*2","devices":[)"
        R"({"text":"{5.0.0}","sensor":-1,"channel":0,"serial":"software"}]}]})");
    auto calculated = std::dynamic_pointer_cast<core::CCalculatedChannel>(
        session->createCalculatedChannel("v", "calculatedchannel256v", -1));
    ASSERT_TRUE(calculated);
    EXPECT_TRUE(calculated->hasFormula());
    const auto bindings = calculated->getBindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_TRUE(bindings[0].cell);
}

TEST_F(VirtualChannelCommandsTest, RefusesFormulasThatCannotBeUsedAndInputBeyondItsBounds)
{
    auto session = newSession();
    run(session, 53, R"({"contextArray":[)" + description("p", "t * 2") + "]}");

    std::string many = R"({"contextArray":[)";
    for (int i = 0; i < 65; ++i)
        many += (i ? "," : "") + description("m" + std::to_string(i), "t");
    many += "]}";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"contextArray":[)" + description("p", "(t * ") + "]}", "(t * "},
        {R"({"contextArray":[)" + description("r", "t +") + "]}", "t +"},
        {R"({"contextArray":[)" + description("p", std::string(5000, 't')) + "]}", "formula"},
        {many, "virtual channels"},
    };
    for (const auto& [context, part] : refused) {
        SCOPED_TRACE(part);
        auto reply = run(session, 53, context);
        EXPECT_EQ(reply.kind, 2);
        EXPECT_NE(parseJson(reply.payload).get<std::string>("reason", "").find(part), std::string::npos)
            << reply.payload;
    }
    ASSERT_EQ(session->getVirtualChannelList().size(), 1u);
    EXPECT_EQ(session->getVirtualChannelList()[0].formula, "t * 2");

    // Commands within their own bounds still cannot grow a project's list without end.
    // With "p": 1 + 3 × 64 + 63 = 256.
    for (int call = 0; call < 4; ++call) {
        std::string batch = R"({"contextArray":[)";
        for (int i = 0; i < (call < 3 ? 64 : 63); ++i)
            batch += (i ? "," : "") + description("c" + std::to_string(call) + "_" + std::to_string(i), "t");
        run(session, 53, batch + "]}");
    }
    EXPECT_EQ(session->getVirtualChannelList().size(), 256u);
    auto reply = run(session, 53, R"({"contextArray":[)" + description("one more", "t") + "]}");
    EXPECT_EQ(reply.kind, 2);
    EXPECT_EQ(session->getVirtualChannelList().size(), 256u);
    // A known id is still replaced.
    EXPECT_EQ(run(session, 53, R"({"contextArray":[)" + description("p", "t * 3") + "]}").kind, 5);
}

TEST_F(VirtualChannelCommandsTest, VirtualDeviceAddsBindingsToOneDocument)
{
    auto session = newSession();
    // What the front end sends: the parameters under "c".
    auto virtualDevice = [&](const std::string& command, const std::string& formula) {
        return run(session, 33,
                   R"({"c":{"params":{"command":")" + command + R"(","device":{"formula":")" + formula + R"("}}}})");
    };
    struct Case {
        std::string formula;
        int sensor, channel, duplicate;
    };
    for (const Case& c : {Case{"{12.3.1}*2", 12, 3, 1}, Case{"x{7}", 7, 7, 7}}) {
        auto reply = virtualDevice("add", c.formula);
        EXPECT_EQ(reply.kind, 5);
        EXPECT_EQ(reply.payload, "");
    }
    virtualDevice("add", "no braces");
    virtualDevice("add", "}1.2.3{");
    // Keys beside "c" are not the command's.
    run(session, 33, R"({"params":{"command":"add","device":{"formula":"{9.9.9}"}}})");
    const auto documents = session->getProject().getFilesByType(database::kFileVirtualChannels);
    ASSERT_EQ(documents.size(), 1u);
    const auto bindings = std::dynamic_pointer_cast<database::CVirtualChannels>(documents[0])->getVirtualChannels();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0].sensorId, 12);
    EXPECT_EQ(bindings[0].channel, 3);
    EXPECT_EQ(bindings[0].duplicateIndex, 1);
    EXPECT_EQ(bindings[1].sensorId, 7);
    EXPECT_EQ(bindings[1].duplicateIndex, 7);

    for (int i = 2; i < 256; ++i)
        virtualDevice("add", "{1.2.3}");
    EXPECT_EQ(virtualDevice("add", "{1.2.3}").kind, 2);

    for (const char* command : {"remove", "modify"}) {
        auto reply = virtualDevice(command, "{12.3.1}*2");
        EXPECT_EQ(reply.kind, 2);
        EXPECT_EQ(parseJson(reply.payload).get<std::string>("reason", ""), "FUNCTION NOT IMPLEMENTED");
    }
}
