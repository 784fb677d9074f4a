#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <fstream>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using testsupport::EngineProcess;
using testsupport::freePort;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writePort;
using testsupport::WsClient;

namespace {

std::string dbVersion(const std::filesystem::path& path)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::string version;
    if (sqlite3_prepare_v2(db, "select value from dbinfo where key='version';", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        version = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return version;
}

// Serial -> sensor of the devices the list of that command (7 or 45) shows,
// of one device type (-1: all), once it shows at least `least` of them.
std::map<std::string, std::string> listedSensors(WsClient& tab, int command, std::size_t least, int type = -1)
{
    std::map<std::string, std::string> sensors;
    testsupport::waitUntil([&] {
        auto reply = tab.request(command, "list");
        if (!reply)
            return false;
        const auto tree = testsupport::parseJson(reply->payload);
        sensors.clear();
        for (const auto& [key, entry] : tree.get_child("devices"))
            if (type < 0 || entry.get<int>("type") == type)
                sensors[entry.get<std::string>("serial")] = entry.get<std::string>("sensor");
        return sensors.size() >= least;
    });
    return sensors;
}

}  // namespace

TEST(Engine, StartsServesAndEndsAfterTheLastTab)
{
    TempDir dir;
    const auto port = freePort();
    writePort(dir.path(), port);
    EngineProcess engine(dir.path());
    ASSERT_TRUE(engine.waitListening(port, testsupport::kRoadTimeout)) << engine.output();

    // Configuration completed, port written back, database at the newest schema.
    std::string ini;
    testsupport::waitUntil([&] {
        ini = readFile(dir.path() / "zeldim.ini");
        return ini.find("webSocketPort=" + std::to_string(port)) != std::string::npos;
    });
    EXPECT_NE(ini.find("UDP_Port=25001"), std::string::npos);
    EXPECT_NE(ini.find("maxFileSize=64"), std::string::npos);
    EXPECT_EQ(ini.find("\nport="), std::string::npos);
    EXPECT_NE(ini.find("red=4278190335"), std::string::npos);
    EXPECT_NE(ini.find("webSocketPort=" + std::to_string(port)), std::string::npos);
    EXPECT_EQ(dbVersion(dir.path() / "Ondara.db"), "0.0.8");

    std::chrono::steady_clock::time_point closed;
    {
        WsClient tab;
        ASSERT_TRUE(tab.connect(port));
        auto reply = tab.request(17, "a1");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, 0);
        EXPECT_NE(reply->payload.find("\"OK\""), std::string::npos);
        // Taken before the close: the engine's timer cannot start earlier.
        closed = std::chrono::steady_clock::now();
        tab.close();
        ASSERT_TRUE(tab.waitClosed());
    }
    EXPECT_EQ(engine.waitExit(testsupport::kRoadTimeout), 0) << engine.output();
    const auto waited = std::chrono::steady_clock::now() - closed;
    EXPECT_GE(waited, 1900ms);
}

TEST(Engine, EndsOnSigtermOrSigintAfterTellingItsTabs)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const auto port = freePort();
        writePort(dir.path(), port);
        EngineProcess engine(dir.path());
        ASSERT_TRUE(engine.waitListening(port, testsupport::kRoadTimeout)) << engine.output();
        WsClient tab;
        ASSERT_TRUE(tab.connect(port));
        ASSERT_TRUE(tab.request(17, "a1"));

        ::kill(engine.pid(), signal);
        EXPECT_EQ(engine.waitExit(testsupport::kRoadTimeout), 0) << engine.output();
        // The close-tab message came before the end.
        bool told = false;
        while (!told) {
            auto message = tab.receive(testsupport::kRoadTimeout);
            if (!message)
                break;
            told = message->payload.find("<code>23</code><msg>close Tab</msg>") != std::string::npos;
        }
        EXPECT_TRUE(told);
        EXPECT_TRUE(tab.waitClosed());
    }
}

TEST(Engine, ForeignOriginIsRefused)
{
    TempDir dir;
    const auto port = freePort();
    writePort(dir.path(), port);
    EngineProcess engine(dir.path());
    ASSERT_TRUE(engine.waitListening(port, testsupport::kRoadTimeout));
    WsClient foreign;
    EXPECT_FALSE(foreign.connect(port, "https://evil.example"));
    WsClient local;
    EXPECT_TRUE(local.connect(port, "http://localhost:3000"));
}

TEST(Engine, ListsTheSimulatedInterfacesItWasAskedFor)
{
    TempDir dir;
    const auto port = freePort();
    writePort(dir.path(), port);
    EngineProcess engine(dir.path(), {{"ONDARA_SIMULATED_INTERFACES",
                                       "Tarvo4 Cordo-Link|SIM0001|3; Tarvo4 Pomi-Link|SIM0002|12;broken"}});
    ASSERT_TRUE(engine.waitListening(port, testsupport::kRoadTimeout)) << engine.output();
    WsClient tab;
    ASSERT_TRUE(tab.connect(port));
    const auto sensors = listedSensors(tab, 7, 2);
    EXPECT_EQ(sensors, (std::map<std::string, std::string>{{"SIM0001", "3"}, {"SIM0002", "12"}})) << engine.output();
}

TEST(Engine, ListsTheSimulatedBluetoothSensorsItWasAskedFor)
{
    TempDir dir;
    const auto port = freePort();
    writePort(dir.path(), port);
    EngineProcess engine(dir.path(), {{"ONDARA_SIMULATED_INTERFACES",
                                       "Quivo BLE|C0001-K7Q2|10001;Quivo BLE|C2000-NOPE|10001;Tarvo4 Cordo-Link|SIM0001|3"}});
    ASSERT_TRUE(engine.waitListening(port, testsupport::kRoadTimeout)) << engine.output();
    WsClient tab;
    ASSERT_TRUE(tab.connect(port));
    // The device list names the Bluetooth sensor; the one whose name the
    // engine does not take stays out.
    const auto sensors = listedSensors(tab, 45, 1, 19);
    ASSERT_EQ(sensors.size(), 1u) << engine.output();
    EXPECT_EQ(sensors.begin()->second, "10001");
    EXPECT_EQ(sensors.begin()->first.substr(sensors.begin()->first.size() - 5), "__K7Q");
}

TEST(Engine, ListsTheSimulatedNetworkInterfacesItWasAskedFor)
{
    TempDir dir;
    const auto port = freePort();
    writePort(dir.path(), port);
    EngineProcess engine(dir.path(), {{"ONDARA_SIMULATED_INTERFACES", "Wavri-Link 2 network|unit-2-07|3"},
                                      {"ONDARA_SIMULATED_DNSSD", (dir.path() / "dnssd").string()}});
    ASSERT_TRUE(engine.waitListening(port, testsupport::kRoadTimeout)) << engine.output();
    WsClient tab;
    ASSERT_TRUE(tab.connect(port));
    // Announced through DNS-SD and listed with its unit.
    const auto sensors = listedSensors(tab, 7, 1);
    EXPECT_EQ(sensors, (std::map<std::string, std::string>{{"unit_2_07", "3"}})) << engine.output();
}

TEST(Engine, SecondEngineOnTheSameFolderRefusesToStart)
{
    TempDir dir;
    const auto port = freePort();
    writePort(dir.path(), port);
    // A lock file that a crashed engine left behind blocks nobody.
    std::ofstream(dir.path() / "ondara.lock") << "4242\n";
    {
        EngineProcess first(dir.path());
        ASSERT_TRUE(first.waitListening(port)) << first.output();
        const std::string ini = readFile(dir.path() / "zeldim.ini");

        EngineProcess second(dir.path(), {}, "second-output.txt");
        second.expectExit(2);
        EXPECT_EQ(second.waitExit(30s), 2) << second.output();
        EXPECT_NE(second.output().find("another engine is already running on " + dir.path().string()),
                  std::string::npos)
            << second.output();
        // It wrote nothing: the first engine's port stays in the configuration.
        EXPECT_EQ(readFile(dir.path() / "zeldim.ini"), ini);

        WsClient tab;
        ASSERT_TRUE(tab.connect(port));
        EXPECT_TRUE(tab.request(17, "still"));
        // Killed, as a crash ends it.
        first.kill();
    }
    // The folder of the killed engine is free again.
    const auto next = freePort();
    writePort(dir.path(), next);
    EngineProcess third(dir.path(), {}, "third-output.txt");
    EXPECT_TRUE(third.waitListening(next)) << third.output();
}
