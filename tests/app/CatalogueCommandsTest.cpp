// The catalogue command of the formula editor, through the running engine.
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::EngineProcess;
using testsupport::freePort;
using testsupport::parseJson;
using testsupport::TempDir;
using testsupport::writePort;
using testsupport::WsClient;

TEST(CatalogueCommands, FormulaCatalogueIsAnsweredBeforeLogin)
{
    TempDir dir;
    const auto port = freePort();
    writePort(dir.path(), port);
    EngineProcess engine(dir.path());
    ASSERT_TRUE(engine.waitListening(port, testsupport::kRoadTimeout)) << engine.output();
    WsClient tab;
    ASSERT_TRUE(tab.connect(port, "", testsupport::kRoadTimeout));

    const auto reply = tab.request(58, "f1", R"({"option":"implementedFunctions"})", testsupport::kRoadTimeout);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, 2);
    EXPECT_EQ(reply->code, -1);
    const auto tree = parseJson(reply->payload);
    std::vector<std::string> texts;
    for (const auto& item : tree.get_child("functions"))
        texts.push_back(item.second.get<std::string>("text"));
    ASSERT_EQ(texts.size(), 24u);
    EXPECT_EQ(texts.front(), "%");
    EXPECT_EQ(texts[8], "PI");
    EXPECT_EQ(texts.back(), "xsqrty");
    EXPECT_EQ(tree.get_child("functions").front().second.get<std::string>("js"), "%");

    // The option is compared exactly.
    for (const char* context : {R"({"option":"implementedfunctions"})", "{}"}) {
        const auto other = tab.request(58, "f2", context, testsupport::kRoadTimeout);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->kind, 2);
        EXPECT_TRUE(parseJson(other->payload).empty()) << other->payload;
    }
    tab.close();
    EXPECT_TRUE(tab.waitClosed(testsupport::kRoadTimeout));
}
