// Every simulated Quivo sensor kind through the running engine: listed,
// bound, recorded and stored, with the recorded values checked against what
// the test knows the simulated sensor sent.
#include "core/Sensor.h"
#include "devices/quivo/platform/SimulatedQuivoSound.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/app/QuivoRoad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

using Check = std::function<void(const std::vector<float>& recorded)>;

// Every recorded value is one of these, within the tolerance, and each of
// them was recorded.
Check allAmong(std::vector<float> expected, float tolerance)
{
    return [expected, tolerance](const std::vector<float>& recorded) {
        std::vector<bool> seen(expected.size(), false);
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            bool matched = false;
            for (std::size_t k = 0; k < expected.size(); ++k) {
                if (std::fabs(recorded[i] - expected[k]) <= tolerance) {
                    seen[k] = true;
                    matched = true;
                }
            }
            ASSERT_TRUE(matched) << "sample " << i << " is " << recorded[i];
        }
        for (std::size_t k = 0; k < expected.size(); ++k)
            EXPECT_TRUE(seen[k]) << expected[k] << " never recorded";
    };
}

// Every recorded value lies in [low, high].
Check within(float low, float high)
{
    return [low, high](const std::vector<float>& recorded) {
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            ASSERT_GE(recorded[i], low) << "sample " << i;
            ASSERT_LE(recorded[i], high) << "sample " << i;
        }
    };
}

// The sound level of a raw amplitude, never below 55 dB.
float soundLevel(int raw)
{
    const double a = (raw - 550.0) * 162.0 + 252.0;
    return a >= 0 ? static_cast<float>(std::max(20.0 * std::log10(a), 55.0)) : 55.0f;
}

std::vector<float> soundLevels()
{
    std::vector<float> levels;
    for (int raw : sim::sound::levelRaws())
        levels.push_back(soundLevel(raw));
    return levels;
}

// The sound signal: blocks decode alternately to 11, 41, 45, 48, ... and to
// -11, -9, -8, -7, ..., 248 values each, from the first block on.
Check soundSignal()
{
    return [](const std::vector<float>& recorded) {
        ASSERT_GE(recorded.size(), 2u * 248u);
        EXPECT_EQ(std::vector<float>(recorded.begin(), recorded.begin() + 8),
                  (std::vector<float>{11, 41, 45, 48, 51, 54, 56, 58}));
        EXPECT_EQ(std::vector<float>(recorded.begin() + 248, recorded.begin() + 252),
                  (std::vector<float>{-11, -9, -8, -7}));
        for (std::size_t i = 2 * 248; i < recorded.size(); ++i)
            ASSERT_EQ(recorded[i], recorded[i - 2 * 248]) << "sample " << i;
    };
}

struct Kind {
    const char* name;
    int typeId;
    int channel = 0;       // the unit's channel bound (from 0)
    std::string rateHz;    // empty: the sensor's highest rate
    std::size_t least = 10;  // values to record at least
    Check check;
    // The sensor settings' "additional" to send before the rate (43); the
    // sensor then reports new rates.
    std::string additional = {};
};

std::ostream& operator<<(std::ostream& out, const Kind& kind) { return out << kind.name; }

const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> table = {
        // 22.5 ± 1.5 °C and a small ripple.
        {"Temperature", 10001, 0, "", 10, within(20.9f, 24.1f)},
        // 0.5 ± 2 V.
        {"Voltage", 10003, 0, "", 10, within(-1.6f, 2.6f)},
        // The level samples the sensor cycles through, in dB.
        {"SoundLevel", 10039, 0, "100", 12, allAmong(soundLevels(), 1e-3f)},
        // Switched to the signal: ADPCM blocks at 8 kHz.
        {"SoundSignal", 10039, 0, "8000", 1200, soundSignal(), R"({"mode":1,"calibrationStatus":-1})"},
    };
    return table;
}

class QuivoKindsRoadTest : public quivoroad::QuivoRoad, public ::testing::WithParamInterface<Kind> {};

TEST_P(QuivoKindsRoadTest, ListedBoundRecordedAndStored)
{
    const Kind& kind = GetParam();
    const std::string serial = "0A1B2C3D4E5F";
    ASSERT_TRUE(start("Quivo USB|" + serial + "|" + std::to_string(kind.typeId)));
    const std::string rate = kind.rateHz.empty() ? quivoroad::highestRate(sensor(serial)) : kind.rateHz;
    const bool settings = !kind.additional.empty();
    auto* recording = bind("kinds" + std::to_string(kind.typeId), serial, kind.typeId, kind.channel,
                           settings ? "" : rate);
    ASSERT_TRUE(recording) << "bound as " << boundName;
    if (settings) {
        const std::string sensorKeys =
            R"({"sensor":)" + std::to_string(kind.typeId) + R"(,"serial":")" + serial + R"(","duplicate":0)";
        tab.send(R"({"type":43,"callbackId":"settings","context":)" + sensorKeys + R"(,"additional":)" +
                 kind.additional + "}}");
        // The reply, and the sensor's new rates pushed as JSON.
        bool replied = false;
        bool pushed = false;
        ASSERT_TRUE(testsupport::readUntil(tab, [&](const testsupport::Frame& f) {
            replied = replied || f.callbackId == "settings";
            if (f.payload.find("samplerates") != std::string::npos) {
                const auto push = testsupport::parseJson(f.payload);
                if (push.get<int>("error.code", 0) == 200) {
                    const auto report = testsupport::parseJson(push.get<std::string>("error.msg", "{}"));
                    pushed = report.get<std::string>("reason", "") == "samplerates" &&
                             report.get<std::string>("serial", "") == serial &&
                             report.get<float>("rate.min", 0.0f) <= std::stof(rate) &&
                             report.get<float>("rate.max", 0.0f) >= std::stof(rate);
                }
            }
            return replied && pushed;
        })) << "replied " << replied << ", pushed " << pushed;
        // The tab reads the settings again (the unit takes the new rates), then sets the rate.
        request(43, sensorKeys + "}");
        ASSERT_EQ(request(31, R"({"hz":")" + rate + "\"}").code, 0);
    }

    ASSERT_EQ(request(14, "{}").code, 0);
    ASSERT_TRUE(waitUntil([&] { return recording->getCount() >= kind.least; }))
        << recording->getCount() << " values recorded";

    // Read while recording: the stop moves the values into the stored data set.
    core::CSensor* unit = recording->getSensor();
    ASSERT_TRUE(unit);
    const int position = unit->getActiveChannelPosition(kind.channel);
    ASSERT_GE(position, 0);
    const std::uint32_t count = recording->getCount();
    std::vector<float> values;
    for (std::uint32_t i = 0; i < count; ++i)
        values.push_back(recording->getStore().getValue(i, position));
    ASSERT_EQ(request(15, "{}").code, 0);
    ASSERT_EQ(values.size(), count);
    kind.check(values);

    const auto stored = storedDataSets();
    ASSERT_FALSE(stored.empty());
    EXPECT_GE(stored[0].get<std::uint32_t>("count", 0), count);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, QuivoKindsRoadTest, ::testing::ValuesIn(kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
