// The Stirling engine adapter against the simulated Stirling engine sensor:
// configuration, temperature calibration, angle offset and mark, start and
// idle poll; and which adapter each special type id gets.
#include "devices/quivo/QxrAdapterFactory.h"
#include "devices/quivo/QxrBleRadioactivityAdapter.h"
#include "devices/quivo/QxrBleRotaryMotionAdapter.h"
#include "devices/quivo/USBQXRStirlingEngineAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoStirling.h"
#include "tests/devices/quivo/QuivoKindBridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using core::CQxrChannel;
using core::CUSBQXRStirlingEngineAdapter;
using Message = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Keeps the record of its latest calculator (whose word 10, the tare word,
// is not read back through getCalibration).
class RecordChannel : public CQxrChannel {
public:
    using CQxrChannel::CQxrChannel;
    // Returns a copy taken under the mutex, so it can be read while a reply installs a new record.
    QxrCalibrationRecord installed() const
    {
        std::lock_guard lock(m_recordMutex);
        return m_installed;
    }

protected:
    // Stores every record the adapter installs, then builds the calculator as the base class
    // would.
    std::unique_ptr<core::CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override
    {
        {
            std::lock_guard lock(m_recordMutex);
            m_installed = record;
        }
        return CQxrChannel::createCalculator(unit, record);
    }

private:
    mutable std::mutex m_recordMutex;
    QxrCalibrationRecord m_installed;
};

// A KindBridge for type id 50968 with device type 21, plus five RecordChannels numbered 1 to 5 on
// its adapter.
class StirlingBridge : public quivotest::KindBridge<CUSBQXRStirlingEngineAdapter> {
protected:
    StirlingBridge() : KindBridge(50968, 21)
    {
        for (int number = 1; number <= 5; ++number)
            channels.push_back(std::make_unique<RecordChannel>(adapter, number));
    }
    // The adapter is closed in the destructor body, before the channels member is destroyed. It
    // therefore no longer refers to any channel when the channels go.
    ~StirlingBridge() override { adapter->close(); }

    std::vector<CQxrChannel*> list()
    {
        std::vector<CQxrChannel*> out;
        for (auto& c : channels)
            out.push_back(c.get());
        return out;
    }
    // Channel numbers are 1-based; the value read is the tare value of the last installed record.
    float calibrationOf(int number) { return channels[number - 1]->installed().tareValue; }

    std::vector<std::unique_ptr<RecordChannel>> channels;
};

}  // namespace

TEST(StirlingAdapter, EachSpecialTypeGetsItsAdapter)
{
    // 10025 and 10028 get their own adapters whatever the device type. 50968 gets the Stirling
    // adapter only with device type 21.
    EXPECT_TRUE(std::dynamic_pointer_cast<core::CQxrBleRadioactivityAdapter>(core::makeQxrAdapter(10025, 20)));
    EXPECT_TRUE(std::dynamic_pointer_cast<core::CQxrBleRotaryMotionAdapter>(core::makeQxrAdapter(10028, 19)));
    auto stirling = core::makeQxrAdapter(50968, 21);
    EXPECT_TRUE(std::dynamic_pointer_cast<CUSBQXRStirlingEngineAdapter>(stirling));
    EXPECT_EQ(stirling->getDeviceType(), 21);
    // Over Bluetooth LE the Stirling engine has the common adapter.
    EXPECT_FALSE(std::dynamic_pointer_cast<CUSBQXRStirlingEngineAdapter>(core::makeQxrAdapter(50968, 19)));
}

TEST_F(StirlingBridge, CommandTexts)
{
    connect();
    adapter->setCalibrationValue(channels[0].get(), 25.7f);
    adapter->setCalibrationValue(channels[0].get(), -25.7f);
    adapter->setCalibrationValue(channels[1].get(), -0.5f);
    adapter->requestCalibration(channels[1].get());
    // Resetting calibration works only for channels 1 and 2; channel 3 is refused with -1.
    EXPECT_EQ(adapter->resetCalibration(3), -1);
    EXPECT_EQ(adapter->resetCalibration(2), 0);
    EXPECT_EQ(adapter->setAngleOffset(list(), -90.0f), 0);
    // 25.7 goes out as 19 00, that is 25 with the fraction dropped, low byte first. -25.7 goes out
    // as 19 80, the same magnitude with the top bit set. -0.5 goes out as 00 80. The angle -90
    // follows the same pattern as 5A 80.
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"EE0601001900", "EE0601001980", "EE0602000080", "EE0602010000",
                                                     "EE0602000000", "A705035A80"}));
    // The sensor parsed every text sent, so none counted as garbage.
    EXPECT_EQ(sensor.garbageCount(), 0);
}

TEST_F(StirlingBridge, CalibrationRepliesGoIntoTheChannelsRecord)
{
    connect();
    // The sensor keeps 25 tenths and answers with them.
    adapter->setCalibrationValue(channels[0].get(), 25.7f);
    // 25.7 is sent as 25, and the sensor echoes 25 tenths, so the record holds 2.5.
    EXPECT_FLOAT_EQ(calibrationOf(1), 2.5f);
    EXPECT_EQ(adapter->getMode(), 0);
    adapter->setCalibrationValue(channels[1].get(), -25.7f);
    EXPECT_FLOAT_EQ(calibrationOf(2), -2.5f);

    adapter->resetCalibration(1);
    adapter->requestCalibration(channels[0].get());
    EXPECT_FLOAT_EQ(calibrationOf(1), 0.0f);
    EXPECT_EQ(adapter->getMode(), 0);

    // The reply goes to the channel last asked for, whatever byte 2 says; the
    // mode stays busy until it comes.
    intercept = [](const std::string& text) { return text.rfind("EE06", 0) == 0; };
    adapter->requestCalibration(channels[1].get());
    EXPECT_EQ(adapter->getMode(), 4);
    const struct {
        Message reply;
        float value;
    } replies[] = {
        {{0xFE, 0x05, 0x01, 0x2C, 0x01}, 30.0f},   // raw 300
        {{0xFE, 0x05, 0x00, 0x05, 0x80}, -0.5f},   // raw 0x8005
        {{0xFE, 0x05, 0x02, 0xFF, 0x7F}, 0.1f},    // 0x7FFF reads as +1
        {{0xFE, 0x05, 0x01, 0xFE, 0x7F}, 3276.6f},  // the largest positive
    };
    for (const auto& r : replies) {
        // Busy mode is set again before each reply, since every handled reply ends it.
        adapter->setMode(4);
        EXPECT_EQ(adapter->onDataReceived(r.reply), 0);
        EXPECT_FLOAT_EQ(calibrationOf(2), r.value);
        EXPECT_EQ(adapter->getMode(), 0);
    }
    // A reply too short for a value only ends the busy mode.
    adapter->setMode(4);
    // With no value bytes the record keeps the previous value, 3276.6.
    adapter->onDataReceived({0xFE, 0x03, 0x01});
    EXPECT_EQ(adapter->getMode(), 0);
    EXPECT_FLOAT_EQ(calibrationOf(2), 3276.6f);
}

TEST_F(StirlingBridge, AClosedAdapterForgetsTheChannelAwaitingCalibration)
{
    connect();
    intercept = [](const std::string&) { return true; };
    adapter->requestCalibration(channels[0].get());
    adapter->close();
    // The channel awaiting calibration is deleted. The reply below must not reach it and returns 0
    // with the mode back to idle.
    channels[0].reset();  // the unit deletes its channels after close
    EXPECT_EQ(adapter->onDataReceived({0xFE, 0x05, 0x00, 0x2C, 0x01}), 0);
    EXPECT_EQ(adapter->getMode(), 0);
}

TEST_F(StirlingBridge, TheFactoryConfigurationIsWrittenAndReadBack)
{
    connect();
    adapter->writeConfiguration(list());
    const auto sentTexts = takeSent();
    ASSERT_EQ(sentTexts.size(), 5u);
    // The first four texts are the adapter's kConfiguration entries. The "a502" after them asks
    // for the channel info, which the sensor's answer completes.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sentTexts[i], CUSBQXRStirlingEngineAdapter::kConfiguration[i]);
    EXPECT_EQ(sentTexts[4], "a502");
    EXPECT_TRUE(adapter->channelInfoComplete());

    struct Expected {
        int offset, rawLow, rawHigh, valueLow, valueHigh, rangeLow, rangeHigh, code;
    };
    const Expected expected[] = {
        {612, 612, 2630, 0, 300, -2000, 12000, 0x5F},
        {611, 611, 2630, 0, 300, -2000, 12000, 0x5F},
        {2695, 0, 3852, 0, 3599, 0, 3599, 0x18},
        {972, 972, 3885, 1013, 3980, 0, 4000, 0x01},
    };
    for (int i = 0; i < 4; ++i) {
        // Each record has one decimal and the calibration points and ranges of the factory
        // configuration, per the expected table.
        const QxrCalibrationRecord r = channels[i]->getCalibration();
        EXPECT_EQ(r.channelNumber, i + 1);
        EXPECT_EQ(r.decimals, 1) << i;
        EXPECT_EQ(r.sampleType, expected[i].code) << i;
        EXPECT_EQ(r.rawOffset, expected[i].offset) << i;
        EXPECT_EQ(r.rawPoint1, expected[i].rawLow) << i;
        EXPECT_EQ(r.rawPoint2, expected[i].rawHigh) << i;
        EXPECT_EQ(r.valuePoint1, expected[i].valueLow) << i;
        EXPECT_EQ(r.valuePoint2, expected[i].valueHigh) << i;
        EXPECT_EQ(r.rangeMin, expected[i].rangeLow) << i;
        EXPECT_EQ(r.rangeMax, expected[i].rangeHigh) << i;
    }
}

TEST_F(StirlingBridge, TheAngleOffsetWaitsForTheIdlePollAndTheMarkIsReported)
{
    connect();
    const auto before = now;
    EXPECT_EQ(adapter->setAngleOffset(list(), -90.0f), 0);
    // The busy mode keeps the idle poll from counting down: the whole 3 s.
    EXPECT_GE(now - before, 3000ms);
    EXPECT_LT(now - before, 3100ms);
    EXPECT_EQ(adapter->getMode(), 0);
    // No mark is reported until the fake clock moves on.
    EXPECT_TRUE(messages(200).empty());
    advance(10ms);  // the flywheel passes its mark
    const auto marks = messages(200);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_NE(marks[0].second.find("\"reason\": \"angleDemarcation\""), std::string::npos);
    EXPECT_NE(marks[0].second.find("\"serial\": \"A1B2C3D4E5F6\""), std::string::npos);

    // A mark followed by another message in the same transfer: both handled.
    adapter->setChannelList({channels[2].get()});
    Message both{0xFE, 0x05, 0x03, 0x00, 0x00};
    const Message b5{0xB5, 23, 3, 0x18, 1, 0, 0, 0, 0, 0x10, 0x0E, 0, 0, 0x80, 0x0F, 0x0E, 0x80, 0, 0, 0x80,
                     0x0F, 0x0E, 0x80};
    both.insert(both.end(), b5.begin(), b5.end());
    // Both messages come in one buffer. The adapter reports the mark and still parses the B5
    // message behind it.
    adapter->onDataReceived(both);
    EXPECT_EQ(messages(200).size(), 2u);
    EXPECT_TRUE(adapter->channelInfoComplete());
    EXPECT_EQ(channels[2]->getCalibration().rawPoint2, 3600);
}

TEST_F(StirlingBridge, StartAsksForTheSensorChannelsTheMaskNeeds)
{
    connect();
    const std::pair<int, const char*> cases[] = {
        {0x40, "a2040102"}, {127, "a2070102030405"}, {0x20, "a20303"}, {0x18, "a2040405"}, {0x01, "a20301"}};
    for (const auto& [mask, text] : cases) {
        adapter->setChannelMask(0, mask);
        adapter->startRecording();
        adapter->stopRecording();
        const auto sentTexts = takeSent();
        ASSERT_FALSE(sentTexts.empty());
        // Only the first text is checked; the stop that follows sends another.
        EXPECT_EQ(sentTexts.front(), text) << mask;
    }
}

TEST_F(StirlingBridge, IdlePollAsksForTheFiveChannels)
{
    connect();
    const auto asked = now;
    int values[5] = {};
    EXPECT_EQ(adapter->getSingleValues(1, 5, values), 0);
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"A3070102030405"}));
    // Temperatures as 4 bytes: the thermocouple's word, then the cold junction's.
    const auto set = static_cast<long long>(std::chrono::duration<double>(asked.time_since_epoch()).count() *
                                            sim::CStirlingBehaviour::kIdleSetsPerSecond);
    for (int channel = 1; channel <= 5; ++channel)
        EXPECT_EQ(values[channel - 1], static_cast<int>(sim::CStirlingBehaviour::sampleWord(channel, set))) << channel;
    // The upper 16 bits of the first value carry the cold-junction word.
    EXPECT_EQ(values[0] >> 16, sim::CStirlingBehaviour::kColdJunctionRaw);
    // No keep-alive and no failure count.
    for (int i = 0; i < 120; ++i)
        adapter->getSingleValues(1, 5, values);
    for (const auto& text : takeSent())
        EXPECT_EQ(text, "A3070102030405");
}

// A failed idle exchange is reported and answers -1; nothing is thrown
// through the poll.
TEST_F(StirlingBridge, AFailedIdlePollAnswersMinusOneAndReports)
{
    connect();
    int values[5] = {};
    // A send that fails makes the poll answer -1 and report the send result.
    setSendResult(-1);
    int answer = 0;
    EXPECT_NO_THROW(answer = adapter->getSingleValues(1, 5, values));
    EXPECT_EQ(answer, -1);
    setSendResult(0);
    // The sensor no longer gets the A3 poll, so no values arrive. This gives the second report,
    // "no data in idle Value".
    intercept = [](const std::string& text) { return text.rfind("A3", 0) == 0; };
    EXPECT_NO_THROW(answer = adapter->getSingleValues(1, 5, values));
    EXPECT_EQ(answer, -1);
    const auto reports = messages(-6);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].second.find("\"reason\": \"-1\""), std::string::npos) << reports[0].second;
    EXPECT_NE(reports[1].second.find("\"reason\": \"no data in idle Value\""), std::string::npos);
    // The poll released its locks: the next one runs.
    intercept = {};
    // With the intercept cleared the next poll succeeds, so the failed polls left nothing locked.
    EXPECT_EQ(adapter->getSingleValues(1, 5, values), 0);
}
