/*
 * Drives CQxrSensor through TestUnit, a two-channel subclass, over a ScriptedQxrAdapter that
 * queues deliveries and records what the unit writes. Each fixture seeds calibration records for
 * channel numbers 1 and 2 in the adapter, then attaches the unit, which the adapter holds until
 * the destructor detaches it. Channels are built by activate(true) and destroyed by
 * activate(false) or by detaching, and g_liveChannels and the adapter's registered list let tests
 * see both. TestUnit's pause records each wait instead of sleeping and calls onPause, which the
 * offline-read tests use to watch, stop or break a read partway.
 */
#include "core/DataListener.h"
#include "core/QxrSensor.h"
#include "tests/core/QxrCalibration.h"
#include "tests/core/ScriptedQxrAdapter.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace pt = boost::property_tree;
using core::CQxrChannel;
using core::CQxrSensor;
using testsupport::parseJson;

namespace {

// Raised in each TestChannel constructor and lowered in its destructor, so it counts channels not
// yet destroyed.
std::atomic<int> g_liveChannels{0};

// A per-sensor channel: registers with the adapter, then sets its unit.
class TestChannel : public CQxrChannel {
public:
    TestChannel(std::shared_ptr<core::CAdapter> adapter, int number, int unit) : CQxrChannel(std::move(adapter), number)
    {
        ++g_liveChannels;
        // Registration fills adapter->registered, which the activation test expects to be empty
        // again once the channels are freed.
        registerWithAdapter();
        setUnit(unit);
    }
    ~TestChannel() override { --g_liveChannels; }
};

// A unit with two channels: numbers 1 and 2, units 8 and 11. Its waits only
// record themselves.
class TestUnit : public CQxrSensor {
public:
    explicit TestUnit(std::shared_ptr<core::CAdapter> adapter) : CQxrSensor(std::move(adapter))
    {
        m_sensorType = 12345;
    }

    // Setters for protected CQxrSensor state: idle reads, the clock write on activation, and the
    // maximum rate that getSettings may replace.
    void enableIdleValues(bool on) { m_idleValuesEnabled = on; }
    void setClockOnActivate(bool on) { m_setClockOnActivate = on; }
    void setMaxRate(float rate) { m_maxRate = rate; }
    CQxrChannel* channel(int index) { return getChannel(index); }

    // Each wait the unit asks for is recorded here, and onPause, if set, runs at that moment
    // inside the read.
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void()> onPause;

protected:
    // Runs when the unit is activated. The two channels take indexes 0 and 1, and all are selected
    // in mode 0, which gives the adapter mask 0x3; idle values are switched on.
    void buildChannels() override
    {
        addChannel<TestChannel>(m_adapter, 1, 8);
        addChannel<TestChannel>(m_adapter, 2, 11);
        setChannelMask(0, allChannelsMask());
        m_idleValuesEnabled = true;
    }
    // Returns at once, so the 50 waits of 200 ms in a failing offline read cost no time.
    void pause(std::chrono::milliseconds duration) override
    {
        pauses.push_back(duration);
        if (onPause)
            onPause();
    }
};

// Only onProgress keeps anything, as (event, percent) pairs; the other callbacks return fixed
// values and do nothing.
class ProgressListener : public IDataListener {
public:
    void onChannelValues(const std::string&, const ChannelValue*, int) override {}
    void onRawValues(const std::string&, int, const mathcore::SingleChannelDataRange&, float) override {}
    void onDataFrame(const std::string&, int, const std::string&, int, float) override {}
    void onError(int, const std::string&) override {}
    void onErrorTree(int, const pt::ptree&) override {}
    int getMeasurementState() override { return 0; }
    void onStopping() override {}
    int getSessionNumber() override { return 1; }
    void onProgress(const std::string& event, float percent) override { progress.emplace_back(event, percent); }
    bool startMeasurement() override { return false; }
    void onRecordingEnded(int) override {}
    void onScopeAnalysis(const std::string&, int, const std::string&, const ScopeAnalysis&) override {}
    void onTriggerSample(const std::string&, int, bool*, mathcore::MultiChannelDataBuffer*, bool*, float,
                         float) override
    {
    }
    int onTriggerStopped(mathcore::MultiChannelDataBuffer*, const std::string&, std::vector<int>&, float*, float*,
                         bool*) override
    {
        return 0;
    }
    bool hasActiveTrigger() override { return false; }
    database::CVisualElement* getVisualElement(int) override { return nullptr; }

    std::vector<std::pair<std::string, float>> progress;
};

// A calibration request for the channel at `index`.
pt::ptree calibration(int type, int index, const std::map<std::string, std::string>& fields = {})
{
    // Request fields sit under additional. channelNumber takes the zero-based channel index, and
    // extra fields are stored as the strings given.
    pt::ptree tree;
    tree.put("additional.calibrationStatus", 1);
    tree.put("additional.calibrationType", type);
    tree.put("additional.channelNumber", index);
    for (const auto& [key, value] : fields)
        tree.put("additional." + key, value);
    return tree;
}

class QxrSensorTest : public ::testing::Test {
protected:
    QxrSensorTest()
    {
        // Keyed by channel number: channel 1 (index 0) shows raw as it is, and channel 2 (index 1)
        // shows raw / 20 with one decimal.
        adapter->records[1] = linearCalibration(1, 1000, 0);  // v = raw
        adapter->records[2] = linearCalibration(2, 500, 1);   // v = raw / 20
        adapter->setListener(&listener);
        // attachSensor hands back a plain pointer; the adapter owns the unit, as the first test
        // checks through getSensor.
        unit = core::attachSensor<TestUnit>(adapter);
    }
    ~QxrSensorTest() override { adapter->setSensor(nullptr); }

    float shows(int index, float raw)
    {
        // Converts in place and returns the converted value; tests use it both to read a value and
        // to feed a reading to a calibration.
        unit->convertChannelValue(index, raw, 0);
        return raw;
    }

    std::shared_ptr<ScriptedQxrAdapter> adapter = std::make_shared<ScriptedQxrAdapter>();
    ProgressListener listener;
    TestUnit* unit = nullptr;
};

}  // namespace

TEST_F(QxrSensorTest, ActivationBuildsChannelsOnceAndFreesThem)
{
    EXPECT_EQ(adapter->getSensor().get(), unit);
    // Before activation the maximum rate is already 100.
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 100.0f);
    unit->activate(true);
    EXPECT_EQ(unit->getChannelCount(0), 2);
    EXPECT_EQ(adapter->channelMask, 0x3);
    EXPECT_EQ(unit->getActiveChannelCount(0), 2);
    EXPECT_EQ(adapter->registered.size(), 2u);
    // Numbers count from 1, so number 2 is the channel at index 1, in mode 0.
    EXPECT_EQ(unit->getChannelByNumber(2), unit->getChannelAt(1));
    EXPECT_EQ(unit->getChannelModeAndIndex(unit->getChannelAt(1)), std::make_pair(0, 1));
    EXPECT_EQ(unit->getChannelAt(2), nullptr);
    EXPECT_EQ(unit->getChannelAt(-1), nullptr);
    EXPECT_EQ(unit->channel(1)->getValueUnit(), 11);

    unit->activate(true);  // locked again
    EXPECT_EQ(unit->getChannelCount(0), 2);
    // A second activation builds nothing new, so two channels are still live.
    EXPECT_EQ(g_liveChannels, 2);

    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    EXPECT_EQ(g_liveChannels, 0);
    EXPECT_TRUE(adapter->registered.empty());  // the adapter forgot them first
    EXPECT_EQ(unit->getActiveChannelCount(0), 0);
    EXPECT_EQ(unit->getActiveChannelPosition(0), -1);

    unit->activate(true);
    adapter->setSensor(nullptr);  // dropped while active: the channels go with the unit
    EXPECT_EQ(g_liveChannels, 0);
    EXPECT_TRUE(adapter->registered.empty());
}

TEST_F(QxrSensorTest, SensorClock)
{
    adapter->clockFails = true;
    // A failing clock write is absorbed: activation neither throws nor stays inactive. Only
    // activation calls the clock, once, and not when setClockOnActivate is off.
    EXPECT_NO_THROW(unit->activate(true));
    EXPECT_TRUE(unit->isActive());
    EXPECT_EQ(adapter->clockCalls, 1);
    unit->activate(false);
    EXPECT_EQ(adapter->clockCalls, 1);
    unit->setClockOnActivate(false);
    unit->activate(true);
    EXPECT_EQ(adapter->clockCalls, 1);
}

TEST_F(QxrSensorTest, ActiveListFromMasks)
{
    struct Row {
        std::uint32_t mask;
        std::vector<int> indexes;
    };
    // Each row pairs a mask with the indexes of its set bits; bit 31 gives index 31, so 0x80000005
    // gives 0, 2 and 31. No channels exist yet, so the list follows the mask alone.
    for (const Row& row : {Row{0x3, {0, 1}}, Row{0x0, {}}, Row{0x80000000u, {31}}, Row{0x80000005u, {0, 2, 31}}}) {
        SCOPED_TRACE(row.mask);
        EXPECT_EQ(unit->setActiveChannels(static_cast<int>(row.mask)), static_cast<int>(row.indexes.size()));
        const auto [list, count] = unit->getActiveChannels();
        ASSERT_EQ(count, static_cast<int>(row.indexes.size()));
        EXPECT_EQ(std::vector<int>(list, list + count), row.indexes);
        // The list is closed by -1 after its last entry.
        EXPECT_EQ(list[count], -1);
    }

    unit->activate(true);
    // Selecting index 1 alone writes 0x2 to the adapter and puts index 1 first in the active list.
    unit->setChannelMask(0, 0x2);
    EXPECT_EQ(adapter->channelMask, 0x2);
    EXPECT_EQ(unit->getActiveChannelPosition(1), 0);
    EXPECT_EQ(unit->getActiveChannelPosition(0), -1);
    unit->addChannelDependency(1, 0);  // recording index 1 records index 0 too
    // The dependency raises the active count to 2 and moves index 1 to position 1, while index 0
    // still reports no position.
    EXPECT_EQ(unit->getActiveChannelCount(0), 2);
    EXPECT_EQ(unit->getActiveChannelPosition(1), 1);
    EXPECT_EQ(unit->getActiveChannelPosition(0), -1);

    adapter->channelMask = 0x1;
    // readChannelMask takes the mask from the adapter and rebuilds the active list from it, so
    // index 0 now comes first.
    EXPECT_EQ(unit->readChannelMask(), 0x1);
    EXPECT_EQ(unit->getActiveChannels().first[0], 0);
}

TEST_F(QxrSensorTest, WithoutAQuivoAdapterMasksAndReadsAnswerMinusOne)
{
    auto t4 = std::make_shared<ScriptedT4Adapter>();
    auto* plain = core::attachSensor<CQxrSensor>(t4, 10016);
    EXPECT_EQ(plain->getSensorType(), 10016);
    EXPECT_EQ(plain->readChannelMask(), -1);
    EXPECT_EQ(plain->readValues(), -1);
    std::vector<float> times;
    std::vector<std::vector<float>> values;
    plain->readOfflineExperiment(0, times, values, "bar", false, 10.0f);
    EXPECT_TRUE(times.empty());
    // This unit belongs to t4, which the fixture destructor does not touch, so it is detached
    // here.
    t4->setSensor(nullptr);
}

TEST_F(QxrSensorTest, ReadValuesConvertsBlocksRowByRow)
{
    unit->activate(true);
    // The delivery holds answer 7, two channels, each channel's count (3, 3), channel 0's three
    // readings, then channel 1's three. Channel 0 shows raw and channel 1 shows raw / 20, so both
    // give 10, 20, 30, and the samples are laid out row by row.
    adapter->chunks.push_back({7, 2, {3, 3, 10, 20, 30, 200, 400, 600}});
    EXPECT_EQ(unit->readValues(), 7);
    EXPECT_EQ(unit->getStatus(), 7);
    auto [count, values] = unit->getSamples();
    EXPECT_EQ(std::vector<float>(values, values + count), (std::vector<float>{10, 10, 20, 20, 30, 30}));

    // Two blocks in one delivery, then a block cut off by the end of the data.
    adapter->chunks.push_back({9, 2, {1, 1, 5, 100, 2, 2, 6, 7, 120, 140, 3, 3, 1}});
    EXPECT_EQ(unit->readValues(), 9);
    std::tie(count, values) = unit->getSamples();
    EXPECT_EQ(std::vector<float>(values, values + count), (std::vector<float>{5, 5, 6, 6, 7, 7}));

    // Columns follow the active list: one active channel, index 1.
    unit->setChannelMask(0, 0x2);
    // With one column the block holds count 2 and channel 1's 200 and 400, shown as 10 and 20.
    adapter->chunks.push_back({11, 1, {2, 200, 400}});
    EXPECT_EQ(unit->readValues(), 11);
    std::tie(count, values) = unit->getSamples();
    EXPECT_EQ(std::vector<float>(values, values + count), (std::vector<float>{10, 20}));
}

TEST_F(QxrSensorTest, ReadValuesRejectsBadDeliveries)
{
    unit->activate(true);
    struct Row {
        const char* what;
        ScriptedQxrAdapter::Chunk chunk;
        int answer;
    };
    // Each row leaves no samples. Malformed counts still return the delivery's answer, a delivery
    // naming no channel answers -1, and the adapter's -3 is passed back.
    const Row rows[] = {
        {"unequal counts", {1, 2, {2, 1, 1, 2, 3}}, 1},
        {"counts past the data", {2, 1, {2147483647, 5}}, 2},
        {"negative count", {3, 1, {-4, 5}}, 3},
        {"counts cut off", {4, 2, {1}}, 4},
        {"no channel", {5, 0, {1, 5}}, -1},
        {"adapter failure", {0, 1, {}, -3}, -3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        adapter->chunks.push_back(row.chunk);
        EXPECT_EQ(unit->readValues(), row.answer);
        EXPECT_EQ(unit->getSamples().first, 0);
    }
    EXPECT_EQ(unit->readValues(), -1);  // nothing new
    EXPECT_EQ(unit->getSamples().first, 0);
}

TEST_F(QxrSensorTest, IdleValues)
{
    adapter->singleValues = {400, 400};
    EXPECT_EQ(unit->readCurrentValues(), -1);  // inactive
    unit->activate(true);
    // Each channel gets one single value: 400 shows as 400 on index 0 and as 400 / 20 = 20 on
    // index 1, and the status stays 0.
    EXPECT_EQ(unit->readCurrentValues(), 2);
    EXPECT_FLOAT_EQ(unit->getChannelAt(0)->getValue(), 400.0f);
    EXPECT_FLOAT_EQ(unit->getChannelAt(1)->getValue(), 20.0f);
    EXPECT_EQ(unit->getStatus(), 0);

    // Idle values switched off, or no single values from the adapter, both answer -1.
    unit->enableIdleValues(false);
    EXPECT_EQ(unit->readCurrentValues(), -1);
    unit->enableIdleValues(true);
    adapter->singleValues.clear();
    EXPECT_EQ(unit->readCurrentValues(), -1);
}

TEST_F(QxrSensorTest, SettingsTreeWithTheSensorsRates)
{
    unit->activate(true);
    unit->setMaxRate(50.0f);
    // The adapter's rates become the sonder block: highest 100, lowest 1, and the list as JSON
    // text. The maximum rate set to 50 is replaced by 100.
    adapter->supportedRates = {1.0f, 10.0f, 100.0f};
    const pt::ptree settings = unit->getSettings();
    EXPECT_EQ(settings.get<std::string>("sonder.rate.max"), "100");
    EXPECT_EQ(settings.get<std::string>("sonder.rate.min"), "1");
    EXPECT_EQ(settings.get<std::string>("sonder.measurerates"), "[1,10,100]");
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 100.0f);
    EXPECT_EQ(settings.get<std::string>("mode"), "-1");
    auto channel = settings.get_child("channels").begin();
    // Channel index 0 with its defaults: unit 8 from TestChannel, two decimal places and an
    // average of 1, with every value stored as a string.
    EXPECT_EQ(testsupport::jsonText(channel->second, false),
              "{\"unit\":\"8\",\"range\":\"0\",\"decimalplaces\":\"2\",\"color\":\"\",\"name\":\"\",\"lineType\":\"0\","
              "\"calibrationGain\":\"0\",\"dataSymbol\":\"\",\"symbol\":\"\",\"lineThickness\":\"1\",\"tare\":\"0\","
              "\"average\":\"1\",\"channel\":\"0\"}\n");
    ++channel;
    EXPECT_EQ(channel->second.get<std::string>("channel"), "1");
    EXPECT_EQ(channel->second.get<std::string>("unit"), "11");

    // Without adapter rates the sonder block is left out, and the maximum rate keeps the 50 set
    // here.
    adapter->supportedRates.clear();
    unit->setMaxRate(50.0f);
    EXPECT_EQ(unit->getSettings().count("sonder"), 0u);
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 50.0f);
}

TEST_F(QxrSensorTest, SettingsDiffChangesChannels)
{
    unit->activate(true);
    // Channel index 1 now holds 250 / 20 = 12.5, which untaring shows again below.
    shows(1, 250.0f);  // 12.5
    // Each diff gives a path of channels, index and field, with the new value in lhs. Unit,
    // average, color, lineThickness, lineType, decimalplaces, symbol and range apply to index 0,
    // while units changes nothing. Tare on index 1 acts despite its lhs of x. Index 9 and index x
    // name no channel, short or missing paths are skipped, and additional.mode sets the sensor
    // mode.
    unit->applySettingsDiff(parseJson(R"({"diffs":[
        {"path":["channels","0","unit"],"lhs":"16"},
        {"path":["channels","1","units"],"lhs":"17"},
        {"path":["channels","0","average"],"lhs":"4"},
        {"path":["channels","0","color"],"lhs":"#ff0000"},
        {"path":["channels","0","lineThickness"],"lhs":"3"},
        {"path":["channels","0","lineType"],"lhs":"2"},
        {"path":["channels","0","decimalplaces"],"lhs":"1"},
        {"path":["channels","0","symbol"],"lhs":"F"},
        {"path":["channels","0","range"],"lhs":"5"},
        {"path":["channels","1","tare"],"lhs":"x"},
        {"path":["channels","9","unit"],"lhs":"5"},
        {"path":["channels","x","unit"],"lhs":"5"},
        {"path":["short"],"lhs":"1"},
        {"lhs":"1"}
    ],"additional":{"channelField":"1","mode":"2"}})"));
    CQxrChannel* first = unit->channel(0);
    EXPECT_EQ(first->getValueUnit(), 16);
    EXPECT_EQ(first->getAverage(), 4);
    EXPECT_EQ(first->getColor(), "#ff0000");
    EXPECT_FLOAT_EQ(first->getLineThickness(), 3.0f);
    EXPECT_EQ(first->getLineType(), 2);
    EXPECT_EQ(first->getDecimalPlaces(), 1);
    EXPECT_EQ(first->getSymbol(), "F");
    EXPECT_EQ(first->getRange(), 5);
    EXPECT_EQ(unit->channel(1)->getValueUnit(), 11);
    EXPECT_TRUE(unit->channel(1)->isTared());
    EXPECT_FLOAT_EQ(unit->channel(1)->getValue(), 0.0f);
    EXPECT_EQ(unit->getSensorMode(), 2);

    // Untare ends the tare and shows 12.5 again from the last conversion.
    unit->applySettingsDiff(
        parseJson(R"({"diffs":[{"path":["channels","1","untare"],"lhs":"0"}],"additional":{"channelField":"1"}})"));
    EXPECT_FALSE(unit->channel(1)->isTared());
    EXPECT_FLOAT_EQ(unit->channel(1)->getValue(), 12.5f);

    unit->applySettingsDiff(parseJson(R"({"diffs":[{"path":["0","unit"],"lhs":"3"}]})"));  // no channelField
    EXPECT_EQ(first->getValueUnit(), 16);
}

TEST_F(QxrSensorTest, OnePointCalibrationMovesTheRawOffset)
{
    QxrCalibrationRecord flat = linearCalibration(2, 0, 0);
    flat.valuePoint1 = flat.valuePoint2 = 100;  // equal value points: the calculator's gain is 1
    struct Row {
        const char* what;
        QxrCalibrationRecord record;
        float raw;
        const char* target;
        int offset;
        float shown;
    };
    // Traced with v = (raw - rawOffset) / 20: raw 400 shows 20, and target 25 needs (400 + 100) /
    // 20, so the offset is -100. 65036 reaches the calculator as -500 and shows -25, and target
    // -50 needs (-500 - 500) / 20, so the offset is 500.
    const Row rows[] = {
        {"rising line", linearCalibration(2, 500, 1), 400.0f, "25", -100, 25.0f},
        {"negative reading", linearCalibration(2, 500, 1), 65036.0f, "-50", 500, -50.0f},
        {"equal value points", flat, 400.0f, "250", 250, 250.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Deactivating and activating again rebuilds the channels, which take the row's record
        // from the adapter.
        unit->activate(false);
        adapter->records[2] = row.record;
        adapter->offsets.clear();
        unit->activate(true);
        shows(1, row.raw);
        // Type 1 with sollValue1 sends one offset for port 0, channel index 1, and stores it as
        // the channel's rawOffset.
        unit->applySettingsDiff(calibration(1, 1, {{"sollValue1", row.target}}));
        ASSERT_EQ(adapter->offsets.size(), 1u);
        EXPECT_EQ(adapter->offsets[0].port, 0);
        EXPECT_EQ(adapter->offsets[0].channelIndex, 1);
        EXPECT_FLOAT_EQ(adapter->offsets[0].value, static_cast<float>(row.offset));
        EXPECT_EQ(unit->channel(1)->getCalibration().rawOffset, row.offset);
        EXPECT_FLOAT_EQ(shows(1, row.raw), row.shown);
    }
}

TEST_F(QxrSensorTest, CalibrationRequestsThatCannotBeSentAreRefused)
{
    unit->activate(true);
    shows(1, 400.0f);
    // Each request is refused with runtime_error before anything reaches the adapter: no target, a
    // target of 1e9, and point 1 of type 2 with no sollValue1. The reading still shows 400 / 20 =
    // 20.
    EXPECT_THROW(unit->applySettingsDiff(calibration(1, 1)), std::runtime_error);  // no target
    EXPECT_THROW(unit->applySettingsDiff(calibration(1, 1, {{"sollValue1", "1e9"}})), std::runtime_error);
    EXPECT_THROW(unit->applySettingsDiff(calibration(2, 1, {{"calibrationPoint", "1"}})), std::runtime_error);
    EXPECT_TRUE(adapter->offsets.empty());
    EXPECT_TRUE(adapter->writtenRecords.empty());
    EXPECT_FLOAT_EQ(shows(1, 400.0f), 20.0f);

    // No channel at the index: nothing happens. A calibration request ignores its diffs.
    unit->applySettingsDiff(calibration(1, 5, {{"sollValue1", "1"}}));
    pt::ptree request = calibration(7, 0);
    request.add_child("diffs", parseJson(R"({"d":[{"path":["channels","0","unit"],"lhs":"16"}]})").get_child("d"));
    request.put("additional.channelField", 1);
    unit->applySettingsDiff(request);
    // The unit stays 8 and no offset is sent.
    EXPECT_EQ(unit->channel(0)->getValueUnit(), 8);
    EXPECT_TRUE(adapter->offsets.empty());
}

TEST_F(QxrSensorTest, TwoPointCalibration)
{
    unit->activate(true);
    shows(1, 100.0f);
    // Point 1 is held until point 2 arrives; nothing is written yet, and 200 still shows 10.
    unit->applySettingsDiff(calibration(2, 1, {{"calibrationPoint", "1"}, {"sollValue1", "5"}}));
    EXPECT_TRUE(adapter->writtenRecords.empty());
    EXPECT_FLOAT_EQ(shows(1, 200.0f), 10.0f);  // point 1 alone changes nothing

    shows(1, 300.0f);
    unit->applySettingsDiff(calibration(2, 1, {{"calibrationPoint", "2"}, {"sollValue2", "25"}}));
    ASSERT_EQ(adapter->writtenRecords.size(), 1u);
    // Values are stored with the record's one decimal, so 5 and 25 become 50 and 250; raw 100 also
    // becomes the offset.
    QxrCalibrationRecord expected = linearCalibration(2, 500, 1);
    expected.rawOffset = 100;
    expected.rawPoint1 = 100;
    expected.rawPoint2 = 300;
    expected.valuePoint1 = 50;
    expected.valuePoint2 = 250;
    EXPECT_EQ(adapter->writtenRecords[0], expected);
    EXPECT_EQ(unit->channel(1)->getCalibration(), expected);
    // The line through (100, 5) and (300, 25) rises by 0.1 per raw step, so 200 shows 15.
    EXPECT_FLOAT_EQ(shows(1, 100.0f), 5.0f);
    EXPECT_FLOAT_EQ(shows(1, 200.0f), 15.0f);
}

TEST_F(QxrSensorTest, ResetAndDirectCalibration)
{
    // Type 3 asks the adapter to reset, but only once channels exist.
    unit->applySettingsDiff(calibration(3, 0));  // no channel yet
    EXPECT_EQ(adapter->resetCalls, 0);
    unit->activate(true);
    unit->applySettingsDiff(calibration(3, 0));
    EXPECT_EQ(adapter->resetCalls, 1);

    try {
        // While active, a number with no channel throws. Number 1 with valuePoint2 2000 is written
        // and doubles each reading, so 10 shows 20.
        unit->setChannelCalibration(linearCalibration(5, 1000, 0));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "channel not present");
    }
    unit->setChannelCalibration(linearCalibration(1, 2000, 0));
    ASSERT_EQ(adapter->writtenRecords.size(), 1u);
    EXPECT_FLOAT_EQ(shows(0, 10.0f), 20.0f);

    unit->activate(false);
    // While inactive, the same request neither throws nor writes.
    EXPECT_NO_THROW(unit->setChannelCalibration(linearCalibration(5, 1000, 0)));
    EXPECT_EQ(adapter->writtenRecords.size(), 1u);
}

TEST_F(QxrSensorTest, SensorProperties)
{
    unit->activate(true);
    unit->setName("Force");
    CQxrChannel* second = unit->channel(1);
    auto description = second->getDescription();
    description.name = "Pull";
    description.units = {11, 16};
    description.ranges = {{"-50..50 N", 1, -50.0f, 50.0f, 0.5f, 0}};
    second->setDescription(description);

    // With an empty filter every property comes back; channel index 0 has no name, so it gets no
    // name key.
    const pt::ptree all = unit->getSensorProperties({});
    EXPECT_EQ(all.get<std::string>("sensor.name"), "Force");
    EXPECT_EQ(all.get<std::string>("sensor.maxmeasurerate"), "100");
    EXPECT_EQ(all.get<std::string>("sensor.channel1.units"), "11,16");
    EXPECT_EQ(all.get<std::string>("sensor.channel1.ranges.range0.minmax"), "-50..50 N");
    EXPECT_EQ(all.get<std::string>("sensor.channel1.ranges.range0.resolution"), "0.5");
    EXPECT_EQ(all.get_child("sensor.channel0").count("name"), 0u);

    // A filter returns just the fields it asks for.
    EXPECT_EQ(
        testsupport::jsonText(unit->getSensorProperties(parseJson(R"({"channels":{"channel1":{"name":""}}})")), false),
        "{\"sensor\":{\"channel1\":{\"name\":\"Pull\"}}}\n");
    // Keys that name no channel of the unit leave sensor as an empty string.
    EXPECT_EQ(testsupport::jsonText(
                  unit->getSensorProperties(parseJson(
                      R"({"channels":{"channel9":{"name":""},"chan":{"name":""},"channelx":{"name":""}}})")),
                  false),
              "{\"sensor\":\"\"}\n");
}

TEST_F(QxrSensorTest, OfflineExperimentIsReadIntoSeries)
{
    unit->activate(true);
    unit->setChannelMask(0, 0x2);  // the selection before the read
    // The scripted sensor takes the channel list on the third poll and announces a total of 40,
    // which the two deliveries reach at 20 and 40.
    adapter->pollsUntilListTaken = 3;
    adapter->offlineTotal = 40;
    adapter->chunks = {{20, 2, {2, 2, 1, 2, 20, 40}}, {40, 2, {1, 1, 3, 60}}};
    bool sawAllChannels = false;
    // At some wait during the read, the adapter mask must be 0x3 with the offline read flagged
    // active.
    unit->onPause = [&] { sawAllChannels |= adapter->channelMask == 0x3 && unit->isOfflineReadActive(); };

    std::vector<float> times;
    std::vector<std::vector<float>> values;
    // Traced: the first delivery gives channel 0 readings 1, 2 and channel 1 readings 20, 40,
    // shown as 1, 2. The second gives 3 and 60 / 20 = 3. At rate 2 the rows are 0.5 apart, and
    // progress runs 0, then 20 of 40 = 50, then 100.
    unit->readOfflineExperiment(4, times, values, "bar1", false, 2.0f);
    EXPECT_EQ(adapter->offlineIndex, 4);
    EXPECT_TRUE(sawAllChannels);
    EXPECT_EQ(values, (std::vector<std::vector<float>>{{1, 2, 3}, {1, 2, 3}}));
    EXPECT_EQ(times, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(listener.progress,
              (std::vector<std::pair<std::string, float>>{{"bar1", 0.0f}, {"bar1", 50.0f}, {"bar1", 100.0f}}));
    // The rate is set to the requested 2 for the read and back to 10 after it.
    EXPECT_EQ(adapter->rates, (std::vector<std::pair<float, int>>{{2.0f, 2}, {10.0f, 2}}));

    // Afterwards: the selection, the rate and the channels' configuration are back.
    EXPECT_FALSE(unit->isOfflineReadActive());
    EXPECT_EQ(adapter->channelMask, 0x2);
    EXPECT_EQ(unit->getActiveChannelPosition(1), 0);
    EXPECT_EQ(unit->getActiveChannelPosition(0), -1);
    // The channels' configuration is requested once at the end, leaving both channels in the
    // adapter's list.
    EXPECT_EQ(adapter->channelInfoRequests, 1);
    EXPECT_EQ(adapter->channelList.size(), 2u);

    // More experiments follow: the channels' configuration is left for the last.
    adapter->chunks = {{40, 2, {1, 1, 3, 60}}};
    times.clear();
    values.clear();
    unit->readOfflineExperiment(5, times, values, "bar2", true, 2.0f);
    EXPECT_EQ(times.size(), 1u);
    EXPECT_EQ(adapter->channelInfoRequests, 1);

    // A rate of 0 is refused before the adapter is given the experiment index, which stays 5.
    EXPECT_THROW(unit->readOfflineExperiment(6, times, values, "bar3", false, 0.0f), std::runtime_error);
    EXPECT_EQ(adapter->offlineIndex, 5);
}

TEST_F(QxrSensorTest, OfflineExperimentFailures)
{
    unit->activate(true);
    std::vector<float> times;
    std::vector<std::vector<float>> values;

    // The sensor never takes up the channel list.
    adapter->pollsUntilListTaken = 1000;
    unit->readOfflineExperiment(1, times, values, "bar", false, 10.0f);
    EXPECT_EQ(listener.progress, (std::vector<std::pair<std::string, float>>{{"bar", 0.0f}, {"bar", -1.0f}}));
    // The unit waits 50 times for 200 ms, then reports progress -1 without reading any data. It
    // ends the read and leaves the mask at the fixture's 0x3.
    EXPECT_EQ(unit->pauses, std::vector<std::chrono::milliseconds>(50, std::chrono::milliseconds(200)));
    EXPECT_EQ(adapter->channelInfoRequests, 1);
    EXPECT_EQ(adapter->recordedReads, 0);
    EXPECT_FALSE(unit->isOfflineReadActive());
    EXPECT_EQ(adapter->channelMask, 0x3);

    // The transfer stalls: no total is announced and no data come.
    listener.progress.clear();
    unit->pauses.clear();
    adapter->listPolls = 0;
    adapter->pollsUntilListTaken = 1;
    // The adapter reports a transfer as running, but no total arrives; the unit nudges it 50 times
    // before reporting -1.
    adapter->transferRunning = true;
    unit->readOfflineExperiment(1, times, values, "bar", false, 10.0f);
    EXPECT_EQ(adapter->dataNudges, 50);
    EXPECT_EQ(listener.progress, (std::vector<std::pair<std::string, float>>{{"bar", 0.0f}, {"bar", -1.0f}}));
    EXPECT_TRUE(times.empty());
    EXPECT_FALSE(unit->isOfflineReadActive());
}

// A read that fails on the way, or is stopped, still gives the unit back its
// selection, its rate and the end of the read.
TEST_F(QxrSensorTest, OfflineReadThatThrowsOrIsStoppedRestoresTheUnit)
{
    unit->activate(true);
    unit->setChannelMask(0, 0x2);
    adapter->pollsUntilListTaken = 1;
    adapter->offlineTotal = 40;
    adapter->chunks = {{20, 2, {2, 2, 1, 2, 20, 40}}, {40, 2, {1, 1, 3, 60}}};
    int pauses = 0;
    // The third wait throws, cutting the read off partway.
    unit->onPause = [&] {
        if (++pauses == 3)
            throw std::runtime_error("transport closed");
    };
    std::vector<float> times;
    std::vector<std::vector<float>> values;
    EXPECT_THROW(unit->readOfflineExperiment(2, times, values, "bar", false, 2.0f), std::runtime_error);
    // Even so, the read flag is cleared, mask 0x2 and its active list return, and the last rate
    // set is 10.
    EXPECT_FALSE(unit->isOfflineReadActive());
    EXPECT_EQ(adapter->channelMask, 0x2);
    EXPECT_EQ(unit->getActiveChannelPosition(1), 0);
    EXPECT_EQ(unit->getActiveChannelPosition(0), -1);
    ASSERT_FALSE(adapter->rates.empty());
    EXPECT_EQ(adapter->rates.back().first, 10.0f);

    // Stopped after the first delivery: what came so far is kept.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    unit->setOfflineReadStop(stop);
    adapter->listPolls = 0;
    adapter->chunks = {{20, 2, {2, 2, 1, 2, 20, 40}}, {40, 2, {1, 1, 3, 60}}};
    // The stop is raised once the first delivery has been taken and one is still queued. The read
    // ends after that single delivery, keeping 1 and 2 per channel.
    unit->onPause = [&] { stop->store(adapter->chunks.size() == 1); };
    const int readsBefore = adapter->recordedReads;
    times.clear();
    values.clear();
    unit->readOfflineExperiment(2, times, values, "bar", false, 2.0f);
    EXPECT_EQ(values, (std::vector<std::vector<float>>{{1, 2}, {1, 2}}));
    EXPECT_EQ(adapter->recordedReads, readsBefore + 1);
    EXPECT_FALSE(unit->isOfflineReadActive());
    EXPECT_EQ(adapter->channelMask, 0x2);
    unit->setOfflineReadStop(nullptr);
}

TEST_F(QxrSensorTest, ReplacedChannelLivesUntilTheChannelsAreCleared)
{
    unit->activate(true);
    // Replacing index 0 keeps the old channel alive until the channels are cleared, so three are
    // live; the channel for index 5 is destroyed at once.
    unit->setChannel(0, std::make_unique<TestChannel>(adapter, 1, 8));
    unit->setChannel(5, std::make_unique<TestChannel>(adapter, 6, 8));  // outside the list: dropped at once
    EXPECT_EQ(g_liveChannels, 3);
    EXPECT_EQ(unit->getChannelCount(0), 2);
    unit->addChannel(nullptr);  // keeps the position
    EXPECT_EQ(unit->getChannelCount(0), 3);
    // Settings and properties both step over the empty slot.
    EXPECT_NO_THROW(unit->getSettings());
    EXPECT_NO_THROW(unit->getSensorProperties({}));
    // Deactivation frees all channels, the replaced one included.
    unit->activate(false);
    EXPECT_EQ(g_liveChannels, 0);
}

TEST_F(QxrSensorTest, ConversionsAndFrontEndChangesDoNotRace)
{
    unit->activate(true);
    std::atomic<bool> stop{false};
    // This thread keeps converting on both channels while the main thread changes averages and
    // tare, replaces descriptions and, every 50 rounds, rebuilds the channels. The test passes if
    // nothing fails and two channels remain.
    std::thread converter([&] {
        while (!stop) {
            for (int index : {0, 1}) {
                float value = 400.0f;
                unit->convertChannelValue(index, value, 0);
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        const std::string window = std::to_string(i % 7);
        const char* tare = i % 2 ? "tare" : "untare";
        // Windows cycle from 0 to 6, and index 0 alternates between tare and untare.
        unit->applySettingsDiff(parseJson(R"({"diffs":[{"path":["channels","1","average"],"lhs":")" + window +
                                          R"("},{"path":["channels","0",")" + tare +
                                          R"("],"lhs":"1"}],"additional":{"channelField":"1"}})"));
        auto description = unit->channel(1)->getDescription();
        description.average = (i * 3) % 11;
        unit->channel(1)->setDescription(description);
        if (i % 50 == 49) {
            unit->activate(false);
            unit->activate(true);
        }
    }
    stop = true;
    converter.join();
    EXPECT_EQ(unit->getChannelCount(0), 2);
}
