// Uploads through the web server: a tab asks for an upload id, POSTs a file
// over HTTP, follows the progress pushes and finds the new data sets.
#include "app/WebServer.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

using testsupport::httpRequest;
using testsupport::parseJson;

namespace {

constexpr std::time_t kStart = 1700000000;

class UploadRoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }

    void SetUp() override
    {
        road.server.setClock([this] { return kStart + clockOffset.load(); });
        ASSERT_TRUE(road.start());
        session = road.connect(tab);
        ASSERT_TRUE(session);
        ASSERT_TRUE(testsupport::logIn(tab, std::string("upload road ") + ::testing::UnitTest::GetInstance()->current_test_info()->name()));
        const auto opened = tab.request(9, "open", R"({"projectid":"uploaded"})");
        ASSERT_TRUE(opened);
        ASSERT_GE(parseJson(opened->payload).get<int>("project.id", -1), 0);
    }
    void TearDown() override { road.stop(); }

    std::string uploadId()
    {
        tab.send(R"({"type":99,"getIDforCSV_upload":true,"callbackId":"id"})");
        std::string id;
        testsupport::readMessagesUntil(tab, [&](const testsupport::WsMessage& message) {
            if (message.binary || message.payload.find("\"id\"") == std::string::npos)
                return false;
            id = parseJson(message.payload).get<std::string>("context.id", "");
            return true;
        });
        return id;
    }

    testsupport::HttpResponse postCsv(const std::string& resource, const std::string& body,
                                      std::size_t contentLength = 0)
    {
        return httpRequest(road.port, "POST", resource, body,
                           {{"FileName", "carts.csv"},
                            {"FileSize", std::to_string(body.size())},
                            {"IdProgressBar", "bar7"},
                            {"DecimalSep", "point"}},
                           contentLength);
    }

    // Reads the progress pushes of "bar7" until one of that percent; false when none came.
    bool progressReaches(float percent, std::vector<float>* seen = nullptr)
    {
        return testsupport::readUntil(tab, [&](const testsupport::Frame& frame) {
            if (frame.code != 30 || frame.payload.find("bar7") == std::string::npos)
                return false;
            const float value = parseJson(frame.payload).get<float>("percent");
            if (seen)
                seen->push_back(value);
            return value == percent;
        });
    }

    testsupport::RoadSettings settings;
    testsupport::RoadServer road;
    testsupport::WsClient tab;
    std::shared_ptr<CZelDIMSessionInfo> session;
    std::atomic<std::time_t> clockOffset{0};
};

TEST_F(UploadRoadTest, AnUploadedColumnTextBecomesListedDataSets)
{
    const std::string id = uploadId();
    ASSERT_FALSE(id.empty());
    const std::string body = testsupport::readFile(std::string(ONDARA_TEST_DATA_DIR) + "/exchange/dated-point.csv");
    EXPECT_EQ(postCsv("/" + id + "/import/csv/file", body).status, 200);
    std::vector<float> seen;
    ASSERT_TRUE(progressReaches(100, &seen));
    EXPECT_EQ(seen.front(), 0.0f);

    const auto listed = tab.request(1, "list", "{}");
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    const auto list = parseJson(listed->payload);
    for (const auto& [key, entry] : list.get_child("datapool"))
        names.push_back(entry.get<std::string>("data.filename"));
    EXPECT_EQ(names, (std::vector<std::string>{"Cart A", "Cart B"}));

    // A broken upload is answered by a failed progress with its reason.
    EXPECT_EQ(postCsv("/" + id + "/import/csv/file", "1;2\n3;4\n").status, 200);
    ASSERT_TRUE(progressReaches(-100));
}

TEST_F(UploadRoadTest, TheGateRefusesUploadsWithoutAValidId)
{
    const std::string body = "Time;Voltage;Current\nt [s];U [V];I [A]\n0;1;2\n1;2;3\n";
    // Over the cap: refused before the body is read; the id stays valid.
    std::string id = uploadId();
    EXPECT_EQ(postCsv("/" + id + "/import/csv/file", body, CWebServer::kMaxUploadBytes + 1).status, 413);
    EXPECT_EQ(postCsv("/" + id + "/import/csv/file", body).status, 200);
    ASSERT_TRUE(progressReaches(100));

    // Without the id, and with an expired one.
    EXPECT_EQ(postCsv("/import/csv/file", body).status, 405);
    id = uploadId();
    clockOffset = UploadId::kLifetimeSeconds + 1;
    EXPECT_EQ(postCsv("/" + id + "/import/csv/file", body).status, 405);
    // The refusal left the id as it was.
    clockOffset = 0;
    EXPECT_EQ(postCsv("/" + id + "/import/csv/file", body).status, 200);
    ASSERT_TRUE(progressReaches(100));
}

TEST_F(UploadRoadTest, UploadsBeyondTheRunningLimitAreRefusedUntilOneEnds)
{
    const std::string id = uploadId();
    ASSERT_FALSE(id.empty());
    const std::string body = "Time;Voltage\nt [s];U [V]\n0;1\n1;2\n";
    int finished = 0;
    {
        // A command of the tab runs: the imports wait to store their data sets.
        bool accepting = true;
        std::unique_lock command(session->getCommandMutex(accepting));
        for (std::size_t i = 0; i < CWebServer::kMaxRunningUploads; ++i)
            EXPECT_EQ(postCsv("/" + id + "/import/csv/file", body).status, 200) << i;
        EXPECT_EQ(postCsv("/" + id + "/import/csv/file", body).status, 503);
    }
    while (finished < static_cast<int>(CWebServer::kMaxRunningUploads) && progressReaches(100))
        ++finished;
    EXPECT_EQ(finished, static_cast<int>(CWebServer::kMaxRunningUploads));
    EXPECT_EQ(postCsv("/" + id + "/import/csv/file", body).status, 200);
    ASSERT_TRUE(progressReaches(100));
}

TEST_F(UploadRoadTest, ReadingRoutesAnswerWithTheirText)
{
    const std::string id = uploadId();
    const std::string pdf("%PDF-1.4\n\0\x01\x02", 12);
    EXPECT_EQ(httpRequest(road.port, "POST", "/" + id + "/save/pdf/Worksheet/de", pdf).status, 200);
    // The store runs after the answer; the reading route waits its turn
    // behind it on the tab's command mutex, so poll until it is there.
    testsupport::HttpResponse loaded;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        loaded = httpRequest(road.port, "POST", "/" + id + "/load/pdf/de", "");
        return loaded.status == 200 && !loaded.body.empty();
    })) << loaded.status << " " << loaded.body;
    EXPECT_EQ(loaded.body, pdf);
    EXPECT_EQ(httpRequest(road.port, "POST", "/" + id + "/load/pdf/fr", "").body, "");
}

}  // namespace
