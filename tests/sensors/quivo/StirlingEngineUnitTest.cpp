// The Stirling engine unit: its conversions, and the unit on the Stirling
// adapter against the simulated Stirling engine sensor (activation, recorded
// rows, idle values, settings changes and calibration).
#include "devices/quivo/USBQXRStirlingEngineAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoStirling.h"
#include "sensors/quivo/QXRSU_StirlingEngine.h"
#include "tests/core/ScriptedQxrAdapter.h"
#include "tests/devices/quivo/QuivoKindBridge.h"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace se = core::su_qxr_StirlingEngine;
namespace pt = boost::property_tree;
using core::CQXRSU_StirlingEngine;
using core::CUSBQXRStirlingEngineAdapter;
using se::CQXRValCalStirlingEngineTemperature;
using Message = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Builds a two-point record with an offset and a decimal count; all other fields keep their
// defaults.
QxrCalibrationRecord record(int offset, int raw1, int raw2, int value1, int value2, int decimals)
{
    QxrCalibrationRecord r;
    r.rawOffset = offset;
    r.rawPoint1 = raw1;
    r.rawPoint2 = raw2;
    r.valuePoint1 = value1;
    r.valuePoint2 = value2;
    r.decimals = decimals;
    return r;
}

// µV per raw step: thermocouple word t is t / 1000 mV.
const QxrCalibrationRecord kMicrovolts = record(0, 0, 1000, 0, 1000, 3);
// (t + 250) / 100 mV; word 3 = 250, word 4 = 1250.
const QxrCalibrationRecord kLimits = record(0, 0, 1000, 250, 1250, 2);

float temperature(QxrCalibrationRecord r, int thermocouple, int coldJunction, float offset = 0.0f)
{
    // The record's tareValue carries the offset stored on the sensor, which the conversion adds to
    // the result.
    r.tareValue = offset;
    CQXRValCalStirlingEngineTemperature calculator(8, 1, r);
    // pack merges the thermocouple word and the cold-junction word into the one float that
    // calculate expects.
    float value = CQXRValCalStirlingEngineTemperature::pack(thermocouple, coldJunction);
    return calculator.calculate(value);
}

// The working volume in cm³ at a crank angle in degrees.
double volumeAt(double degrees)
{
    // Degrees are converted to radians before the trigonometry. At 0° this gives (61209.684 -
    // 5399.613 - 490.874 * 47) / 1000 = 32.739, and at 180° it gives 43.538, matching the table
    // below.
    const double p = degrees * 0.017453292;
    const double s = std::sin(p);
    return (61209.684215426445 - 5399.61252361536 * std::cos(p) - 490.87386578321457 * std::sqrt(2209 - 121 * s * s)) /
           1000.0;
}

}  // namespace

TEST(StirlingEngineConversions, Temperatures)
{
    const struct {
        const char* name;
        QxrCalibrationRecord record;
        int thermocouple, coldJunction;
        float offset, expected, tolerance;
    } cases[] = {
        {"0 mV at a 0 °C junction", kMicrovolts, 0, 1004, 0.0f, 0.0f, 0.01f},
        {"4.096 mV", kMicrovolts, 4096, 1004, 0.0f, 99.96f, 0.02f},
        {"1.0 mV", kMicrovolts, 1000, 1004, 0.0f, 24.98f, 0.02f},
        // The forward function has no exponential term: not 25 °C.
        {"0 mV at a 25 °C junction", kMicrovolts, 0, 2133, 0.0f, 24.13f, 0.02f},
        {"junction below its table", kMicrovolts, 0, 12, 0.0f, -50.0f, 0.05f},
        {"negative thermocouple word", kMicrovolts, -1000, 1004, 0.0f, -25.86f, 0.02f},
        {"stored offset 0.8 K", kMicrovolts, 1000, 1004, 0.8f, 25.78f, 0.02f},
        {"below -5.891 mV: word 3 / 10", kLimits, -1000, 1004, 0.0f, 25.0f, 0.0f},
        {"above 54.886 mV: word 4", kLimits, 6000, 1004, 0.0f, 1250.0f, 0.0f},
        {"limit plus offset", kLimits, 6000, 1004, 0.5f, 1250.5f, 0.0f},
    };
    // Tolerances are in kelvin. The limit cases expect exact values because they bypass the
    // polynomial.
    for (const auto& c : cases)
        EXPECT_NEAR(temperature(c.record, c.thermocouple, c.coldJunction, c.offset), c.expected, c.tolerance)
            << c.name;
}

TEST(StirlingEngineConversions, AngleSpeedVolumeAndDifference)
{
    const auto convert = [](auto&& calculator, float raw) { return calculator.calculate(raw); };
    // Angle: one turn added to a negative angle, nothing taken off above 360°.
    const QxrCalibrationRecord unitGain = record(0, 0, 1, 0, 1, 0);
    const struct {
        float raw, expected;
    } angles[] = {{65526.0f, 350.0f}, {370.0f, 370.0f}, {65535.0f, 359.0f}, {90.0f, 90.0f}, {65000.0f, -176.0f}};
    for (const auto& a : angles)
        EXPECT_FLOAT_EQ(convert(se::CQXRValCalStirlingEnginePosition(72, 1, unitGain), a.raw), a.expected) << a.raw;

    // Speed from an all-zero record: revolutions per second times 60, no signed step.
    EXPECT_FLOAT_EQ(convert(se::CQXRValCalStirlingEngineSpeed(74, 1, {}), 25.0f), 1500.0f);
    // 40000 is kept unsigned: 40000 * 60 = 2400000.
    EXPECT_FLOAT_EQ(convert(se::CQXRValCalStirlingEngineSpeed(74, 1, {}), 40000.0f), 2400000.0f);

    const struct {
        float degrees, volume;
    } volumes[] = {{0.0f, 32.739f}, {180.0f, 43.538f}, {90.0f, static_cast<float>(volumeAt(90))},
                   {45.0f, static_cast<float>(volumeAt(45))}};
    // Each volume is evaluated at the angle passed in as the raw value. 90° and 45° are compared
    // against volumeAt.
    for (const auto& v : volumes)
        EXPECT_NEAR(convert(se::CQXRValCalStirlingEngineVolume(73, 1, {}), v.degrees), v.volume, 5e-4f) << v.degrees;

    // Built without an adapter: updateDifference only computes, and stores the first temperature
    // minus the second, less any tare.
    se::CQXRChannel_StirlingEngineTempDiff difference(nullptr, 7);
    EXPECT_FLOAT_EQ(difference.updateDifference(80.5f, 20.25f), 60.25f);
    EXPECT_FLOAT_EQ(difference.getValue(), 60.25f);
    difference.setTareValue(60.25f);
    // With a tare of 60.25, the same pair gives 80.5 - 20.25 - 60.25 = 0.
    EXPECT_FLOAT_EQ(difference.updateDifference(80.5f, 20.25f), 0.0f);
}

namespace {

class StirlingUnit : public quivotest::KindBridge<CUSBQXRStirlingEngineAdapter> {
protected:
    StirlingUnit() : KindBridge(50968, 21) {}
    ~StirlingUnit() override
    {
        // Only cases that called start, or built the unit themselves, are switched off and
        // detached before the base class releases the adapter.
        if (stirling) {
            stirling->activate(false);
            adapter->setSensor(nullptr);
        }
    }

    // Identifies the sensor and switches the unit on.
    void start()
    {
        // The order matters: the sensor is identified first, the unit is attached to the adapter,
        // and only then switched on, which requests the channels and offsets.
        connect();
        stirling = std::make_shared<CQXRSU_StirlingEngine>(adapter);
        adapter->setSensor(stirling);
        stirling->activate(true);
    }
    sim::CStirlingBehaviour& behaviour()
    {
        // Precondition: the simulated sensor must be of the Stirling kind. Otherwise kind stays
        // null and the returned reference is invalid.
        sim::CStirlingBehaviour* kind = nullptr;
        sensor.inspectKind([&](sim::CQuivoKindBehaviour* b) { kind = dynamic_cast<sim::CStirlingBehaviour*>(b); });
        return *kind;
    }
    core::CQxrChannel* channel(int index) { return stirling->getChannel(index); }
    // The value channel `index` gives the packed or plain raw value.
    float converted(int index, float raw)
    {
        // Converts through the channel's current calibration, stored offset and tare, and returns
        // the resulting reading.
        channel(index)->calculateValue(raw);
        return channel(index)->getValue();
    }
    float temperatureOf(int channelNumber, long long set)
    {
        // The simulator's word holds the thermocouple reading in its low 16 bits and the cold
        // junction in its high 16 bits. They are repacked as the channel expects.
        const std::uint32_t word = sim::CStirlingBehaviour::sampleWord(channelNumber, set);
        return converted(channelNumber - 1, CQXRValCalStirlingEngineTemperature::pack(word & 0xFFFF, word >> 16));
    }
    void apply(const std::string& json)
    {
        std::istringstream text(json);
        pt::ptree tree;
        pt::read_json(text, tree);
        stirling->applySettingsDiff(tree);
    }
    // Records `sets` sample sets at 1000 Hz with the mask; the values read.
    std::vector<float> recordRows(int mask, int sets)
    {
        // The mask selects the unit channels in the rows.
        stirling->setChannelMask(0, mask);
        stirling->setMode(1);
        // At 1000 Hz, advancing `sets` milliseconds yields `sets` sample sets.
        EXPECT_EQ(adapter->setMeasuringRateInHz(0, 1000.0f, 7), 1);
        EXPECT_EQ(adapter->startRecording(), 1);
        advance(std::chrono::milliseconds(sets));
        EXPECT_GE(stirling->readValues(), 0);
        const auto [count, values] = stirling->getSamples();
        std::vector<float> out(values, values + count);
        adapter->stopRecording();
        // Recording is stopped and the mode set back to 0, so a following call starts from the
        // idle state.
        stirling->setMode(0);
        return out;
    }

    std::shared_ptr<CQXRSU_StirlingEngine> stirling;
};

}  // namespace

TEST_F(StirlingUnit, ActivationBuildsSevenChannelsAndReadsTheStoredOffsets)
{
    connect();
    // Set before switch-on because activation reads the stored offsets. 8 is read as tenths of a
    // kelvin, which is where the 0.8 K below comes from.
    behaviour().calibration[1] = 8;  // the sensor keeps 0.8 K for thermocouple 2
    stirling = std::make_shared<CQXRSU_StirlingEngine>(adapter);
    adapter->setSensor(stirling);
    stirling->activate(true);

    ASSERT_EQ(stirling->getChannelCount(0), 7);
    // Channel order: two temperatures, angle, two further sensor channels, volume, and temperature
    // difference. The first five come from the sensor and the last two are computed.
    const int units[] = {8, 8, 72, 65, 74, 73, 9};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(channel(i)->getChannelNumber(), i + 1);
        EXPECT_EQ(channel(i)->getValueUnit(), units[i]) << i;
    }
    // Channels 1 to 5 configured by the sensor; the computed ones keep theirs.
    EXPECT_EQ(channel(0)->getCalibration().rawOffset, 612);
    EXPECT_EQ(channel(2)->getCalibration().rawPoint2, 3600);
    EXPECT_TRUE(adapter->channelInfoComplete());
    EXPECT_EQ(stirling->getActiveChannelCount(1), 7);
    // 127 has all seven channel bits set.
    EXPECT_EQ(adapter->getChannelMask(), 127);
    EXPECT_EQ(stirling->getSensorMode(), 0);
    EXPECT_EQ(stirling->getMaxMeasuringRate(), 5000.0f);
    const auto sentTexts = takeSent();
    // Each of the two requests appears exactly once in the activation's traffic.
    EXPECT_EQ(std::count(sentTexts.begin(), sentTexts.end(), "EE0601010000"), 1);
    EXPECT_EQ(std::count(sentTexts.begin(), sentTexts.end(), "EE0602010000"), 1);
    // The offsets come after the configuration, which carries none: they stay.
    const float packed = CQXRValCalStirlingEngineTemperature::pack(700, 2133);
    // Only the second thermocouple carries the stored 0.8 K. Subtracting the offset-free
    // conversion of the same record isolates it.
    EXPECT_NEAR(converted(1, packed) - temperature(channel(1)->getCalibration(), 700, 2133), 0.8f, 1e-4f);
    EXPECT_NEAR(converted(0, packed) - temperature(channel(0)->getCalibration(), 700, 2133), 0.0f, 1e-4f);

    // Off: the channels go and the adapter holds none of them.
    stirling->activate(false);
    EXPECT_EQ(stirling->getChannelCount(0), 0);
    EXPECT_TRUE(adapter->channelInfoComplete());
    // -1 signals that a switched-off unit reads nothing.
    EXPECT_EQ(stirling->readCurrentValues(), -1);
    // Changes after that reach no destroyed channel.
    EXPECT_NO_THROW(apply(R"({"additional":{"channelField":1,"calibrationStatus":0,"calibrationType":1,
        "channelNumber":0,"sollValue1":25,"istValue1":24},
        "diffs":[{"path":["channels","6","tare"],"lhs":true}]})"));
    EXPECT_NO_THROW(stirling->sendAdapterValue(1, 5.0f));
}

TEST_F(StirlingUnit, RecordedRowsHoldTheActiveChannelsAndTheDerivedOnes)
{
    start();
    // All seven: each row takes seven raw values (two per temperature).
    const std::vector<float> all = recordRows(127, 10);
    ASSERT_EQ(all.size(), 70u);
    EXPECT_EQ(stirling->rowWidth(), 7);
    for (int row = 0; row < 10; ++row) {
        const float* v = all.data() + 7 * row;
        const float angle = 45.0f * static_cast<float>(row % 8);
        EXPECT_FLOAT_EQ(v[2], angle) << row;
        EXPECT_NEAR(v[5], volumeAt(angle), 1e-4) << row;
        // Channel 4 reads the raw word in tenths and channel 5 reads it times 6, matching the
        // sensor's records.
        EXPECT_FLOAT_EQ(v[3], static_cast<float>(sim::CStirlingBehaviour::sampleWord(4, row)) / 10.0f) << row;
        EXPECT_FLOAT_EQ(v[4], static_cast<float>(sim::CStirlingBehaviour::sampleWord(5, row)) * 6.0f) << row;
        // The last column is always the first temperature minus the second, computed from that
        // same row.
        EXPECT_NEAR(v[6], v[0] - v[1], 1e-4) << row;
    }
    EXPECT_NEAR(all[0], temperatureOf(1, 0), 1e-4);
    EXPECT_NEAR(all[1], temperatureOf(2, 0), 1e-4);
    // The simulator keeps thermocouple 1 hot and thermocouple 2 near room temperature. This makes
    // a swapped pair visible.
    EXPECT_GT(all[0], 55.0f);
    EXPECT_LT(all[1], 35.0f);

    // Subsets: the sensor channels they need are asked for, the rows hold
    // only the active channels in channel order.
    const struct {
        int mask;
        const char* start;
        int width;
    } subsets[] = {{0x40, "a2040102", 1}, {0x20, "a20303", 1}, {0x25, "a2040103", 3}};
    for (const auto& s : subsets) {
        takeSent();
        const std::vector<float> rows = recordRows(s.mask, 8);
        const auto sentTexts = takeSent();
        // Only the presence of each mask's expected request is checked, not the whole traffic.
        EXPECT_NE(std::find(sentTexts.begin(), sentTexts.end(), s.start), sentTexts.end()) << s.mask;
        EXPECT_EQ(stirling->rowWidth(), s.width);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(8 * s.width)) << s.mask;
        for (int row = 0; row < 8; ++row) {
            const float* v = rows.data() + s.width * row;
            const float angle = 45.0f * static_cast<float>(row % 8);
            if (s.mask == 0x40)
                EXPECT_NEAR(v[0], temperatureOf(1, row) - temperatureOf(2, row), 1e-4) << row;
            else if (s.mask == 0x20)
                EXPECT_NEAR(v[0], volumeAt(angle), 1e-4) << row;
            else
                EXPECT_EQ((std::vector<float>{v[0], v[1], v[2]}),
                          (std::vector<float>{temperatureOf(1, row), angle, converted(5, angle)}));
        }
    }
}

TEST_F(StirlingUnit, FramesWithoutWholeRowsGiveOnlyWholeRows)
{
    start();
    stirling->setChannelMask(0, 0x05);  // temperature 1 and angle
    stirling->setMode(1);
    adapter->setMeasuringRateInHz(0, 1000.0f, 2);
    adapter->startRecording();
    // Temperature block of three words (one and a half samples), angle block of two.
    adapter->onDataReceived(
        Message{0xB2, 19, 2, 1, 3, 1, 6, 0x64, 0x02, 0x55, 0x08, 0x70, 0x02, 1, 4, 0x10, 0x0E, 0x08, 0x07});
    ASSERT_GE(stirling->readValues(), 0);
    const auto [count, values] = stirling->getSamples();
    // One row of two values: the half sample at the end of the temperature block is dropped, not
    // carried into a row.
    ASSERT_EQ(count, 2);
    EXPECT_FLOAT_EQ(values[1], 360.0f);  // raw 0x0E10
    // The temperature is compared against the channel's own conversion of the first sample's
    // words.
    EXPECT_NEAR(values[0], converted(0, CQXRValCalStirlingEngineTemperature::pack(0x264, 0x855)), 1e-4);
}

TEST_F(StirlingUnit, IdleValuesComputeVolumeFromWholeDegreesAndTheDifference)
{
    start();
    // The sensor reads 90.7° (raw 907): the volume is that of 90°.
    intercept = [this](const std::string& text) {
        // Only texts starting with A3 are answered. Returning true keeps them from the simulator,
        // and all other traffic passes through.
        if (text.rfind("A3", 0) != 0)
            return false;
        adapter->onDataReceived(Message{0xB3, 32, 5, 1, 2, 3, 4, 5,    //
                                        1, 4, 0x64, 0x03, 0x55, 0x08,  // t 0x364, junction 2133
                                        1, 4, 0x64, 0x02, 0x55, 0x08,  // t 612
                                        1, 2, 0x8B, 0x03, 1, 2, 0xF5, 0x03, 1, 2, 0x14, 0x00});
        return true;
    };
    // The poll skips its first rounds after the channel request of the activation.
    int answer = -1;
    // Up to twelve rounds are allowed because the first polls after activation give -1. The loop
    // ends at the first other answer.
    for (int round = 0; round < 12 && answer == -1; ++round)
        answer = stirling->readCurrentValues();
    ASSERT_EQ(answer, 0);
    EXPECT_NEAR(channel(2)->getValue(), 90.7f, 1e-4);
    // The volume uses the whole-degree part of 90.7, so it equals volumeAt(90) and differs from
    // volumeAt(90.7).
    EXPECT_NEAR(channel(5)->getValue(), volumeAt(90), 1e-4);
    EXPECT_NE(channel(5)->getValue(), static_cast<float>(volumeAt(90.7)));
    EXPECT_FLOAT_EQ(channel(3)->getValue(), 101.3f);
    EXPECT_FLOAT_EQ(channel(4)->getValue(), 120.0f);
    const float first = channel(0)->getValue();
    const float second = channel(1)->getValue();
    EXPECT_NEAR(second, 25.0f, 1.5f);
    EXPECT_GT(first, second);
    // The difference channel is computed from the two temperatures of the same poll.
    EXPECT_FLOAT_EQ(channel(6)->getValue(), first - second);
}

TEST_F(StirlingUnit, SettingsOfferNoRateAtOrAbove5000Hz)
{
    start();
    const pt::ptree settings = stirling->getSettings();
    // The offered list starts at 2000: 5000 is the maximum rate yet is not offered.
    EXPECT_EQ(settings.get<std::string>("sonder.measurerates"), "[2000,1000,500,200,100,50,20,10,5,2,1]");
    EXPECT_EQ(settings.get<float>("sonder.rate.max"), 5000.0f);
    EXPECT_EQ(settings.get<float>("sonder.rate.min"), 1.0f);
    EXPECT_EQ(stirling->getMaxMeasuringRate(), 5000.0f);
    // One settings entry per channel, seven in all.
    EXPECT_EQ(settings.get_child("channels").size(), 7u);
}

TEST_F(StirlingUnit, AngleTareSendsTheOffsetToTheNextMark)
{
    start();
    const struct {
        QxrCalibrationRecord record;
        const char* tare;
        const char* sent;
    } cases[] = {
        // Word 3 = 30, 0.1° per step: offset 3300; raw 4000 sends 700.
        {record(0, 0, 1000, 30, 130, 0), "tare", "A70503BC02"},
        {record(0, 0, 1000, 30, 130, 0), "untare", "A70503BC02"},
        // Equal raw points, or equal angles: offset 2048, raw 4000 sends 1952.
        {record(0, 500, 500, 30, 130, 0), "tare", "A70503A007"},
        {record(0, 0, 1000, 30, 30, 0), "tare", "A70503A007"},
    };
    for (const auto& c : cases) {
        // Each case replaces the angle record and converts raw 4000, which the tare then uses.
        channel(2)->setCalibration(c.record);
        channel(2)->calculateValue(4000.0f);
        takeSent();
        apply(std::string(R"({"additional":{"channelField":1},"diffs":[{"path":["channels","2",")") + c.tare +
              R"("],"lhs":true}]})");
        // Exactly one text is sent per diff. Tare and untare send the same offset.
        EXPECT_EQ(takeSent(), (std::vector<std::string>{c.sent})) << c.tare;
        // The tare leaves the adapter in mode 0.
        EXPECT_EQ(adapter->getMode(), 0);
    }
}

TEST_F(StirlingUnit, TemperatureDifferenceTare)
{
    start();
    // setValue stands in for converted readings, so the difference tare works on 80.5 and 20.25.
    channel(0)->setValue(80.5f);
    channel(1)->setValue(20.25f);
    auto* difference = dynamic_cast<se::CQXRChannel_StirlingEngineTempDiff*>(channel(6));
    ASSERT_TRUE(difference);
    apply(R"({"additional":{"channelField":1},"diffs":[{"path":["channels","6","tare"],"lhs":true}]})");
    // The tare stores the current difference, 80.5 - 20.25 = 60.25, as its offset.
    EXPECT_FLOAT_EQ(difference->getTareOffset(), 60.25f);
    EXPECT_FLOAT_EQ(difference->updateDifference(80.5f, 20.25f), 0.0f);
    apply(R"({"additional":{"channelField":1},"diffs":[{"path":["channels","6","untare"],"lhs":true}]})");
    // Untare clears the offset back to 0.
    EXPECT_FLOAT_EQ(difference->getTareOffset(), 0.0f);
    // A temperature's own tare zeroes its reading and keeps its stored offset.
    channel(0)->setTare(true);
    EXPECT_FLOAT_EQ(channel(0)->getValue(), 0.0f);
    channel(0)->setTare(false);
    EXPECT_FLOAT_EQ(channel(0)->getValue(), 80.5f);
}

TEST_F(StirlingUnit, ThermocoupleCalibrationWritesAndReadsBackTheOffset)
{
    start();
    const float packed = CQXRValCalStirlingEngineTemperature::pack(700, 2133);
    const float before = converted(1, packed);
    takeSent();
    // Mode and diffs of a calibration request are not applied.
    apply(R"({"additional":{"channelField":1,"mode":1,"calibrationStatus":0,"calibrationType":1,"channelNumber":1,
        "sollValue1":25.0,"istValue1":24.2},"diffs":[{"path":["channels","1","unit"],"lhs":3}]})");
    // The requested 25 minus the measured 24.2 gives 0.8 K. This is written as 8, then read back;
    // the conversion picks up the new offset.
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"EE0602000800", "EE0602010000"}));
    EXPECT_EQ(behaviour().calibration[1], 8);
    EXPECT_NEAR(converted(1, packed) - before, 0.8f, 1e-4);
    EXPECT_EQ(stirling->getSensorMode(), 0);
    // The calibration request ignores its own diffs and mode: the unit stays 8 and the mode stays
    // 0.
    EXPECT_EQ(channel(1)->getValueUnit(), 8);

    // Reset of the first thermocouple's stored offset.
    apply(R"({"additional":{"calibrationStatus":0,"calibrationType":3,"channelNumber":0}})");
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"EE0601000000", "EE0601010000"}));
    // calibrationType 3 on channel number 0 clears only that thermocouple's offset, and the
    // readback follows the write.
    EXPECT_EQ(behaviour().calibration[0], 0);
    // The second thermocouple keeps its offset.
    EXPECT_NEAR(converted(1, packed) - before, 0.8f, 1e-4);

    // Channel number 2 is no thermocouple: mode and diffs apply.
    apply(R"({"additional":{"channelField":1,"mode":1,"calibrationStatus":0,"calibrationType":1,"channelNumber":2,
        "sollValue1":25.0,"istValue1":24.2},"diffs":[{"path":["channels","3","decimalplaces"],"lhs":0}]})");
    // For channel number 2 the request is handled as ordinary settings: mode 1 and the diff apply,
    // and no EE text is sent.
    EXPECT_EQ(stirling->getSensorMode(), 1);
    EXPECT_EQ(channel(3)->getDecimalPlaces(), 0);
    for (const auto& text : takeSent())
        EXPECT_NE(text.rfind("EE", 0), 0u) << text;

    // Without a channel number the request is refused before anything is sent.
    EXPECT_THROW(apply(R"({"additional":{"calibrationStatus":0,"calibrationType":1,"resetCompleteSensor":true,
        "sollValue1":25.0,"istValue1":24.2}})"),
                 std::runtime_error);
    // The missing channel number throws before any text is sent, even with resetCompleteSensor
    // set.
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(StirlingUnit, RestoreAndStopOfTheAngleCalibration)
{
    start();
    takeSent();
    apply(R"({"additional":{"resetCompleteSensor":true,"calibrateAngle":true}})");
    const auto sentTexts = takeSent();
    // The restore sends seven texts: the four configuration texts, then one more text, then the
    // two offset readbacks.
    ASSERT_EQ(sentTexts.size(), 7u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sentTexts[i], CUSBQXRStirlingEngineAdapter::kConfiguration[i]);
    EXPECT_EQ(sentTexts[4], "a502");
    EXPECT_EQ(sentTexts[5], "EE0601010000");
    EXPECT_EQ(sentTexts[6], "EE0602010000");
    EXPECT_EQ(behaviour().configurationsWritten, 4);
    // The configuration's angle record is in force.
    EXPECT_EQ(channel(2)->getCalibration().rawOffset, 2695);

    // Stop with diffs: the adapter leaves its busy mode, then the diffs apply.
    adapter->setMode(4);
    apply(R"({"additional":{"channelField":1,"stopAngleCalibration":true},
        "diffs":[{"path":["channels","4","lineType"],"lhs":2}]})");
    // The stop returns the adapter to mode 0 before the lineType diff is applied.
    EXPECT_EQ(adapter->getMode(), 0);
    EXPECT_EQ(channel(4)->getLineType(), 2);
}

// With another adapter the unit sends nothing of its own and still converts.
TEST(StirlingUnitElsewhere, AnotherAdapterGetsNoStirlingCommands)
{
    // This adapter is not the Stirling adapter, so the unit's Stirling-specific commands have
    // nowhere to go.
    auto adapter = std::make_shared<ScriptedQxrAdapter>();
    auto* unit = core::attachSensor<CQXRSU_StirlingEngine>(adapter);
    unit->activate(true);
    // Activation still builds all seven channels on this adapter.
    ASSERT_EQ(unit->getChannelCount(0), 7);
    std::istringstream text(R"({"additional":{"channelField":1,"stopAngleCalibration":true},
        "diffs":[{"path":["channels","4","lineType"],"lhs":5}]})");
    pt::ptree tree;
    pt::read_json(text, tree);
    unit->applySettingsDiff(tree);
    EXPECT_NE(unit->getChannel(4)->getLineType(), 5);  // the stop ends the handler
    unit->sendAdapterValue(1, 5.0f);
    // No offset reached the adapter from sendAdapterValue.
    EXPECT_TRUE(adapter->offsets.empty());
    adapter->setSensor(nullptr);
}
