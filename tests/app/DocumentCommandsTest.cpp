// PDF documents and manuals (command 63), the project's configuration files
// (command 51) and data sets from separated text (command 78), through the
// web server and a tab.
#include "core/containers/MeasurementManager.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/FileDocuments.h"
#include "database/ProjectSettings.h"
#include "session/User.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using testsupport::Frame;
using testsupport::parseJson;
using boost::property_tree::ptree;
namespace fs = std::filesystem;

namespace {

// Folder of fixture files read by the tests: the CSV text for import, the PDF and the PDF as
// base64 text.
const fs::path kExchangeData = fs::path(ONDARA_TEST_DATA_DIR) / "exchange";

// The tree as a JSON array of texts.
ptree textArray(const std::vector<std::string>& texts)
{
    // Each text becomes a child with an empty key, the property-tree form of an array;
    // {"measured.csv"} thus yields ["measured.csv"] in the request context.
    ptree array;
    for (const std::string& text : texts)
        array.push_back({"", ptree(text)});
    return array;
}

// Every path below the folder, relative to it.
std::set<std::string> listing(const fs::path& folder)
{
    // A set keeps the paths sorted and unique, and generic_string uses '/' separators, so
    // comparisons with literals such as "zelvoconfigs/Project.xml" hold on any platform. Folders
    // are listed too, e.g. "zelvoconfigs" itself.
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        paths.insert(fs::relative(entry.path(), folder).generic_string());
    return paths;
}

// The part of an exported envelope between the tags.
std::string between(const std::string& text, const std::string& open, const std::string& close)
{
    // The first opening tag and the last closing tag bound the result. For "<src>ab</src></root>"
    // with "<src>" and "</src></root>": from is 0, to is 7, and the result is substr(5, 2), "ab".
    // A missing tag, or a close before the end of the open tag, gives an empty text.
    const std::size_t from = text.find(open);
    const std::size_t to = text.rfind(close);
    if (from == std::string::npos || to == std::string::npos || to < from + open.size())
        return {};
    return text.substr(from + open.size(), to - from - open.size());
}

// read_xml throws on malformed text, which fails the calling test.
ptree xmlTree(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

// The date is read as local time: tm_year counts from 1900 and tm_mon from 0, and tm_isdst -1 lets
// mktime decide daylight saving. The expected timestamps thus match the zone the test runs in.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_sec = second;
    date.tm_isdst = -1;
    return std::mktime(&date);
}

// Every test gets a fresh temporary folder, HOME and ONDARA_APP_SUPPORT pointed into it, a started
// road server and a tab connected to it.
class DocumentCommandsTest : public ::testing::Test {
protected:
    // The process database is opened once for the whole suite, not once per test.
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }

    // The constructor body runs after every member is initialised, so both folders exist before
    // SetUp starts the server.
    DocumentCommandsTest()
    {
        fs::create_directories(home);
        fs::create_directories(support);
    }
    void SetUp() override
    {
        // The server must run before the tab connects. The returned session is the server-side
        // state of that tab, which the helpers below read directly.
        ASSERT_TRUE(road.start());
        session = road.connect(tab);
        ASSERT_TRUE(session);
    }
    void TearDown() override { road.stop(); }

    // Logs in, then opens the project by name, "documents" unless a test chooses another.
    void logInAndOpen(const std::string& project = "documents")
    {
        ASSERT_TRUE(testsupport::logIn(tab, "document tester"));
        openProject(project);
    }
    void openProject(const std::string& project)
    {
        // Command 9 opens the project. A reply without project.id falls back to -1 and fails the
        // assertion.
        ASSERT_GE(parseJson(ask(9, R"({"projectid":")" + project + "\"}").payload).get<int>("project.id", -1), 0);
    }

    Frame ask(int type, const std::string& context)
    {
        // Each request carries a new id, "r1", "r2" and so on. A missing reply gives an empty
        // Frame, so the later expectations fail instead of reading an empty optional.
        const auto reply = tab.request(type, "r" + std::to_string(++m_requests), context, testsupport::kRoadTimeout);
        EXPECT_TRUE(reply) << "command " << type;
        return reply.value_or(Frame{});
    }
    Frame ask(int type, const ptree& context) { return ask(type, testsupport::jsonText(context, false)); }

    // Builds the "save" context of command 63; the data is the PDF as base64 text.
    Frame savePdf(const std::string& name, const std::string& language, const std::string& base64)
    {
        ptree context;
        context.put("action", "save");
        context.put("name", name);
        context.put("language", language);
        context.put("data", base64);
        return ask(63, context);
    }
    // Command 78 takes parallel arrays, as an upload form sends them: data, name, size and path.
    // withName false leaves out "name" so a test can check the refusal.
    Frame importText(const std::string& text, bool withName = true)
    {
        ptree context;
        context.add_child("data", textArray({text}));
        if (withName)
            context.add_child("name", textArray({"measured.csv"}));
        context.add_child("size", textArray({std::to_string(text.size())}));
        context.add_child("path", textArray({"C:/fakepath/measured.csv"}));
        return ask(78, context);
    }

    // Holds the session's command mutex while the work runs, so the project is never read or
    // changed while a command is handled on the session. The accepting flag is passed in but not
    // read afterwards.
    template <class Work>
    auto underCommandMutex(Work work)
    {
        bool accepting = true;
        std::lock_guard lock(session->getCommandMutex(accepting));
        return work(*session);
    }
    // The project's data-pool files, cast to DataPool; a failed cast would leave a null pointer in
    // the list.
    std::vector<std::shared_ptr<database::DataPool>> dataSets()
    {
        return underCommandMutex([](CZelDIMSessionInfo& s) {
            std::vector<std::shared_ptr<database::DataPool>> list;
            for (const auto& file : s.getProject().getFilesByType(database::kFileDataPool))
                list.push_back(std::dynamic_pointer_cast<database::DataPool>(file));
            return list;
        });
    }
    std::size_t pdfCount()
    {
        return underCommandMutex([](CZelDIMSessionInfo& s) { return s.getProject().getFilesByType(database::kFilePdf).size(); });
    }
    // Adds the document to the open project and stores it; its id.
    int addStored(const std::shared_ptr<database::DBFile>& file)
    {
        return underCommandMutex([&](CZelDIMSessionInfo& s) {
            s.getProject().addFile(file);
            EXPECT_TRUE(SQLiteDatabase::getInstance().saveProject(s.getProject()));
            return file->getId();
        });
    }

    // The "reason" field of a JSON reply, or an empty text when there is none.
    static std::string reason(const Frame& frame) { return parseJson(frame.payload).get("reason", ""); }
    // Frames of kind 4 carry a bare JSON boolean as their payload.
    static void expectBool(const Frame& frame, bool value)
    {
        EXPECT_EQ(frame.kind, 4);
        EXPECT_EQ(frame.payload, value ? "true" : "false");
    }
    // Every import reply has code 7 and "answere" true; only the reason, "Ok" or "Failed", tells
    // the outcome. The key is spelled as the reply spells it.
    static void expectImport(const Frame& frame, const std::string& text)
    {
        EXPECT_EQ(frame.code, 7) << frame.payload;
        EXPECT_EQ(parseJson(frame.payload).get("answere", ""), "true");
        EXPECT_EQ(reason(frame), text);
    }

    // The temporary folder is declared before home and support, which are derived from its path,
    // and before the variables that point at them.
    testsupport::TempDir temp;
    const fs::path home = temp.path() / "home";
    const fs::path support = temp.path() / "support";
    // The export writes below HOME, and the manual is read from ONDARA_APP_SUPPORT.
    testsupport::ScopedEnvironment homeVariable{"HOME", home.string()};
    testsupport::ScopedEnvironment supportVariable{"ONDARA_APP_SUPPORT", support.string()};
    testsupport::RoadSettings engine;
    testsupport::RoadServer road;
    testsupport::WsClient tab;
    std::shared_ptr<CZelDIMSessionInfo> session;

private:
    // Counts requests so that each id is unique within the test.
    int m_requests = 0;
};

TEST_F(DocumentCommandsTest, RefusesWithoutLoginOrOpenProject)
{
    // Before login all three commands answer with code 1.
    for (int type : {63, 51, 78}) {
        const Frame reply = ask(type, "{}");
        EXPECT_EQ(reply.code, 1) << "command " << type;
        EXPECT_EQ(reason(reply), "Not Logged In") << "command " << type;
    }
    // Logged in but with no open project, commands 51 and 63 answer with code 5, and the import
    // only reports "Failed". The empty home shows that the export wrote nothing.
    ASSERT_TRUE(testsupport::logIn(tab, "document tester"));
    EXPECT_EQ(ask(51, "{}").code, 5);
    EXPECT_EQ(savePdf("Blatt", "de", "ZG9jMA==").code, 5);
    expectImport(importText(testsupport::readFile(kExchangeData / "two-data-sets.csv")), "Failed");
    EXPECT_TRUE(listing(home).empty());
}

TEST_F(DocumentCommandsTest, StoredPdfIsHandedOutInItsLanguage)
{
    logInAndOpen();
    const std::string pdf = testsupport::readFile(kExchangeData / "worksheet.pdf");
    // The fixture's base64 is broken into lines: white space is ignored.
    expectBool(savePdf("Arbeitsblatt", "de", testsupport::readFile(kExchangeData / "worksheet.pdf.b64")), false);

    // The document is reloaded from the database, so the checks see what was stored and not the
    // object in memory.
    const auto stored = underCommandMutex([](CZelDIMSessionInfo& s) {
        const auto files = s.getProject().getFilesByType(database::kFilePdf);
        return files.empty() ? nullptr : SQLiteDatabase::getInstance().loadFile(files.front()->getId());
    });
    ASSERT_TRUE(stored);
    // Whatever name was sent, the file is named "Pdf" with type 14. The sent name and the language
    // live in the meta tree, where "de" is kept as "DEU".
    EXPECT_EQ(stored->getName(), "Pdf");
    EXPECT_EQ(stored->getFileType(), 14);
    // Comparing with the raw PDF bytes checks that the base64 text was decoded.
    EXPECT_EQ(std::string(stored->getData(), static_cast<std::size_t>(stored->getDataLength())), pdf);
    const ptree meta = stored->getMetaTree();
    EXPECT_EQ(meta.get("name", ""), "Arbeitsblatt");
    EXPECT_EQ(meta.get("language", ""), "DEU");
    EXPECT_EQ(meta.get("version", ""), "0.0.3");

    // With content true the stored bytes come back unchanged as a frame of kind 1.
    const Frame fetched = ask(63, R"({"language":"de","content":true})");
    EXPECT_EQ(fetched.kind, 1);
    EXPECT_EQ(fetched.payload, pdf);

    // With content false a JSON listing comes back, with the file's meta data and its stored id
    // and name below pdf.file.
    const ptree listed = parseJson(ask(63, R"({"language":"de","content":false})").payload);
    EXPECT_EQ(listed.get("pdf.file.name", ""), "Arbeitsblatt");
    EXPECT_EQ(listed.get("pdf.file.language", ""), "DEU");
    EXPECT_EQ(listed.get("pdf.file.pdf.fileid", -1), stored->getId());
    EXPECT_EQ(listed.get("pdf.file.pdf.filename", ""), "Pdf");

    // Neither French nor English: nothing to hand out.
    const Frame none = ask(63, R"({"language":"fr","content":true})");
    EXPECT_EQ(none.code, 14);
    EXPECT_EQ(reason(none), "Couldnt load PDF");
    expectBool(ask(63, R"({"language":"fr"})"), false);

    // Text that is no base64 stores nothing.
    EXPECT_EQ(savePdf("kaputt", "de", "%%% not base64 %%%").code, 14);
    EXPECT_EQ(pdfCount(), 1u);
}

TEST_F(DocumentCommandsTest, ChoosesThePdfOfTheLanguageOrElseEnglish)
{
    const std::string doc0 = "ZG9jMA==", doc1 = "ZG9jMQ==";  // "doc0", "doc1"
    // One language case; each case runs in a project of its own.
    struct Case {
        const char* name;
        std::vector<std::string> saved;  // front-end languages, in order
        std::string asked;
        bool content;
        std::string answer;  // content: the bytes handed out
        std::size_t listed;  // list: the documents listed
    };
    // The first two cases show that the PDF of the asked language wins whatever the order of
    // saving: asking "fr" yields doc1 when French was saved second and doc0 when it was saved
    // first. Asking "de" with only English saved lists one document, asking it with two German
    // ones lists both, and "sp" with only English falls back to doc0.
    const std::vector<Case> cases = {
        {"English then French", {"en", "fr"}, "fr", true, "doc1", 0},
        {"French then English", {"fr", "en"}, "fr", true, "doc0", 0},
        {"two English for German", {"en", "en"}, "de", false, "", 1},
        {"two German", {"de", "de"}, "de", false, "", 2},
        {"English only", {"en"}, "sp", true, "doc0", 0},
    };
    ASSERT_TRUE(testsupport::logIn(tab, "document tester"));
    // A new project per case keeps the PDFs of earlier cases out of the answer.
    int project = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openProject("languages " + std::to_string(++project));
        // The first save carries doc0 and every later one doc1, so the answer shows which save was
        // chosen.
        for (std::size_t i = 0; i < c.saved.size(); ++i)
            expectBool(savePdf("Blatt", c.saved[i], i == 0 ? doc0 : doc1), false);
        const Frame reply = ask(63, std::string(R"({"language":")") + c.asked + R"(","content":)" +
                                        (c.content ? "true" : "false") + "}");
        if (c.content) {
            EXPECT_EQ(reply.kind, 1);
            EXPECT_EQ(reply.payload, c.answer);
        } else {
            const ptree listed = parseJson(reply.payload);
            // The listing has one "file" child per document, so count("file") gives the number
            // listed.
            const auto pdf = listed.get_child_optional("pdf");
            ASSERT_TRUE(pdf) << reply.payload;
            EXPECT_EQ(pdf->count("file"), c.listed);
        }
    }
}

TEST_F(DocumentCommandsTest, ManualFollowsTheUsersLanguage)
{
    // The German and the English manual are placed in the support folder with different contents,
    // so the payload shows which one was chosen.
    std::ofstream(support / "Ondara_Benutzerhandbuch.pdf", std::ios::binary) << "Handbuch";
    std::ofstream(support / "Ondara_User_manual.pdf", std::ios::binary) << "Manual";
    logInAndOpen();  // the account's language is "de"

    Frame manual = ask(63, R"({"action":"manual"})");
    EXPECT_EQ(manual.kind, 1);
    EXPECT_EQ(manual.payload, "Handbuch");

    // Switching the account to French, for which no manual exists, makes the English manual the
    // answer.
    underCommandMutex([](CZelDIMSessionInfo& s) { return s.loginLastUser()->setLanguage("fr"); });
    manual = ask(63, R"({"action":"manual"})");
    EXPECT_EQ(manual.kind, 1);
    EXPECT_EQ(manual.payload, "Manual");

    // Without the file the project's documents are listed: there are none.
    fs::remove(support / "Ondara_User_manual.pdf");
    expectBool(ask(63, R"({"action":"manual","content":false})"), false);
}

TEST_F(DocumentCommandsTest, ExportWritesTheChosenFilesIntoItsFolder)
{
    logInAndOpen();
    // Three sample pairs whose bytes are checked in the exported file below.
    const std::vector<float> x = {0.0f, 0.5f, 1.0f}, y = {2.0f, -4.0f, 8.5f};
    auto pool = std::make_shared<database::DataPool>();
    pool->setFileType(database::kFileDataPool);
    pool->setName("Pendel");
    pool->setSamples(x, y);
    const int dataSetId = addStored(pool);
    auto diagram = std::make_shared<database::CDiagram>();
    diagram->setFileType(database::kFileVisualElement);
    diagram->setName("Graph");
    diagram->setType(database::kElementDiagram);
    const int diagramId = addStored(diagram);
    // Four channels are configured, sensor 4 with duplicates 0 to 2 and sensor 7, along with a
    // start and a stop trigger and two virtual channels. The project name holds XML special
    // characters to show that they survive the export.
    underCommandMutex([](CZelDIMSessionInfo& s) {
        auto settings = s.getProjectSettings();
        for (const auto& [sensor, duplicate] : {std::pair{4, 0}, {4, 1}, {4, 2}, {7, 0}})
            settings->addChannel(sensor, duplicate, 1);
        settings->setTriggerSettings(parseJson(R"({"start":{"level":"1"},"stop":{"level":"2"}})"));
        settings->setVirtualChannels(parseJson(
            R"({"vchannels":[{"id":"a","devices":[{"serial":"1"}]},{"id":"b","devices":[{"serial":"2"},{"serial":"3"}]}]})"));
        s.getProject().setName("Pendel <1> & Feder");
        return 0;
    });

    // "ids" and "duplicate" pair up position by position and choose devices 4/0 and 4/1. The
    // trigger list keeps only "stop", and "virtual" [1] picks the second virtual channel, "b".
    const Frame reply = ask(51, "{\"visuals\":[" + std::to_string(diagramId) + "],\"datafiles\":[" +
                                    std::to_string(dataSetId) +
                                    R"(],"ids":[4,4],"duplicate":[0,1],"trigger":["stop"],"virtual":[1]})");
    // A full success answers with kind 5, code -1 and an empty payload.
    EXPECT_EQ(reply.kind, 5);
    EXPECT_EQ(reply.code, -1);
    EXPECT_EQ(reply.payload, "");

    // A data set is exported as two files: "DataFile <id>.xml" holds its envelope, "DataFile
    // <id>data.xml" its samples. A diagram becomes "Diagram <id>.xml".
    const std::string dataFile = "DataFile " + std::to_string(dataSetId);
    const std::string diagramFile = "Diagram " + std::to_string(diagramId) + ".xml";
    EXPECT_EQ(listing(temp.path() / "home"),
              (std::set<std::string>{"zelvoconfigs", "zelvoconfigs/" + dataFile + ".xml",
                                     "zelvoconfigs/" + dataFile + "data.xml", "zelvoconfigs/" + diagramFile,
                                     "zelvoconfigs/Project.xml", "zelvoconfigs/Settings.xml"}));
    const fs::path folder = home / "zelvoconfigs";

    // The payload is the x values, then the y values, as 32-bit floats.
    std::string payload(2 * x.size() * sizeof(float), '\0');
    std::memcpy(payload.data(), x.data(), x.size() * sizeof(float));
    std::memcpy(payload.data() + x.size() * sizeof(float), y.data(), y.size() * sizeof(float));
    EXPECT_EQ(testsupport::readFile(folder / (dataFile + "data.xml")), payload);

    const std::string dataEnvelope = testsupport::readFile(folder / (dataFile + ".xml"));
    // rfind with position 0 checks a prefix. Type 6 marks the data set and type 9 the diagram. The
    // data set's src is empty, while the diagram's is not.
    EXPECT_EQ(dataEnvelope.rfind("<root><type>6</type><meta>", 0), 0u) << dataEnvelope;
    EXPECT_NE(dataEnvelope.find("</meta><src></src></root>"), std::string::npos) << dataEnvelope;
    const std::string diagramEnvelope = testsupport::readFile(folder / diagramFile);
    EXPECT_EQ(diagramEnvelope.rfind("<root><type>9</type><meta>", 0), 0u) << diagramEnvelope;
    EXPECT_FALSE(between(diagramEnvelope, "<src>", "</src></root>").empty()) << diagramEnvelope;
    // The envelopes are written without an XML declaration.
    for (const std::string& envelope : {dataEnvelope, diagramEnvelope})
        EXPECT_EQ(envelope.find("<?xml"), std::string::npos) << envelope;

    // Project.xml is XML whose text is the project's JSON summary.
    const std::string project = testsupport::readFile(folder / "Project.xml");
    // "\n</root>" is 8 characters, so this checks how the file ends.
    EXPECT_EQ(project.substr(project.size() - 8), "\n</root>");
    // The text of root is parsed as JSON. The name matching the original shows that the XML
    // escaping was undone on reading.
    const ptree info = parseJson(xmlTree(project).get("root", ""));
    // One "4;" per chosen device, each with its trailing semicolon.
    EXPECT_EQ(info.get("sensors", ""), "4;4;");
    EXPECT_EQ(info.get("name", ""), "Pendel <1> & Feder");
    EXPECT_EQ(info.get("id", -1), underCommandMutex([](CZelDIMSessionInfo& s) { return s.getProject().getId(); }));

    // The settings keep the chosen devices and trigger settings only.
    const std::string settingsEnvelope = testsupport::readFile(folder / "Settings.xml");
    // The settings envelope has type 5 and empty meta, and its src is itself XML.
    EXPECT_EQ(settingsEnvelope.rfind("<root><type>5</type><meta></meta><src>", 0), 0u) << settingsEnvelope;
    const ptree settings = xmlTree(between(settingsEnvelope, "<src>", "</src></root>"));
    // A multiset, since every device is keyed "device". Devices 4/2 and 7/0 were not chosen and
    // must be absent.
    std::multiset<std::string> devices;
    for (const auto& [key, device] : settings.get_child("settings.dev.devices"))
        devices.insert(key + " " + device.get("sensorid", "") + "/" + device.get("duplicatedeviceid", ""));
    EXPECT_EQ(devices, (std::multiset<std::string>{"device 4/0", "device 4/1"}));
    // Only the stop trigger was chosen, so the start trigger is dropped.
    EXPECT_TRUE(settings.get_child_optional("settings.triggersettings.stop"));
    EXPECT_FALSE(settings.get_child_optional("settings.triggersettings.start"));
    // The second virtual channel, its device list as repeated children.
    const ptree& vchannels = settings.get_child("settings.virtualchannels.vchannels");
    // Of the two virtual channels only the chosen one is kept, under the key "vchannel".
    ASSERT_EQ(vchannels.size(), 1u);
    EXPECT_EQ(vchannels.front().first, "vchannel");
    EXPECT_EQ(vchannels.front().second.get("id", ""), "b");
    std::vector<std::string> serials;
    for (const auto& [key, device] : vchannels.front().second.get_child("devices"))
        serials.push_back(key + " " + device.get("serial", ""));
    EXPECT_EQ(serials, (std::vector<std::string>{"device 2", "device 3"}));
}

TEST_F(DocumentCommandsTest, ExportRefusesNamesThatLeaveItsFolder)
{
    logInAndOpen();
    // Plain elements are written under their own names.
    const auto plainElement = [&](const std::string& name) {
        auto element = std::make_shared<database::CDiagram>();
        element->setFileType(database::kFileVisualElement);
        element->setName(name);
        element->setType(database::kElementPlain);
        return std::to_string(addStored(element));
    };
    // "../escape" would place the file outside the export folder. "Temp/Time\\" holds separators,
    // which are written as underscores.
    const std::string escaping = plainElement("../escape");
    const std::string nested = plainElement("Temp/Time\\");

    // Export is asked for both elements and for data file 987654.
    const Frame reply = ask(51, "{\"visuals\":[" + escaping + "," + nested + "],\"datafiles\":[987654]}");
    // Code 8 reports that the export did not complete. Its reason names the refused file and the
    // data file id 987654.
    EXPECT_EQ(reply.code, 8);
    EXPECT_NE(reason(reply).find("../escape" + escaping + ".xml"), std::string::npos) << reply.payload;
    EXPECT_NE(reason(reply).find("987654"), std::string::npos) << reply.payload;
    // The rest is written, and nothing outside the folder.
    std::set<std::string> written = listing(temp.path());
    for (auto entry = written.begin(); entry != written.end();)
        entry = entry->rfind("support", 0) == 0 ? written.erase(entry) : std::next(entry);
    EXPECT_EQ(written, (std::set<std::string>{"home", "home/zelvoconfigs", "home/zelvoconfigs/Project.xml",
                                              "home/zelvoconfigs/Settings.xml",
                                              "home/zelvoconfigs/Temp_Time_" + nested + ".xml"}));
}

TEST_F(DocumentCommandsTest, ImportMakesDataSetsOfTheColumns)
{
    logInAndOpen();
    // The fixture text holds two data sets.
    expectImport(importText(testsupport::readFile(kExchangeData / "two-data-sets.csv")), "Ok");

    struct Expected {
        std::string name;
        std::time_t created;
        int yUnit;
        std::vector<float> x, y;
    };
    // Both data sets share the x unit and sensor type checked below. The second has four samples
    // against three, so the columns may differ in length.
    const std::vector<Expected> expected = {
        {"Pendulum", localTime(2026, 3, 5, 10, 15, 30), 11, {0, 0.5f, 1}, {1.5f, 2.25f, 3}},
        {"Spring", localTime(2026, 3, 5, 10, 16, 0), 17, {0, 0.5f, 1, 1.5f}, {-2, -1.5f, -1, -0.5f}},
    };
    // The test relies on the project listing the data sets in the order of the text.
    const auto made = dataSets();
    ASSERT_EQ(made.size(), expected.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        // Reloading from the database checks the stored values, not the objects in memory.
        const auto stored = SQLiteDatabase::getInstance().loadFile(made[i]->getId());
        auto* pool = dynamic_cast<database::DataPool*>(stored.get());
        ASSERT_TRUE(pool);
        EXPECT_EQ(pool->getName(), expected[i].name);
        EXPECT_EQ(pool->getCreationDate(), expected[i].created);
        EXPECT_EQ(pool->getXUnit(), 5);  // "s"
        EXPECT_EQ(pool->getYUnit(), expected[i].yUnit);
        EXPECT_EQ(pool->getXSensorType(), 257);
        EXPECT_EQ(pool->getSensorType(), 257);
        std::vector<float> x, y;
        pool->getSamples(x, y);
        EXPECT_EQ(x, expected[i].x);
        EXPECT_EQ(y, expected[i].y);
        // Each imported data set is also reachable as the measurement container "dataset<id>".
        EXPECT_TRUE(underCommandMutex([&](CZelDIMSessionInfo& s) {
            return s.getMeasurementManager().getContainer("dataset" + std::to_string(pool->getId()), true) != nullptr;
        }));
    }
}

TEST_F(DocumentCommandsTest, ImportRefusesMalformedTextAndStoresNothing)
{
    logInAndOpen();
    // A well-formed header for the value columns A and B. Each case below breaks one rule after
    // it, or drops lines of it.
    const std::string header = ";A;B;\n;2026-01-02 03:04:05;;\nt;U;I;\nt/s;U/V;I/A;\n\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a value beyond the last column", header + "0;1;2\n1;2;3;4\n"},
        {"a field that is no number", header + "0;1;2\n1;x;3\n"},
        {"no units line", ";A;\n;d;\nt;U;\n"},
        {"shorter than three characters", "ab"},
    };
    // Every malformed text ends with "Failed".
    for (const auto& [name, text] : cases)
        expectImport(importText(text), "Failed");
    // Valid text is still refused when the request has no "name".
    expectImport(importText(header + "0;1;2\n", false), "Failed");  // without "name"
    // No failed import stores a data set, not even part of one.
    EXPECT_TRUE(dataSets().empty());
}

}  // namespace
