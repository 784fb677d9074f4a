/*
 * Drives CMacBonjour against FakeBackend, a scripted backend whose records live in a shared
 * FakeState, so the test plays the network. A browse stores its callback in FakeState. browseEvent
 * calls that callback, and CMacBonjour answers with a resolve call, which the test sees through
 * resolveStarts. resolved then delivers a Resolution, and the listener receives a Service, which a
 * Recorder keeps. Further tests cover stopping, destruction, registration names, TXT parsing and
 * the dnssd checks on types, names and records.
 */
#include "net/Bonjour.h"

#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

using NBonjour::CMacBonjour;
using NBonjour::Service;
using nettest::kWait;
using nettest::Recorder;

namespace {

// A scripted backend: the test plays the network's side. Callbacks run on
// the test's thread under a lock that cancel waits for.
struct FakeState {
    std::mutex mutex;
    std::condition_variable changed;
    dnssd::Handle lastHandle = 0;
    struct Op {
        std::string type;
        std::string name;
        std::uint16_t port = 0;
        dnssd::TxtMap txt;
        dnssd::BrowseCallback onBrowse;
        dnssd::ResolveCallback onResolve;
    };
    // Handles come from the single lastHandle counter, so they are unique across all three maps.
    // cancel erases a handle from all of them without knowing its kind.
    std::map<dnssd::Handle, Op> browses, resolves, registrations;
    // The count is never lowered, so waits name a running total: the second add of a name waits
    // for 2.
    std::map<std::string, int> resolveStarts;  // by instance name
    // A callback runs while this lock is held, and cancel takes it after erasing. So cancel
    // returns only once any callback in flight has ended. The lock is recursive, so a callback
    // that cancels on its own thread does not deadlock.
    std::recursive_mutex calling;
    // It is read without a lock, so it must not change while the service runs.
    std::function<void()> onCancel;  // set before the service starts

    // Waits until resolutions of the name have been started count times.
    bool waitResolveStarts(const std::string& name, int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // operator[] inserts 0 for a name not yet seen. The wait is false after kWait.
        return changed.wait_for(lock, kWait, [&] { return resolveStarts[name] >= count; });
    }
    void browseEvent(const std::string& type, bool added, const std::string& name)
    {
        std::lock_guard<std::recursive_mutex> call(calling);
        dnssd::BrowseCallback callback;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The callback is copied under the mutex and called outside it, because the callback
            // calls resolve, which locks the same mutex. The type is normalised as in browse; the
            // last matching handle wins.
            for (const auto& [handle, op] : browses)
                if (op.type == dnssd::normalType(type))
                    callback = op.onBrowse;
        }
        if (callback)
            callback(added, name);
    }
    void resolved(const dnssd::Resolution& resolution)
    {
        std::lock_guard<std::recursive_mutex> call(calling);
        dnssd::ResolveCallback callback;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Resolutions are matched by instance name alone; the type is not checked.
            for (const auto& [handle, op] : resolves)
                if (op.name == resolution.name)
                    callback = op.onResolve;
        }
        if (callback)
            callback(resolution);
    }
    // Counts all live operations; after everything has been cancelled this is 0.
    std::size_t active()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return browses.size() + resolves.size() + registrations.size();
    }
};

class FakeBackend : public dnssd::IBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeState> state) : m_state(std::move(state)) {}

    // The status callback is dropped, so registrations through this fake never report.
    dnssd::Handle registerService(const std::string& type, const std::string& name, std::uint16_t port,
                                  const dnssd::TxtMap& txt, dnssd::RegisterCallback) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        FakeState::Op op;
        op.type = type;
        op.name = name;
        op.port = port;
        op.txt = txt;
        m_state->registrations[++m_state->lastHandle] = op;
        return m_state->lastHandle;
    }
    bool updateTxt(dnssd::Handle, const dnssd::TxtMap&) override { return false; }
    dnssd::Handle browse(const std::string& type, dnssd::BrowseCallback callback) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        FakeState::Op op;
        op.type = dnssd::normalType(type);
        op.onBrowse = std::move(callback);
        m_state->browses[++m_state->lastHandle] = op;
        return m_state->lastHandle;
    }
    dnssd::Handle resolve(const std::string& type, const std::string& name, dnssd::ResolveCallback callback) override
    {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            FakeState::Op op;
            op.type = dnssd::normalType(type);
            op.name = name;
            op.onResolve = std::move(callback);
            m_state->resolves[++m_state->lastHandle] = op;
            ++m_state->resolveStarts[name];
        }
        // The notify comes after the lock is released, so woken waiters do not block on it at
        // once.
        m_state->changed.notify_all();
        return m_state->lastHandle;
    }
    void cancel(dnssd::Handle handle) override
    {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->browses.erase(handle);
            m_state->resolves.erase(handle);
            m_state->registrations.erase(handle);
        }
        if (m_state->onCancel)
            m_state->onCancel();
        // This only waits for a callback that is still running, as described for calling.
        std::lock_guard<std::recursive_mutex> call(m_state->calling);
    }

private:
    std::shared_ptr<FakeState> m_state;
};

// With its trailing dot; normalType strips the dot, as DnsSdLayer checks.
const std::string kType = "_ws._tcp.";

std::string txtOf(const dnssd::TxtMap& map)
{
    std::string record;
    // The success flag is ignored, since the maps the tests pass fit easily in 4096 bytes.
    dnssd::makeTxtRecord(map, 4096, record);
    return record;
}

// Host and port are fixed here. The script test expects name + ".local." and port 80 from each
// report.
dnssd::Resolution resolution(const std::string& name, const std::string& txt, const std::string& address = "10.0.0.5")
{
    dnssd::Resolution r;
    r.name = name;
    r.host = name + ".local.";
    r.address = address;
    r.port = 80;
    r.txt = txt;
    return r;
}

class BonjourTest : public ::testing::Test {
protected:
    // Outlives the service, whose listener thread may still be inside it.
    Recorder recorder;
    std::shared_ptr<FakeState> fake = std::make_shared<FakeState>();
    std::vector<std::string> logs;
    std::mutex logMutex;
    // Declared after the log and its mutex, so it is destroyed first and its logger never outlives
    // them.
    std::unique_ptr<CMacBonjour> bonjour = std::make_unique<CMacBonjour>(
        std::make_unique<FakeBackend>(fake), [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            logs.push_back(line);
        });
    // How many adds of each name have been played, to match the running total in resolveStarts.
    std::map<std::string, int> adds;

    void add(const std::string& name)
    {
        fake->browseEvent(kType, true, name);
        // Each add must start one more resolution before the test goes on. Otherwise a resolved
        // call could arrive before its resolve exists and be lost.
        ASSERT_TRUE(fake->waitResolveStarts(name, ++adds[name])) << name;
    }
};

// One step of the network's side.
struct Step {
    // kAdd and kRemove play browse events, and kResolve delivers a resolution.
    enum Kind { kAdd, kResolve, kRemove } kind;
    std::string name;
    std::string txt = {};
    std::string address = "10.0.0.5";
};

struct Expected {
    std::string name;
    // 1 for a found service, 2 for a removed one, as the scripts use.
    int event;
    std::string address;
    std::map<std::string, std::string> txt;
};

struct Script {
    std::string what;
    std::vector<Step> steps;
    std::vector<Expected> reports;
};

TEST_F(BonjourTest, EventSequencesReachTheListenerAsTheyHappen)
{
    const std::string a = txtOf({{"locked", "0"}, {"sensor", "1"}});
    const std::string b = txtOf({{"locked", "1"}, {"sensor", "1"}});
    const std::map<std::string, std::string> ma = {{"locked", "0"}, {"sensor", "1"}};
    const std::map<std::string, std::string> mb = {{"locked", "1"}, {"sensor", "1"}};
    // The scripts show the rules. A name is reported only after a resolution, and a removal of a
    // resolved name repeats its last address and TXT. A record of one zero byte, which is the
    // empty TXT record, is never reported. Removing an unknown name reports nothing.
    const std::vector<Script> scripts = {
        {"found", {{Step::kAdd, "s1"}, {Step::kResolve, "s1", a}}, {{"s1", 1, "10.0.0.5", ma}}},
        {"added but never resolved is not reported", {{Step::kAdd, "s1"}}, {}},
        {"a changed TXT record is reported again",
         {{Step::kAdd, "s1"}, {Step::kResolve, "s1", a}, {Step::kResolve, "s1", b}},
         {{"s1", 1, "10.0.0.5", ma}, {"s1", 1, "10.0.0.5", mb}}},
        {"removed keeps the last resolution",
         {{Step::kAdd, "s1"}, {Step::kResolve, "s1", a}, {Step::kRemove, "s1"}},
         {{"s1", 1, "10.0.0.5", ma}, {"s1", 2, "10.0.0.5", ma}}},
        {"removed and found again",
         {{Step::kAdd, "s1"}, {Step::kResolve, "s1", a}, {Step::kRemove, "s1"}, {Step::kAdd, "s1"},
          {Step::kResolve, "s1", b}},
         {{"s1", 1, "10.0.0.5", ma}, {"s1", 2, "10.0.0.5", ma}, {"s1", 1, "10.0.0.5", mb}}},
        {"an empty TXT record is never reported", {{Step::kAdd, "s1"}, {Step::kResolve, "s1", std::string(1, '\0')}}, {}},
        {"an empty address is reported", {{Step::kAdd, "s1"}, {Step::kResolve, "s1", a, ""}}, {{"s1", 1, "", ma}}},
        {"added twice: each resolution is reported",
         {{Step::kAdd, "s1"}, {Step::kAdd, "s1"}, {Step::kResolve, "s1", a}, {Step::kResolve, "s1", b}},
         {{"s1", 1, "10.0.0.5", ma}, {"s1", 1, "10.0.0.5", mb}}},
        {"a removal of an unknown name is not reported", {{Step::kRemove, "ghost"}}, {}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.what);
        // fake is replaced because add() reads the fixture's member. The local service below is
        // then built on the same new state.
        fake = std::make_shared<FakeState>();
        adds.clear();
        Recorder recorder;
        auto bonjour = std::make_unique<CMacBonjour>(std::make_unique<FakeBackend>(fake), [](const std::string&) {});
        ASSERT_EQ(bonjour->browse(kType, "local.", "", recorder.listener()), 1);
        for (const auto& step : script.steps) {
            if (step.kind == Step::kAdd)
                add(step.name);
            else if (step.kind == Step::kResolve)
                fake->resolved(resolution(step.name, step.txt, step.address));
            else
                fake->browseEvent(kType, false, step.name);
        }
        // A last service: every event played before it has been handled
        // once it is reported.
        add("zz-last");
        fake->resolved(resolution("zz-last", txtOf({{"k", "v"}})));
        ASSERT_TRUE(recorder.waitFor("zz-last", 1));
        // Resetting joins the service, so the recorder's list is final before it is read.
        bonjour.reset();
        std::vector<Service> reports = recorder.services();
        // Drops the zz-last report, which is always the final one.
        reports.pop_back();
        ASSERT_EQ(reports.size(), script.reports.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const Service& got = reports[i];
            const Expected& want = script.reports[i];
            EXPECT_EQ(got.name, want.name);
            EXPECT_EQ(got.event, want.event);
            EXPECT_EQ(got.address, want.address);
            // addresses holds exactly the one address, even when that address is empty.
            EXPECT_EQ(got.addresses, std::vector<std::string>{want.address});
            EXPECT_EQ(got.TXT, want.txt);
            EXPECT_EQ(got.type, kType);
            EXPECT_EQ(got.port, 80);
            EXPECT_EQ(got.host, want.name + ".local.");
        }
    }
}

TEST_F(BonjourTest, AListenerThatThrowsLosesThatEventOnly)
{
    std::atomic<int> calls{0};
    // The first call throws. The service must log the exception and go on, so the second
    // resolution of s1 (v = 2) still arrives as the only recorded report.
    bonjour->browse(kType, "local.", "", [&](Service service) {
        if (++calls == 1)
            throw std::runtime_error("listener broke");
        recorder.add(service);
    });
    add("s1");
    fake->resolved(resolution("s1", txtOf({{"v", "1"}})));
    fake->resolved(resolution("s1", txtOf({{"v", "2"}})));
    ASSERT_TRUE(recorder.waitFor("s1", 1, [](const Service& s) { return s.TXT.at("v") == "2"; }));
    EXPECT_EQ(recorder.services().size(), 1u);
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                            [](const std::string& line) { return line.find("listener broke") != std::string::npos; }));
}

TEST(BonjourStop, NoEventReachesAListenerAfterItsBrowseStopped)
{
    std::mutex gate;
    std::condition_variable opened;
    bool entered = false, release = false;
    // The listener is let go once stopBrowse has cancelled the browse.
    auto fake = std::make_shared<FakeState>();
    // Cancelling the browse opens the gate. The listener blocked below can therefore finish only
    // after stopBrowse has reached the backend's cancel.
    fake->onCancel = [&] {
        {
            std::lock_guard<std::mutex> lock(gate);
            release = true;
        }
        opened.notify_all();
    };
    Recorder other;
    auto bonjour = std::make_unique<CMacBonjour>(std::make_unique<FakeBackend>(fake), [](const std::string&) {});
    const auto add = [&](const std::string& type, const std::string& name) {
        fake->browseEvent(type, true, name);
        ASSERT_TRUE(fake->waitResolveStarts(name, 1)) << name;
    };
    std::atomic<bool> listenerDone{false};
    std::atomic<int> callsAfterStop{0};
    std::atomic<bool> stopped{false};
    // The listener announces that it has been entered, then blocks until the gate opens or kWait
    // passes.
    bonjour->browse(kType, "local.", "", [&](Service) {
        if (stopped)
            ++callsAfterStop;
        std::unique_lock<std::mutex> lock(gate);
        entered = true;
        opened.notify_all();
        opened.wait_for(lock, kWait, [&] { return release; });
        listenerDone = true;
    });
    add(kType, "s1");
    fake->resolved(resolution("s1", txtOf({{"v", "1"}})));
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(opened.wait_for(lock, kWait, [&] { return entered; }));
    }
    // stopBrowse while the listener runs returns only once it has ended.
    bonjour->stopBrowse(kType, "local.");
    stopped = true;
    EXPECT_TRUE(listenerDone);
    EXPECT_EQ(fake->active(), 0u) << "the browse and its resolutions are cancelled";
    // Later network events reach nobody; another browse's events still flow.
    fake->browseEvent(kType, true, "s2");
    bonjour->browse("_zelvo._tcp.", "local.", "", other.listener());
    add("_zelvo._tcp.", "z1");
    fake->resolved(resolution("z1", txtOf({{"ver", "1"}})));
    ASSERT_TRUE(other.waitFor("z1", 1));
    EXPECT_EQ(callsAfterStop, 0);
    std::lock_guard<std::mutex> lock(fake->mutex);
    EXPECT_EQ(fake->resolveStarts["s2"], 0);
}

TEST_F(BonjourTest, ListenersByType)
{
    // Never browsed: a listener that does nothing.
    NBonjour::Listener none = bonjour->getListeners("_none._tcp.");
    // An unknown type still gets a callable listener, which does nothing when called.
    ASSERT_TRUE(static_cast<bool>(none));
    none(Service());
    int calls = 0;
    bonjour->browse(kType, "local.", "", [&](Service) { ++calls; });
    // The listener returned for kType is the one just registered, so calling it counts once.
    bonjour->getListeners(kType)(Service());
    EXPECT_EQ(calls, 1);
    // A second browse of the type replaces the first.
    bonjour->browse(kType, "local.", "", recorder.listener());
    add("s1");
    fake->resolved(resolution("s1", txtOf({{"v", "1"}})));
    ASSERT_TRUE(recorder.waitFor("s1", 1));
    // The first listener was not called again, and the fake holds one browse, so the first browse
    // was cancelled.
    EXPECT_EQ(calls, 1);
    std::lock_guard<std::mutex> lock(fake->mutex);
    EXPECT_EQ(fake->browses.size(), 1u);
}

TEST_F(BonjourTest, DestructionCancelsEverythingAndJoins)
{
    bonjour->browse(kType, "local.", "", recorder.listener());
    // The port and TXT entries reach the backend unchanged; the test below reads them back.
    bonjour->registerService("_zelvo._tcp.", "local.", "", 7000, {{"ver", "1"}});
    add("s1");
    ASSERT_GT(fake->active(), 0u);
    // Destruction cancels the browse, the registration and the resolution of s1, so the late
    // resolution finds no callback.
    bonjour.reset();
    EXPECT_EQ(fake->active(), 0u);
    fake->resolved(resolution("s1", txtOf({{"v", "1"}})));
    EXPECT_TRUE(recorder.services().empty());
}

TEST_F(BonjourTest, RegistrationsAreNamedByRandomUuidsAndWithdrawnByName)
{
    const std::string first = bonjour->registerService("_zelvo._tcp.", "local.", "", 7000,
                                                       {{"ver", "0.0.1"}, {"name", "A"}, {"class", "c"}, {"kind", "k"}});
    const std::string second = bonjour->registerService("_zelvo._tcp.", "local.", "", 7001, {{"ver", "0.0.1"}});
    // A lowercase version-4 UUID: the third group starts with 4, and the fourth group starts with
    // 8, 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_TRUE(std::regex_match(second, uuid)) << second;
    EXPECT_NE(first, second);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        ASSERT_EQ(fake->registrations.size(), 2u);
        // The map is ordered by handle, so begin() is the earlier registration.
        EXPECT_EQ(fake->registrations.begin()->second.port, 7000);
        EXPECT_EQ(fake->registrations.begin()->second.txt.at("kind"), "k");
    }
    // Each registration stays withdrawable: the first by its name.
    EXPECT_EQ(bonjour->unregisterService(first), 1);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        ASSERT_EQ(fake->registrations.size(), 1u);
        EXPECT_EQ(fake->registrations.begin()->second.name, second);
    }
    // Ports outside 0…65535 (70000, -1) are refused with an empty name.
    EXPECT_EQ(bonjour->registerService("_zelvo._tcp.", "local.", "", 70000, {}), "");
    EXPECT_EQ(bonjour->registerService("_zelvo._tcp.", "local.", "", -1, {}), "");
}

TEST(BonjourInert, WithoutABackendNothingIsReported)
{
    // Without a backend, every call still returns its normal result, but nothing is registered or
    // reported.
    CMacBonjour bonjour(nullptr, [](const std::string&) {});
    int calls = 0;
    EXPECT_EQ(bonjour.browse(kType, "local.", "", [&](Service) { ++calls; }), 1);
    EXPECT_EQ(bonjour.registerService("_zelvo._tcp.", "local.", "", 7000, {{"ver", "1"}}), "");
    EXPECT_EQ(bonjour.unregisterService(""), 1);
    EXPECT_EQ(bonjour.stopBrowse(kType, "local."), 1);
    EXPECT_EQ(calls, 0);
}

TEST(BonjourTxt, ParsesEachStringByItself)
{
    // Builds a TXT record by putting each string's length in one byte in front of it.
    const auto record = [](std::vector<std::string> strings) {
        std::string out;
        for (const auto& s : strings)
            out += static_cast<char>(s.size()) + s;
        return out;
    };
    using Map = std::map<std::string, std::string>;
    const std::string forty = "name=" + std::string(35, 'x');
    // The cases show the parse rules. A string without '=' is dropped, and "a=b=c" gives key a
    // with value bc. Control bytes are removed, and a later repeat of a key wins. A length byte of
    // 9 with only 3 bytes left ends the parse, keeping the entries before it.
    const struct {
        std::string what;
        std::string record;
        Map entries;
    } cases[] = {
        {"three strings", record({"ver=0.0.1", "noequals", "a=b=c"}), {{"ver", "0.0.1"}, {"a", "bc"}}},
        {"a string of 40 bytes", record({forty}), {{"name", std::string(35, 'x')}}},
        {"control bytes are dropped", record({std::string("k\x01=v\x1f" "1")}), {{"k", "v1"}}},
        {"a repeated key takes the later value", record({"k=1", "k=2"}), {{"k", "2"}}},
        {"an overrunning length ends the record", record({"a=1"}) + "\x09" "b=2", {{"a", "1"}}},
        {"empty", std::string(1, '\0'), {}},
        {"an empty value", record({"k="}), {{"k", ""}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CMacBonjour::parseTxtRecord(c.record), c.entries) << c.what;
}

TEST(DnsSdLayer, TypesNamesAndTxtRecordsAreChecked)
{
    // The trailing dot is removed. A type needs an underscore label and _tcp or _udp, and a
    // 70-character label is refused.
    EXPECT_EQ(dnssd::normalType("_ws._tcp."), "_ws._tcp");
    EXPECT_EQ(dnssd::normalType("_zelvo._udp"), "_zelvo._udp");
    for (const char* bad : {"", "_ws", "ws._tcp", "_ws._sctp", "_w s._tcp", "_._tcp"})
        EXPECT_EQ(dnssd::normalType(bad), "") << bad;
    EXPECT_EQ(dnssd::normalType("_" + std::string(70, 'a') + "._tcp"), "");

    EXPECT_TRUE(dnssd::validName("SN_0042"));
    EXPECT_FALSE(dnssd::validName(""));
    EXPECT_FALSE(dnssd::validName(std::string(64, 'a')));
    EXPECT_FALSE(dnssd::validName("a\nb"));

    std::string record;
    // Entries come out in key order, each prefixed by its length. An empty map gives the single
    // zero byte of an empty record.
    ASSERT_TRUE(dnssd::makeTxtRecord({{"b", "2"}, {"a", "1"}}, 1024, record));
    EXPECT_EQ(record, std::string("\x03" "a=1\x03" "b=2"));
    ASSERT_TRUE(dnssd::makeTxtRecord({}, 1024, record));
    EXPECT_EQ(record, std::string(1, '\0'));
    // "k=" with 254 v's is 256 bytes, more than one length byte can hold.
    EXPECT_FALSE(dnssd::makeTxtRecord({{"k", std::string(254, 'v')}}, 1024, record)) << "string over 255 bytes";
    EXPECT_FALSE(dnssd::makeTxtRecord({{"k=", "v"}}, 1024, record));
    dnssd::TxtMap big;
    for (int i = 0; i < 10; ++i)
        big["k" + std::to_string(i)] = std::string(120, 'v');
    // Each entry is 1 length byte plus "k0=" plus 120 bytes, so 124 bytes. Ten of them make 1240
    // bytes, over the 1024 limit.
    EXPECT_FALSE(dnssd::makeTxtRecord(big, 1024, record)) << "record over 1024 bytes";

    // Cut to whole strings within the bounds.
    std::string many;
    for (std::size_t i = 0; i < dnssd::kMaxTxtStrings + 5; ++i)
        many += std::string("\x03" "k=v");
    // Each string takes 4 bytes, so keeping kMaxTxtStrings whole strings gives kMaxTxtStrings × 4
    // bytes.
    EXPECT_EQ(dnssd::boundTxtRecord(many).size(), dnssd::kMaxTxtStrings * 4);
    // The second string claims 5 bytes but has only 1, so only the first string is kept.
    EXPECT_EQ(dnssd::boundTxtRecord(std::string("\x03" "a=1\x05" "b")), std::string("\x03" "a=1"));
}

}  // namespace
