#include "sensors/quivo/QXRSU_Sound.h"
#include "tests/devices/quivo/SoundSensorLink.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace core;
using namespace core::su_qxr_Sound;
using namespace std::chrono_literals;
using testsupport::parseJson;

namespace {

using Block = std::uint8_t[kBlockBytes];

// A block: the predictor, the step index, then the code bytes, the rest zero.
void makeBlock(Block& block, int predictor, int index, std::vector<std::uint8_t> codes, std::uint8_t fill = 0)
{
    std::memset(block, fill, kBlockBytes);
    block[0] = static_cast<std::uint8_t>(predictor & 0xFF);
    block[1] = static_cast<std::uint8_t>((predictor >> 8) & 0xFF);
    block[2] = static_cast<std::uint8_t>(index);
    block[3] = 0;
    std::copy(codes.begin(), codes.end(), block + kBlockHeaderBytes);
}

std::vector<int> decode(const Block& block, int count)
{
    std::int16_t out[kBlockSamples + 1];
    std::fill(std::begin(out), std::end(out), std::int16_t(0x5A5A));
    const int n = decodeAdpcmBlock(block, out, count);
    EXPECT_EQ(out[kBlockSamples], 0x5A5A) << "wrote past 248 samples";
    return std::vector<int>(out, out + std::max(n, 0));
}

struct DecodeCase {
    const char* name;
    int predictor;
    int index;
    std::vector<std::uint8_t> codes;
    std::uint8_t fill;
    std::vector<int> first;  // the first samples
    int every = 0;           // when not 0: every sample equals it
};

}  // namespace

TEST(SoundAdpcmTest, BlocksDecodeAsTheirVectorsSay)
{
    const DecodeCase cases[] = {
        {"codes 7, 7 then 0", 0, 0, {0x77}, 0, {11, 41, 45, 48, 51, 54, 56, 58}},
        {"codes 15, 0 then 0", 0, 0, {0x0F}, 0, {-11, -9, -8, -7}},
        {"the upper clamp never wraps", 32766, 88, {}, 0x77, {32767, 32767}, 32767},
        {"the lower clamp is -32767", -32767, 88, {}, 0xFF, {-32767, -32767}, -32767},
        {"a step index above 88 counts as 88", 0, 200, {0x07}, 0, {32767}},
        {"a negative predictor in the header", -1000, 0, {0x00}, 0, {-1000, -1000}},
    };
    for (const DecodeCase& c : cases) {
        Block block;
        makeBlock(block, c.predictor, c.index, c.codes, c.fill);
        const std::vector<int> samples = decode(block, kBlockSamples);
        ASSERT_EQ(samples.size(), 248u) << c.name;
        EXPECT_EQ(std::vector<int>(samples.begin(), samples.begin() + c.first.size()), c.first) << c.name;
        if (c.every != 0) {
            EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [&](int s) { return s == c.every; })) << c.name;
        }
    }

    // Counts: nothing for none, at most one block's samples.
    Block block;
    makeBlock(block, 0, 0, {0x77});
    EXPECT_TRUE(decode(block, 0).empty());
    EXPECT_TRUE(decode(block, -5).empty());
    EXPECT_EQ(decode(block, 3), (std::vector<int>{11, 41, 45}));
    EXPECT_EQ(decode(block, 1000).size(), 248u);
}

TEST(SoundAdpcmTest, TheChannelDecodesTheWordsAsReceived)
{
    // Words low byte first are the sensor's bytes in order.
    Block bytes;
    makeBlock(bytes, 0, 0, {0x77});
    std::uint16_t words[kBlockWords];
    for (int i = 0; i < kBlockWords; ++i)
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    CQXRChannel_Sound_Signal channel(nullptr, 1);
    EXPECT_EQ(channel.getValueUnit(), 16);
    std::int16_t out[kBlockSamples];
    ASSERT_EQ(channel.decodeBlock(words, out, kBlockSamples), 248);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{11, 41, 45, 48}));
    EXPECT_EQ(channel.decodeBlock(nullptr, out, kBlockSamples), 0);
}

// ---------------------------------------------------------------- the unit on the simulated sensor

namespace {

class SoundUnitTest : public ::testing::Test {
protected:
    SoundUnitTest() { unit = attachSensor<CQXRSU_Sound>(link.adapter); }

    void activate()
    {
        unit->activate(true);
        ASSERT_TRUE(link.adapter->waitForRateReports(1, 60s));
    }
    // The samples of the last read.
    std::vector<float> samples()
    {
        const auto [count, values] = unit->getSamples();
        return std::vector<float>(values, values + count);
    }

    quivotest::SoundSensorLink link;
    CQXRSU_Sound* unit = nullptr;
};

float level(int raw)
{
    const double a = (raw - 550.0) * 162.0 + 252.0;
    return static_cast<float>(a >= 0 ? std::max(20.0 * std::log10(a), 55.0) : 55.0);
}

}  // namespace

TEST_F(SoundUnitTest, ActivationListsTheLevelChannelAndAsksOnce)
{
    EXPECT_EQ(unit->getSensorType(), 10039);
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 100.0f);
    EXPECT_EQ(unit->getSensorMode(), 0);
    activate();
    EXPECT_EQ(link.sensor.commandCount(0xA5), 1u);
    EXPECT_EQ(link.sensor.commandCount(0x0A), 0u);
    ASSERT_EQ(unit->getChannelCount(0), 1);
    CQxrChannel* listed = unit->getChannel(0);
    EXPECT_EQ(listed, unit->levelChannel());
    EXPECT_EQ(listed->getChannelNumber(), 1);
    EXPECT_EQ(listed->getValueUnit(), 40);
    EXPECT_EQ(listed->getSampleType(), 0xA4);
    const auto [active, count] = unit->getActiveChannels();
    EXPECT_EQ(std::vector<int>(active, active + count), std::vector<int>{0});

    // The sensor's signal announcement swaps the channel and the mode.
    link.sensor.onHostText("0A02");
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(unit->getChannel(0), unit->signalChannel());
    EXPECT_EQ(unit->getChannel(0)->getSampleType(), 0xA1);
    EXPECT_EQ(unit->getChannelCount(0), 1);

    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    EXPECT_EQ(unit->levelChannel(), nullptr);
    EXPECT_EQ(unit->channelForCode(0xA1, 0), nullptr);
}

TEST_F(SoundUnitTest, ASensorLeftInTheSignalIsSwitchedBackToTheLevel)
{
    link.hold();
    link.sensor.onHostText("0A02");
    link.release(false);
    ASSERT_TRUE(link.sensorInSignal());
    activate();
    EXPECT_EQ(link.sensor.commandCount(0x0A), 2u);
    EXPECT_FALSE(link.sensorInSignal());
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_EQ(unit->getChannel(0), unit->levelChannel());
}

TEST_F(SoundUnitTest, TheModeChangesWithTheAnnouncementOnly)
{
    activate();
    EXPECT_FALSE(unit->setSensorMode(0));
    EXPECT_EQ(link.sensor.commandCount(0x0A), 0u);

    link.hold();
    EXPECT_TRUE(unit->setSensorMode(1));
    EXPECT_EQ(link.sensor.commandCount(0x0A), 1u);
    EXPECT_EQ(unit->getSensorMode(), 0);
    link.release();
    EXPECT_EQ(unit->getSensorMode(), 1);

    // An announcement of another code changes nothing but configures the listed channel.
    EXPECT_EQ(unit->channelForCode(0x21, 0), unit->signalChannel());
    EXPECT_EQ(unit->getSensorMode(), 1);

    // The settings' mode goes the same way.
    unit->applySettingsDiff(parseJson(R"({"additional":{"mode":0,"calibrationStatus":-1}})"));
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_EQ(link.sensor.commandCount(0x0A), 2u);
}

TEST_F(SoundUnitTest, LevelSamplesBecomeDecibels)
{
    activate();
    ASSERT_EQ(link.adapter->setMeasuringRateInHz(0, 100.0f, 1), 1);
    ASSERT_EQ(link.adapter->startRecording(), 1);
    link.advance(60ms);  // six samples at 100 Hz
    EXPECT_EQ(unit->readValues(), 0);
    const auto& raws = sim::sound::levelRaws();
    std::vector<float> expected;
    for (std::size_t i = 0; i < 6; ++i)
        expected.push_back(level(raws[i % raws.size()]));
    const std::vector<float> got = samples();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-3f) << "sample " << i;
    EXPECT_FLOAT_EQ(got[0], 55.0f);
}

TEST_F(SoundUnitTest, SignalBlocksAreDecodedIntoTheSampleArea)
{
    activate();
    ASSERT_TRUE(unit->setSensorMode(1));
    ASSERT_TRUE(link.adapter->waitForRateReports(2, 60s));
    ASSERT_EQ(link.adapter->setMeasuringRateInHz(0, 8000.0f, 1), 1);
    unit->setMode(1);
    ASSERT_EQ(link.adapter->startRecording(), 1);
    link.advance(62ms);  // 496 samples at 8 kHz: two blocks

    // Two groups in one hand-off: 496 values.
    EXPECT_EQ(unit->readValues(), 496);
    EXPECT_EQ(unit->decodedTotal(), 496);
    const std::vector<float> got = samples();
    ASSERT_EQ(got.size(), 496u);
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 8),
              (std::vector<float>{11, 41, 45, 48, 51, 54, 56, 58}));
    EXPECT_EQ(std::vector<float>(got.begin() + 248, got.begin() + 252), (std::vector<float>{-11, -9, -8, -7}));

    link.advance(31ms);
    EXPECT_EQ(unit->readValues(), 744);
    EXPECT_EQ(unit->readValues(), -1);  // nothing new
    unit->setMode(1);
    EXPECT_EQ(unit->decodedTotal(), 0);
}

TEST_F(SoundUnitTest, CalibrationsReachTheSensor)
{
    activate();
    ASSERT_EQ(unit->readCurrentValues(), 0);
    const float raw = unit->getChannel(0)->getRawValue();
    ASSERT_GT(raw, 0.0f);
    // Raw 0..1000 is 0..1000: the offset makes the reading 600.
    unit->applySettingsDiff(parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":1,"channelNumber":0,"sollValue1":600}})"));
    const int offset = static_cast<int>(std::round(raw - 600.0f));
    EXPECT_EQ(unit->getChannel(0)->getCalibration().rawOffset, offset);
    const auto commands = link.sensor.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().code, 0xA7);

    // A channel outside the list does nothing.
    unit->applySettingsDiff(parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":1,"channelNumber":3,"sollValue1":600}})"));
    EXPECT_EQ(link.sensor.commands().size(), commands.size());

    // Two points: the second writes the record back; the reset asks the sensor's own.
    link.sensor.clearCommands();
    unit->applySettingsDiff(parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":2,"calibrationPoint":1,"channelNumber":0,"sollValue1":10}})"));
    EXPECT_TRUE(link.sensor.commands().empty());
    unit->applySettingsDiff(parseJson(
        R"({"additional":{"calibrationStatus":1,"calibrationType":2,"calibrationPoint":2,"channelNumber":0,"sollValue1":10,"sollValue2":90}})"));
    EXPECT_EQ(link.sensor.commandCount(0xA6), 1u);
    EXPECT_EQ(unit->getChannel(0)->getCalibration().valuePoint2, 90);
    unit->applySettingsDiff(parseJson(R"({"additional":{"calibrationStatus":1,"calibrationType":3,"channelNumber":0}})"));
    EXPECT_EQ(link.sensor.commandCount(0xAF), 1u);
}

TEST(SoundUnitOfflineTest, AStoredExperimentsAnnouncementsStartNoRateReport)
{
    sim::CSimulatedQuivoSensor::Options options;
    options.offlineFramesPerTick = 0;  // the stored samples come with the read's reply
    quivotest::SoundSensorLink link(options);
    auto* unit = attachSensor<CQXRSU_Sound>(link.adapter);
    unit->activate(true);
    ASSERT_TRUE(link.adapter->waitForRateReports(1, 60s));
    sim::CSimulatedQuivoSensor::OfflineExperiment stored;
    stored.durationSeconds = 1;
    stored.rateCode = 6;
    stored.samples = {{600, 700, 1000}};
    const int index = link.sensor.addExperiment(stored);
    ASSERT_GT(index, 0);

    const std::size_t requests = link.adapter->rateReportRequests();
    std::vector<float> times;
    std::vector<std::vector<float>> values;
    unit->readOfflineExperiment(index, times, values, "read", false, 10.0f);
    // The read's announcements (at its start and the request at its end)
    // configured the level channel and asked for no report.
    EXPECT_EQ(link.sensor.commandCount(0xA5), 2u);
    EXPECT_EQ(link.adapter->rateReportRequests(), requests);
    EXPECT_EQ(unit->getSensorMode(), 0);
    ASSERT_EQ(values.size(), 1u);
    ASSERT_EQ(values[0].size(), 3u);
    EXPECT_NEAR(values[0][1], level(700), 1e-3f);

    // Afterwards an announcement asks for one again.
    link.sensor.onHostText("0A02");
    EXPECT_EQ(link.adapter->rateReportRequests(), requests + 1);
}
