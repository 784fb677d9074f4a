/*
 * Tests CRequest's handling of command texts directly, without a network connection. RequestTest
 * binds each text to a fresh CRequest on one shared session and returns the decoded reply frame
 * from testsupport::dispatch, so session state such as login, the command log and locked devices
 * carries over between runs within a test. The cases check that every text yields one frame
 * carrying its callbackId, and that unreadable, oversized or too deeply nested input is refused
 * before parsing and never logged. They also check the login refusal and the command log's caps
 * and password stripping. process() is checked against a FakeEndpoint.
 */
#include "session/Connection.h"
#include "app/Request.h"
#include "common/InputLimits.h"
#include "core/DeviceWithT4Sensor.h"
#include "core/GlobalDevicesManager.h"
#include "core/T4Sensor.h"
#include "tests/core/PlainT4Unit.h"
#include "tests/core/ScriptedDevicesManager.h"
#include "tests/support/CommandDispatch.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/SessionFixture.h"
#include "session/SessionMap.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/FakeEndpoint.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/WsClient.h"

#include <boost/property_tree/json_parser.hpp>
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using testsupport::decodeFrame;

using testsupport::parseJson;

namespace {


// sessions is declared before session because session's initializer takes its address, and members
// are built in declaration order.
class RequestTest : public ::testing::Test {
protected:
    testsupport::Frame run(CRequest& request, const std::string& text) { return testsupport::dispatch(request, text); }
    // A new CRequest per text, so nothing but the session carries over between runs.
    testsupport::Frame run(const std::string& text)
    {
        CRequest request;
        request.setSession(session);
        return run(request, text);
    }

    testsupport::EngineSettingsScope engine;
    CSessionMap sessions;
    std::shared_ptr<CZelDIMSessionInfo> session = std::make_shared<CZelDIMSessionInfo>(&sessions);
};

constexpr int kUnitId = 93;

using TwoChannelUnit = PlainT4Unit<kUnitId, 2>;

// An interface with one hardware trigger input.
class TriggerInputAdapter : public ScriptedT4Adapter {
public:
    bool hasTriggerSettings() override { return true; }
    void getTriggerInputs(std::vector<TriggerInput>& inputs) override
    {
        TriggerInput input;
        input.slope = 1;
        input.type = 2;
        input.channel = "DIN1";
        // triggerdfrom is handed over as JSON text with its quotes; the reply to command 54 shows
        // plain extern, so it goes out as a parsed value.
        input.triggerdfrom = R"("extern")";
        input.unit = 3;
        input.index = 0;
        inputs = {input};
    }
    std::string getTriggerSettings() override { return R"({"level":"high"})"; }
};

}  // namespace

TEST_F(RequestTest, DeviceCommandsAnswerWithTheDeviceThatIsPresent)
{
    testsupport::RegisteredUnit<TwoChannelUnit> unit(kUnitId);
    auto adapter = std::make_shared<TriggerInputAdapter>();
    adapter->serial = "SER1";
    adapter->sensorId = kUnitId;
    auto device = std::make_shared<core::CDeviceWithT4Sensor>(adapter);
    // The container's worker then never reaches the unit.
    device->setClock([] { return core::CDeviceWithT4Sensor::Clock::time_point{}; });
    device->createSensor(kUnitId);
    testsupport::ScriptedUsb usb;
    usb->devices["SER1"] = device;

    testsupport::logInSession(*session);
    // Locks the device into the session under the container name that command 19 later removes.
    ASSERT_TRUE(session->lockDevice(kUnitId, "SER1", "channel93SER1"));
    ASSERT_TRUE(device->getSensor());
    device->getSensor()->addChannelUser(1, 7);
    // The device must read as locked here so that command 19 is seen to unlock it.
    EXPECT_TRUE(device->isLocked());

    // Property tree values are text, so sensor and type compare as the strings 93 and 4.
    auto devices = parseJson(run(R"({"type":45,"callbackId":"d"})").payload).get_child("devices");
    ASSERT_EQ(devices.size(), 1u);
    const auto& listed = devices.front().second;
    EXPECT_EQ(listed.get<std::string>("serial"), "SER1");
    EXPECT_EQ(listed.get<std::string>("sensor"), "93");
    EXPECT_EQ(listed.get<std::string>("type"), "4");
    EXPECT_EQ(listed.get<std::string>("hwinfo"), "hw 2.0");
    EXPECT_EQ(listed.get<std::string>("swinfo"), "sw 1.0");
    EXPECT_EQ(listed.get<std::string>("displayID"), "Cordo-Link [2]");

    auto sensors = parseJson(run(R"({"type":82,"callbackId":"s"})").payload).get_child("sensors");
    ASSERT_EQ(sensors.size(), 1u);
    EXPECT_EQ(sensors.front().second.get<std::string>("name"), "SER1");
    EXPECT_EQ(sensors.front().second.get<std::string>("channelCnt"), "1");

    auto inputs = run(R"({"type":54,"callbackId":"p","context":{"sensor":"93","serial":"SER1"}})");
    EXPECT_EQ(inputs.kind, 2);
    EXPECT_EQ(inputs.code, -1);
    auto possible = parseJson(inputs.payload);
    EXPECT_EQ(possible.get<std::string>("device"), "SER1");
    ASSERT_EQ(possible.get_child("channels").size(), 1u);
    const auto& input = possible.get_child("channels").front().second;
    EXPECT_EQ(input.get<std::string>("channel"), "DIN1");
    EXPECT_EQ(input.get<int>("slope"), 1);
    EXPECT_EQ(input.get<int>("type"), 2);
    EXPECT_EQ(input.get<std::string>("triggerdfrom"), "extern");
    EXPECT_EQ(input.get<int>("unit"), 3);
    EXPECT_EQ(input.get<int>("index"), 0);
    EXPECT_EQ(possible.get<std::string>("settings.level"), "high");
    // Another serial names no device of the session.
    EXPECT_EQ(run(R"({"type":54,"callbackId":"p","context":{"sensor":"93","serial":"SER2"}})").payload, "");

    // Command 19 takes the serial as optid; afterwards the device is unlocked, its container is
    // gone and command 82 lists no sensors.
    auto unlocked = run(R"({"type":19,"callbackId":"u","context":{"sensor":"93","optid":"SER1"}})");
    EXPECT_EQ(parseJson(unlocked.payload).get<std::string>("reason"), "Ok");
    EXPECT_FALSE(device->isLocked());
    EXPECT_FALSE(session->getMeasurementManager().getContainer("channel93SER1", true));
    // The property tree JSON writer writes an empty child as an empty string, hence "sensors": "".
    EXPECT_NE(run(R"({"type":82,"callbackId":"s"})").payload.find("\"sensors\": \"\""), std::string::npos);
}

TEST_F(RequestTest, EveryRequestGetsOneFrameWithItsCallbackId)
{
    // A type given as the string "17" is read like the number. The kind 5, code -1 cases answer
    // with an empty payload: an unknown, negative or missing type, and commands 35, 59 and 74 even
    // with a context.
    struct Case {
        std::string text;
        int kind;
        int code;
        std::string callbackId;
        std::string reasonKey;  // "answere"/"error" when the payload is a plain answer
        std::string reason;
    } cases[] = {
        {R"({"type":17,"callbackId":"a1","context":{}})", 2, 0, "a1", "answere", "OK"},
        {R"({"type":"17","callbackId":"a2"})", 2, 0, "a2", "answere", "OK"},
        {R"({"type":25,"callbackId":"n"})", 2, 0, "n", "answere", "Ok"},
        {R"({"type":18,"callbackId":"u"})", 2, 11, "u", "error", "Function not supported!"},
        {R"({"type":83,"callbackId":"x"})", 5, -1, "x", "", ""},
        {R"({"type":-4,"callbackId":"x"})", 5, -1, "x", "", ""},
        {R"({"callbackId":"y"})", 5, -1, "y", "", ""},
        {R"({"type":35,"callbackId":"r35","context":{"a":1}})", 5, -1, "r35", "", ""},
        {R"({"type":59,"callbackId":"r59"})", 5, -1, "r59", "", ""},
        {R"({"type":74,"callbackId":"r74"})", 5, -1, "r74", "", ""},
        {R"({"type":64,"callbackId":"none"})", 5, -1, "none", "", ""},  // a number without a handler
    };
    for (const auto& c : cases) {
        auto frame = run(c.text);
        EXPECT_EQ(frame.kind, c.kind) << c.text;
        EXPECT_EQ(frame.code, c.code) << c.text;
        EXPECT_EQ(frame.callbackId, c.callbackId) << c.text;
        if (c.reasonKey.empty()) {
            EXPECT_EQ(frame.payload, "") << c.text;
        } else {
            auto payload = parseJson(frame.payload);
            EXPECT_EQ(payload.get<std::string>(c.reasonKey), "true") << c.text;
            EXPECT_EQ(payload.get<std::string>("reason"), c.reason) << c.text;
        }
    }
}

TEST_F(RequestTest, UnparsableTextIsAnswered)
{
    // With no readable JSON there is no callbackId to echo, so the frame carries an empty one.
    auto frame = run("hello");
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.code, -1);
    EXPECT_EQ(frame.callbackId, "");
    // rfind(prefix, 0) == 0 is a starts-with test: the payload opens with the prefix followed by
    // the whole short text.
    EXPECT_EQ(frame.payload.rfind("Unable to parse: hello", 0), 0u);
    EXPECT_GT(frame.payload.size(), std::string("Unable to parse: hello").size());  // the reader's description

    // A large text is echoed only in part.
    const std::string large(1024 * 1024, 'x');
    frame = run(large);
    // Only the first kMaxEchoedText characters of the megabyte are echoed, and the whole payload
    // stays under 1024 bytes.
    EXPECT_EQ(frame.payload.rfind("Unable to parse: " + large.substr(0, CRequest::kMaxEchoedText), 0), 0u);
    EXPECT_LT(frame.payload.size(), 1024u);
}

TEST_F(RequestTest, ClosingSessionRunsNoHandlerAndRecordsNothing)
{
    // A closing session still answers, with kind 5 and code -1 but its own callbackId, and logs
    // nothing.
    session->markClosing();
    auto frame = run(R"({"type":17,"callbackId":"late"})");
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.code, -1);
    EXPECT_EQ(frame.callbackId, "late");
    EXPECT_TRUE(session->getCommandLog().empty());
}

TEST_F(RequestTest, HandlerExceptionBecomesAnErrorReply)
{
    struct Throwing : CRequest {
        // invoke is replaced so that every command that gets past the dispatcher's checks throws.
        CFrontendMessage invoke(int, const ptree&) override { throw std::runtime_error("could not lock dataMutex"); }
    } request;
    request.setSession(session);
    // Logging in is needed: command 14 is refused before login and would never reach invoke.
    testsupport::logInSession(*session);
    auto frame = run(request, R"({"type":14,"callbackId":"t"})");
    EXPECT_EQ(frame.kind, 2);
    EXPECT_EQ(frame.code, -1);
    EXPECT_EQ(frame.callbackId, "t");
    auto payload = parseJson(frame.payload);
    EXPECT_EQ(payload.get<std::string>("error"), "true");
    EXPECT_EQ(payload.get<std::string>("reason"), "could not lock dataMutex");
    // The command mutex was released.
    bool accepting = false;
    // try_to_lock succeeds only if the dispatcher let go of the command mutex on its exception
    // path.
    std::unique_lock lock(session->getCommandMutex(accepting), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}

TEST_F(RequestTest, CommandLogHoldsNoPasswordAndIsCapped)
{
    // The one entry keeps the user name but neither password nor newpasswd; both values contain
    // secret, so one search covers them.
    run(R"({"type":2,"callbackId":"l","context":{"username":"anna","password":"secret1","newpasswd":"secret2"}})");
    auto log = session->getCommandLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].find("secret"), std::string::npos);
    EXPECT_NE(log[0].find("anna"), std::string::npos);

    // With the first entry, limit + 11 commands are logged; only the newest limit entries stay,
    // and the last is c followed by limit + 9.
    for (std::size_t i = 0; i < CZelDIMSessionInfo::kCommandLogLimit + 10; ++i)
        run(R"({"type":25,"callbackId":"c)" + std::to_string(i) + R"("})");
    log = session->getCommandLog();
    EXPECT_EQ(log.size(), CZelDIMSessionInfo::kCommandLogLimit);
    EXPECT_NE(log.back().find("c" + std::to_string(CZelDIMSessionInfo::kCommandLogLimit + 9)), std::string::npos);
}

TEST_F(RequestTest, CommandLogKeepsABoundedExcerptWithinItsBudget)
{
    // A tab that never logged in: its commands are refused, yet logged.
    auto send = [this](int count, std::size_t size) {
        // Each command carries a name of size filler bytes plus a password that must never reach
        // the log.
        const std::string filler(size, 'x');
        for (int i = 0; i < count; ++i)
            run(R"({"type":3,"callbackId":"big)" + std::to_string(i) + R"(","context":{"password":"secret","name":")" +
                filler + R"("}})");
    };
    // Checks every entry against the per-entry cap and for the absence of secret, the sum against
    // the byte budget, and that the newest command is last; returns the entry count.
    auto check = [this](const std::string& newest) {
        const auto log = session->getCommandLog();
        EXPECT_FALSE(log.empty());
        std::size_t total = 0;
        for (const auto& entry : log) {
            EXPECT_LE(entry.size(), CZelDIMSessionInfo::kCommandLogEntryBytes);
            EXPECT_EQ(entry.find("secret"), std::string::npos);
            total += entry.size();
        }
        EXPECT_LE(total, CZelDIMSessionInfo::kCommandLogBytes);
        EXPECT_TRUE(!log.empty() && log.back().find(newest) != std::string::npos);
        return log.size();
    };
    // All 24 one-megabyte commands are kept, each cut to the entry cap.
    send(24, 1024 * 1024);
    EXPECT_EQ(check("big23"), 24u);
    // Fewer entries than the count limit, as many as the byte budget holds.
    send(200, 2048);
    // The expected count is the budget divided by the entry cap, so each 2048-byte command must
    // fill a whole excerpt, and the oldest entries go first.
    EXPECT_EQ(check("big199"), CZelDIMSessionInfo::kCommandLogBytes / CZelDIMSessionInfo::kCommandLogEntryBytes);

    // The session keeps no more than the excerpt of whatever it is handed.
    bool accepting = false;
    {
        // addCommandText is called with the command mutex held; the 100000 y's come back as
        // exactly the first kCommandLogEntryBytes of them.
        std::lock_guard lock(session->getCommandMutex(accepting));
        session->addCommandText(std::string(100000, 'y'));
    }
    EXPECT_EQ(session->getCommandLog().back(), std::string(CZelDIMSessionInfo::kCommandLogEntryBytes, 'y'));
}

TEST_F(RequestTest, AMessageWithTooManyValuesIsRefusedBeforeParsing)
{
    std::string zeros;
    // Exactly kMaxTreeNodes zeros go in the array; with the enclosing object and its members, the
    // message holds more values than allowed.
    for (std::size_t i = 0; i < inputLimits::kMaxTreeNodes; ++i)
        zeros += i == 0 ? "0" : ",0";
    const std::size_t parsed = inputLimits::parsedTexts();
    auto frame = run(R"({"type":17,"callbackId":"n","context":[)" + zeros + "]}");
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.payload.rfind("Unable to parse: ", 0), 0u);
    EXPECT_NE(frame.payload.find("more than 262144 values"), std::string::npos);
    // parsedTexts is unchanged, so the refusal came from counting, before any parser ran.
    EXPECT_EQ(inputLimits::parsedTexts(), parsed);
    EXPECT_TRUE(session->getCommandLog().empty());

    // A data set of the size a stored tree may have still reads.
    zeros.resize(zeros.size() / 2);
    frame = run(R"({"type":17,"callbackId":"ok","context":[)" + zeros + "]}");
    EXPECT_EQ(frame.code, 0);
    // This text was parsed, so the counter rises by exactly one.
    EXPECT_EQ(inputLimits::parsedTexts(), parsed + 1);
}

TEST_F(RequestTest, ProcessSendsOneBinaryFrameAndWakeUpRecordsNothing)
{
    FakeEndpoint endpoint;
    // The request and its handle share alive; while it exists, the reply is sent to the endpoint
    // as one binary frame.
    auto alive = std::make_shared<int>(0);
    CRequest request(alive, R"({"type":17,"callbackId":"p"})");
    request.setHandle(alive, &endpoint);
    request.setSession(session);
    request.process();
    auto sent = endpoint.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].binary);
    EXPECT_EQ(decodeFrame(sent[0].bytes)->callbackId, "p");

    // A request built without text sends nothing, so the endpoint still holds only the first
    // frame.
    CRequest wakeUp;
    wakeUp.setHandle(alive, &endpoint);
    wakeUp.process();
    EXPECT_EQ(endpoint.sent().size(), 1u);

    // A tab that has gone: the reply is dropped without an exception.
    CRequest orphan(std::weak_ptr<int>(), R"({"type":17,"callbackId":"o"})");
    orphan.setHandle(std::weak_ptr<int>(), &endpoint);
    orphan.setSession(session);
    EXPECT_NO_THROW(orphan.process());
}

TEST_F(RequestTest, MeasurementAndTriggerCommands)
{
    CZelDIMSessionInfo::setPushPacing(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
    testsupport::logInSession(*session);
    // Cases run in order on one session, so each sees what earlier ones left: command 28 on
    // trigger 1 answers true and then false, and the second 15 still finds no running measurement
    // because 14 was refused.
    struct Case {
        std::string text;
        int kind;
        int code;
        std::string payloadPart;
        bool whole = false;  // the payload is exactly payloadPart
    } cases[] = {
        {R"({"type":72,"callbackId":"h"})", 2, 26, "Measurement is not running!"},
        {R"({"type":71,"callbackId":"h"})", 2, 10, "Measurement is not running!"},
        {R"({"type":15,"callbackId":"s"})", 2, 10, "Measurement is not running!"},
        // Nothing is shown, so nothing would record: the start is refused.
        {R"({"type":14,"callbackId":"s"})", 2, 9, "Error Starting Measurement"},
        {R"({"type":15,"callbackId":"s"})", 2, 10, "Measurement is not running!"},
        {R"({"type":27,"callbackId":"t","context":{"triggernumber":"2"}})", 2, 0, "Ok"},
        {R"({"type":28,"callbackId":"t","context":{"triggernumber":"1"}})", 4, -1, "true"},
        {R"({"type":28,"callbackId":"t","context":{"triggernumber":"1"}})", 4, -1, "false"},
        {R"({"type":30,"callbackId":"t","context":{"triggernumber":"1","sensorid":"12","serial":"X"}})", 2, 8,
         "No Trigger"},
        {R"({"type":32,"callbackId":"t","context":{"type":"5"}})", 2, 0, "Ok"},
        {R"({"type":29,"callbackId":"t","context":{"triggernumber":"1"}})", 4, -1, "true"},
        {R"({"type":54,"callbackId":"p","context":{"sensor":"12","serial":"X"}})", 2, -1, "", true},
        {R"({"type":19,"callbackId":"u","context":{"sensor":"12","optid":"X"}})", 2, 0, "Ok"},
        {R"({"type":45,"callbackId":"d"})", 2, -1, "\"devices\": \"\""},
        {R"({"type":82,"callbackId":"d"})", 2, -1, "\"sensors\": \"\""},
        {R"({"type":7,"callbackId":"d"})", 5, -1, "\"devices\": \"\""},
    };
    for (const auto& c : cases) {
        auto frame = run(c.text);
        EXPECT_EQ(frame.kind, c.kind) << c.text;
        EXPECT_EQ(frame.code, c.code) << c.text;
        if (c.whole)
            EXPECT_EQ(frame.payload, c.payloadPart) << c.text;
        else
            EXPECT_NE(frame.payload.find(c.payloadPart), std::string::npos) << c.text << " -> " << frame.payload;
    }

    // Command 31: a negative rate becomes 1 Hz unless a single value is asked for.
    run(R"({"type":31,"callbackId":"r","context":{"hz":"-5","single":"false"}})");
    EXPECT_FLOAT_EQ(session->getMeasurementManager().getMeasuringRateInHz(), 1.0f);
    run(R"({"type":31,"callbackId":"r","context":{"hz":"-5","single":"true"}})");
    EXPECT_FLOAT_EQ(session->getMeasurementManager().getMeasuringRateInHz(), -5.0f);
    run(R"({"type":31,"callbackId":"r","context":{"hz":"12.7"}})");
    EXPECT_FLOAT_EQ(session->getMeasurementManager().getMeasuringRateInHz(), 12.7f);
}

TEST_F(RequestTest, NestingIsBoundedBeforeParsing)
{
    // Deep enough to overflow any thread's stack in a recursive reader.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto frame = run(R"({"type":17,"callbackId":"deep","context":)" + deep + "}");
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.code, -1);
    EXPECT_EQ(frame.payload.rfind("Unable to parse: ", 0), 0u);
    EXPECT_NE(frame.payload.find("nested deeper than 64 levels"), std::string::npos);
    EXPECT_TRUE(session->getCommandLog().empty());

    // Sixty-four levels in all still pass.
    const std::string deepest = std::string(62, '[') + std::string(62, ']');
    // The outer object, the context object and 62 arrays make 64 levels.
    frame = run(R"({"type":17,"callbackId":"ok","context":{"a":)" + deepest + "}}");
    EXPECT_EQ(frame.code, 0);
    EXPECT_EQ(frame.callbackId, "ok");
}

TEST_F(RequestTest, BeforeItsLoginATabMayOnlyLogInListDevicesAndCheck)
{
    // Command numbers answered before login; every other number from 0 to kCommandCount - 1 must
    // get the Not Logged In refusal.
    const std::set<int> open = {2, 7, 8, 17, 18, 25, 34, 35, 36, 37, 38, 39, 45, 57, 58, 59, 61, 64, 69, 74, 82};
    // A refusal is exactly kind 2, code 1, error true and reason Not Logged In; other failures do
    // not count as refusals.
    auto refused = [](const testsupport::Frame& frame) {
        if (frame.code != 1 || frame.kind != 2)
            return false;
        auto payload = parseJson(frame.payload);
        return payload.get("error", "") == "true" && payload.get("reason", "") == "Not Logged In";
    };
    for (int type = 0; type < CRequest::kCommandCount; ++type) {
        auto frame = run(R"({"type":)" + std::to_string(type) + R"(,"callbackId":"c","context":{}})");
        EXPECT_EQ(refused(frame), open.count(type) == 0) << "command " << type << ": " << frame.payload;
        EXPECT_EQ(frame.callbackId, "c");
    }
    // Running command 2 with an empty context in the loop did not log the session in.
    EXPECT_FALSE(session->isLoggedIn());

    testsupport::logInSession(*session);
    // Only the login refusal is checked: these may still fail for other reasons once logged in.
    for (int type : {4, 14, 15, 40, 76})
        EXPECT_FALSE(refused(run(R"({"type":)" + std::to_string(type) + R"(,"callbackId":"c","context":{}})")))
            << "command " << type;
}

TEST_F(RequestTest, OverlongIdsAndNamesAreRefused)
{
    testsupport::logInSession(*session);
    // 40001 characters, far beyond the 256-character limit the reason names.
    const std::string longId = "v" + std::string(40000, '7');
    const std::pair<int, std::string> cases[] = {
        {12, R"({"datatype":"dataset","optid":")" + longId + R"("})"},
        {16, R"({"datatype":"dataset","optid":")" + longId + R"("})"},
        {41, R"({"sensor":"3","serial":")" + longId + R"("})"},
        {9, R"({"projectid":")" + longId + R"("})"},
    };
    for (const auto& [type, context] : cases) {
        auto frame = run(R"({"type":)" + std::to_string(type) + R"(,"callbackId":"b","context":)" + context + "}");
        EXPECT_EQ(frame.code, -1) << type;
        EXPECT_EQ(parseJson(frame.payload).get("reason", ""), "id or name longer than 256 characters") << type;
    }
}
