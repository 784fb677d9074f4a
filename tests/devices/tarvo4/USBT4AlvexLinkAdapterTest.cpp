#include "core/T4Channel.h"
#include "mathcore/SingleChannelDataRange.h"
#include "devices/tarvo4/USBT4AlvexLinkAdapter.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "devices/tarvo4/platform/SimulatedAlvexLink.h"
#include "tests/core/containers/RecordingListener.h"
#include "tests/devices/tarvo4/QueueTransport.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"
#include "tests/support/RoadSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using core::AlvexCalibrationRecord;
using core::CT4USBAlvexLinkAdapter;
using Write = sim::CSimulatedTarvo4::Write;

constexpr AlvexCalibrationRecord kDefaultRecord = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0};

// Keeps the reasons of the adapter's error trees.
class ErrorTreeListener : public RecordingListener {
public:
    void onErrorTree(int code, const boost::property_tree::ptree& tree) override
    {
        std::lock_guard lock(m_treesMutex);
        EXPECT_EQ(code, 20);
        EXPECT_EQ(tree.get<std::string>("device", ""), "253");
        reasons.push_back(tree.get<std::string>("reason", "<none>"));
    }
    std::vector<std::string> takeReasons()
    {
        std::lock_guard lock(m_treesMutex);
        return std::exchange(reasons, {});
    }

private:
    std::mutex m_treesMutex;
    std::vector<std::string> reasons;
};

// What a recording delivered: the raw values of whole sets, in order.
struct Recorded {
    std::vector<int> values;
    bool contiguous = true;
    int endCode = 0;
};

Recorded readRecorded(CT4USBAlvexLinkAdapter& adapter, int channels, int sets, Recorded recorded = {})
{
    std::vector<int> buffer(40000);
    int expected = recorded.values.empty() ? 0 : static_cast<int>(recorded.values.size()) / channels;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kRoadTimeout;
    const auto wanted = static_cast<std::size_t>(sets) * static_cast<std::size_t>(channels);
    while (recorded.values.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        int first = -1;
        int perRow = channels;
        int count = static_cast<int>(buffer.size());
        const std::uint64_t seen = adapter.dataArrivals();
        const int result = adapter.readMeasuredValues(&first, &perRow, buffer.data(), &count);
        if (result == -2) {
            recorded.endCode = -2;
            break;
        }
        if (result != 0 || count == 0) {
            adapter.waitForData(seen, std::chrono::milliseconds(100));
            continue;
        }
        recorded.contiguous = recorded.contiguous && first == expected;
        expected = first + count / channels;
        recorded.values.insert(recorded.values.end(), buffer.begin(), buffer.begin() + count);
    }
    return recorded;
}

// Every raw value of the inputs in the mask (bit k: input k + 1, in input
// order) carries the range code and a value the simulated meter sends.
void expectPlausibleRaw(const std::vector<int>& values, int mask)
{
    std::vector<int> inputs;
    for (int input = 0; input < 4; ++input)
        if (mask >> input & 1)
            inputs.push_back(input);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int input = inputs[i % inputs.size()];
        const auto raw = static_cast<std::uint32_t>(values[i]);
        const bool current = input < 2;
        const int base = current ? sim::AlvexRaw::kCurrentBase : sim::AlvexRaw::kVoltageBase;
        ASSERT_EQ(sim::AlvexRaw::rangeOf(input, raw), 2) << "input " << input << " value " << i;
        ASSERT_NEAR(sim::AlvexRaw::valueOf(input, raw), base, sim::AlvexRaw::kSwing) << "input " << input;
        ASSERT_LT(raw, current ? 1u << 24 : 1u << 16) << "input " << input;
    }
}

class AlvexLinkAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = scope.bus->add({"Tarvo4 Alvex-Link", "AL01", 253});
        adapter = std::make_shared<CT4USBAlvexLinkAdapter>(createFTDIWrapper(), sleeps.wrap(clock.timing()));
        adapter->setSerial("AL01");
        adapter->setListener(&listener);
        adapter->open();
        ASSERT_TRUE(adapter->isIdentified());
        ASSERT_EQ(adapter->getDeviceType(), 15);
    }
    void TearDown() override { sim::setAlvexCalibrationFaults("AL01", 0); }

    std::vector<Write> writesOf(int command) const
    {
        std::vector<Write> found;
        for (const auto& write : device->writes())
            if (write.command == command)
                found.push_back(write);
        return found;
    }
    // The parameter writes (0x11) with the id.
    std::vector<std::uint32_t> parameterWrites(int id) const
    {
        std::vector<std::uint32_t> values;
        for (const auto& write : writesOf(0x11))
            if (write.id == id)
                values.push_back(write.value);
        return values;
    }

    FakeClock clock;
    SleepLog sleeps;
    SimulatedBusScope scope{clock};
    std::shared_ptr<sim::CSimulatedTarvo4> device;
    ErrorTreeListener listener;
    std::shared_ptr<CT4USBAlvexLinkAdapter> adapter;
};

TEST(AlvexLinkAdapterChoice, ProductNameAndDeviceType)
{
    auto adapter = core::CUSBZelvoDevicesController::makeAdapter("Tarvo4 Alvex-Link");
    EXPECT_NE(dynamic_cast<CT4USBAlvexLinkAdapter*>(adapter.get()), nullptr);
    // Before open only the reset-independent settings are known.
    auto* alvex = dynamic_cast<CT4USBAlvexLinkAdapter*>(adapter.get());
    ASSERT_NE(alvex, nullptr);
    const auto cache = alvex->getParameterCache();
    EXPECT_EQ(cache[0], -1);   // sample type
    EXPECT_EQ(cache[4], 1);    // range: automatic
    EXPECT_EQ(cache[10], 3);   // trigger function
    EXPECT_EQ(cache[13], 1);   // trigger source of T2
    EXPECT_EQ(cache[19], -1);  // averaging
}

TEST_F(AlvexLinkAdapterTest, OpenResetsTheInterfaceAndAnswersFromTheCache)
{
    EXPECT_EQ(writesOf(0x51).size(), 1u);
    const core::IAlvexLinkAdapter::ParameterCache afterOpen = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 3, 3, 0, 1,
                                                               0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(adapter->getParameterCache(), afterOpen);

    // The mask is the one setting read on first use.
    const long long before = device->requestCount();
    EXPECT_EQ(adapter->getSensorChannelMask(), 15);
    EXPECT_EQ(device->requestCount(), before + 1);
    EXPECT_EQ(adapter->getSensorChannelMask(), 15);
    EXPECT_EQ(device->requestCount(), before + 1);

    ASSERT_EQ(adapter->setSensorChannelMask(0, 15), 1);
    const long long afterMask = device->requestCount();
    EXPECT_EQ(adapter->getTriggerSettings(),
              R"({"mode":0,"t1function":3,"t2function":3,"t1source":0,"t2source":1,"t1flank":0,"t2flank":0,)"
              R"("threshold":0,"t1delay":0,"t2delay":0,"timeunit":1,"filter":0,"pretrigger":0,"average":0,)"
              R"("packgesize":0,"bitmask":15})");
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(adapter->getChannelAverage(p), 1);
        EXPECT_EQ(adapter->getOperatingMode(p), 1);
        EXPECT_EQ(adapter->getRange(0, p), 1);
    }
    EXPECT_EQ(device->requestCount(), afterMask);
    EXPECT_TRUE(listener.takeReasons().empty());
}

TEST_F(AlvexLinkAdapterTest, SettersSendWhatTheInterfaceSees)
{
    // Averaging: at least 1, at most 2048, inputs 0 to 3 only.
    struct AverageCase {
        int position;
        int value;
        bool accepted;
        std::uint32_t sent;
        const char* reason;
    };
    const AverageCase averages[] = {{0, 0, true, 1, nullptr},      {1, -5, true, 1, nullptr},
                                    {2, 2048, true, 2048, nullptr}, {3, 2049, false, 0, nullptr},
                                    {4, 10, false, 0, "253 setAverage"}};
    for (const auto& c : averages) {
        SCOPED_TRACE(std::to_string(c.position) + " " + std::to_string(c.value));
        const std::size_t writesBefore = writesOf(0x11).size();
        EXPECT_EQ(adapter->setChannelAverage(c.position, c.value), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(parameterWrites(40 + c.position), std::vector<std::uint32_t>{c.sent});
            EXPECT_EQ(adapter->getChannelAverage(c.position), static_cast<int>(c.sent));
        } else {
            EXPECT_EQ(writesOf(0x11).size(), writesBefore);
        }
        const auto reasons = listener.takeReasons();
        EXPECT_EQ(reasons, c.reason ? std::vector<std::string>{c.reason} : std::vector<std::string>{});
    }

    // A trigger mode equal to the cached one is not sent.
    const long long before = device->requestCount();
    EXPECT_TRUE(adapter->setTriggerMode(0));
    EXPECT_EQ(device->requestCount(), before);
    EXPECT_TRUE(adapter->setTriggerMode(2));
    EXPECT_EQ(parameterWrites(10), std::vector<std::uint32_t>{2});
    EXPECT_EQ(adapter->setTriggerFunction(2, 5), 0);
    EXPECT_EQ(parameterWrites(12), std::vector<std::uint32_t>{5});
    EXPECT_TRUE(adapter->setTriggerFlank(1, 1));
    EXPECT_EQ(parameterWrites(15), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(adapter->setPretriggerbasis(1000));
    EXPECT_EQ(parameterWrites(24), std::vector<std::uint32_t>{1000});
    EXPECT_TRUE(adapter->setRelayState(0));
    EXPECT_EQ(parameterWrites(32), std::vector<std::uint32_t>{0});
    EXPECT_EQ(adapter->setSensorChannelRange(0, 2, 3), 1);
    ASSERT_FALSE(writesOf(0x4C).empty());
    EXPECT_EQ(writesOf(0x4C).back().id, 3);  // input position + 1
    EXPECT_EQ(writesOf(0x4C).back().value, 3u);
    EXPECT_TRUE(adapter->setOperatingMode(1, 2));
    ASSERT_FALSE(writesOf(0x63).empty());
    EXPECT_EQ(writesOf(0x63).back().id, 2);
    EXPECT_EQ(writesOf(0x63).back().value, 2u);
    EXPECT_EQ(adapter->setACDC(3, 1), 1);
    ASSERT_FALSE(writesOf(0x4D).empty());
    EXPECT_EQ(writesOf(0x4D).back().value, 4u << 8 | 1u);  // position + 1, value

    // All of them are answered from the cache now.
    const long long afterWrites = device->requestCount();
    EXPECT_EQ(adapter->getTriggerMode(), 2);
    EXPECT_EQ(adapter->getTriggerFunction(2), 5);
    EXPECT_EQ(adapter->getTriggerFlank(1), 1);
    EXPECT_EQ(adapter->getPretriggerbasis(), 1000);
    EXPECT_EQ(adapter->getRange(0, 2), 3);
    EXPECT_EQ(adapter->getOperatingMode(1), 2);
    EXPECT_EQ(adapter->getACDC(3), 1);
    EXPECT_EQ(adapter->getACDC(2), 0);
    EXPECT_EQ(adapter->getACDC(0), -1);
    EXPECT_EQ(adapter->getACDC(1), -1);
    EXPECT_EQ(device->requestCount(), afterWrites);
    EXPECT_TRUE(listener.takeReasons().empty());
}

TEST_F(AlvexLinkAdapterTest, SettingsNotAcknowledgedStayUncached)
{
    device->setLinkDown(true);
    EXPECT_FALSE(adapter->setTriggerMode(2));
    EXPECT_FALSE(adapter->setChannelAverage(0, 8));
    EXPECT_FALSE(adapter->setOperatingMode(0, 2));
    EXPECT_EQ(adapter->setACDC(2, 1), -1);
    EXPECT_EQ(adapter->setSensorChannelRange(0, 1, 4), -1);
    EXPECT_EQ(adapter->setSensorChannelMask(0, 3), -1);
    device->setLinkDown(false);

    EXPECT_EQ(adapter->getTriggerMode(), 0);
    EXPECT_EQ(adapter->getChannelAverage(0), 1);
    EXPECT_EQ(adapter->getOperatingMode(0), 1);
    EXPECT_EQ(adapter->getACDC(2), 0);
    EXPECT_EQ(adapter->getRange(0, 1), 1);
    EXPECT_EQ(adapter->getSensorChannelMask(), 15);  // read from the interface, never written
    // So the same value is sent again once the interface answers.
    EXPECT_TRUE(adapter->setTriggerMode(2));
    EXPECT_EQ(parameterWrites(10), std::vector<std::uint32_t>{2});
}

TEST_F(AlvexLinkAdapterTest, FailuresNameTheirOperation)
{
    device->setLinkDown(true);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"253 getSensorId", [&] { EXPECT_EQ(adapter->getSensorId(0), -1); }},
        {"253 getSensorChannelmask", [&] { EXPECT_EQ(adapter->getSensorChannelMask(), -1); }},
        {"253 resetSettings", [&] { EXPECT_FALSE(adapter->resetSettings()); }},
        {"253 setMeasuringRateInHz", [&] { EXPECT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 4), -1); }},
        {"253 setRelayState", [&] { EXPECT_FALSE(adapter->setRelayState(1)); }},
        {"253 setOperatingMode", [&] { EXPECT_FALSE(adapter->setOperatingMode(2, 1)); }},
        {"253 getIsEEPROMvalid", [&] { EXPECT_FALSE(adapter->getIsEEPROMvalid()); }},
    };
    for (const auto& [reason, action] : cases) {
        SCOPED_TRACE(reason);
        action();
        EXPECT_EQ(listener.takeReasons(), std::vector<std::string>{reason});
    }

    // An unreadable status was reported invalid and is read again.
    device->setLinkDown(false);
    EXPECT_TRUE(adapter->getIsEEPROMvalid());
    EXPECT_TRUE(listener.takeReasons().empty());
}

TEST_F(AlvexLinkAdapterTest, ChannelValuesAndTheirFailureCount)
{
    int values[4] = {};
    ASSERT_EQ(adapter->getChannelsValue(0, values, 4), 1);
    expectPlausibleRaw(std::vector<int>(values, values + 4), 0x0F);

    // One failure in a row is silent, each further one is reported; a success
    // starts the count again.
    const std::pair<bool, int> steps[] = {{false, 0}, {false, 1}, {false, 1}, {true, 0}, {false, 0}, {false, 1}};
    for (const auto& [linkUp, reports] : steps) {
        device->setLinkDown(!linkUp);
        EXPECT_EQ(adapter->getChannelsValue(0, values, 4), linkUp ? 1 : -1);
        EXPECT_EQ(listener.takeReasons().size(), static_cast<std::size_t>(reports));
    }
    device->setLinkDown(false);
    EXPECT_EQ(adapter->getParameterCache()[8], 2);
}

TEST_F(AlvexLinkAdapterTest, ChannelValuesComeAtOnceAlsoDuringARecording)
{
    using namespace std::chrono_literals;
    int values[4] = {};
    // Outside a recording the exchange waits for nothing before it starts.
    sleeps.clear();
    ASSERT_EQ(adapter->getChannelsValue(0, values, 4), 1);
    EXPECT_TRUE(sleeps.ofThisThread().empty());
    expectPlausibleRaw(std::vector<int>(values, values + 4), 0x0F);

    // During a recording the meter's answer is taken from the stream: no
    // settle wait and no time-out, whatever the other threads sleep meanwhile.
    ASSERT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 4), 1);
    ASSERT_EQ(adapter->startRecording(), 1);
    ASSERT_GE(readRecorded(*adapter, 4, 10).values.size(), 40u);
    for (int read = 0; read < 3; ++read) {
        SCOPED_TRACE(read);
        sleeps.clear();
        std::fill(std::begin(values), std::end(values), -1);
        ASSERT_EQ(adapter->getChannelsValue(0, values, 4), 1);
        // This thread's own waits: the record thread moves the shared clock too.
        EXPECT_LT(sleeps.totalOfThisThread(), 500ms);
        for (const auto slept : sleeps.ofThisThread())
            EXPECT_LT(slept, 128ms);
        expectPlausibleRaw(std::vector<int>(values, values + 4), 0x0F);
    }
    EXPECT_EQ(adapter->getParameterCache()[8], 0);
    EXPECT_TRUE(listener.takeReasons().empty());
    ASSERT_EQ(adapter->stopRecording(), 1);
    EXPECT_EQ(readRecorded(*adapter, 4, 1 << 30).endCode, -2);
    EXPECT_EQ(adapter->getDroppedFrameCount(), 0);
}

TEST_F(AlvexLinkAdapterTest, RateSentOnceForTheSameRateAndChannelCount)
{
    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 4), 1);
    // 100 Hz: 10 periods of the ms unit.
    EXPECT_EQ(parameterWrites(9), std::vector<std::uint32_t>{10});
    EXPECT_EQ(parameterWrites(20), std::vector<std::uint32_t>{2});
    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 4), 0);
    EXPECT_EQ(parameterWrites(9).size(), 1u);
    EXPECT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 3), 1);
    EXPECT_EQ(parameterWrites(9).size(), 2u);
    EXPECT_EQ(parameterWrites(20).size(), 2u);
    EXPECT_EQ(adapter->getMeasuringRateInHz(), 100.0f);
    EXPECT_EQ(adapter->getTimeUnit(), 1);  // the cache keeps its value
}

TEST_F(AlvexLinkAdapterTest, CalibrationBlockOrDefaults)
{
    // Records 1-6 of the simulated block: gain 1 + kind/1000 and offset
    // range/10000 for each range.
    const auto blockRecord = [](int kind) {
        AlvexCalibrationRecord record{};
        for (int range = 1; range <= 5; ++range) {
            record[static_cast<std::size_t>(2 * range - 2)] = 1.0f + 0.001f * static_cast<float>(kind);
            record[static_cast<std::size_t>(2 * range - 1)] = 0.0001f * static_cast<float>(range);
        }
        return record;
    };
    struct Case {
        int badReplies;
        bool fromBlock;
        bool reported;
    };
    // Only a block before the 30th attempt is taken.
    for (const Case c : {Case{0, true, false}, Case{5, true, false}, Case{29, false, false}, Case{30, false, true}}) {
        SCOPED_TRACE(c.badReplies);
        sim::setAlvexCalibrationFaults("AL01", c.badReplies);
        const std::size_t requestsBefore = writesOf(0x43).size();
        std::vector<AlvexCalibrationRecord> records;
        adapter->readCalibrationBlock(6, records);
        EXPECT_EQ(writesOf(0x43).size() - requestsBefore, static_cast<std::size_t>(std::min(c.badReplies + 1, 30)));
        ASSERT_EQ(records.size(), 7u);
        EXPECT_EQ(records[0], kDefaultRecord);
        for (int kind = 1; kind <= 6; ++kind)
            EXPECT_EQ(records[static_cast<std::size_t>(kind)], c.fromBlock ? blockRecord(kind) : kDefaultRecord)
                << kind;
        EXPECT_EQ(listener.takeReasons(),
                  c.reported ? std::vector<std::string>{"253 SensorCallibration"} : std::vector<std::string>{});
    }
}

TEST_F(AlvexLinkAdapterTest, CalibrationOfOneChannelFromItsUnitParameters)
{
    class Channel : public core::CT4Channel, public core::IAlvexCalibratedChannel {
    public:
        using CT4Channel::CT4Channel;
        void setCalibration(const AlvexCalibrationRecord& given) override { records.push_back(given); }
        std::vector<AlvexCalibrationRecord> records;
    };
    Channel channel(adapter, 1);
    // Kind 1 reads ids 18 to 27, which the simulated unit holds as offset
    // 0, gain 1 and third factor 0 of its blocks 1 to 3 and block 4's first two.
    adapter->getSensorCalibrationParameters(&channel, 0, 1);
    device->setLinkDown(true);
    adapter->getSensorCalibrationParameters(&channel, 0, 1);
    device->setLinkDown(false);
    ASSERT_EQ(channel.records.size(), 2u);
    EXPECT_EQ(channel.records[0], (AlvexCalibrationRecord{0, 1, 0, 0, 1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(channel.records[1], kDefaultRecord);
}

TEST_F(AlvexLinkAdapterTest, HardwareTriggerList)
{
    EXPECT_TRUE(adapter->hasTriggerSettings());
    std::vector<TriggerInput> inputs;
    adapter->getTriggerInputs(inputs);
    // (channel, slope, type) in order.
    const std::tuple<const char*, int, int> expected[] = {
        {"T1", 1, 3}, {"T2", 1, 3}, {"T1", 2, 3}, {"T2", 2, 3}, {"T1", 1, 4}, {"T2", 1, 4}, {"T1", 2, 4}, {"T2", 2, 4},
        {"T1", 1, 5}, {"T1", 2, 5}, {"T1", 1, 6}, {"T2", 1, 6}, {"T1", 2, 6}, {"T2", 2, 6}, {"T1", 1, 7}, {"T1", 2, 7}};
    ASSERT_EQ(inputs.size(), std::size(expected));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& [channel, slope, type] = expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(inputs[i].channel, channel);
        EXPECT_EQ(inputs[i].index, std::string(channel) == "T1" ? 5 : 6);
        EXPECT_EQ(inputs[i].slope, slope);
        EXPECT_EQ(inputs[i].type, type);
        EXPECT_EQ(inputs[i].unit, 0);
        EXPECT_EQ(inputs[i].triggerdfrom, "\"\"");
    }
}

TEST_F(AlvexLinkAdapterTest, DeviceInfoWithoutAskingAndNoneWhileRecording)
{
    const long long before = device->requestCount();
    const auto info = adapter->getDeviceInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->deviceType, 15);
    EXPECT_EQ(info->serial, "AL01");
    EXPECT_EQ(info->deviceNumber, -2);
    EXPECT_EQ(info->sensorId, 253);
    EXPECT_FALSE(info->locked);
    EXPECT_EQ(device->requestCount(), before);

    adapter->setMode(1);
    EXPECT_FALSE(adapter->getDeviceInfo().has_value());
    adapter->setMode(0);

    adapter->identify();
    EXPECT_EQ(writesOf(0x52).size(), 1u);
}

TEST_F(AlvexLinkAdapterTest, RecordingDeliversEverySetWithMixedWidths)
{
    // All inputs; then one current and one voltage input, so the wide
    // samples stand at other positions of the set.
    for (const int mask : {0x0F, 0x0A}) {
        SCOPED_TRACE(mask);
        const int channels = __builtin_popcount(static_cast<unsigned>(mask));
        ASSERT_EQ(adapter->setSensorChannelMask(0, mask), 1);
        ASSERT_EQ(adapter->setMeasuringRateInHz(0, 1000.0f, channels), 1);
        ASSERT_EQ(adapter->startRecording(), 1);
        Recorded recorded = readRecorded(*adapter, channels, 300);
        ASSERT_GE(recorded.values.size(), static_cast<std::size_t>(300 * channels));
        ASSERT_EQ(adapter->stopRecording(), 1);
        recorded = readRecorded(*adapter, channels, 1 << 30, std::move(recorded));
        EXPECT_EQ(recorded.endCode, -2);
        EXPECT_TRUE(recorded.contiguous);
        EXPECT_EQ(static_cast<long long>(recorded.values.size()), device->setsStreamed() * channels);
        expectPlausibleRaw(recorded.values, mask);
        EXPECT_EQ(adapter->getDroppedFrameCount(), 0);
    }
}

TEST_F(AlvexLinkAdapterTest, UnplugDuringRecordingEndsItWithTheSetsSoFar)
{
    ASSERT_EQ(adapter->setMeasuringRateInHz(0, 500.0f, 4), 1);
    ASSERT_EQ(adapter->startRecording(), 1);
    Recorded recorded = readRecorded(*adapter, 4, 100);
    ASSERT_GE(recorded.values.size(), 400u);
    device->unplug();
    recorded = readRecorded(*adapter, 4, 1 << 30, std::move(recorded));
    EXPECT_EQ(recorded.endCode, -2);
    EXPECT_TRUE(recorded.contiguous);
    expectPlausibleRaw(recorded.values, 0x0F);
    EXPECT_TRUE(testsupport::waitUntil([&] { return adapter->getMode() == 0; }));
    EXPECT_EQ(adapter->stopRecording(), 1);
    EXPECT_FALSE(adapter->getDeviceInfo().has_value());
}

// Answers every read with as many bytes as asked for, none of them a whole
// reply: a frame start, a wrong length byte and noise.
class JunkTransport : public QueueTransport {
public:
    int getQueueStatus() override { return 0; }
    int read(std::uint8_t* buffer, int count) override
    {
        for (int i = 0; i < count; ++i) {
            m_state = m_state * 1103515245u + 12345u;
            buffer[i] = static_cast<std::uint8_t>(m_state >> 16);
        }
        buffer[0] = 0x7D;
        if (count > 1)
            buffer[1] = 0xEE;
        return count;
    }

private:
    std::uint32_t m_state = 7;
};

TEST(AlvexLinkBadBytes, RefusedAndLoggedOnce)
{
    FakeClock clock;
    CT4USBAlvexLinkAdapter adapter(std::make_unique<JunkTransport>(), clock.timing());
    ErrorTreeListener listener;
    adapter.setListener(&listener);
    testing::internal::CaptureStdout();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(adapter.getOperatingMode(0), -1);
        int values[4] = {};
        EXPECT_EQ(adapter.getChannelsValue(0, values, 4), -1);
        std::vector<AlvexCalibrationRecord> records;
        adapter.readCalibrationBlock(6, records);
        EXPECT_EQ(records, std::vector<AlvexCalibrationRecord>(7, kDefaultRecord));
        EXPECT_EQ(adapter.getSensorChannelMask(), -1);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    for (auto at = log.find("unexpected reply"); at != std::string::npos; at = log.find("unexpected reply", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    const auto reasons = listener.takeReasons();
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "253 getOperatingMode"), 2);
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "253 SensorCallibration"), 2);
}

}  // namespace
