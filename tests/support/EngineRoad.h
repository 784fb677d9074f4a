#pragma once

// Helpers of the road tests that drive the engine executable through a
// WebSocket tab: requests, the open project and its visual elements.
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Sends the command and waits for its reply; the test fails without one.
inline Frame request(WsClient& tab, int type, const std::string& context)
{
    static int next = 0;
    auto frame = tab.request(type, "r" + std::to_string(++next), context, std::chrono::seconds(30));
    EXPECT_TRUE(frame) << "command " << type;
    return frame ? *frame : Frame{};
}

// Opens the project of that external id; its row id, -1 when none.
inline int openProject(WsClient& tab, const std::string& externalId)
{
    auto reply = request(tab, 9, R"({"projectid":")" + externalId + R"("})");
    return parseJson(reply.payload).get<int>("project.id", -1);
}

// The visual elements of the open project: id -> its listed tree.
inline std::map<int, boost::property_tree::ptree> visuals(WsClient& tab)
{
    std::map<int, boost::property_tree::ptree> elements;
    auto reply = request(tab, 6, "{}");
    if (reply.payload == "visuals")
        return elements;
    const auto tree = parseJson(reply.payload);
    for (const auto& [key, entry] : tree.get_child("visuals"))
        elements[entry.get<int>("id")] = entry;
    return elements;
}

// The ids of the data sets a listed element shows.
inline std::vector<int> dataFileIds(const boost::property_tree::ptree& element)
{
    std::vector<int> ids;
    if (auto files = element.get_child_optional("options.datafiles"))
        for (const auto& [key, file] : *files)
            ids.push_back(file.get<int>("id", -1));
    return ids;
}

// Starts the engine on the folder with the simulated interfaces ("product|serial|sensor" entries separated
// by ";"), then connects the tab and logs it in as ann with the playground project open.
inline void startAndOpen(std::optional<EngineProcess>& engine, const TempDir& dir, std::uint16_t port, WsClient& tab,
                         const std::string& interfaces)
{
    engine.emplace(dir.path(), std::map<std::string, std::string>{{"ONDARA_SIMULATED_INTERFACES", interfaces}});
    ASSERT_TRUE(engine->waitListening(port, kRoadTimeout)) << engine->output();
    ASSERT_TRUE(tab.connect(port));
    ASSERT_TRUE(logIn(tab, "ann", "pw-ann")) << engine->output();
    ASSERT_GE(openProject(tab, "playground"), 0);
}

}  // namespace testsupport
