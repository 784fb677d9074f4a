// Every simulated Quivo sensor kind through the running engine: listed,
// bound, recorded and stored, with the recorded values checked against what
// the test knows the simulated sensor sent.
#include "core/Sensor.h"
#include "devices/quivo/QxrBleRadioactivityAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoKind.h"
#include "devices/quivo/platform/SimulatedQuivoPhotogate.h"
#include "devices/quivo/platform/SimulatedQuivoRotary.h"
#include "devices/quivo/platform/SimulatedQuivoSimple.h"
#include "devices/quivo/platform/SimulatedQuivoSound.h"
#include "devices/quivo/platform/SimulatedQuivoStandard.h"
#include "devices/quivo/platform/SimulatedQuivoStirling.h"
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

const sim::SimulatedQuivoChannel& simulatedChannel(int typeId, int number)
{
    return sim::findSimulatedQuivoKind(typeId)->channels.at(static_cast<std::size_t>(number - 1));
}

// The signal of the kind's channel (its base ± amplitude and the ripple of
// 2 % of the amplitude) within the tolerance.
Check withinSignal(int typeId, int number, float tolerance)
{
    const auto& c = simulatedChannel(typeId, number);
    const double swing = c.amplitude * 1.02;
    return within(static_cast<float>(c.base - swing - tolerance), static_cast<float>(c.base + swing + tolerance));
}

// The light sensor's constant reading in lx.
float lightReading()
{
    return static_cast<float>(simulatedChannel(10008, 1).base);
}

// The conductivity sensor's constant reading through its record: the slope
// per 512 counts from the offset, then the decimals; the cell's reading 2024
// is 25 °C, where the compensation changes nothing.
float conductivityAt25()
{
    const auto& c = simulatedChannel(10059, 1);
    const double slope = double(c.valueHigh - c.valueLow) / (double(c.rawHigh - c.rawLow) * 512.0);
    return static_cast<float>((c.valueLow + (c.base - c.offset) * slope) / std::pow(10.0, c.exponent));
}

// Value i is (i + 1) steps: one more step per recorded value.
Check stepPerValue(float step)
{
    return [step](const std::vector<float>& recorded) {
        for (std::size_t i = 0; i < recorded.size(); ++i)
            ASSERT_NEAR(recorded[i], step * static_cast<float>(i + 1), 1e-4f) << "sample " << i;
    };
}

// The first value recorded is `first`, and every value lies a whole number
// of steps above it.
Check steps(float first, float step, float tolerance)
{
    return [=](const std::vector<float>& recorded) {
        ASSERT_FALSE(recorded.empty());
        EXPECT_NEAR(recorded.front(), first, tolerance);
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            const float k = std::round((recorded[i] - first) / step);
            ASSERT_GE(k, 0.0f) << "sample " << i;
            ASSERT_NEAR(recorded[i], first + k * step, tolerance) << "sample " << i;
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

// The angular velocities of the rotary sensor's step pattern at the rate:
// step x rate, in °/s.
std::vector<float> rotaryVelocities(float rateHz)
{
    std::vector<float> velocities;
    for (long long k = 0; k < 4; ++k)
        velocities.push_back(static_cast<float>(sim::CRotaryBehaviour::stepHundredths(k) / 100.0) * rateHz);
    return velocities;
}

// Counts per minute without a gate time: every value is a whole count of the
// radioactivity sensor's signal (events per sample) divided by 60.
Check countsPerMinute()
{
    const auto& c = simulatedChannel(10025, 1);
    const double swing = c.amplitude * 1.02;
    const double low = std::floor((c.base - swing) * c.scale);
    const double high = std::ceil((c.base + swing) * c.scale);
    return [low, high](const std::vector<float>& recorded) {
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            const double count = recorded[i] * 60.0;
            ASSERT_NEAR(count, std::round(count), 1e-3) << "sample " << i;
            ASSERT_GE(count, low) << "sample " << i;
            ASSERT_LE(count, high) << "sample " << i;
        }
    };
}

// The oxygen sensor in air: the kind's signal (raw tenths of a per cent
// through its record) within the tolerance.
Check oxygenInAir(float tolerance)
{
    const auto& c = simulatedChannel(10015, 1);
    const double swing = c.amplitude * 1.02;
    const double tenths = std::pow(10.0, c.exponent);
    return within(static_cast<float>((c.base - swing) * c.scale / tenths - tolerance),
                  static_cast<float>((c.base + swing) * c.scale / tenths + tolerance));
}

// The spirometer's flow in l/s for a reading d over the raw offset with the
// flow factor k: the real root of the flow head's cubic (Cardano).
double spirometerFlow(double d, double k)
{
    const double r = 37626.0 * std::sqrt(6.887169086e20 + d * 1.440286163e18 + d * d * 3.185360721e17);
    const double l = std::cbrt(2.123573814e13 * d + 4.800953878e13 + r);
    return (-2.633348126e5 / l + l * 2.657736671e-5 - 0.03829798544) * k;
}

// The volume of the spirometer's steady reading at the rate: one flow ×
// interval more per recorded value, from the recording's start.
Check spirometerVolume(float rateHz)
{
    const auto& c = simulatedChannel(10020, 1);
    const double flow = spirometerFlow(c.base * c.scale - c.offset, 1530.0 / double(c.rawHigh - c.offset));
    const double step = flow / rateHz;
    return [step](const std::vector<float>& recorded) {
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            const double expected = step * double(i + 1);
            ASSERT_NEAR(recorded[i], expected, 1e-3 * expected) << "sample " << i;
        }
    };
}

// What a standard kind's cycle of raw readings gives through its record:
// signed 16-bit words, two points of gain 1 from 0, 10^exponent per unit.
std::vector<float> linearCycle(int typeId)
{
    const auto& c = simulatedChannel(typeId, 1);
    const double gain = double(c.valueHigh - c.valueLow) / double(c.rawHigh - c.rawLow);
    std::vector<float> values;
    for (int raw : sim::standard::rawCycle(typeId)) {
        const int word = raw >= 32768 ? raw - 65536 : raw;
        values.push_back(static_cast<float>(((word - c.offset) * gain + c.valueLow) / std::pow(10.0, c.exponent)));
    }
    return values;
}

// The skin conductance in µS of each reading of the cycle.
std::vector<float> skinConductances()
{
    std::vector<float> values;
    for (int raw : sim::standard::rawCycle(10029)) {
        const double x = raw - simulatedChannel(10029, 1).offset;
        values.push_back(static_cast<float>((-3.6 * x + 12288) * 1000 / (1548 * x - 1228800)));
    }
    return values;
}

// A characteristic through points (x ascending), the ends held outside;
// the simulated gas sensors' points.
float throughPoints(const std::vector<std::pair<double, double>>& points, double raw)
{
    if (raw <= points.front().first)
        return static_cast<float>(points.front().second);
    for (std::size_t i = 1; i < points.size(); ++i)
        if (raw < points[i].first)
            return static_cast<float>(points[i - 1].second + (raw - points[i - 1].first) *
                                                                 (points[i].second - points[i - 1].second) /
                                                                 (points[i].first - points[i - 1].first));
    return static_cast<float>(points.back().second);
}

// The kind's signal (base ± amplitude and ripple, in raw counts) through the
// points, divided by 10^decimals.
Check withinPoints(int typeId, const std::vector<std::pair<double, double>>& points, int decimals)
{
    const auto& c = simulatedChannel(typeId, 1);
    const double swing = c.amplitude * 1.02;
    const double divisor = std::pow(10.0, decimals);
    return within(throughPoints(points, std::floor((c.base - swing) * c.scale)) / divisor - 1.0f,
                  throughPoints(points, std::ceil((c.base + swing) * c.scale)) / divisor + 1.0f);
}

// The Stirling engine's volume in cm³ at the crank positions the sensor
// sends (its angle words through the angle channel's record): 32.739 at 0°,
// 43.538 at 180°.
std::vector<float> stirlingVolumes()
{
    const auto& angle = simulatedChannel(50968, 3);
    std::vector<float> volumes;
    for (long long set = 0; set < 8; ++set) {
        const double raw = sim::CStirlingBehaviour::angleRaw(set);
        const double degrees = ((raw - angle.offset) * (angle.valueHigh - angle.valueLow) /
                                    double(angle.rawHigh - angle.rawLow) +
                                angle.valueLow) /
                               std::pow(10.0, angle.exponent);
        const double p = degrees * 0.017453292;
        const double s = std::sin(p);
        volumes.push_back(static_cast<float>((61209.684215426445 - 5399.61252361536 * std::cos(p) -
                                              490.87386578321457 * std::sqrt(2209 - 121 * s * s)) /
                                             1000.0));
    }
    EXPECT_NEAR(volumes[0], 32.739f, 5e-4f);
    EXPECT_NEAR(volumes[4], 43.538f, 5e-4f);
    return volumes;
}

// The ion electrode's reading at its first calibration point: that
// point's concentration in mg/l.
float ionAtFirstPoint()
{
    return static_cast<float>(sim::ion::kValue1 / std::pow(10.0, sim::ion::kExponent));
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
        // Three axes in g from 16-bit counts, negative ones as 65536 + r.
        {"AccelerationX", 10012, 0, "", 10, withinSignal(10012, 1, 1e-3f)},
        {"AccelerationZ", 10012, 2, "", 10, withinSignal(10012, 3, 1e-3f)},
        // 1 ± 0.5 A at 10 kHz.
        {"HighCurrent", 10054, 0, "", 1000, withinSignal(10054, 1, 1e-3f)},
        // Six-byte samples whose value has the range bit 65536 above the
        // reading: only the low 16 bits count.
        {"Light", 10008, 0, "", 10, allAmong({lightReading()}, 0.0f)},
        // Two elements, the first one bound.
        {"HighPrecisionTemperature", 10058, 0, "", 10, withinSignal(10058, 1, 0.01f)},
        // Conductivity through the sensor's two-point record, at the cell's 25 °C.
        {"HighPrecisionConductivity", 10059, 0, "", 10, allAmong({conductivityAt25()}, 1e-4f)},
        // Transmittance mode: channel 1 sends raw 2000, 20 %; the sensor's
        // 10 Hz is not offered.
        {"Colorimeter", 10016, 0, "1", 3, allAmong({20.0f}, 1e-3f)},
        // Volume mode: a drop every other sample set, each a point of one
        // more drop of 0.05 ml.
        {"DropCounter", 11036, 0, "", 10, stepPerValue(0.05f)},
        // Gate 2 (blocking times): the sensor's first frame B2 10 01 00 BA 0A
        // 12 10 27 00 00 21 20 4E 00 00 blocks it at 20000 µs (20 ms), then
        // every 100 ms after.
        {"DualPhotogate", 10043, 1, "", 5,
         steps(sim::CSimulatedPhotogate::patternTime(1) / 1000.0f, sim::CSimulatedPhotogate::kPeriodUs / 1000.0f, 1e-3f)},
        // Gate 1 (blocking time stamps): blocked at 110 ms, then every 100 ms.
        {"Photogate", 10021, 0, "", 5,
         steps(sim::CSimulatedPhotogate::patternTime(4) / 1000.0f, sim::CSimulatedPhotogate::kPeriodUs / 1000.0f, 1e-3f)},
        // In air: 20.9 ± 0.5 % in tenths of a per cent.
        {"Oxygen", 10015, 0, "", 10, oxygenInAir(0.1f)},
        // The Z axis in range 0, in mT (one count is 0.01 mT).
        {"MagneticField3Axis", 10036, 2, "", 10, withinSignal(10036, 3, 0.011f)},
        // The volume summed from a steady flow reading of 100 (2.779 l/s).
        {"Spirometer", 10020, 1, "100", 10, spirometerVolume(100.0f)},
        // The level samples the sensor cycles through, in dB.
        {"SoundLevel", 10039, 0, "100", 12, allAmong(soundLevels(), 1e-3f)},
        // Switched to the signal: ADPCM blocks at 8 kHz.
        {"SoundSignal", 10039, 0, "8000", 1200, soundSignal(), R"({"mode":1,"calibrationStatus":-1})"},
        // Angle steps 3.5°, 3.5°, -1.25°, 0.36° over and over: the bound
        // angular velocity is each step times 100 Hz.
        {"RotaryVelocity", 10028, 1, "100", 20, allAmong(rotaryVelocities(100.0f), 1e-3f)},
        // Counts per sample at the sensor's highest rate, without a gate time.
        {"Radioactivity", 10025, 0, "", 10, countsPerMinute()},
        // Standard units: each kind's cycle of readings through its conversion.
        {"Force", 10002, 0, "", 12, allAmong(linearCycle(10002), 1e-4f)},
        {"Current", 10004, 0, "", 1000, allAmong(linearCycle(10004), 1e-3f)},
        {"MagneticField", 10005, 0, "", 10, allAmong(linearCycle(10005), 1e-4f)},
        // 456 is 45.6 %.
        {"Humidity", 10006, 0, "", 6, allAmong({45.6f, 0.0f, 100.0f}, 1e-4f)},
        {"Pressure", 10010, 0, "", 10, allAmong(linearCycle(10010), 1e-4f)},
        {"Motion", 10011, 0, "", 10, allAmong(linearCycle(10011), 1e-4f)},
        {"EKG", 10018, 0, "", 10, allAmong(linearCycle(10018), 1e-5f)},
        {"Heartrate", 10019, 0, "", 6, allAmong({72.0f, 120.0f}, 0.0f)},
        // Pt1000: 10000 is 0 °C, 13851 100 °C; 8000 lies below the table
        // (-50 °C), 24709 is its last point (400 °C).
        {"WideRangeTemperature", 10026, 0, "", 8, allAmong({0.0f, 100.0f, -50.0f, 400.0f}, 1e-3f)},
        {"SkinResistance", 10029, 0, "", 10, allAmong(skinConductances(), 1e-4f)},
        // Four points from raw 100 to 400 for 0 to 150 ppm.
        {"Methane", 10040, 0, "", 10, withinPoints(10040, {{100, 0}, {200, 50}, {300, 100}, {400, 150}}, 0)},
        // Five points from raw 100 to 500 for 0 to 70.0 ppm.
        {"EthanolVapor", 10042, 0, "", 10,
         withinPoints(10042, {{100, 0}, {200, 100}, {300, 250}, {400, 450}, {500, 700}}, 1)},
        {"BloodPressure", 10053, 0, "", 10, allAmong(linearCycle(10053), 1e-4f)},
        // The volume (channel 6) from the crank positions 0°, 45°, ... 315°
        // that the sensor sends one per sample set, at 5000 Hz.
        {"StirlingVolume", 50968, 5, "5000", 16, allAmong(stirlingVolumes(), 1e-3f)},
        // pH 7.00 in hundredths through a 1:1 record.
        {"pH", 10013, 0, "", 10, allAmong({7.0f}, 1e-4f)},
        // The packed sample keeps all its bits: 36865 tenths at the cell's 25 °C.
        {"Conductivity", 10014, 0, "", 10,
         allAmong({static_cast<float>(sim::conductivity::kReading / std::pow(10.0, sim::conductivity::kExponent))},
                  1e-3f)},
        // Two ppm a count.
        {"CO2", 10017, 0, "", 3, allAmong({2.0f * sim::co2::kReading}, 0.0f)},
        // 3.130 mV on a cold junction at 25 °C: 100 °C.
        {"Thermocouple", 10024, 0, "", 10, allAmong({100.0f}, 0.05f)},
        // The thermistor's 10451 is 0 °C.
        {"SurfaceTemperature", 10027, 0, "", 10, allAmong({0.0f}, 0.0f)},
        {"Ion", 10031, 0, "", 10, allAmong({ionAtFirstPoint()}, 1e-3f)},
        // 250 mV.
        {"ORP", 10035, 0, "", 10, allAmong({250.0f}, 0.0f)},
        // The y axis in g: 2048 counts a g.
        {"ForceAccelerationY", 10037, 2, "", 100, withinSignal(10037, 3, 1e-3f)},
        // Volts from millivolts.
        {"Energy", 10041, 0, "", 50, withinSignal(10041, 1, 1e-3f)},
        // The latitude, a signed 24-bit reading in ten-thousandths of a degree.
        {"WeatherLatitude", 10044, 13, "", 10, allAmong({sim::weather::kLatitude / 10000.0f}, 1e-4f)},
    };
    return table;
}

// The road of a kind's recording.
class KindRoad : public quivoroad::QuivoRoad {
protected:
    // Reads the channel's values while recording (the stop hands them on to
    // the stored data sets and empties the recording's store), stops, checks
    // them and that the stored data set holds them all.
    void stopCheckedAndStored(core::CDeviceContainer& recording, int channel, std::size_t least, const Check& check)
    {
        core::CSensor* unit = recording.getSensor();
        ASSERT_TRUE(unit);
        const int position = unit->getActiveChannelPosition(channel);
        ASSERT_GE(position, 0);
        const std::uint32_t count = recording.getCount();
        std::vector<float> values;
        for (std::uint32_t i = 0; i < count; ++i)
            values.push_back(recording.getStore().getValue(i, position));
        ASSERT_GE(values.size(), least);
        ASSERT_EQ(request(15, "{}").code, 0);
        check(values);

        const auto stored = storedDataSets();
        ASSERT_FALSE(stored.empty());
        EXPECT_GE(stored[0].get<std::uint32_t>("count", 0), count);
    }
};

class QuivoKindsRoadTest : public KindRoad, public ::testing::WithParamInterface<Kind> {};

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
    {
        // The device list names the unit, and its settings show each of its
        // channels with a unit and a range.
        bool listed = false;
        const auto devices = testsupport::parseJson(request(7, "{}").payload);
        for (const auto& [key, entry] : devices.get_child("devices"))
            listed |= entry.get<std::string>("serial", "") == serial && entry.get<int>("sensor", -1) == kind.typeId;
        EXPECT_TRUE(listed);
        const auto unitSettings = testsupport::parseJson(
            request(44, R"({"sensor":)" + std::to_string(kind.typeId) + R"(,"serial":")" + serial + R"(","parameter":""})")
                .payload);
        const auto channels = unitSettings.get_child_optional("channels");
        ASSERT_TRUE(channels);
        ASSERT_GT(channels->size(), static_cast<std::size_t>(kind.channel));
        for (const auto& [key, channel] : *channels) {
            EXPECT_TRUE(channel.get_optional<int>("unit")) << kind.name;
            EXPECT_TRUE(channel.get_optional<int>("range")) << kind.name;
        }
    }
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

    stopCheckedAndStored(*recording, kind.channel, kind.least, kind.check);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, QuivoKindsRoadTest, ::testing::ValuesIn(kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// Kinds at their slowest rate, where the first data frame comes a period
// (up to a minute) after the start: each adapter kind, and the
// radioactivity sensor with gate times of 5 s and a minute.
struct SlowKind {
    const char* name;
    int typeId;
    int channel;
    std::size_t least;
    Check check;
    int gateIndex = 0;  // the radioactivity sensor's gate time (0: none)
};

std::ostream& operator<<(std::ostream& out, const SlowKind& kind) { return out << kind.name; }

Check positive()
{
    return [](const std::vector<float>& recorded) {
        for (std::size_t i = 0; i < recorded.size(); ++i)
            ASSERT_GT(recorded[i], 0.0f) << "sample " << i;
    };
}

const std::vector<SlowKind>& slowKinds()
{
    const auto levels = soundLevels();
    static const std::vector<SlowKind> table = {
        {"Temperature", 10001, 0, 3, within(20.9f, 24.1f)},
        {"AccelerationX", 10012, 0, 3, withinSignal(10012, 1, 1e-3f)},
        {"Oxygen", 10015, 0, 3, oxygenInAir(0.1f)},
        {"Methane", 10040, 0, 3, withinPoints(10040, {{100, 0}, {200, 50}, {300, 100}, {400, 150}}, 0)},
        {"DropCounter", 11036, 0, 3, stepPerValue(0.05f)},
        {"RotaryVelocity", 10028, 1, 4, allAmong(rotaryVelocities(0.5f), 1e-3f)},
        {"SoundLevel", 10039, 0, 3,
         within(*std::min_element(levels.begin(), levels.end()), *std::max_element(levels.begin(), levels.end()))},
        {"StirlingVolume", 50968, 5, 3, within(32.7f, 43.6f)},
        {"WeatherLatitude", 10044, 13, 3, allAmong({sim::weather::kLatitude / 10000.0f}, 1e-4f)},
        // One sample a minute (code 14).
        {"Radioactivity", 10025, 0, 3, countsPerMinute()},
        {"RadioactivityGate5s", 10025, 0, 3, positive(), 3},
        {"RadioactivityGate60s", 10025, 0, 2, positive(), 6},
    };
    return table;
}

class QuivoSlowKindsRoadTest : public KindRoad, public ::testing::WithParamInterface<SlowKind> {};

TEST_P(QuivoSlowKindsRoadTest, RecordedAtTheSlowestRate)
{
    const SlowKind& kind = GetParam();
    const std::string serial = "0A1B2C3D4E5F";
    ASSERT_TRUE(start("Quivo USB|" + serial + "|" + std::to_string(kind.typeId)));
    const std::string rate = quivoroad::slowestRate(sensor(serial));
    auto* recording = bind("slow" + std::string(kind.name), serial, kind.typeId, kind.channel, rate);
    ASSERT_TRUE(recording) << "bound as " << boundName;
    std::chrono::milliseconds period = quivoroad::periodOf(rate);
    if (kind.gateIndex != 0) {
        // Applied whether or not the project takes the settings.
        request(43, R"({"sensor":)" + std::to_string(kind.typeId) + R"(,"serial":")" + serial +
                        R"(","duplicate":0,"additional":{"channelField":1},"diffs":[{"path":["channels",0,"range"],)"
                        R"("lhs":)" + std::to_string(kind.gateIndex) + "}]}");
        period = std::chrono::seconds(core::CQxrBleRadioactivityAdapter::kGateSeconds[kind.gateIndex]);
    }
    tab.keepPushes(true);
    ASSERT_EQ(request(14, "{}").code, 0);
    // The start is A2, or C1 03 and the gate's code with a gate time.
    const int startCode = kind.gateIndex != 0 ? 0xC1 : 0xA2;
    const auto started = [&] { return sensor(serial).commandCount(static_cast<std::uint8_t>(startCode)) > 0; };
    ASSERT_TRUE(recordStepping(*recording, static_cast<std::uint32_t>(kind.least), period, started))
        << recording->getCount() << " values recorded";
    stopCheckedAndStored(*recording, kind.channel, kind.least, kind.check);
}

INSTANTIATE_TEST_SUITE_P(SlowestRate, QuivoSlowKindsRoadTest, ::testing::ValuesIn(slowKinds()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
