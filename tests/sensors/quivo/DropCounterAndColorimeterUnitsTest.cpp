// The drop counter and colorimeter units on their adapters, linked to the
// simulated sensors at the transport seam.
#include "core/QxrBleDevice.h"
#include "devices/quivo/QxrBleColorimeterAdapter.h"
#include "devices/quivo/QxrBleDropCounterAdapter.h"
#include "sensors/quivo/QXRSU_Colorimeter.h"
#include "sensors/quivo/QXRSU_dropcounter.h"
#include "tests/devices/quivo/SimulatedSensorBridge.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace pt = boost::property_tree;
using core::CQXRSU_Colorimeter;
using core::CQXRSU_dropcounter;
using core::CQxrChannel;
using Message = std::vector<std::uint8_t>;
using testsupport::parseJson;
using namespace std::chrono_literals;

namespace {

Message dropFrame(std::uint32_t indicator, std::uint32_t ms = 250)
{
    Message m{0xB2, 18, 1, 1, 0x60, 8};
    for (std::uint32_t v : {ms, indicator, 0u})
        for (int i = 0; i < 4; ++i)
            m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return m;
}

// pH and temperature raws in one frame.
Message measurement(std::uint16_t ph, std::uint16_t temperature)
{
    // Each raw value is written low byte first: 7000, which is 0x1B58, becomes 0x58 then 0x1B.
    return {0xB2, 17, 2, 2, 3, 0x01, 2, static_cast<std::uint8_t>(ph), static_cast<std::uint8_t>(ph >> 8),
            0x01, 2, static_cast<std::uint8_t>(temperature), static_cast<std::uint8_t>(temperature >> 8), 0, 0, 0, 0};
}

}  // namespace

TEST(DropCounterCalculators, TemperatureFromTheElementsTable)
{
    QxrCalibrationRecord record;
    core::su_qxr_dropcounter::CQXRValCalDropTemp temperature(8, 1, record);
    const std::vector<std::pair<float, float>> cases = {{900, 0}, {1797, 20}, {1820, 20.5f}, {3000, 40}};
    for (auto [raw, expected] : cases) {
        float v = raw;
        EXPECT_NEAR(temperature.calculate(v), expected, 1e-3) << raw;
    }
    core::su_qxr_dropcounter::CQXRValCaldropcountertime time(4, 1, record);
    float ms = 2500;
    EXPECT_FLOAT_EQ(time.calculate(ms), 2.5f);
}

class DropCounterUnitTest : public ::testing::Test {
protected:
    // The bridge is a member with a default initializer, so it is already built when the
    // constructor body attaches the unit to its adapter.
    DropCounterUnitTest() { unit = core::attachSensor<CQXRSU_dropcounter>(bridge.adapter); }

    // Records the frames, one hand-off each; the values of every read.
    std::vector<std::vector<float>> record(const std::vector<Message>& frames)
    {
        // Each frame is followed by exactly one readValues. The samples from getSamples (a count
        // and a pointer) are copied into a vector per read, so an empty vector means that read
        // produced no sample.
        std::vector<std::vector<float>> reads;
        for (const Message& frame : frames) {
            bridge.adapter->onDataReceived(frame);
            unit->readValues();
            const auto [count, samples] = unit->getSamples();
            reads.emplace_back(samples, samples + count);
        }
        return reads;
    }
    void startRecording()
    {
        // The unit is told first, then the adapter starts. Clearing the sink stops the simulated
        // sensor's own frames, so only the test's frames arrive.
        unit->onRecordingStarted();
        bridge.adapter->startRecording();
        bridge.sensor.setSink({});  // the frames come from the test
    }

    quivotest::SimulatedSensorBridge<core::CQxrBleDropCounterAdapter> bridge{11036};
    CQXRSU_dropcounter* unit = nullptr;
};

TEST_F(DropCounterUnitTest, ActivationConfiguresTheChannelsAndIdleValuesShowThem)
{
    // Before activation, the unit already reports its type, a maximum rate of 50 and mode 1.
    EXPECT_EQ(unit->getSensorType(), 11036);
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 50.0f);
    EXPECT_EQ(unit->getSensorMode(), 1);
    unit->activate(true);
    const auto texts = bridge.texts();
    for (const char* text : {"cb040101", "c70314", "a502"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    // Activation lists three channels with value units 1, 22 and 8. The idle read shows 0 drops,
    // pH 7 and 20 degrees from the simulator.
    ASSERT_EQ(unit->getChannelCount(0), 3);
    EXPECT_EQ(unit->getChannel(0)->getValueUnit(), 1);
    EXPECT_EQ(unit->getChannel(1)->getValueUnit(), 22);
    EXPECT_EQ(unit->getChannel(2)->getValueUnit(), 8);
    EXPECT_EQ(unit->getChannel(1)->getCalibration().rawPoint2, 14000);  // the sensor's pH record
    EXPECT_EQ(unit->getChannel(0)->getCalibration().sampleType, 0x60);
    EXPECT_EQ(unit->dropTimeChannel()->getCalibration().channelNumber, 1);  // the 0x60 record

    ASSERT_GE(unit->readCurrentValues(), 0);
    EXPECT_FLOAT_EQ(unit->getChannel(0)->getValue(), 0.0f);
    EXPECT_NEAR(unit->getChannel(1)->getValue(), 7.0f, 1e-4);
    EXPECT_NEAR(unit->getChannel(2)->getValue(), 20.0f, 1e-4);

    unit->activate(false);
    // Deactivation frees the channels. A reply that arrives afterwards finds no channel, and
    // readCurrentValues returns -1.
    EXPECT_EQ(unit->getChannelCount(0), 0);
    // No reply reaches a freed channel.
    EXPECT_EQ(unit->channelForId(0x14, 1), nullptr);
    EXPECT_EQ(unit->channelForId(0x60, 0), nullptr);
    bridge.adapter->onDataReceived(Message{0xB5, 23, 2, 0x14, 2, 0, 0, 0, 0, 0xB0, 0x36, 0, 0, 0x80, 0x78, 5, 0x80,
                                           0, 0, 0x80, 0x78, 5, 0x80});
    EXPECT_EQ(unit->readCurrentValues(), -1);
}

TEST_F(DropCounterUnitTest, CountsDropsAndTurnsThemIntoVolumes)
{
    unit->activate(true);

    // Mode 0: one count per indicator 0, and whole rows of the measurements.
    ASSERT_TRUE(unit->setSensorMode(0));
    startRecording();
    auto reads = record({dropFrame(1), dropFrame(0), dropFrame(1), dropFrame(0), measurement(7000, 1797)});
    EXPECT_TRUE(reads[0].empty());
    ASSERT_EQ(reads[1].size(), 3u);
    EXPECT_FLOAT_EQ(reads[1][0], 1.0f);
    EXPECT_FLOAT_EQ(reads[3][0], 2.0f);
    EXPECT_FLOAT_EQ(unit->lastDropValue(), 2.0f);
    EXPECT_FLOAT_EQ(unit->dropTimeChannel()->getValue(), 0.25f);
    ASSERT_EQ(reads[4].size(), 3u);
    EXPECT_FLOAT_EQ(reads[4][0], 2.0f);
    EXPECT_NEAR(reads[4][1], 7.0f, 1e-4);
    EXPECT_NEAR(reads[4][2], 20.0f, 1e-4);

    // Mode 1: a drop gives one volume point with the next measurement.
    ASSERT_TRUE(unit->setSensorMode(1));
    startRecording();
    // In mode 1, the drop alone gives nothing. The next measurement gives a 0.05 volume point with
    // pH 7.5 and 20.5 degrees, and a second measurement without a new drop gives nothing. After
    // the stop, channel 0 keeps the volume 0.05.
    reads = record({dropFrame(1), dropFrame(0), measurement(7500, 1820), measurement(7500, 1820)});
    EXPECT_TRUE(reads[0].empty());
    EXPECT_TRUE(reads[1].empty());
    EXPECT_TRUE(unit->volumePending() == false);
    ASSERT_EQ(reads[2].size(), 3u);
    EXPECT_NEAR(reads[2][0], 0.05f, 1e-6);
    EXPECT_NEAR(reads[2][1], 7.5f, 1e-4);
    EXPECT_NEAR(reads[2][2], 20.5f, 1e-3);
    EXPECT_TRUE(reads[3].empty());
    unit->onRecordingStopped();
    EXPECT_NEAR(unit->getChannel(0)->getValue(), 0.05f, 1e-6);

    // Mode 2: the stop leaves the count channel alone; idle shows 0.
    ASSERT_TRUE(unit->setSensorMode(2));
    startRecording();
    // Two drops in mode 2 give 0.1, which is 0.05 per drop. After the stop, channel 0 keeps the
    // value set by hand rather than being reset.
    record({dropFrame(1), dropFrame(0), dropFrame(1), dropFrame(0)});
    EXPECT_NEAR(unit->lastDropValue(), 0.1f, 1e-6);
    unit->getChannel(0)->setValue(-3.0f);
    unit->onRecordingStopped();
    EXPECT_FLOAT_EQ(unit->getChannel(0)->getValue(), -3.0f);
}

TEST_F(DropCounterUnitTest, SettingsKeepVolumesAndAskFlags)
{
    unit->activate(true);
    // The diff sets dropVolume to 0.1. endVolume "x" is not a number, so the 10 already in place
    // stays. The ask flag key is spelled as the unit reads it. The color is taken from the diff's
    // lhs.
    unit->applySettingsDiff(parseJson(R"({"additional":{"channelField":1,"dropVolume":0.1,"endVolume":"x",)"
                                      R"("allwaysAskforDropVolume":true},)"
                                      R"("diffs":[{"path":["channels","1","color"],"lhs":"#123456"}]})"));
    EXPECT_FLOAT_EQ(unit->dropVolume(), 0.1f);
    EXPECT_FLOAT_EQ(unit->endVolume(), 10.0f);
    EXPECT_TRUE(unit->askForDropVolume());
    EXPECT_FALSE(unit->askForEndVolume());
    EXPECT_EQ(unit->getChannel(1)->getDescription().color, "#123456");
    // A mode change keeps the drop volume but clears the ask flag.
    unit->applySettingsDiff(parseJson(R"({"additional":{"mode":0}})"));
    EXPECT_FLOAT_EQ(unit->dropVolume(), 0.1f);
    EXPECT_FALSE(unit->askForDropVolume());
    EXPECT_EQ(unit->getSensorMode(), 0);

    // The settings tree holds the mode and the drop volume, has no rate entry and lists all three
    // channels.
    const pt::ptree settings = unit->getSettings();
    EXPECT_EQ(settings.get<int>("sonder.mode"), 0);
    EXPECT_FLOAT_EQ(settings.get<float>("sonder.dropVolume"), 0.1f);
    EXPECT_FALSE(settings.get_child_optional("sonder.rate"));
    EXPECT_EQ(settings.get_child("channels").size(), 3u);
}

TEST_F(DropCounterUnitTest, CalibrationGoesToTheChannelItNames)
{
    unit->activate(true);
    ASSERT_GE(unit->readCurrentValues(), 0);  // pH raw 7000
    bridge.clearTexts();
    // Two points on the pH channel (list position 1): raws 7000 and 7000 + 0
    // are refused by nobody; the record goes out as the sensor's channel 2.
    unit->applySettingsDiff(parseJson(R"({"additional":{"calibrationStatus":1,"calibrationType":2,)"
                                      R"("calibrationPoint":1,"channelNumber":1,"sollValue1":7}})"));
    unit->applySettingsDiff(parseJson(R"({"additional":{"calibrationStatus":1,"calibrationType":2,)"
                                      R"("calibrationPoint":2,"channelNumber":1,"sollValue1":7,"sollValue2":4}})"));
    ASSERT_FALSE(bridge.texts().empty());
    EXPECT_EQ(bridge.texts().back().substr(0, 8), "A6170214");
    EXPECT_EQ(unit->getChannel(1)->getCalibration().valuePoint2, 400);
    EXPECT_EQ(unit->getChannel(2)->getCalibration().rawPoint1, 942);  // the temperature is untouched

    // Two points on the temperature channel (the sensor's channel 3): its
    // record goes to it, not to the pH channel.
    const QxrCalibrationRecord ph = unit->getChannel(1)->getCalibration();
    for (const char* point : {R"("calibrationPoint":1)", R"("calibrationPoint":2)"})
        unit->applySettingsDiff(parseJson(std::string(R"({"additional":{"calibrationStatus":1,"calibrationType":2,)") +
                                          point + R"(,"channelNumber":2,"sollValue1":7,"sollValue2":4}})"));
    EXPECT_EQ(unit->getChannel(2)->getCalibration().valuePoint2, 4);
    EXPECT_EQ(unit->getChannel(2)->getCalibration().channelNumber, 3);
    EXPECT_TRUE(unit->getChannel(1)->getCalibration() == ph);

    // One point where both raw points coincide: offset = reading - 2048.
    bridge.clearTexts();
    unit->applySettingsDiff(parseJson(R"({"additional":{"calibrationStatus":1,"calibrationType":1,)"
                                      R"("channelNumber":1,"sollValue1":7}})"));
    EXPECT_EQ(unit->getChannel(1)->getCalibration().rawOffset, 7000 - 2048);
    EXPECT_EQ(bridge.texts(), std::vector<std::string>{"A705025813"});  // 4952 = 0x1358, low byte first
}

class ColorimeterUnitTest : public ::testing::Test {
protected:
    // The bridge is built with the colorimeter's sensor type. Only listener messages with code 200
    // count as mode reports.
    ColorimeterUnitTest() { unit = core::attachSensor<CQXRSU_Colorimeter>(bridge.adapter); }

    std::vector<std::string> reports()
    {
        std::vector<std::string> out;
        for (const auto& [code, text] : bridge.listener.received())
            if (code == 200)
                out.push_back(text);
        return out;
    }
    std::vector<int> listedNumbers()
    {
        std::vector<int> numbers;
        for (int i = 0; i < unit->getChannelCount(0); ++i)
            numbers.push_back(unit->getChannel(i)->getValueUnit());
        return numbers;
    }

    quivotest::SimulatedSensorBridge<core::CQxrBleColorimeterAdapter> bridge{10016};
    CQXRSU_Colorimeter* unit = nullptr;
};

TEST_F(ColorimeterUnitTest, LearnsItsModeFromTheAnnouncedChannels)
{
    // The mode is -1 until activation. Activation ends with three texts, then reports mode 0 with
    // the serial and lists five channels.
    EXPECT_EQ(unit->getSensorMode(), -1);
    unit->activate(true);
    const auto texts = bridge.texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"0B0301", "0A0301", "A502"}));
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_EQ(reports(), std::vector<std::string>{R"({"mode": 0, "serial": "A1B2C3D4E5F6"})"});
    ASSERT_EQ(unit->getChannelCount(0), 5);
    EXPECT_EQ(unit->getChannel(2)->getDescription().color, "#008000");
    ASSERT_GE(unit->readCurrentValues(), 0);
    EXPECT_NEAR(unit->getChannel(0)->getValue(), 20.0f, 1e-4);  // 2000 / 100 %

    // Absorbance: the list follows the announcement; raw 500 is about 0.301.
    ASSERT_TRUE(unit->setSensorMode(1));
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(reports().back(), R"({"mode": 1, "serial": "A1B2C3D4E5F6"})");
    EXPECT_EQ(listedNumbers(), std::vector<int>(5, 24));
    ASSERT_GE(unit->readCurrentValues(), 0);
    EXPECT_NEAR(unit->getChannel(0)->getValue(), 0.30103f, 1e-4);
    EXPECT_NEAR(unit->getChannel(2)->getValue(), 1.0f, 1e-4);
    EXPECT_FALSE(unit->setSensorMode(1));

    // Turbidity narrows the mask to the first channel; absorbance restores it.
    ASSERT_TRUE(unit->setSensorMode(2));
    EXPECT_EQ(unit->getSensorMode(), 2);
    EXPECT_EQ(unit->savedChannelMask(), 31);
    EXPECT_EQ(bridge.adapter->getChannelMask(), 1);
    EXPECT_EQ(listedNumbers(), std::vector<int>{67});
    ASSERT_GE(unit->readCurrentValues(), 0);
    EXPECT_NEAR(unit->getChannel(0)->getValue(), 123.4f, 1e-3);
    unit->applySettingsDiff(parseJson(R"({"additional":{"mode":1}})"));
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(bridge.adapter->getChannelMask(), 31);
    EXPECT_EQ(unit->savedChannelMask(), -1);
    EXPECT_FALSE(unit->modeChangeBusy());
}

TEST_F(ColorimeterUnitTest, RepliesFindNoChannelOnceTheyAreFreed)
{
    // An id of 135 lists one channel. Asking again at index 3 returns the same channel without
    // listing another, and an unknown id gives nullptr.
    unit->activate(true);
    CQxrChannel* first = unit->channelForId(135, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(unit->channelForId(135, 3), first);  // already listed: not again
    EXPECT_EQ(unit->getChannelCount(0), 1);
    EXPECT_EQ(unit->channelForId(99, 0), nullptr);

    unit->activate(false);
    // After deactivation, even a known id finds no channel, and reading fails with -1.
    EXPECT_EQ(unit->channelForId(135, 0), nullptr);
    EXPECT_EQ(unit->channelForId(23, 0), nullptr);
    EXPECT_EQ(unit->readCurrentValues(), -1);
    // Switched on again, the channels are new and the sensor's burst lists them.
    unit->activate(true);
    EXPECT_EQ(unit->getChannelCount(0), 0);  // mode 0 already: nothing asked
    // Only the sensor's mode burst lists the five new channels again.
    bridge.adapter->sensorModeChanged(1, 0, 0);
    EXPECT_EQ(unit->getChannelCount(0), 5);
}
