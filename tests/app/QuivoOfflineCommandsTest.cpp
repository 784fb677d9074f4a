// The offline-experiment command (80) on a Quivo sensor, through the web
// server and a tab: the sensor is the simulated one, linked straight to its
// adapter; its temperature unit's waits run the sensor's clock.
#include "app/Request.h"
#include "core/Device.h"
#include "core/containers/MeasurementManager.h"
#include "database/DataPool.h"
#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoSensor.h"
#include "sensors/quivo/QXRSU_Temperature.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using testsupport::Frame;
using testsupport::parseJson;

namespace {

// The serial both the simulated sensor and the adapter carry; offline() addresses it by default,
// and the device container's name is built from it.
const std::string kSerial = "A1B2C3D4E5F6";

// One clock for the sensor; every wait of the adapter and the unit moves it
// on and lets the sensor send what is due.
struct SensorClock {
    // Guards `now` between advance() and read(); advance() releases it before calling tick.
    std::mutex mutex;
    std::chrono::steady_clock::time_point now{};
    // Called after every advance outside the lock: the sensor's tick may read the clock through
    // the lambda the sensor was built with, which locks the same non-recursive std::mutex.
    std::function<void()> tick;

    void advance(std::chrono::milliseconds d)
    {
        {
            std::lock_guard lock(mutex);
            now += d;
        }
        if (tick)
            tick();
    }
    // Starts at the steady_clock epoch (value-initialised) and moves only through advance(), so no
    // time passes for the sensor unless the adapter or the unit waits.
    std::chrono::steady_clock::time_point read()
    {
        std::lock_guard lock(mutex);
        return now;
    }
};

// The temperature unit with its pause() turned into an advance of the shared clock, so each wait
// of the unit lets the sensor send what falls due in it.
class TickingTemperature : public core::CQXRSU_Temperature {
public:
    TickingTemperature(std::shared_ptr<core::CAdapter> adapter, SensorClock* clock)
        : CQXRSU_Temperature(std::move(adapter)), m_clock(clock)
    {
    }

protected:
    void pause(std::chrono::milliseconds d) override { m_clock->advance(d); }

private:
    // Not owned: the fixture's clock, declared before the unit is attached in SetUp.
    SensorClock* m_clock;
};

// The device of the sensor; its container never polls it.
class QuivoDevice : public core::CDeviceWithSensor {
public:
    // The unit goes straight into m_sensor, so the container works with the already attached unit;
    // createSensor is therefore left empty.
    QuivoDevice(std::shared_ptr<core::CAdapter> adapter, core::CSensor* unit) : CDeviceWithSensor(std::move(adapter))
    {
        m_sensor = unit;
    }
    int getSensorId() override { return m_sensor->getSensorType(); }
    int getSensorMode() override { return 0; }
    void createSensor(int) override {}
    int poll() override { return -1; }
    int readValues() override { return -1; }
};

class QuivoOfflineCommandsTest : public ::testing::Test {
protected:
    // Opened once for the whole suite, before any SetUp runs.
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }

    void SetUp() override
    {
        // Wired in a loop: clock ticks the sensor, the sensor's bytes go to the adapter, the
        // adapter's waits and time come from the clock, and its text goes to the sensor. All of
        // this is set before the unit is attached and activated.
        clock.tick = [this] { sensor.tick(); };
        sensor.setSink([this](std::vector<std::uint8_t> bytes) { adapter->onDataReceived(bytes); });
        adapter->setName(kSerial);
        adapter->setSensorTypeId(10001);
        adapter->setSleep([this](std::chrono::milliseconds d) { clock.advance(d); });
        adapter->setClock([this] { return clock.read(); });
        // Each host text reaches the sensor unless `intercept` is set and returns true, which lets
        // a test swallow a command or answer it with bytes of its own; the send always reports 0.
        adapter->setSendFunction([this](std::string text, bool, std::pair<int, int>) {
            if (!intercept || !intercept(text))
                sensor.onHostText(text);
            return 0;
        });
        unit = core::attachSensor<TickingTemperature>(adapter, &clock);
        unit->activate(true);
        // The temperature kind has one channel in set 0, which is why a loaded experiment gives
        // exactly one data set.
        ASSERT_EQ(unit->getChannelCount(0), 1);

        ASSERT_TRUE(road.start());
        session = road.connect(tab);
        ASSERT_TRUE(session);
        // The session is both added and made the listener; TearDown undoes both before the road
        // stops.
        adapter->addSession(session.get());
        adapter->setListener(session.get());
        session->getMeasurementManager().createDeviceContainer("channel10001" + kSerial,
                                                              std::make_shared<QuivoDevice>(adapter, unit));
        ASSERT_TRUE(testsupport::logIn(tab, "offline tester"));
        // Opens the project "offline", requiring a non-negative id; dataSets() later reads this
        // project's files.
        ASSERT_GE(parseJson(request(9, R"({"projectid":"offline"})").payload).get<int>("project.id", -1), 0);
    }
    // Unlinks in the reverse order of SetUp: session from the adapter, the road, then the sensor's
    // sink and the adapter's sensor, so no side keeps calling into a torn-down one.
    void TearDown() override
    {
        if (session) {
            adapter->removeSession(session.get());
            adapter->setListener(nullptr);
        }
        road.stop();
        session.reset();
        sensor.setSink({});
        adapter->setSensor(nullptr);
    }

    // The reply to the command; frames pushed before it are kept in `pushes`.
    Frame request(int type, const std::string& context)
    {
        // "r1", "r2", ... one per request of the fixture, so the reply is told apart from frames
        // pushed meanwhile.
        const std::string callbackId = "r" + std::to_string(++m_requests);
        tab.send(R"({"type":)" + std::to_string(type) + R"(,"callbackId":")" + callbackId + R"(","context":)" +
                 context + "}");
        Frame reply;
        const bool replied = testsupport::readMessagesUntil(tab, [&](const testsupport::WsMessage& message) {
            auto frame = testsupport::frameOf(message);
            if (!frame)
                return false;
            // Every frame with another callback id, pushes included, is kept; tests clear `pushes`
            // before a command to see only what that command caused.
            if (frame->callbackId != callbackId) {
                pushes.push_back(*frame);
                return false;
            }
            reply = *frame;
            return true;
        });
        // Without a reply the default-constructed Frame is returned, so later checks fail on its
        // fields.
        EXPECT_TRUE(replied) << "command " << type;
        return reply;
    }
    // `more` must start with a comma; e.g. offline("deleteOfflineExperiment", R"(,"index":1)")
    // sends {"sensor":10001,"serial":"A1B2C3D4E5F6","action":"deleteOfflineExperiment","index":1}.
    Frame offline(const std::string& action, const std::string& more = "", const std::string& serial = kSerial)
    {
        return request(80, R"({"sensor":10001,"serial":")" + serial + R"(","action":")" + action + "\"" + more + "}");
    }
    std::vector<std::shared_ptr<database::DataPool>> dataSets()
    {
        std::vector<std::shared_ptr<database::DataPool>> sets;
        // The project's files are read inside the session's command context; files that are not
        // DataPools are skipped.
        session->runAsCommand([&] {
            for (const auto& file : session->getProject().getFilesByType(database::kFileDataPool))
                if (auto pool = std::dynamic_pointer_cast<database::DataPool>(file))
                    sets.push_back(pool);
        });
        return sets;
    }

    SensorClock clock;
    // Declared after `clock`, whose read() its time source calls.
    sim::CSimulatedQuivoSensor sensor{sim::QuivoSensorSetup{kSerial, 10001}, [this] { return clock.read(); }};
    std::shared_ptr<core::CQxrBleAdapter> adapter = std::make_shared<core::CQxrBleAdapter>(20);
    TickingTemperature* unit = nullptr;
    // Empty: every host text goes to the sensor.
    std::function<bool(const std::string&)> intercept;
    testsupport::RoadServer road;
    testsupport::WsClient tab;
    std::shared_ptr<CZelDIMSessionInfo> session;
    std::vector<Frame> pushes;
    int m_requests = 0;
};

}  // namespace

TEST_F(QuivoOfflineCommandsTest, CreateListLoadAndDelete)
{
    // The date "05.05.26" is day.month.year, as the check of the stored start (2026-05-05
    // 14:05:00) shows.
    Frame reply = offline("createExperiment",
                          R"(,"date":"05.05.26","time":"14:05:00","duration":"00:01:00","frequency":"10")");
    EXPECT_EQ(reply.payload, "true");
    ASSERT_EQ(sensor.experiments().size(), 1u);
    EXPECT_EQ(sensor.experiments()[0].start, (sim::QuivoCivilTime{2026, 5, 5, 14, 5, 0}));
    EXPECT_EQ(adapter->getMode(), 0);

    reply = offline("getOfflineExperimentInformation");
    EXPECT_EQ(reply.kind, 2);
    EXPECT_EQ(reply.payload,
              R"({"index" :0,"frequency":10,"date":"5/5/2026","time": "14:5:0","duration": "0:1:0"})");

    // Cleared so that only the list's own pushes are searched for the experiment, here under index
    // 1.
    pushes.clear();
    reply = offline("getOfflineExperiments");
    EXPECT_EQ(reply.kind, 5);
    bool listed = false;
    for (const Frame& push : pushes)
        listed |= push.code == 20 &&
                  push.payload.find(R"("data": {"index" :1,"frequency":10,"date":"5/5/2026","time": "14:5:0")") !=
                      std::string::npos &&
                  push.payload.find(kSerial) != std::string::npos;
    EXPECT_TRUE(listed);

    // Loaded into the open project: one data set for the one channel, named
    // like a recording of it, dated by the experiment's start.
    reply = offline("getOfflineExperimentData",
                    R"(,"files":[{"index":1,"frequency":10,"id_progressbar":"bar1","date":"5/5/2026","time":"14:5:0"}])");
    EXPECT_EQ(reply.kind, 5);
    EXPECT_EQ(reply.code, -1);
    const auto sets = dataSets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]->getName(), "Quivo 10001");  // the channel has no name of its own
    // Local time of the experiment's start: tm_year counts from 1900, tm_mon from 0 (4 is May),
    // and tm_isdst -1 leaves daylight saving to mktime.
    std::tm start{};
    start.tm_year = 2026 - 1900;
    start.tm_mon = 4;
    start.tm_mday = 5;
    start.tm_hour = 14;
    start.tm_min = 5;
    start.tm_isdst = -1;
    EXPECT_EQ(sets[0]->getCreationDate(), std::mktime(&start));
    // 60 s × 10 Hz = 600 samples.
    EXPECT_EQ(sets[0]->getSampleCount(), 600u);  // one minute at 10 Hz
    EXPECT_GE(sets[0]->getId(), 0);
    EXPECT_EQ(adapter->getMode(), 0);
    EXPECT_FALSE(unit->isOfflineReadActive());

    reply = offline("deleteOfflineExperiment", R"(,"index":1)");
    EXPECT_EQ(reply.kind, 5);
    EXPECT_TRUE(sensor.experiments().empty());
}

TEST_F(QuivoOfflineCommandsTest, IdleSwitchFollowsTheTable)
{
    const struct {
        int modeBefore;
        bool on;
        int modeAfter;
        std::string payload;
    } cases[] = {
        {0, true, 0, R"({"idle": true, "already_on": true, "error": ""})"},
        {4, false, 4, R"({"idle": false, "already_on": true, "error": ""})"},
        {4, true, 0, R"({"idle": true, "already_on": false, "error": ""})"},
        {0, false, 4, R"({"idle": false, "already_on": false, "error": ""})"},
        {1, true, 1, R"({"idle": false, "already_on": false, "error": "could not set ideling"})"},
    };
    // Each case sets the mode first, so no case depends on the one before; e.g. mode 4 with "on"
    // true ends in mode 0 with idle true and already_on false, while mode 1 is refused and left as
    // it was.
    for (const auto& c : cases) {
        adapter->setMode(c.modeBefore);
        const Frame reply = offline("setIdeling", std::string(R"(,"on":)") + (c.on ? "true" : "false"));
        EXPECT_EQ(reply.kind, 2);
        EXPECT_EQ(reply.payload, c.payload);
        EXPECT_EQ(adapter->getMode(), c.modeAfter);
    }
}

TEST_F(QuivoOfflineCommandsTest, FailuresAnswerWithoutHarm)
{
    // No such sensor; a card action on a Quivo sensor.
    EXPECT_EQ(offline("getOfflineExperiments", "", "NOSUCH").kind, 5);
    EXPECT_EQ(offline("loadfilenames").kind, 5);

    // Bad experiments: no index, an index no byte holds, no rate.
    for (const std::string files : {R"([{"frequency":10}])", R"([{"index":300,"frequency":10}])",
                                    R"([{"index":1}])"}) {
        const Frame reply = offline("getOfflineExperimentData", R"(,"files":)" + files);
        EXPECT_NE(reply.payload.find("no such stored experiment"), std::string::npos) << files;
    }

    // A recording keeps the sensor: nothing is sent, the mode stays.
    adapter->setMode(1);
    // Snapshot of what the sensor has received, to prove the refused create sends nothing.
    const std::size_t commandsBefore = sensor.commands().size();
    EXPECT_EQ(offline("createExperiment", R"(,"duration":"00:01:00","frequency":"10")").payload, "false");
    EXPECT_EQ(offline("getOfflineExperiments").kind, 5);
    EXPECT_EQ(sensor.commands().size(), commandsBefore);
    EXPECT_EQ(adapter->getMode(), 1);
    adapter->setMode(0);

    // Garbage in place of the sensor's replies.
    intercept = [this](const std::string& text) {
        if (text.rfind("ca", 0) == 0 || text == "c402")
            adapter->onDataReceived({0xDA, 2, 0xD4, 3, 9, 0x5E});
        return text.rfind("ca", 0) == 0 || text == "c402";
    };
    EXPECT_EQ(offline("createExperiment", R"(,"duration":"00:01:00","frequency":"10")").payload, "false");
    EXPECT_EQ(adapter->getMode(), 0);
    // After the failed exchange the information reply is all zeros, with index 0.
    EXPECT_EQ(offline("getOfflineExperimentInformation").payload,
              R"({"index" :0,"frequency":0,"date":"0/0/0","time": "0:0:0","duration": "0:0:0"})");
    intercept = nullptr;

    // The sensor never starts the read: the unit gets its selection back and
    // nothing enters the project.
    EXPECT_EQ(offline("createExperiment", R"(,"duration":"00:00:10","frequency":"10")").payload, "true");
    // The mask is cleared before the read, so the 0 checked afterwards shows the read handed back
    // the selection it found.
    unit->setChannelMask(0, 0);
    // Swallowing every text starting with "c303" keeps the sensor from ever starting the read.
    intercept = [](const std::string& text) { return text.rfind("c303", 0) == 0; };
    const Frame reply = offline("getOfflineExperimentData", R"(,"files":[{"index":1,"frequency":10}])");
    EXPECT_EQ(reply.kind, 5);
    EXPECT_TRUE(dataSets().empty());
    EXPECT_FALSE(unit->isOfflineReadActive());
    EXPECT_EQ(unit->readChannelMask(), 0);
    EXPECT_EQ(adapter->getMode(), 0);
}

// The actions that wait for the sensor run as tasks, holding no request worker.
TEST(QuivoOfflineTaskKinds, SensorWaitsRunAsTasks)
{
    const struct {
        const char* action;
        CRequest::TaskKind kind;
    } cases[] = {
        {"createExperiment", CRequest::TaskKind::Analysis},
        {"getOfflineExperiments", CRequest::TaskKind::Analysis},
        {"getOfflineExperimentInformation", CRequest::TaskKind::Analysis},
        {"deleteOfflineExperiment", CRequest::TaskKind::Analysis},
        {"setIdeling", CRequest::TaskKind::None},
        {"getOfflineExperimentData", CRequest::TaskKind::None},  // a background job of the session
        {"loadfiles", CRequest::TaskKind::None},
    };
    // The task kind depends only on the command type and the context's action, so no server or
    // fixture is needed.
    for (const auto& c : cases)
        EXPECT_EQ(CRequest::taskKindOf(80, parseJson(std::string(R"({"action":")") + c.action + "\"}")), c.kind)
            << c.action;
}
