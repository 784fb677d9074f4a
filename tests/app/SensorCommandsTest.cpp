// The sensor commands against scripted Tarvo4 and Quivo devices held in
// the session's channel containers.
#include "app/Request.h"
#include "core/DeviceWithT4Sensor.h"
#include "core/IdentifyableAdapter.h"
#include "core/QxrSensor.h"
#include "core/T4Sensor.h"
#include "core/containers/DeviceContainer.h"
#include "database/ProjectSettings.h"
#include "devices/tarvo4/USBT4AlvexConnect2Adapter.h"
#include "devices/tarvo4/USBT4AlvexLinkAdapter.h"
#include "session/FrontendMessage.h"
#include "session/SessionMap.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/core/ScriptedQxrAdapter.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"
#include "tests/support/CommandDispatch.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>

using testsupport::parseJson;

namespace {

// The unit type registered for ProbeUnit; containers are named channel91 followed by the serial.
constexpr int kUnitId = 91;

// A Tarvo4 interface with optional hardware trigger inputs that can identify itself.
class ProbeAdapter : public ScriptedT4Adapter, public core::IdentifyableAdapter {
public:
    // A probe with an empty inputs list reports no trigger settings, just as a plain adapter does.
    bool hasTriggerSettings() override { return !inputs.empty(); }
    void getTriggerInputs(std::vector<TriggerInput>& out) override { out = inputs; }
    // Only counts; the identify test reads the count to see which interfaces were reached.
    void identify() override { ++identifyCalls; }

    std::vector<TriggerInput> inputs;
    int identifyCalls = 0;
};

// Two calibrated channels; knows the mode text "fast" (mode 3) and records
// every settings diff it is handed.
class ProbeUnit : public core::CT4Sensor {
public:
    // Sets its type to kUnitId so that sensor 91 in the commands finds it.
    explicit ProbeUnit(std::shared_ptr<core::CAdapter> adapter) : CT4Sensor(std::move(adapter)) { m_sensorType = kUnitId; }

    int getSensorMode() override { return mode; }
    // Every name is recorded, accepted or not; only fast changes the mode, to 3.
    bool setSensorModeByName(const std::string& name) override
    {
        modeTexts.push_back(name);
        if (name != "fast")
            return false;
        mode = 3;
        return true;
    }
    // Records the diff as compact JSON before the base class applies it, so tests see both the
    // text and its effect on the channels.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override
    {
        diffs.push_back(testsupport::jsonText(diff, false));
        CT4Sensor::applySettingsDiff(diff);
    }

    int mode = 0;
    std::vector<std::string> modeTexts;
    std::vector<std::string> diffs;

protected:
    void buildChannels() override
    {
        addChannel<core::CT4Channel>(m_adapter, 1)->requestCalibration();
        addChannel<core::CT4Channel>(m_adapter, 2)->requestCalibration();
    }
};

// A Quivo sensor as a device; it never polls.
class QuivoDevice : public core::CDeviceWithSensor {
public:
    // Holds the unit created by attachSensor, whose type is answered as this device's sensor id,
    // so commands address it by that type.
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

// unit is the device's own sensor seen as a ProbeUnit, so tests can read its recorded diffs and
// mode texts.
struct T4Device {
    std::shared_ptr<ScriptedT4Adapter> adapter;
    std::shared_ptr<core::CDeviceWithT4Sensor> device;
    ProbeUnit* unit = nullptr;
};

// Commands 41, 42 and 43 store into the project database.
class SensorCommandsTest : public testsupport::SessionTestBase {
protected:
    // Every test starts logged in, so no command meets the login refusal.
    SensorCommandsTest() { testsupport::logInSession(*session); }

    // A Tarvo4 device with an active probe unit in the container "channel91" + serial.
    template <class Adapter = ScriptedT4Adapter>
    T4Device addT4(const std::string& serial)
    {
        T4Device d;
        auto adapter = std::make_shared<Adapter>();
        adapter->serial = serial;
        adapter->calibration[1] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f};
        // Block 2 differs from block 1 in its last two values; the calibration reset of channel 1
        // expects them back as gain 1.5 and offset 0.25.
        adapter->calibration[2] = {0.0f, 1.0f, 0.0f, 1.5f, 0.25f};
        d.adapter = adapter;
        d.device = std::make_shared<core::CDeviceWithT4Sensor>(adapter);
        // The container's worker then never reaches the unit.
        d.device->setClock([] { return core::CDeviceWithT4Sensor::Clock::time_point{}; });
        d.device->createSensor(kUnitId);
        // The static_cast relies on the fixture's RegisteredUnit<ProbeUnit> for kUnitId being what
        // createSensor builds.
        d.unit = static_cast<ProbeUnit*>(d.device->getSensor());
        d.unit->activate(true);
        session->getMeasurementManager().createDeviceContainer("channel91" + serial, d.device);
        return d;
    }

    core::CQxrSensor* addQuivo(const std::string& serial)
    {
        auto adapter = std::make_shared<ScriptedQxrAdapter>();
        // The unit of type 10016 is attached to its adapter and wrapped in a device that never
        // reads, under the container channel10016 plus the serial.
        auto* unit = core::attachSensor<core::CQxrSensor>(adapter, 10016);
        session->getMeasurementManager().createDeviceContainer("channel10016" + serial,
                                                              std::make_shared<QuivoDevice>(adapter, unit));
        return unit;
    }

    testsupport::Frame run(int type, const std::string& context) { return testsupport::runCommand(session, type, context); }

    // Members are destroyed in reverse order, so the unit registration outlives the session and
    // the devices its containers hold.
    testsupport::RegisteredUnit<ProbeUnit> unit{kUnitId};
    CSessionMap sessions;
    std::shared_ptr<CZelDIMSessionInfo> session = std::make_shared<CZelDIMSessionInfo>(&sessions);
};

}  // namespace

TEST_F(SensorCommandsTest, ModeCommandsAnswerTheUnitsModeText)
{
    auto d = addT4("A1");
    // Replies are compared as whole strings, spacing included: command 41 without a unit answers
    // with a space before the closing brace, and every other case has none.
    struct Case {
        int type;
        std::string context;
        std::string payload;
    } cases[] = {
        {41, R"({"sensor":"91","serial":"none","mode":"fast"})", "{ 'mode' : -1 }"},
        {42, R"({"sensor":"91","serial":"none"})", "{ 'mode' : -1}"},
        {42, R"({"sensor":"91","serial":"A1","duplicate":"0"})", "{ 'mode' : 0}"},
        // An unknown mode text leaves the current mode in the answer.
        {41, R"({"sensor":"91","serial":"A1","mode":"slow","c":{"params":{"duplicate":"0"}}})", "{ 'mode' : 0}"},
        {41, R"({"sensor":"91","serial":"A1","mode":"fast","c":{"params":{"duplicate":"0"}}})", "{ 'mode' : 3}"},
        {42, R"({"sensor":"91","serial":"A1"})", "{ 'mode' : 3}"},
    };
    for (const auto& c : cases) {
        auto frame = run(c.type, c.context);
        EXPECT_EQ(frame.kind, 2) << c.context;
        EXPECT_EQ(frame.code, -1) << c.context;
        EXPECT_EQ(frame.payload, c.payload) << c.context;
    }
    // Only slow and fast reached the unit: the case with serial none never called
    // setSensorModeByName.
    EXPECT_EQ(d.unit->modeTexts, (std::vector<std::string>{"slow", "fast"}));
}

TEST_F(SensorCommandsTest, SettingsDiffReachesTheUnitWithAndWithoutSave)
{
    auto d = addT4("A1");
    const std::string unitDiff = R"("diffs":[{"path":["1","unit"],"lhs":"16"}],"additional":{"channelField":"0"})";

    // Command 43 answers kind 5 with an empty payload and applies the diff to the unit.
    auto frame = run(43, R"({"sensor":"91","serial":"A1","duplicate":"0",)" + unitDiff + "}");
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.payload, "");
    EXPECT_EQ(d.unit->getChannel(1)->getUnit(), 16);
    ASSERT_EQ(d.unit->diffs.size(), 1u);
    // The whole context is the diff, lookup keys included.
    EXPECT_NE(d.unit->diffs[0].find(R"("serial":"A1")"), std::string::npos);

    // withoutsave still applies the change to the unit;
    // ModeAndSettingsAreStoredInTheProjectSettings shows that the stored settings are left alone.
    run(43, R"({"sensor":"91","serial":"A1","withoutsave":"true",)" +
                std::string(R"("diffs":[{"path":["0","unit"],"lhs":"12"}],"additional":{"channelField":"0"}})"));
    EXPECT_EQ(d.unit->getChannel(0)->getUnit(), 12);
    EXPECT_EQ(d.unit->diffs.size(), 2u);
}

TEST_F(SensorCommandsTest, SettingsTreeIsSentWithCodeTwo)
{
    auto d = addT4("A1");
    // The reply carries code 2 and the unit's settings tree as JSON, here with both channels.
    auto frame = run(44, R"({"sensor":"91","serial":"A1","parameter":"channels"})");
    EXPECT_EQ(frame.kind, 2);
    EXPECT_EQ(frame.code, 2);
    EXPECT_EQ(frame.payload, treeToJson(d.unit->getSettings()));
    EXPECT_EQ(parseJson(frame.payload).get_child("channels").size(), 2u);

    // A serial without a container gives code -3 and the getSensorParameter reason.
    frame = run(44, R"({"sensor":"91","serial":"B2"})");
    EXPECT_EQ(frame.kind, 2);
    EXPECT_EQ(frame.code, -3);
    auto payload = parseJson(frame.payload);
    EXPECT_EQ(payload.get<std::string>("error"), "true");
    EXPECT_EQ(payload.get<std::string>("reason"), "getSensorParameter failed");
}

TEST_F(SensorCommandsTest, IdentifyReachesOnlyInterfacesThatCanIdentify)
{
    auto identifying = addT4<ProbeAdapter>("A1");
    addT4("P1");  // a plain interface
    // Every case gets the same empty kind 5 reply, so only the adapter's count shows which one was
    // reached.
    for (const char* context : {R"({"c":{"params":{"sensor":"91","serial":"A1"}}})",
                                R"({"c":{"params":{"sensor":"91","serial":"P1"}}})",
                                R"({"c":{"params":{"sensor":"91","serial":"none"}}})",
                                R"({"sensor":"91","serial":"A1"})"}) {  // keys outside c.params address nothing
        auto frame = run(46, context);
        EXPECT_EQ(frame.kind, 5) << context;
        EXPECT_EQ(frame.code, -1) << context;
        EXPECT_EQ(frame.payload, "") << context;
    }
    // One call: only A1 under c.params is both found and able to identify.
    EXPECT_EQ(static_cast<ProbeAdapter&>(*identifying.adapter).identifyCalls, 1);
}

TEST_F(SensorCommandsTest, SensorFunctionClearsEveryDeviceTriggerThenChangesTheTarget)
{
    auto target = addT4<ProbeAdapter>("A1");
    auto other = addT4<ProbeAdapter>("B2");
    auto plain = addT4("P1");
    // The last field of each input becomes the channel in its clearing diff: target's inputs give
    // paths 0 and 1, and other's single input gives path 1.
    static_cast<ProbeAdapter&>(*target.adapter).inputs = {TriggerInput{0, 0, "T1", "", 0, 0},
                                                          TriggerInput{0, 0, "T2", "", 0, 1}};
    static_cast<ProbeAdapter&>(*other.adapter).inputs = {TriggerInput{0, 0, "T1", "", 0, 1}};

    // No target: nothing is cleared anywhere.
    auto frame = run(49, R"({"sensor":"91","serial":"gone"})");
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.payload, "");
    EXPECT_TRUE(target.unit->diffs.empty());
    EXPECT_TRUE(other.unit->diffs.empty());

    const std::string context =
        R"({"sensor":"91","serial":"A1","diffs":[{"path":["1","function"],"lhs":"1"}],"additional":{"channelField":"0"}})";
    frame = run(49, context);
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.payload, "");

    // Clearing writes the same lhs to the function of every listed channel, one diff per device,
    // with channelField 0.
    const std::string clearTarget = R"({"diffs":[{"lhs":"3","path":["0","function"]},{"lhs":"3","path":["1","function"]}],)"
                                    R"("additional":{"channelField":"0"}})"
                                    "\n";
    const std::string clearOther = R"({"diffs":[{"lhs":"3","path":["1","function"]}],"additional":{"channelField":"0"}})"
                                   "\n";
    ASSERT_EQ(target.unit->diffs.size(), 2u);
    EXPECT_EQ(target.unit->diffs[0], clearTarget);
    // The target's own diff is applied second, after its clearing, and is the whole request
    // context.
    EXPECT_EQ(target.unit->diffs[1], testsupport::jsonText(parseJson(context), false));  // after its clearing
    EXPECT_EQ(other.unit->diffs, std::vector<std::string>{clearOther});
    EXPECT_TRUE(plain.unit->diffs.empty());  // lists no trigger inputs
}

TEST_F(SensorCommandsTest, PropertiesOfTarvo4AndQuivoUnits)
{
    auto d = addT4("A1");
    addQuivo("Q1");

    // Only maxmeasurerate and channel1's symbol are asked for, so channel0 is absent from the
    // reply.
    const std::string requested = R"({"maxmeasurerate":"","channels":{"channel1":{"symbol":""}}})";
    auto frame = run(60, R"({"c":{"params":{"sensor":"91","serial":"A1","properties":)" + requested + "}}}");
    EXPECT_EQ(frame.kind, 2);
    EXPECT_EQ(frame.code, -1);
    // The payload is exactly what the unit gives for the same request tree.
    EXPECT_EQ(frame.payload, treeToJson(d.unit->getSensorProperties(parseJson(requested))));
    EXPECT_TRUE(parseJson(frame.payload).get_child_optional("sensor.channel1"));
    EXPECT_FALSE(parseJson(frame.payload).get_child_optional("sensor.channel0"));

    frame = run(60, R"({"c":{"params":{"sensor":"10016","serial":"Q1","properties":{"maxmeasurerate":""}}}})");
    EXPECT_EQ(frame.code, -1);
    // A generic Quivo unit (no unit class for its type) has no rate.
    EXPECT_NE(frame.payload.find("\"maxmeasurerate\": \"0\""), std::string::npos) << frame.payload;

    // A calculated or virtual channel has no device container.
    frame = run(60, R"({"c":{"params":{"sensor":"256","serial":"A1"}}})");
    EXPECT_EQ(frame.kind, 2);
    EXPECT_EQ(frame.code, -5);
    auto payload = parseJson(frame.payload);
    EXPECT_EQ(payload.get<std::string>("error"), "true");
    EXPECT_EQ(payload.get<std::string>("reason"), "Sensor not implemented");
}

TEST_F(SensorCommandsTest, BySerialAnswersEmptyText)
{
    addT4("A1");
    for (const char* context : {R"({"c":{"params":{"serial":"A1"}}})", "{}"}) {
        auto frame = run(61, context);
        EXPECT_EQ(frame.kind, 5);
        EXPECT_EQ(frame.code, -1);
        EXPECT_EQ(frame.payload, "");
    }
}

TEST_F(SensorCommandsTest, CalibrationReachesTheUnitAndTheInterface)
{
    auto d = addT4("A1");
    addQuivo("Q1");
    using Write = ScriptedT4Adapter::CalibrationWrite;
    // Type 1 writes the offset with gain 1, type 2 both values, type 3 the interface's stored
    // block, and type 4 nothing though it answers code 0. Bad values answer -1; a wrong serial,
    // the key sensor in place of sensorid, or the unit of type 10016 all answer 21.
    struct Case {
        std::string params;
        int code;
        std::string reason;
        std::vector<Write> writes;  // what the interface received
    } cases[] = {
        {R"("sensorid":"91","serial":"A1","channel":"1","calibrationtype":"1","offset":"2.5")", 0, "", {{1, 1, 2.5f, 1.0f}}},
        {R"("sensorid":"91","serial":"A1","channel":"0","calibrationtype":"2","offset":"-1","gain":"2")", 0, "",
         {{1, 0, -1.0f, 2.0f}}},
        // Reset writes the channel's calibration from the interface's block.
        {R"("sensorid":"91","serial":"A1","channel":"1","calibrationtype":"3")", 0, "", {{1, 1, 0.25f, 1.5f}}},
        {R"("sensorid":"91","serial":"A1","channel":"1","calibrationtype":"4","offset":"9","gain":"9")", 0, "", {}},
        // A missing value is never written: it would turn every later reading into NaN.
        {R"("sensorid":"91","serial":"A1","channel":"1","calibrationtype":"1")", -1,
         "calibration refused: the values give no valid offset", {}},
        {R"("sensorid":"91","serial":"A1","channel":"1","calibrationtype":"2","offset":"1","gain":"x")", -1,
         "calibration refused: the values give no valid gain", {}},
        {R"("sensorid":"91","serial":"B2","channel":"1","calibrationtype":"1","offset":"1")", 21,
         "Sensor for calibration not found", {}},
        {R"("sensor":"91","serial":"A1","channel":"1","calibrationtype":"1","offset":"1")", 21,
         "Sensor for calibration not found", {}},
        {R"("sensorid":"10016","serial":"Q1","channel":"0","calibrationtype":"1","offset":"1")", 21,
         "Sensor for calibration not found", {}},
    };
    for (const auto& c : cases) {
        // Writes are cleared per case so each case is checked against only its own.
        d.adapter->calibrationWrites.clear();
        auto frame = run(62, R"({"c":{"params":{)" + c.params + "}}}");
        EXPECT_EQ(frame.kind, 2) << c.params;
        EXPECT_EQ(frame.code, c.code) << c.params;
        auto payload = parseJson(frame.payload);
        // A success reply sets answere to true and a failure sets error.
        EXPECT_EQ(payload.get<std::string>(c.code == 0 ? "answere" : "error"), "true") << c.params;
        EXPECT_EQ(payload.get<std::string>("reason"), c.reason) << c.params;
        ASSERT_EQ(d.adapter->calibrationWrites.size(), c.writes.size()) << c.params;
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            const Write& got = d.adapter->calibrationWrites[i];
            EXPECT_EQ(got.port, c.writes[i].port) << c.params;
            EXPECT_EQ(got.channel, c.writes[i].channel) << c.params;
            EXPECT_FLOAT_EQ(got.offset, c.writes[i].offset) << c.params;
            EXPECT_FLOAT_EQ(got.gain, c.writes[i].gain) << c.params;
            // The unit's channel must hold the same offset and gain as the interface received, so
            // the two never disagree.
            const core::CT4Channel* channel = d.unit->getChannel(got.channel);
            EXPECT_FLOAT_EQ(channel->getOffset(), got.offset) << c.params;
            EXPECT_FLOAT_EQ(channel->getGain(), got.gain) << c.params;
        }
    }
}

TEST_F(SensorCommandsTest, ModeAndSettingsAreStoredInTheProjectSettings)
{
    auto d = addT4("A1");
    auto settings = [&] { return session->getProjectSettings(); };
    // The stored row of the settings document, read back from the database.
    auto stored = [&] {
        // Loads the row afresh from the database on each call, so checks see what was saved, not
        // the in-memory document.
        auto file = std::shared_ptr<database::DBFile>(SQLiteDatabase::getInstance().loadFile(settings()->getId()));
        return std::dynamic_pointer_cast<database::CProjectSettings>(file);
    };
    const std::string diff = R"("diffs":[{"path":["1","unit"],"lhs":"16"}],"additional":{"channelField":"0"})";

    // Without save the unit changes, the settings document does not.
    run(43, R"({"sensor":"91","serial":"A1","duplicate":"0","withoutsave":"true",)" + diff + "}");
    EXPECT_EQ(d.unit->getChannel(1)->getUnit(), 16);
    // No device entry and no database id yet: withoutsave left both documents unsaved.
    EXPECT_EQ(settings()->findDevice(91, 0), -1);
    EXPECT_EQ(settings()->getId(), -1);
    EXPECT_EQ(session->getProject().getId(), -1);

    // Reading the mode saves the whole project.
    EXPECT_EQ(run(42, R"({"sensor":"91","serial":"A1","duplicate":"0"})").payload, "{ 'mode' : 0}");
    EXPECT_GE(session->getProject().getId(), 0);
    // From here on, the settings document has an id and can be loaded back.
    ASSERT_GE(settings()->getId(), 0);

    EXPECT_EQ(run(43, R"({"sensor":"91","serial":"A1","duplicate":"0",)" + diff + "}").payload, "");
    ASSERT_TRUE(stored());
    const int entry = stored()->findDevice(91, 0);
    ASSERT_GE(entry, 0);
    // The stored specialParams are the unit's full settings after the diff.
    EXPECT_EQ(testsupport::jsonText(stored()->getDevices()[entry].specialParams, false),
              testsupport::jsonText(d.unit->getSettings(), false));

    EXPECT_EQ(run(41, R"({"sensor":"91","serial":"A1","mode":"fast","c":{"params":{"duplicate":"0"}}})").payload,
              "{ 'mode' : 3}");
    // Setting the mode stores it in the same device entry.
    EXPECT_EQ(stored()->getDevices()[stored()->findDevice(91, 0)].mode, 3);
}

TEST_F(SensorCommandsTest, SettingsDocumentIsMadeEvenWithoutUnit)
{
    auto frame = run(43, R"({"sensor":"91","serial":"none","duplicate":"0"})");
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.payload, "");
    EXPECT_EQ(session->getProject().getFilesByType(database::kFileSettings).size(), 1u);
}

// The four-input meter's trigger mode after a settings change: off (0) and on
// (2) reach the Alvex-Connect the session has locked, other modes nothing.
TEST_F(SensorCommandsTest, MeterTriggerModeReachesTheLockedAlvexConnect)
{
    // The clock drives the simulated bus and every adapter's timing.
    FakeClock clock;
    SimulatedBusScope scope{clock};
    // One meter and two interfaces of type 3 on the bus; only AC01 will be in the session's locked
    // list.
    scope.bus->add({"Tarvo4 Alvex-Link", "AL01", 253});
    auto lockedInterface = scope.bus->add({"Tarvo4 Alvex Connect", "AC01", 3});
    auto otherInterface = scope.bus->add({"Tarvo4 Alvex Connect", "AC02", 3});
    // Sets the serial before open so each adapter opens the matching simulated device.
    const auto opened = [&](auto adapter, const char* serial) {
        adapter->setSerial(serial);
        adapter->open();
        return adapter;
    };
    auto meter = opened(std::make_shared<core::CT4USBAlvexLinkAdapter>(createFTDIWrapper(), clock.timing()), "AL01");
    auto connect = opened(std::make_shared<core::CUSBT4AlvexConnect2Adapter>(createFTDIWrapper(), clock.timing()), "AC01");
    auto other = opened(std::make_shared<core::CUSBT4AlvexConnect2Adapter>(createFTDIWrapper(), clock.timing()), "AC02");
    ASSERT_EQ(connect->getDeviceType(), 16);

    auto meterDevice = std::make_shared<core::CT4USBAlvexLink>(meter);
    meterDevice->setClock([] { return core::CDeviceWithT4Sensor::Clock::time_point{}; });
    meterDevice->createSensor(253);
    auto container = session->getMeasurementManager().createDeviceContainer("channel253AL01", meterDevice);
    auto& locked = session->getLockedDevices();
    // The locked list holds the meter's device and AC01's but never AC02's, which must see no
    // writes.
    locked.push_back({meterDevice, "channel253AL01", 253});
    locked.push_back({std::make_shared<core::CDeviceWithT4Sensor>(connect), "channel3AC01", 3});

    // The trigger-mode writes (interface parameter 12 on port 1) an interface saw.
    const auto modeWrites = [](const sim::CSimulatedTarvo4& device) {
        std::vector<std::uint32_t> values;
        for (const auto& write : device.writes())
            if (write.command == 0x11 && write.id == 12 && write.port == 1)
                values.push_back(write.value);
        return values;
    };
    // Meter mode 2 must send 2, mode 1 nothing, and mode 0 must send 0.
    const std::pair<int, std::vector<std::uint32_t>> cases[] = {{2, {2}}, {1, {}}, {0, {0}}};
    for (const auto& [mode, sent] : cases) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(meter->setTriggerMode(mode));
        // Only writes after this point count, so earlier cases and the opening do not leak into
        // the comparison.
        const auto before = modeWrites(*lockedInterface);
        // The meter's mode is set on its adapter: a settings change of its unit
        // would get there the same way.
        const auto frame = run(49, R"({"sensor":"253","serial":"AL01"})");
        EXPECT_EQ(frame.kind, 5) << frame.payload;
        const auto after = modeWrites(*lockedInterface);
        // The tail of the write list beyond the earlier count is compared with the expected
        // values.
        EXPECT_EQ(std::vector<std::uint32_t>(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()),
                  sent);
    }
    EXPECT_TRUE(modeWrites(*otherInterface).empty());

    // Adapters and devices go before the simulated bus and the clock they use.
    locked.clear();
    // The session is a fixture member and outlives these locals, so its references to them are
    // dropped here.
    session->getMeasurementManager().removeContainer(container);
}
