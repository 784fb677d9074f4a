#include "devices/quivo/BleCentralManager.h"
#include "tests/devices/quivo/BleTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace qble;

namespace {

using quivotest::hexOf;

// One journal for what the manager asks of the central and what it tells the
// controller, in the order it happens.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

// A scripted central: every peripheral offers the Quivo service with its
// data and write characteristics; its state is what the script says.
class FakeCentral : public ICentral {
public:
    explicit FakeCentral(Journal& journal) : m_journal(journal) {}

    void setEvents(ICentralEvents* events) override { m_events = events; }
    CentralState state() const override { return m_state; }
    void scan() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scanning = true;
        m_journal.add("scan");
    }
    bool isScanning() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_scanning;
    }
    void connect(PeripheralId p) override { m_journal.add("connect " + std::to_string(p)); }
    void cancelConnection(PeripheralId p) override { m_journal.add("cancel " + std::to_string(p)); }
    PeripheralState peripheralState(PeripheralId p) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_states.find(p);
        return it == m_states.end() ? PeripheralState::kDisconnected : it->second;
    }
    std::string identifier(PeripheralId p) const override { return "ID-" + std::to_string(p); }
    int rssi(PeripheralId p) const override { return -40 - static_cast<int>(p); }
    std::vector<std::string> services(PeripheralId p) const override
    {
        if (m_withoutService == p)
            return {"0000180F-0000-1000-8000-00805F9B34FB"};
        return {kQuivoService};
    }
    std::vector<std::string> characteristics(PeripheralId, const std::string& service) const override
    {
        if (service != kQuivoService)
            return {};
        return {kQuivoDataCharacteristic, kQuivoWriteCharacteristic};
    }
    void discoverServices(PeripheralId p, const std::vector<std::string>& filter) override
    {
        m_journal.add("discover services " + std::to_string(p) + (filter.size() == 1 && filter[0] == kQuivoService
                                                                      ? " quivo"
                                                                      : " other"));
    }
    void discoverCharacteristics(PeripheralId p, const std::string& service) override
    {
        m_journal.add("discover characteristics " + std::to_string(p) + (service == kQuivoService ? " quivo" : ""));
    }
    void setNotify(PeripheralId p, const std::string&, const std::string& characteristic, bool enable) override
    {
        if (characteristic == kQuivoDataCharacteristic && enable)
            m_journal.add("notify " + std::to_string(p));
        else
            m_journal.add("notify other");
    }
    void writeWithResponse(PeripheralId p, const std::string&, const std::string& characteristic,
                           const std::vector<std::uint8_t>& value, WriteId write) override
    {
        EXPECT_EQ(characteristic, kQuivoWriteCharacteristic);
        m_journal.add("write " + std::to_string(p) + " " + hexOf(value.data(), value.size()));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writes.push_back(write);
    }
    // The numbers of the writes asked for, in order.
    std::vector<WriteId> writes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }

    void setState(PeripheralId p, PeripheralState state)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states[p] = state;
    }
    void stopScanning()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scanning = false;
    }

    CentralState m_state = CentralState::kPoweredOn;
    PeripheralId m_withoutService = 0;
    ICentralEvents* m_events = nullptr;

private:
    Journal& m_journal;
    mutable std::mutex m_mutex;
    bool m_scanning = false;
    std::map<PeripheralId, PeripheralState> m_states;
    std::vector<WriteId> m_writes;
};


class Recorder : public ICentralManagerListener {
public:
    explicit Recorder(Journal& journal) : m_journal(journal) {}
    void onDiscoveringStarted(const std::string& text) override { m_journal.add(text); }
    void onDeviceListChanged(PeripheralId p, int event) override
    {
        m_journal.add((event == 0 ? "found " : "removed ") + std::to_string(p));
    }
    void onDeviceIdentified(PeripheralId p, std::uint64_t number) override
    {
        m_journal.add("identified " + std::to_string(p) + (number == 0 ? "" : " ?"));
    }
    void onConnectionState(PeripheralId p, int) override { m_journal.add("ready " + std::to_string(p)); }
    void onDisconnected(PeripheralId p, int) override { m_journal.add("disconnected " + std::to_string(p)); }
    void onData(PeripheralId p, int, const std::uint8_t* data, std::size_t length) override
    {
        m_journal.add("data " + std::to_string(p) + " " + hexOf(data, length));
    }

private:
    Journal& m_journal;
};

struct Rig {
    Journal journal;
    FakeCentral central{journal};
    quivotest::HandTimer timer;
    Recorder recorder{journal};
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<std::string> logs;
    CBleCentralManager manager{central, timer, recorder, [this] { return now; },
                               [this](const std::string& text) { logs.push_back(text); }};

    Rig()
    {
        manager.start();
        journal.take();  // scan and discovering started
    }
    void advertise(PeripheralId p, const std::string& name = "", const std::string& localName = "C0039")
    {
        manager.onDiscovered({p, name.empty() ? "C0039-K7Q" + std::to_string(p) : name, localName, -50});
    }
    void advance(int ms) { now += std::chrono::milliseconds(ms); }
    // Answers the latest write of peripheral 1.
    void answer(bool ok)
    {
        const auto writes = central.writes();
        ASSERT_FALSE(writes.empty());
        manager.onWritten(1, kQuivoWriteCharacteristic, writes.back(), ok);
    }
    void tick()
    {
        ASSERT_TRUE(timer.tick());
    }
};

// ---------------------------------------------------------------- scripts

enum class Op {
    kAdvertise,      // peripheral p
    kAdvance,        // ms
    kTick,           // one device check
    kConnect,        // controller connects "ID-p"
    kDisconnect,     // controller disconnects "ID-p"
    kLinkUp,         // the central reports p connected
    kLinkDown,       // the central reports p disconnected
    kServicesFound,  // services of p discovered
    kReady,          // characteristics of the Quivo service of p discovered
    kNotify,         // p notifies bytes 01 02 on the data characteristic
    kStopScan,       // the central's scan ended by itself
};

struct Step {
    Op op;
    int arg = 0;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> journal;
    std::size_t sensorsLeft;
};

void run(Rig& rig, const Step& step)
{
    const PeripheralId p = static_cast<PeripheralId>(step.arg);
    switch (step.op) {
    case Op::kAdvertise:
        rig.advertise(p);
        break;
    case Op::kAdvance:
        rig.advance(step.arg);
        break;
    case Op::kTick:
        rig.tick();
        break;
    case Op::kConnect:
        EXPECT_TRUE(rig.manager.connect("ID-" + std::to_string(p)));
        break;
    case Op::kDisconnect:
        EXPECT_TRUE(rig.manager.disconnect("ID-" + std::to_string(p)));
        break;
    case Op::kLinkUp:
        rig.central.setState(p, PeripheralState::kConnected);
        rig.manager.onConnected(p);
        break;
    case Op::kLinkDown:
        rig.central.setState(p, PeripheralState::kDisconnected);
        rig.manager.onDisconnected(p);
        break;
    case Op::kServicesFound:
        rig.manager.onServicesDiscovered(p, true);
        break;
    case Op::kReady:
        rig.manager.onCharacteristicsDiscovered(p, kQuivoService, true);
        rig.manager.onNotifyStateChanged(p, kQuivoDataCharacteristic, true);
        break;
    case Op::kNotify: {
        const std::uint8_t bytes[] = {0x01, 0x02};
        rig.manager.onValue(p, kQuivoDataCharacteristic, bytes, sizeof bytes);
        break;
    }
    case Op::kStopScan:
        rig.central.stopScanning();
        break;
    }
}

const std::vector<Step> kConnectedSensor = {
    {Op::kAdvertise, 1}, {Op::kTick}, {Op::kConnect, 1},      {Op::kLinkUp, 1},
    {Op::kServicesFound, 1},          {Op::kReady, 1},        {Op::kNotify, 1},
};
const std::vector<std::string> kConnectedJournal = {
    "identified 1", "found 1", "connect 1", "discover services 1 quivo", "discover characteristics 1 quivo",
    "notify 1",     "ready 1", "data 1 0102",
};

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Script> kScripts = {
    {"found once", {{Op::kAdvertise, 1}, {Op::kTick}, {Op::kTick}}, {"identified 1", "found 1"}, 1},
    {"not found before a tick", {{Op::kAdvertise, 1}}, {}, 1},
    {"kept at 5000 ms",
     {{Op::kAdvertise, 1}, {Op::kTick}, {Op::kAdvance, 5000}, {Op::kTick}},
     {"identified 1", "found 1", "scan"},
     1},
    {"lost after 5000 ms",
     {{Op::kAdvertise, 1}, {Op::kTick}, {Op::kAdvance, 5001}, {Op::kTick}},
     {"identified 1", "found 1", "identified 1", "removed 1"},
     0},
    {"lost before it was reported",
     {{Op::kAdvertise, 1}, {Op::kAdvance, 6000}, {Op::kTick}},
     {"identified 1", "removed 1"},
     0},
    {"rescan after 2000 ms while scanning",
     {{Op::kAdvertise, 1}, {Op::kTick}, {Op::kAdvance, 2000}, {Op::kTick}, {Op::kAdvance, 1}, {Op::kTick}},
     {"identified 1", "found 1", "scan"},
     1},
    {"scan restarted when it ended", {{Op::kStopScan}, {Op::kTick}}, {"scan"}, 0},
    {"repeated advertisement refreshes only its own sensor",
     {{Op::kAdvertise, 1},
      {Op::kAdvertise, 2},
      {Op::kTick},
      {Op::kAdvance, 4000},
      {Op::kAdvertise, 1},
      {Op::kAdvance, 2000},
      {Op::kTick}},
     {"identified 2", "found 2", "identified 1", "found 1", "identified 2", "removed 2"},
     1},
    {"a connected sensor is not lost",
     concat(kConnectedSensor, {{Op::kAdvance, 6000}, {Op::kTick}}),
     kConnectedJournal,
     1},
    {"disconnect mid-recording removes only that sensor",
     concat(kConnectedSensor,
            {{Op::kAdvertise, 2}, {Op::kTick}, {Op::kLinkDown, 1}, {Op::kAdvance, 6000}, {Op::kTick}}),
     concat(kConnectedJournal, {"identified 2", "found 2", "disconnected 1", "identified 2", "removed 2"}),
     0},
    {"controller disconnect, then reconnect",
     concat(kConnectedSensor,
            {{Op::kDisconnect, 1}, {Op::kLinkDown, 1}, {Op::kAdvertise, 1}, {Op::kTick}, {Op::kConnect, 1},
             {Op::kLinkUp, 1}}),
     concat(kConnectedJournal,
            {"write 1 A102", "disconnected 1", "identified 1", "found 1", "connect 1", "discover services 1 quivo"}),
     1},
    {"disconnect clears the connected mark",
     concat(kConnectedSensor, {{Op::kDisconnect, 1}, {Op::kLinkDown, 1}, {Op::kAdvertise, 1}, {Op::kTick},
                               {Op::kAdvance, 6000}, {Op::kTick}}),
     concat(kConnectedJournal,
            {"write 1 A102", "disconnected 1", "identified 1", "found 1", "identified 1", "removed 1"}),
     0},
};

TEST(BleCentralManagerTest, EventScripts)
{
    for (const Script& script : kScripts) {
        SCOPED_TRACE(script.name);
        Rig rig;
        for (const Step& step : script.steps)
            run(rig, step);
        EXPECT_EQ(rig.journal.take(), script.journal);
        EXPECT_EQ(rig.manager.sensorCount(), script.sensorsLeft);
    }
}

// ---------------------------------------------------------------- acceptance

TEST(BleCentralManagerTest, AcceptsOnlyQuivoNames)
{
    struct Case {
        const char* localName;
        const char* name;
        bool listed;
    } cases[] = {
        {"C0039", "C0039-K7Q2", true},  {"C1036", "C1036-ABCD", true}, {"C10", "123456789", true},
        {"C0039", "C0039-K7", false},   {"C2039", "C2039-K7Q2", false}, {"C0", "C0039-K7Q2", false},
        {"", "C0039-K7Q2", false},      {"c0039", "C0039-K7Q2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.localName) + " / " + c.name);
        Rig rig;
        rig.manager.onDiscovered({7, c.name, c.localName, -50});
        EXPECT_EQ(rig.manager.sensorCount(), c.listed ? 1u : 0u);
    }
}

TEST(BleCentralManagerTest, OverlongNamesAndValuesAreDroppedAndLoggedOnce)
{
    Rig rig;
    const std::string longName = "C0039" + std::string(CBleCentralManager::kMaxNameLength, 'X');
    rig.manager.onDiscovered({1, longName, "C0039", -50});
    rig.manager.onDiscovered({2, "C0039-K7Q2", longName, -50});
    EXPECT_EQ(rig.manager.sensorCount(), 0u);

    const std::vector<std::uint8_t> big(CBleCentralManager::kMaxValueLength + 1, 0xAA);
    rig.manager.onValue(1, kQuivoDataCharacteristic, big.data(), big.size());
    rig.manager.onValue(1, kQuivoDataCharacteristic, big.data(), big.size());
    rig.manager.onValue(1, kQuivoWriteCharacteristic, big.data(), 2);  // not the data characteristic
    const std::vector<std::uint8_t> most(CBleCentralManager::kMaxValueLength, 0x01);
    rig.manager.onValue(1, kQuivoDataCharacteristic, most.data(), most.size());
    const auto journal = rig.journal.take();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].substr(0, 7), "data 1 ");

    int faultLines = 0;
    for (const std::string& line : rig.logs)
        faultLines += line.find("dropped silently") != std::string::npos;
    EXPECT_EQ(faultLines, 2);  // one for names, one for values
}

// ---------------------------------------------------------------- writes

TEST(BleCentralManagerTest, MessagesAreSplitAtTwentyBytes)
{
    struct Case {
        std::string hex;
        bool sent;
        std::vector<std::string> writes;
    };
    const std::string twenty(40, 'a');
    const std::string twentyThree = twenty + "0B0c0D";
    const std::vector<Case> cases = {
        {"A102", true, {"write 1 A102"}},
        {"a1020", true, {"write 1 A102"}},  // the odd digit is ignored
        {twenty, true, {"write 1 " + std::string(40, 'A')}},
        {twentyThree, true, {"write 1 " + std::string(40, 'A'), "write 1 0B0C0D"}},
        {std::string(80, 'F'), true, {"write 1 " + std::string(40, 'F'), "write 1 " + std::string(40, 'F')}},
        {std::string(82, 'F'), false, {}},  // 41 bytes
        {"A1G2", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        Rig rig;
        std::vector<bool> answers;
        EXPECT_EQ(rig.manager.sendHex(1, c.hex, [&answers](bool ok) { answers.push_back(ok); }) != 0, c.sent);
        // Each write goes out once the one before it was taken.
        std::vector<std::string> writes = rig.journal.take();
        for (std::size_t answered = 0; answered < c.writes.size(); ++answered) {
            EXPECT_EQ(writes.size(), answered + 1);
            rig.answer(true);
            for (const std::string& line : rig.journal.take())
                writes.push_back(line);
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(answers, c.sent ? std::vector<bool>{true} : std::vector<bool>{});
    }
}

// The messages of one sensor go out one after another, so that the writes of
// two senders (a command and a disconnect, say) never mix; each answer
// reaches its own message.
TEST(BleCentralManagerTest, WriteAnswersReachTheirOwnMessages)
{
    Rig rig;
    std::vector<std::string> answers;
    auto done = [&answers](const std::string& name) {
        return [&answers, name](bool ok) { answers.push_back(name + (ok ? " ok" : " refused")); };
    };
    const std::string twentyThree(46, 'B');
    const std::string firstHalf = "write 1 " + std::string(40, 'B');
    ASSERT_NE(rig.manager.sendHex(1, twentyThree, done("first")), 0u);  // two writes
    ASSERT_NE(rig.manager.sendHex(1, "A102", done("second")), 0u);
    ASSERT_NE(rig.manager.sendHex(1, twentyThree, done("third")), 0u);
    EXPECT_EQ(rig.manager.sendHex(1, "A1G2", done("never")), 0u);
    EXPECT_EQ(rig.journal.take(), (std::vector<std::string>{firstHalf}));
    const std::vector<WriteId> w = rig.central.writes();
    ASSERT_EQ(w.size(), 1u);

    // Answers of other characteristics, peripherals and writes are not theirs.
    rig.manager.onWritten(1, kQuivoDataCharacteristic, w[0], false);
    rig.manager.onWritten(2, kQuivoWriteCharacteristic, w[0], false);
    rig.manager.onWritten(1, kQuivoWriteCharacteristic, w[0] + 100, false);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(rig.journal.take().empty());

    // The first write refused sends no second; the next message goes out.
    rig.manager.onWritten(1, kQuivoWriteCharacteristic, w[0], false);
    EXPECT_EQ(rig.journal.take(), (std::vector<std::string>{"write 1 A102"}));
    rig.manager.onWritten(1, kQuivoWriteCharacteristic, w[0], true);  // answered already
    rig.answer(true);
    EXPECT_EQ(rig.journal.take(), (std::vector<std::string>{firstHalf}));
    rig.answer(true);
    EXPECT_EQ(rig.journal.take(), (std::vector<std::string>{"write 1 BBBBBB"}));
    rig.answer(true);
    rig.answer(true);  // none waits
    EXPECT_TRUE(rig.journal.take().empty());
    EXPECT_EQ(answers, (std::vector<std::string>{"first refused", "second ok", "third ok"}));
}

TEST(BleCentralManagerTest, EndedMessagesAndDisconnectsLeaveNothingWaiting)
{
    Rig rig;
    std::vector<std::string> answers;
    auto done = [&answers](const std::string& name) {
        return [&answers, name](bool ok) { answers.push_back(name + (ok ? " ok" : " refused")); };
    };
    const std::string twentyThree(46, 'C');

    // A sender that gave up ends its message: no further write of it goes
    // out, and its late answer is nobody's.
    const auto givenUp = rig.manager.sendHex(1, twentyThree, done("given up"));
    ASSERT_NE(givenUp, 0u);
    rig.manager.endMessage(1, givenUp);
    rig.answer(true);
    ASSERT_NE(rig.manager.sendHex(1, "A402", done("next")), 0u);
    rig.answer(true);
    EXPECT_EQ(rig.journal.take(), (std::vector<std::string>{"write 1 " + std::string(40, 'C'), "write 1 A402"}));
    EXPECT_EQ(answers, (std::vector<std::string>{"next ok"}));
    answers.clear();

    // A disconnect answers the peripheral's waiting messages refused, each
    // once, before the controller hears of it; another peripheral's wait on.
    ASSERT_NE(rig.manager.sendHex(1, twentyThree, done("cut")), 0u);
    rig.answer(true);  // its second write is out
    ASSERT_NE(rig.manager.sendHex(1, "A402", done("queued")), 0u);
    ASSERT_NE(rig.manager.sendHex(2, "A402", done("other")), 0u);
    const std::vector<WriteId> before = rig.central.writes();
    rig.journal.take();
    rig.manager.onDisconnected(1);
    EXPECT_EQ(answers, (std::vector<std::string>{"cut refused", "queued refused"}));
    EXPECT_EQ(rig.journal.take(), (std::vector<std::string>{"disconnected 1"}));
    for (WriteId write : before)
        rig.manager.onWritten(1, kQuivoWriteCharacteristic, write, true);
    rig.manager.onWritten(2, kQuivoWriteCharacteristic, before.back(), true);
    EXPECT_EQ(answers, (std::vector<std::string>{"cut refused", "queued refused", "other ok"}));
    EXPECT_TRUE(rig.journal.take().empty());
    answers.clear();

    // A backend that answers nothing: past the bound the oldest message is
    // answered refused.
    for (std::size_t i = 0; i <= CBleCentralManager::kMaxWaitingMessages; ++i)
        ASSERT_NE(rig.manager.sendHex(1, "A402", done(std::to_string(i))), 0u);
    EXPECT_EQ(answers, (std::vector<std::string>{"0 refused"}));
}

TEST(BleCentralManagerTest, NoWriteWithoutTheQuivoService)
{
    Rig rig;
    rig.central.m_withoutService = 1;
    EXPECT_EQ(rig.manager.sendMessage(1, {0xA1, 0x02}), 0u);
    EXPECT_TRUE(rig.journal.take().empty());
}

// ---------------------------------------------------------------- queries and faults

TEST(BleCentralManagerTest, QueriesAnswerOnlyForListedSensors)
{
    Rig rig;
    rig.advertise(1);
    std::string name, identifier;
    EXPECT_TRUE(rig.manager.getSensor(1, name, identifier));
    EXPECT_EQ(name, "C0039-K7Q1");
    EXPECT_EQ(identifier, "ID-1");
    EXPECT_EQ(rig.manager.getRemoteRSSI(1), -41);

    EXPECT_FALSE(rig.manager.getSensor(2, name, identifier));
    EXPECT_EQ(name, "");
    EXPECT_EQ(identifier, "");
    EXPECT_EQ(rig.manager.getRemoteRSSI(2), 0);
    EXPECT_FALSE(rig.manager.connect("ID-2"));
    EXPECT_FALSE(rig.manager.disconnect("ID-2"));
    EXPECT_FALSE(rig.manager.getConnectionStatus(1));
    rig.central.setState(1, PeripheralState::kConnected);
    EXPECT_TRUE(rig.manager.getConnectionStatus(1));
    EXPECT_TRUE(rig.journal.take().empty());
}

TEST(BleCentralManagerTest, FailedDiscoveryAndNotificationStopTheConnection)
{
    Rig rig;
    rig.advertise(1);
    rig.manager.onServicesDiscovered(1, false);
    rig.manager.onCharacteristicsDiscovered(1, kQuivoService, false);
    EXPECT_TRUE(rig.journal.take().empty());
    rig.manager.onNotifyStateChanged(1, kQuivoDataCharacteristic, false);
    EXPECT_EQ(rig.journal.take(), std::vector<std::string>{"cancel 1"});
}

TEST(BleCentralManagerTest, ConnectionCountsOnceTheSensorNotifies)
{
    Rig rig;
    rig.advertise(1);
    // Another service of the sensor (its battery, say) found first counts for nothing.
    rig.manager.onCharacteristicsDiscovered(1, "0000180F-0000-1000-8000-00805F9B34FB", true);
    EXPECT_TRUE(rig.journal.take().empty());
    rig.manager.onCharacteristicsDiscovered(1, kQuivoService, true);
    EXPECT_EQ(rig.journal.take(), std::vector<std::string>{"notify 1"});
    rig.manager.onNotifyStateChanged(1, kQuivoWriteCharacteristic, true);
    EXPECT_TRUE(rig.journal.take().empty());
    rig.manager.onNotifyStateChanged(1, kQuivoDataCharacteristic, true);
    EXPECT_EQ(rig.journal.take(), std::vector<std::string>{"ready 1"});
}

TEST(BleCentralManagerTest, WaitsForPowerOnBeforeScanning)
{
    Journal journal;
    FakeCentral central(journal);
    central.m_state = CentralState::kPoweredOff;
    quivotest::HandTimer timer;
    Recorder recorder(journal);
    std::vector<std::string> logs;
    CBleCentralManager manager(central, timer, recorder, {}, [&](const std::string& t) { logs.push_back(t); });
    manager.start();
    EXPECT_EQ(central.m_events, &manager);
    EXPECT_TRUE(journal.take().empty());
    EXPECT_EQ(timer.starts(), 0);
    EXPECT_EQ(logs, std::vector<std::string>{"CoreBluetooth BLE hardware is powered off"});

    manager.onStateChanged(CentralState::kPoweredOn);
    manager.onStateChanged(CentralState::kPoweredOn);
    EXPECT_EQ(journal.take(),
              (std::vector<std::string>{"scan", "onDiscoveringStarted", "scan", "onDiscoveringStarted"}));
    EXPECT_EQ(timer.starts(), 1);  // one timer only
    EXPECT_EQ(timer.period(), std::chrono::milliseconds(1000));

    manager.stop();
    EXPECT_EQ(central.m_events, nullptr);
    EXPECT_FALSE(timer.running());
}

TEST(BleCentralManagerTest, HandlersMayCallBackIntoTheManager)
{
    // A controller that connects from its found handler must not deadlock.
    struct Connecting : Recorder {
        using Recorder::Recorder;
        CBleCentralManager* manager = nullptr;
        void onDeviceListChanged(PeripheralId p, int event) override
        {
            Recorder::onDeviceListChanged(p, event);
            if (event == 0)
                manager->connect("ID-" + std::to_string(p));
        }
    };
    Journal journal;
    FakeCentral central(journal);
    quivotest::HandTimer timer;
    Connecting listener(journal);
    CBleCentralManager manager(central, timer, listener, {}, [](const std::string&) {});
    listener.manager = &manager;
    manager.start();
    manager.onDiscovered({3, "C0039-K7Q3", "C0039", -50});
    timer.tick();
    const auto lines = journal.take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "found 3");
    EXPECT_EQ(lines.back(), "connect 3");
}

// ---------------------------------------------------------------- thread timer

TEST(BleCentralManagerTest, ThreadTimerTicksUntilStopped)
{
    CThreadTimer timer;
    std::mutex mutex;
    std::condition_variable ticked;
    int ticks = 0;
    timer.start(std::chrono::milliseconds(1), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++ticks;
        ticked.notify_all();
    });
    EXPECT_TRUE(timer.running());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(ticked.wait_for(lock, std::chrono::seconds(30), [&] { return ticks >= 2; }));
    }
    timer.stop();
    EXPECT_FALSE(timer.running());
    int after = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        after = ticks;
    }
    timer.stop();  // a second stop is harmless
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ticks, after);
}

TEST(BleCentralManagerTest, ThreadTimerStoppedByItsOwnTickEndsAndIsJoinedLater)
{
    CThreadTimer timer;
    std::mutex mutex;
    std::condition_variable ticked;
    int ticks = 0;
    timer.start(std::chrono::milliseconds(1), [&] {
        timer.stop();
        std::lock_guard<std::mutex> lock(mutex);
        ++ticks;
        ticked.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(ticked.wait_for(lock, std::chrono::seconds(30), [&] { return ticks >= 1; }));
    }
    timer.stop();  // joins the ended thread
    EXPECT_FALSE(timer.running());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ticks, 1);
}

}  // namespace
