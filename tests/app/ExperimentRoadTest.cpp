// Experiments from a loopback experiment server, end to end: an engine
// process whose tab logs in with a language, receives the catalogue,
// downloads an experiment and opens it as a project, refreshes the stored
// experiments and asks for the program version; then the server turns
// hostile and no command stalls, the engine's memory stays bounded and
// nothing half-made is stored.
#include "tests/database/Fixtures.h"
#include "tests/net/ZipFixtures.h"
#include "tests/support/ExperimentServerFixture.h"
#include "tests/support/PushTab.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SqlQuery.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using boost::property_tree::ptree;
using testsupport::Frame;
using testsupport::TestHttpServer;
using testsupport::WsMessage;
namespace server = testsupport::experimentserver;

namespace {

constexpr auto kWait = testsupport::kRoadTimeout;

// The engine's answer caps in KiB ([ExperimentServer] maxanswerkb and
// maxfilesanswerkb): small, so that a server that never ends its answer meets
// them at once however slowly the machine reads (that the engine's own caps,
// 16 and 128 MiB, hold without a setting is checked without a server, in
// SessionExperimentsTest and ExperimentDownloaderTest). The experiment, the
// zip bomb and the deep XML below fit in the files cap.
constexpr std::size_t kAnswerCapKb = 64;
constexpr std::size_t kFilesCapKb = 256;

// P100's node in the catalogue, under its four category levels.
const std::string kP100 = server::kLevelsDe + "P100.";

// ---- The files answer of one experiment -------------------------------------

std::string element(const std::string& type, const std::string& fileName, const std::string& archive,
                    const std::string& extra = "")
{
    return "<file><fileType>" + type + "</fileType><filename>" + fileName + "</filename><data>" +
           zipfixtures::base64(archive) + "</data>" + extra + "</file>";
}

const std::string kPdf = "%PDF-1.4 Fadenpendel";
const std::string kPoolMeta =
    "<meta><version>0.0.7</version><sensorType>12</sensorType><yunit>m</yunit><xunit>5</xunit>"
    "<samplerate>10</samplerate></meta>";

std::string configuration(std::vector<zipfixtures::Item> items)
{
    return element("Configuration", "config.zip", zipfixtures::build(items),
                   "<creationdate>2019-03-04 05:06:07</creationdate><title>Fadenpendel</title>"
                   "<description>Schwingungen</description><categories><categorie>" + server::kLevelsKey + "P100</categorie></categories>");
}

// Instructions, a picture and a project with two data pools (server ids 3
// and 7) that the diagram "Weg" shows.
std::string experimentFiles()
{
    const std::string values = readDatabaseFixture("datapool_3samples.bin");
    const std::string diagram =
        "<root><type>9</type><meta><name>Weg</name><type>2</type><creator>ZELVO</creator><positionIndex><index>1"
        "</index></positionIndex></meta><src><options><shared>false</shared><datafiles>"
        "<datafile><id>3</id><color>green</color><yaxisid>3</yaxisid><xaxisid></xaxisid></datafile>"
        "<datafile><id>7</id><color>red</color><yaxisid>7</yaxisid><xaxisid></xaxisid></datafile>"
        "</datafiles></options></src></root>";
    const std::string elements =
        element("Experiment", "Pendel_DEU.pdf", zipfixtures::build({{"Pendel.pdf", kPdf, true}}),
                "<language>DEU</language>") +
        element("Picture", "aufbau.png", zipfixtures::build({{"aufbau.png", zipfixtures::png(64, 48), true}}),
                "<timestamp>2020-05-06 07:08:09Z</timestamp>") +
        configuration({
            {"Project.xml", "<root>{\"creationdate\": \"2019-03-04 05:06:07\", \"modifydate\": \"2019-03-04 05:06:08\"}</root>", true},
            {"Settings.xml",
             "<root><type>5</type><meta/><src><settings><rateinhz>50</rateinhz><language>de</language></settings>"
             "</src></root>",
             true},
            {"DataFile 3.xml", "<root><type>6</type>" + kPoolMeta + "</root>", true},
            {"DataFile 3data", values, true},
            {"DataFile 7.xml", "<root><type>6</type>" + kPoolMeta + "</root>", true},
            {"DataFile 7data", values, true},
            {"Diagram 1.xml", diagram, true},
        });
    return server::response("<filecollection>" + elements + "</filecollection>");
}

// An experiment whose data pool inflates far beyond what its entry declares
// (8 MiB for 1000 bytes: the engine reads no further than the declared size
// either way, and compressing more would only cost the test its time).
std::string zipBombFiles()
{
    const std::string zeros(8u << 20, '\0');
    return server::response(
        "<filecollection>" +
        configuration({{"DataFile 3.xml", "<root><type>6</type>" + kPoolMeta + "</root>", true},
                       zipfixtures::Item("DataFile 3data", zeros, true).declare(1000)}) +
        "</filecollection>");
}

std::string filesPath(const std::string& productNumber, const std::string& code)
{
    return server::kBase + "/getfiles/" + productNumber + "/lang/" + code;
}

// ---- The engine's answers ---------------------------------------------------

std::optional<ptree> jsonOf(const std::string& text)
{
    try {
        return testsupport::parseJson(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A code-27 push's reason: "start", a catalogue text or a catalogue tree.
enum class Push { Start, Text, Tree };

std::function<bool(const WsMessage&)> cataloguePush(Push kind)
{
    return [kind](const WsMessage& message) {
        const auto frame = testsupport::frameOf(message);
        if (!frame || frame->code != 27)
            return false;
        const auto tree = jsonOf(frame->payload);
        if (!tree || !tree->get_child_optional("reason"))
            return false;
        const ptree& reason = tree->get_child("reason");
        if (!reason.empty())
            return kind == Push::Tree;
        if (reason.data() == "start")
            return kind == Push::Start;
        return kind == Push::Text && jsonOf(reason.data()).has_value();
    };
}

// The catalogue a push carries.
ptree catalogueOf(const WsMessage& message)
{
    const ptree reason = testsupport::parseJson(testsupport::frameOf(message)->payload).get_child("reason");
    return reason.empty() ? jsonOf(reason.data()).value_or(ptree{}) : reason;
}

class Tab : public testsupport::PushTab {
public:
    Tab() : PushTab(kWait) {}
    Frame ask(int type, const std::string& context)
    {
        auto reply = request(type, context);
        EXPECT_TRUE(reply) << "no reply to command " << type;
        return reply.value_or(Frame{});
    }
    ptree tree(int type, const std::string& context) { return jsonOf(ask(type, context).payload).value_or(ptree{}); }
    // Takes the push, failing the test when it does not come.
    std::optional<ptree> catalogue(Push kind)
    {
        auto push = take(cataloguePush(kind));
        EXPECT_TRUE(push) << "no code-27 push of kind " << static_cast<int>(kind);
        return push ? std::optional<ptree>(catalogueOf(*push)) : std::nullopt;
    }
};

class ExperimentRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        server::serveCatalogue(http);
        http.setXml(filesPath("P100", "DEU"), experimentFiles());
        std::ofstream ini(dir.path() / "zeldim.ini");
        ini << "[Communication]\nwebSocketPort=" << port << "\n[ExperimentServer]\nurl=" << http.url()
            << "\nmaxanswerkb=" << kAnswerCapKb << "\nmaxfilesanswerkb=" << kFilesCapKb << "\n";
        ini.close();
        process.emplace(dir.path());
        ASSERT_TRUE(process->waitListening(port, kWait)) << process->output();
        ASSERT_TRUE(tab.connect(port));
    }

    std::string scalar(const std::string& sql)
    {
        const auto rows = testsupport::query(dir.path() / "Ondara.db", sql);
        return rows.size() == 1 && !rows[0].empty() ? rows[0][0] : "(none)";
    }

    testsupport::TempDir dir;
    std::uint16_t port = testsupport::freePort();
    TestHttpServer http;
    std::optional<testsupport::EngineProcess> process;
    Tab tab;
};

TEST_F(ExperimentRoad, CatalogueDownloadRefreshAndVersionThenAHostileServerStallsNothing)
{
    // Login with a language: the hierarchy is stored once and the server's
    // catalogue arrives nested, P200 in English for want of German texts.
    const Frame login = tab.ask(2, R"({"name":"teacher","passwd":"pw","lang":"de"})");
    ASSERT_NE(login.payload.find("userName"), std::string::npos) << login.payload;
    ASSERT_TRUE(tab.catalogue(Push::Start));
    auto catalogue = tab.catalogue(Push::Text);
    ASSERT_TRUE(catalogue) << process->output();
    EXPECT_EQ(catalogue->get(kP100 + "name", ""), "Fadenpendel");
    EXPECT_EQ(catalogue->get(kP100 + "desc", ""), "about Fadenpendel");
    EXPECT_EQ(catalogue->get(kP100 + "downloaded", ""), "false");
    EXPECT_EQ(catalogue->get(server::kLevelsDe + "P200.name", ""), "Spring");
    EXPECT_EQ(scalar("select count(*) from hirarchy"), "6");

    // The program version the server offers.
    const ptree settings = tab.tree(40, R"({"settings":["version"]})");
    EXPECT_EQ(settings.get("newversion.version", ""), "99.0.0");
    EXPECT_EQ(settings.get("newversion.filename", ""), "ondara-99.tar.gz");

    // Download: the reply at once, then "start" and the tree from the store.
    Frame reply = tab.ask(75, R"({"action":"download","pnummer":"P100"})");
    EXPECT_EQ(reply.kind, 5);
    EXPECT_EQ(reply.code, -1);
    ASSERT_TRUE(tab.catalogue(Push::Start));
    catalogue = tab.catalogue(Push::Tree);
    ASSERT_TRUE(catalogue) << process->output();
    EXPECT_EQ(catalogue->get(kP100 + "downloaded", ""), "true");
    ASSERT_EQ(scalar("select count(*) from projects where ext_project_id='zelvo_template' and "
                     "template_project_id='P100'"),
              "1")
        << process->output();

    // The experiment opens as a project: its instructions, data sets and diagram.
    ASSERT_GE(tab.tree(9, R"({"projectid":"zelvo_template","templateid":"P100"})").get("project.id", -1), 0);
    reply = tab.ask(63, R"({"language":"de","content":true})");
    EXPECT_EQ(reply.kind, 1);
    EXPECT_EQ(reply.payload, kPdf);
    std::set<int> pools;
    const ptree sets = tab.tree(1, "{}");
    if (auto list = sets.get_child_optional("datapool"))
        for (const auto& [key, entry] : *list)
            if (!entry.empty())
                pools.insert(entry.get("data.fileid", -1));
    EXPECT_EQ(pools.size(), 2u) << testsupport::jsonText(sets);
    int diagram = -1;
    std::set<int> shown;
    const ptree visuals = tab.tree(6, "{}");
    if (auto list = visuals.get_child_optional("visuals"))
        for (const auto& [key, entry] : *list)
            if (entry.get("name", "") == "Weg") {
                diagram = entry.get("id", -1);
                if (auto files = entry.get_child_optional("options.datafiles"))
                    for (const auto& [k, file] : *files)
                        shown.insert(file.get("id", -1));
            }
    ASSERT_GE(diagram, 0) << testsupport::jsonText(visuals);
    EXPECT_EQ(shown, pools) << testsupport::jsonText(visuals);
    for (const int pool : pools) {
        const std::string id = std::to_string(pool);
        EXPECT_EQ(tab.ask(12, R"({"datatype":"dataset","optid":")" + id + R"(","channelfileid":)" + id +
                                  R"(,"sensor":-1,"visualdbid":)" + std::to_string(diagram) + "}")
                      .payload,
                  "dataset" + id);
    }

    // updateTree: the server now reports a newer P100 and lists P300.
    http.setXml(server::kBase + "/askupdates",
                server::response("<Files><file><productNumber>P100</productNumber><fileVersion>2</fileVersion>"
                                 "<language>DEU</language></file></Files>"));
    http.setXml(server::directoryPath("DEU"),
                server::response("<Files>" + server::newerFile("P300", "Hebel", "DEU", "A;P300") + "</Files>"));
    reply = tab.ask(75, R"({"action":"updateTree"})");
    EXPECT_EQ(reply.kind, 5);
    ASSERT_TRUE(tab.catalogue(Push::Start));
    catalogue = tab.catalogue(Push::Text);
    ASSERT_TRUE(catalogue) << process->output();
    EXPECT_EQ(catalogue->get("Mechanik.P300.name", ""), "Hebel");
    EXPECT_EQ(catalogue->get(kP100 + "downloaded", ""), "true");
    EXPECT_EQ(server::requestsTo(http, filesPath("P100", "DEU")), 2u);
    EXPECT_EQ(scalar("select count(*) from projects where ext_project_id='zelvo_template'"), "1");

    // A hostile server: every command still answers, each download ends,
    // the memory stays bounded and nothing is stored.
    const std::string templates = scalar("select count(*) from projects");
    const std::string files = scalar("select count(*) from files");
    const std::string pools0 = scalar("select count(*) from possible_projects");
    const long baseKb = testsupport::residentKb(process->pid());
    ASSERT_GT(baseKb, 0);
    struct Hostile {
        const char* name;
        TestHttpServer::Answer answer;
        std::string logged;  // the engine's reason, when it is known
    };
    std::vector<Hostile> cases;
    const auto add = [&cases](const char* name, TestHttpServer::Behaviour behaviour, std::string body = "",
                              std::size_t size = 0, std::string logged = "") {
        TestHttpServer::Answer answer;
        answer.behaviour = behaviour;
        answer.body = std::move(body);
        answer.size = size;
        cases.push_back({name, answer, std::move(logged)});
    };
    const std::string filesCap = std::to_string(kFilesCapKb * 1024);
    add("garbage", TestHttpServer::Behaviour::Garbage, "\x01\x02 no HTTP at all\r\n\r\n");
    add("huge body announced", TestHttpServer::Behaviour::Huge, "", std::size_t{4} << 30,
        "the answer announces 4294967296 bytes, more than " + filesCap);
    add("endless chunking", TestHttpServer::Behaviour::EndlessChunked, "", 0,
        "the answer is longer than " + filesCap + " bytes");
    add("closed at once", TestHttpServer::Behaviour::Close);
    add("zip bomb", TestHttpServer::Behaviour::Normal, zipBombFiles());
    // Far deeper than the XML reader's limit, and within the files cap.
    add("deep XML", TestHttpServer::Behaviour::Normal, TestHttpServer::deepXml(20000), 0,
        "files: the answer is no readable XML");
    add("no files", TestHttpServer::Behaviour::Normal, server::response("<filecollection/>"));
    for (auto& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        for (const char* code : {"DEU", "ENU"})
            http.set(filesPath("P400", code), hostile.answer);
        reply = tab.ask(75, R"({"action":"download","pnummer":"P400"})");
        EXPECT_EQ(reply.kind, 5);
        EXPECT_EQ(tab.ask(17, "{}").code, 0);
        ASSERT_TRUE(tab.catalogue(Push::Start)) << process->output();
        ASSERT_TRUE(tab.catalogue(Push::Tree));
        if (!hostile.logged.empty())
            EXPECT_NE(process->output().find(hostile.logged), std::string::npos) << process->output();
        EXPECT_LT(testsupport::residentKb(process->pid()), baseKb + 512 * 1024);
    }

    // A version answer whose headers drip faster than the per-read time-out:
    // command 40 answers at the question's deadline, without the offered
    // version, and the tab's next command right after it.
    TestHttpServer::Answer dripped;
    dripped.behaviour = TestHttpServer::Behaviour::SlowHead;
    http.set(server::kBase + "/getcurrentondaraversion", dripped);
    EXPECT_FALSE(tab.tree(40, R"({"settings":["version"]})").get_child_optional("newversion"));
    EXPECT_EQ(tab.ask(17, "{}").code, 0);
    EXPECT_NE(process->output().find("version: the answer took longer than"), std::string::npos)
        << process->output();

    // A silent server holds the download, not the engine; stopping the
    // server ends it, and a stopped server fails the next at once.
    TestHttpServer::Answer silent;
    silent.behaviour = TestHttpServer::Behaviour::Silent;
    http.set(filesPath("P500", "DEU"), silent);
    const std::size_t before = http.requestCount();
    reply = tab.ask(75, R"({"action":"download","pnummer":"P500"})");
    EXPECT_EQ(reply.kind, 5);
    ASSERT_TRUE(http.waitForRequests(before + 1, kWait));
    EXPECT_EQ(tab.ask(17, "{}").code, 0);
    EXPECT_TRUE(tab.tree(6, "{}").get_child_optional("visuals"));
    http.stop();
    ASSERT_TRUE(tab.catalogue(Push::Start));
    ASSERT_TRUE(tab.catalogue(Push::Tree));
    reply = tab.ask(75, R"({"action":"download","pnummer":"P600"})");
    ASSERT_TRUE(tab.catalogue(Push::Start));
    ASSERT_TRUE(tab.catalogue(Push::Tree));
    reply = tab.ask(75, R"({"action":"updateTree"})");
    ASSERT_TRUE(tab.catalogue(Push::Start));
    catalogue = tab.catalogue(Push::Text);
    ASSERT_TRUE(catalogue);
    EXPECT_EQ(catalogue->get(kP100 + "name", ""), "Fadenpendel");  // from the store

    EXPECT_EQ(scalar("select count(*) from projects where ext_project_id='zelvo_template'"), "1");
    EXPECT_EQ(scalar("select count(*) from projects"), templates);
    EXPECT_EQ(scalar("select count(*) from files"), files);
    EXPECT_EQ(scalar("select count(*) from possible_projects"), pools0);

    // The engine ends cleanly once its tab closes.
    tab.close();
    EXPECT_EQ(process->waitExit(kWait), 0) << process->output();
}

}  // namespace
