// The rotary motion and radioactivity units: their conversions from the
// sensors' vectors, and the units against the simulated sensors at the
// transport seam (idle stream, recordings, settings changes, buzzer).
#include "devices/quivo/QxrBleRadioactivityAdapter.h"
#include "devices/quivo/QxrBleRotaryMotionAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoRadioactivity.h"
#include "devices/quivo/platform/SimulatedQuivoRotary.h"
#include "sensors/quivo/QXRSU_Radioactivity.h"
#include "sensors/quivo/QXRSU_RotaryMotion.h"
#include "tests/devices/quivo/QuivoKindBridge.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace core;
using namespace std::chrono_literals;
using testsupport::parseJson;

namespace {

namespace rot = su_qxr_RotaryMotion;
namespace rad = su_qxr_radioactivity;

// Bytes b0..b3 as the sensor sends them, as the adapter buffers them.
std::uint32_t word(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3)
{
    return std::uint32_t(b0) | std::uint32_t(b1) << 8 | std::uint32_t(b2) << 16 | std::uint32_t(b3) << 24;
}

float simulatedStep(long long index)
{
    return static_cast<float>(sim::CRotaryBehaviour::stepHundredths(index) / 100.0);
}

}  // namespace

TEST(RotaryConversions, AngleStepsFromTheSensorsBytes)
{
    const struct {
        std::uint32_t word;
        float degrees;
    } cases[] = {
        {word(0, 0, 50, 3), 3.5f},
        {word(0, 128, 25, 1), -1.25f},
        // The adapter's vector sample 42 is b0 = 0x2A: 42 x 256 whole degrees.
        {42u, 10752.0f},
        {word(0x12, 0x34, 99, 0x56), static_cast<float>(0x34 * 65536 + 0x12 * 256 + 0x56 + 0.99)},
        {word(0xFF, 0xFF, 99, 0xFF), -static_cast<float>(8388607 + 0.99)},
        {word(0, 0x80, 0, 0), 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(rot::angleStep(c.word), c.degrees) << std::hex << c.word;
}

TEST(RotaryConversions, ChannelCalculatorsWithTheirRateFactor)
{
    const struct {
        const char* name;
        int number;
        float rate;
        std::vector<float> steps;
        std::vector<float> values;
    } cases[] = {
        {"angle sums", 1, 10.0f, {1.0f, 2.0f, -0.5f}, {1.0f, 3.0f, 2.5f}},
        {"velocity at the idle 10 Hz", 2, 10.0f, {3.6f}, {36.0f}},
        {"velocity at 100 Hz", 2, 100.0f, {3.5f, -1.25f}, {350.0f, -125.0f}},
        // The first acceleration starts from a velocity of 0; constant steps give 0.
        {"acceleration", 3, 10.0f, {2.0f, 2.0f, 2.0f, -1.0f}, {200.0f, 0.0f, 0.0f, -300.0f}},
        {"other numbers pass", 4, 10.0f, {7.25f}, {7.25f}},
    };
    for (const auto& c : cases) {
        // The record has no effect.
        QxrCalibrationRecord record{};
        record.rawOffset = 100;
        record.decimals = 2;
        rot::CQXRValCalRotaryMotion calculator(72, 1, c.number, record);
        calculator.setFactor(c.rate);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            float v = c.steps[i];
            calculator.calculate(v);
            EXPECT_FLOAT_EQ(v, c.values[i]) << c.name << " step " << i;
        }
    }
}

namespace {

// Raw offset 10, gain 2 (0 -> 4, 100 -> 204), one decimal.
QxrCalibrationRecord scaledRecord()
{
    QxrCalibrationRecord record{};
    record.rawOffset = 10;
    record.rawPoint2 = 100;
    record.valuePoint1 = 4;
    record.valuePoint2 = 204;
    record.decimals = 1;
    return record;
}

}  // namespace

TEST(RadioactivityConversions, CountsPerGateTime)
{
    const struct {
        const char* name;
        int raw;
        int gate;
        QxrCalibrationRecord record;
        float value;
    } cases[] = {
        {"gate 5 s", 50, 5, {}, 10.0f},
        {"no gate: per minute", 50, 0, {}, 50.0f / 60.0f},
        {"gate 60 s", 120, 60, {}, 2.0f},
        {"gate 1 s", 37, 1, {}, 37.0f},
        {"signed 16 bits", 65535, 1, {}, -1.0f},
        // ((50 - 10) x 2 + 4) / 10 / 2.
        {"through the record", 50, 2, scaledRecord(), 4.2f},
    };
    for (const auto& c : cases) {
        rad::CQXRValCalRadioactivity calculator(51, 1, c.record);
        calculator.setGateTime(c.gate);
        float v = static_cast<float>(c.raw);
        calculator.calculate(v);
        EXPECT_FLOAT_EQ(v, c.value) << c.name;
    }
}

namespace {

class RotaryUnitPeer : public CQXRSU_RotaryMotion {
public:
    using CQXRSU_RotaryMotion::CQXRSU_RotaryMotion;
    std::int32_t idleValue(int i) const { return m_singleValues.at(static_cast<std::size_t>(i)); }
};

class RotaryUnit : public quivotest::KindBridge<CQxrBleRotaryMotionAdapter> {
protected:
    RotaryUnit() : KindBridge(10028, 20) {}
    ~RotaryUnit() override
    {
        if (rotary)
            rotary->activate(false);
    }

    void activate()
    {
        adapter->setLocked(true);
        takeSent();
        rotary = attachSensor<RotaryUnitPeer>(adapter);
        rotary->activate(true);
    }
    float value(int index) { return rotary->getChannel(index)->getValue(); }

    RotaryUnitPeer* rotary = nullptr;
};

}  // namespace

TEST_F(RotaryUnit, ActivationConfiguresTheAngleAndStartsTheIdleStream)
{
    activate();
    EXPECT_EQ(rotary->getSensorType(), 10028);
    EXPECT_FLOAT_EQ(rotary->getMaxRate(), 100.0f);
    // No clock: registration, the 10 Hz rate, then the idle stream, which
    // sets the rate once more since the adapter was busy until then.
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"a502", "a402", "a8030600", "A20301", "a402", "a8030600",
                                                    "A20301", "A20301"}));
    ASSERT_EQ(rotary->getChannelCount(0), 3);
    const int units[] = {72, 75, 76};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rotary->getChannel(i)->getChannelNumber(), i + 1);
        EXPECT_EQ(rotary->getChannel(i)->getValueUnit(), units[i]);
        EXPECT_TRUE(rotary->getChannel(i)->hasCalculator());
    }
    EXPECT_EQ(adapter->getChannelMask(), 7);
    // Velocity and acceleration bring the angle along.
    rotary->setChannelMask(0, 4);
    EXPECT_EQ(rotary->getActiveChannelsWithDependents(), (std::set<int>{0, 2}));
    EXPECT_EQ(rotary->getActiveChannelCount(0), 2);
}

TEST_F(RotaryUnit, IdlePollsPassEveryStreamedStepThroughTheThreeChannels)
{
    activate();
    EXPECT_EQ(rotary->readCurrentValues(), 1);  // nothing streamed yet
    for (int i = 0; i < 10; ++i)
        advance(100ms);
    ASSERT_EQ(rotary->readCurrentValues(), 1);
    float angle = 0.0f;
    for (int k = 0; k < 10; ++k)
        angle += simulatedStep(k);
    EXPECT_NEAR(value(0), angle, 1e-3f);
    EXPECT_NEAR(value(1), 10.0f * simulatedStep(9), 1e-3f);
    EXPECT_NEAR(value(2), (10.0f * simulatedStep(9) - 10.0f * simulatedStep(8)) * 10.0f, 1e-2f);
    // Three integers per step: step 0's angle, velocity and acceleration.
    EXPECT_EQ(rotary->idleValue(0), 3);
    EXPECT_EQ(rotary->idleValue(1), 35);
    EXPECT_EQ(rotary->idleValue(2), 350);

    // A long gap: every step still counts, the idle values keep the first 42.
    for (int i = 0; i < 60; ++i)
        advance(100ms);
    ASSERT_EQ(rotary->readCurrentValues(), 1);
    for (int k = 10; k < 70; ++k)
        angle += simulatedStep(k);
    EXPECT_NEAR(value(0), angle, 1e-2f);
    EXPECT_EQ(rotary->idleValue(3 * 41 + 1), static_cast<int>(10.0f * simulatedStep(51)));
}

TEST_F(RotaryUnit, RecordingStoresTheAngleAndTheActiveRatesChannels)
{
    activate();
    for (int i = 0; i < 3; ++i)
        advance(100ms);
    rotary->readCurrentValues();
    const float idleAngle = value(0);
    takeSent();

    // Velocity bound: rows of angle and velocity; the acceleration advances too.
    rotary->setChannelMask(0, 2);
    ASSERT_EQ(adapter->setMeasuringRateInHz(0, 100.0f, 2), 1);
    adapter->setMode(1);
    rotary->setMode(1);
    adapter->startRecording();
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"a402", "a402", "a8030300", "A20301", "A20301"}));
    for (int i = 0; i < 5; ++i)
        advance(100ms);
    EXPECT_EQ(rotary->readValues(), 0);
    const auto [count, values] = rotary->getSamples();
    ASSERT_EQ(count, 100);
    float angle = idleAngle;
    for (int j = 0; j < 50; ++j) {
        angle += simulatedStep(j);
        ASSERT_NEAR(values[2 * j], angle, 1e-2f) << j;
        ASSERT_NEAR(values[2 * j + 1], 100.0f * simulatedStep(j), 1e-3f) << j;
    }
    EXPECT_NEAR(value(2), (100.0f * simulatedStep(49) - 100.0f * simulatedStep(48)) * 100.0f, 1.0f);
    // Nothing new: the adapter's -1 and no values.
    EXPECT_EQ(rotary->readValues(), -1);
    EXPECT_EQ(rotary->getSamples().first, 0);
    // The idle poll takes nothing while recording.
    EXPECT_EQ(rotary->readCurrentValues(), 1);

    // No channel active: the angle alone.
    advance(100ms);
    rotary->setChannelMask(0, 0);
    EXPECT_EQ(rotary->readValues(), 50);
    EXPECT_EQ(rotary->getSamples().first, 10);
}

TEST_F(RotaryUnit, TheAdaptersVectorIsAStepOf10752Degrees)
{
    activate();
    takeSent();
    // B2 0E 01 00 BA 04 2A 00 00 00 64 00 00 00: sample 42, frame 100.
    adapter->onDataReceived({0xB2, 0x0E, 0x01, 0x00, 0xBA, 0x04, 0x2A, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00});
    ASSERT_EQ(rotary->readCurrentValues(), 1);
    EXPECT_FLOAT_EQ(value(0), 10752.0f);
    EXPECT_FLOAT_EQ(value(1), 107520.0f);         // x 10 Hz
    EXPECT_FLOAT_EQ(value(2), 1075200.0f);        // (107520 - 0) x 10 Hz
    EXPECT_EQ(rotary->idleValue(2), 1075200);
}

TEST_F(RotaryUnit, OnlyModeZeroAndOnlyOnceActive)
{
    rotary = attachSensor<RotaryUnitPeer>(adapter);
    EXPECT_FALSE(rotary->setSensorMode(0));
    EXPECT_EQ(rotary->getSensorMode(), -1);
    EXPECT_EQ(rotary->readCurrentValues(), -1);
    activate();
    EXPECT_TRUE(rotary->setSensorMode(0));
    EXPECT_THROW(rotary->setSensorMode(1), std::invalid_argument);
    EXPECT_THROW(rotary->applySettingsDiff(parseJson(R"({"additional":{"mode":2,"channelField":1},)"
                                                     R"("diffs":[{"path":["channels",0,"color"],"lhs":"#FF0000"}]})")),
                 std::invalid_argument);
    EXPECT_EQ(rotary->getSensorMode(), 0);
    EXPECT_EQ(rotary->getChannel(0)->getColor(), "");
    rotary->activate(false);
    EXPECT_EQ(rotary->getChannelCount(0), 0);
}

namespace {

class RadioactivityUnit : public quivotest::KindBridge<CQxrBleRadioactivityAdapter> {
protected:
    RadioactivityUnit() : KindBridge(10025, 20) {}
    ~RadioactivityUnit() override
    {
        if (counter)
            counter->activate(false);
    }

    void activate()
    {
        adapter->setLocked(true);
        takeSent();
        counter = attachSensor<CQXRSU_Radioactivity>(adapter);
        counter->activate(true);
        takeSent();
    }
    rad::CQXRChannel_Counter* channel() { return dynamic_cast<rad::CQXRChannel_Counter*>(counter->getChannel(0)); }
    static std::string gateChange(const std::string& index, const char* field = "range")
    {
        return R"({"additional":{"channelField":1},"diffs":[{"path":["channels",0,")" + std::string(field) +
               R"("],"lhs":)" + index + "}]}";
    }
    bool buzzerOn()
    {
        bool on = false;
        sensor.inspectKind([&](sim::CQuivoKindBehaviour* b) { on = static_cast<sim::CRadioactivityBehaviour*>(b)->buzzerOn; });
        return on;
    }

    CQXRSU_Radioactivity* counter = nullptr;
};

}  // namespace

TEST_F(RadioactivityUnit, ActivationGivesOneCounterInModeZero)
{
    counter = attachSensor<CQXRSU_Radioactivity>(adapter);
    EXPECT_FALSE(counter->setSensorMode(0));
    EXPECT_EQ(counter->getSensorMode(), -1);
    activate();
    EXPECT_EQ(counter->getSensorType(), 10025);
    EXPECT_FLOAT_EQ(counter->getMaxRate(), 100.0f);
    ASSERT_EQ(counter->getChannelCount(0), 1);
    ASSERT_TRUE(channel());
    EXPECT_EQ(channel()->getValueUnit(), 51);
    EXPECT_EQ(channel()->getGateTime(), 0);  // configured by the sensor's reply
    EXPECT_EQ(adapter->getChannelMask(), 1);
    EXPECT_EQ(counter->getSensorMode(), 0);
    EXPECT_FLOAT_EQ(counter->sampleIndexScale(), 1.0f);

    EXPECT_THROW(counter->setSensorMode(2), std::invalid_argument);
    EXPECT_FALSE(counter->setSensorModeByName("1"));
    EXPECT_EQ(counter->getSensorMode(), 0);
}

TEST_F(RadioactivityUnit, AGateTimeScalesCountsAndSampleIndexes)
{
    activate();
    ASSERT_EQ(adapter->setMeasuringRateInHz(0, 2.0f, 1), 1);
    takeSent();
    counter->applySettingsDiff(parseJson(gateChange("3")));
    EXPECT_EQ(adapter->gateCode(), 11);
    EXPECT_FLOAT_EQ(counter->sampleIndexScale(), 10.0f);
    EXPECT_EQ(channel()->getGateTime(), 5);
    EXPECT_EQ(channel()->getRange(), 0);  // the display range stays
    EXPECT_TRUE(takeSent().empty());     // counts from the next start

    // One count per 5 s period; each sample advances the index by 2 Hz x 5 s.
    adapter->setMode(1);
    counter->setMode(1);
    adapter->startRecording();
    EXPECT_EQ(takeSent(), std::vector<std::string>{"c1030b"});
    advance(5000ms);
    EXPECT_EQ(counter->readValues(), 0);
    ASSERT_EQ(counter->getSamples().first, 1);
    const float raw = channel()->getRawValue();
    EXPECT_GT(raw, 0.0f);
    EXPECT_FLOAT_EQ(counter->getSamples().second[0], raw / 5.0f);
    advance(5000ms);
    EXPECT_EQ(counter->readValues(), 10);
    EXPECT_FLOAT_EQ(counter->getSamples().second[0], channel()->getRawValue() / 5.0f);

    // Index 0: no gate, per minute, plain indexes.
    counter->applySettingsDiff(parseJson(gateChange("0")));
    EXPECT_EQ(adapter->gateCode(), 0);
    EXPECT_FLOAT_EQ(counter->sampleIndexScale(), 1.0f);
    EXPECT_EQ(channel()->getGateTime(), 0);
}

TEST_F(RadioactivityUnit, AFreshCalculatorDividesByTheGateTimeInForce)
{
    activate();
    ASSERT_EQ(adapter->setMeasuringRateInHz(0, 2.0f, 1), 1);
    const struct {
        const char* index;
        int code;
        int seconds;  // 0: per minute
    } gates[] = {{"1", 9, 1}, {"3", 11, 5}, {"6", 14, 60}, {"0", 0, 0}, {"5", 13, 20}};
    const std::vector<std::pair<const char*, std::function<void()>>> freshCalculators = {
        {"tare", [this] { counter->applySettingsDiff(parseJson(gateChange("true", "tare"))); }},
        {"untare", [this] { counter->applySettingsDiff(parseJson(gateChange("\"1\"", "untare"))); }},
        {"configuration reply",
         [this] {
             adapter->setChannelList({channel()});
             adapter->requestChannelInfo();
             ASSERT_TRUE(adapter->isChannelListEmpty());
         }},
        {"off and on", [this] {
             counter->activate(false);
             counter->activate(true);
         }},
    };
    for (const auto& gate : gates) {
        counter->applySettingsDiff(parseJson(gateChange(gate.index)));
        ASSERT_EQ(adapter->gateCode(), gate.code);
        for (const auto& [name, fresh] : freshCalculators) {
            SCOPED_TRACE(std::string("gate index ") + gate.index + ", " + name);
            fresh();
            ASSERT_TRUE(channel());
            EXPECT_EQ(channel()->getGateTime(), gate.seconds);
            EXPECT_EQ(adapter->gateCode(), gate.code);
            EXPECT_FLOAT_EQ(counter->sampleIndexScale(), gate.seconds == 0 ? 1.0f : 2.0f * gate.seconds);
            rad::CQXRValCalRadioactivity reference(51, 1, channel()->getCalibration());
            reference.setGateTime(gate.seconds);
            float expected = 600.0f;
            reference.calculate(expected);
            EXPECT_FLOAT_EQ(channel()->calculateValue(600.0f), expected);
        }
    }
}

TEST_F(RadioactivityUnit, AGateIndexItDoesNotHaveIsRefusedWithoutAChange)
{
    activate();
    counter->applySettingsDiff(parseJson(gateChange("4")));
    for (const char* bad : {"7", "-1", "\"two\""}) {
        // With a buzzer switch and an average in the same request.
        auto request = parseJson(R"({"additional":{"channelField":1,"buzzer":1},"diffs":[)"
                                 R"({"path":["channels",0,"average"],"lhs":5},)"
                                 R"({"path":["channels",0,"range"],"lhs":)" + std::string(bad) + "}]}");
        EXPECT_THROW(counter->applySettingsDiff(request), std::invalid_argument) << bad;
        EXPECT_EQ(adapter->gateCode(), 12) << bad;
        EXPECT_EQ(channel()->getGateTime(), 10) << bad;
        EXPECT_EQ(channel()->getAverage(), 1) << bad;
        EXPECT_TRUE(takeSent().empty()) << bad;
    }
    // A change naming no channel changes nothing either.
    counter->applySettingsDiff(parseJson(R"({"additional":{"channelField":1},"diffs":[)"
                                         R"({"path":["channels",3,"range"],"lhs":2}]})"));
    EXPECT_EQ(adapter->gateCode(), 12);
    // The average applies.
    counter->applySettingsDiff(parseJson(gateChange("4", "average")));
    EXPECT_EQ(channel()->getAverage(), 4);
}

TEST_F(RadioactivityUnit, BuzzerSwitchesAndSettingsReportItsState)
{
    activate();
    // A sensor that never answers: -1.
    intercept = [](const std::string& text) { return text == "cc0303"; };
    EXPECT_EQ(counter->getSettings().get<int>("sonder.BuzzerAvailable"), -1);
    intercept = {};
    takeSent();

    const struct {
        const char* buzzer;
        std::vector<std::string> sent;
        bool on;
    } cases[] = {
        {"1", {"cc0301"}, true}, {"0", {"cc0302"}, false}, {"1", {"cc0301"}, true},
        {"2", {"cc0302"}, false}, {"-1", {}, false},
    };
    for (const auto& c : cases) {
        // Without "diffs" too.
        counter->applySettingsDiff(parseJson(std::string(R"({"additional":{"buzzer":)") + c.buzzer + "}}"));
        std::vector<std::string> sent;
        for (auto& text : takeSent())
            if (text.rfind("cc", 0) == 0)
                sent.push_back(text);
        EXPECT_EQ(sent, c.sent) << c.buzzer;
        EXPECT_EQ(buzzerOn(), c.on) << c.buzzer;
    }
    counter->applySettingsDiff(parseJson("{}"));
    EXPECT_TRUE(takeSent().empty());
    // The sensor's state byte: 2 for off.
    EXPECT_EQ(counter->getSettings().get<int>("sonder.BuzzerAvailable"), 2);
}

TEST_F(RadioactivityUnit, AnOfflineReadLeavesTheScaleAsItWas)
{
    activate();
    adapter->setMeasuringRateInHz(0, 2.0f, 1);
    counter->applySettingsDiff(parseJson(gateChange("2")));
    ASSERT_FLOAT_EQ(counter->sampleIndexScale(), 4.0f);
    std::vector<float> times;
    std::vector<std::vector<float>> values;
    // The base refuses a rate of 0 at once.
    EXPECT_THROW(counter->readOfflineExperiment(0, times, values, "p", false, 0.0f), std::runtime_error);
    EXPECT_FLOAT_EQ(counter->sampleIndexScale(), 4.0f);
}
