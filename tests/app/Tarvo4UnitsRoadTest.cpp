// Every Tarvo4 sensor unit through the running engine: a simulated interface
// carrying the unit is listed, a diagram is bound to all of the unit's
// channels, a short recording runs at a rate the unit allows, its values are
// what the simulated sensor's raw waves give, and it is stored as data sets.
#include "core/Sensor.h"
#include "core/containers/DataContainer.h"
#include "core/containers/DeviceContainer.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SimulatedUsb.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::parseJson;
using testsupport::waitForDevice;
using testsupport::waitUntil;

namespace {

// A channel as the unit shows it: its unit code, the values the simulated
// sensor's raw wave may give in it, and its name (most units name none).
struct Channel {
    int unit;
    float low;
    float high;
    const char* name = "";
};

// One unit: its sensor id, a rate it allows and its channels in order.
struct Unit {
    int sensorId;
    const char* hz;
    std::vector<Channel> channels;
};

void PrintTo(const Unit& unit, std::ostream* out) { *out << "sensor " << unit.sensorId; }

constexpr std::uint32_t kSamples = 3;

// Each range is what the raw wave of the simulated interface (base ± amplitude,
// see its sensor profiles) gives through the unit's conversion, with the
// calibration blocks the interface reports (offset 0, gain 1, third factor 0).
// The rates lie within each unit's maximum rate.
const Unit kUnits[] = {
    // Chemistry: cold junction 22 °C plus about 0.1 and 0.2 mV of the two
    // thermocouples; electrode 20..100 steps of 1250/65535 mV below pH 7.
    {1, "4", {{8, 23.5f, 25.5f}, {8, 25.5f, 28.0f}, {22, 6.96f, 7.0f}}},
    {3, "10", {{8, 21.49f, 23.51f}}},  // PT100: 688..752 / 32 °C
    // Acceleration: 1024 counts per g; the y axis reads negated.
    {4, "10", {{20, 0.058f, 0.176f}, {20, -0.137f, -0.019f}, {20, 0.98f, 1.02f}}},
    // Electricity: 380..420 × 30/2047 V, 90..110 × 6/2047 A.
    {5, "10", {{11, 5.56f, 6.16f}, {12, 0.263f, 0.323f}}},
    // Weather: every quantity is its own raw reading.
    {6, "1", {{29, 1009.9f, 1016.1f, "pressure"}, {8, 19.9f, 24.1f, "temperature"}, {30, 39.9f, 50.1f, "humidity"},
              {31, 399.0f, 601.0f, "brightness"}, {32, 117.9f, 122.1f, "altitude"}}},
    {7, "10", {{34, 0.49f, 2.51f}}},    // force 4 N: 0.01 N per count
    {8, "10", {{34, 6.99f, 13.01f}}},   // force 40 N
    // Conductivity: 440..460 tenths above -20 °C; decade 1, 960..1040 µS.
    {9, "1", {{8, 23.99f, 26.01f}, {18, 959.0f, 1041.0f}}},
    {10, "1", {{8, 23.99f, 26.01f}, {18, 959.0f, 1041.0f}}},
    {11, "5", {{22, 6.89f, 7.11f}}},  // pH: 6940..7060, 0.016892 per 10 steps
    {12, "5", {{8, 23.5f, 25.5f}, {8, 25.5f, 28.0f}}},  // two thermocouples
    // Thermodynamics: 29759..29819 × 78/65535/35 × 1000 hPa.
    {13, "5", {{8, 23.5f, 25.5f}, {8, 25.5f, 28.0f}, {29, 1011.9f, 1014.1f}}},
    {14, "10", {{45, 65.9f, 78.1f}, {44, 27.9f, 228.1f}}},  // pulse rate; signal, the low byte
    {15, "1", {{39, 1090.0f, 1600.0f}}},  // CO2: the cubic over 3020..3180
    {16, "5", {{49, -0.0166f, -0.0134f}}},  // magnetic field, dc: 180..220 × -4.92/65535 mT
    {17, "10", {{16, -50.1f, -9.9f}}},  // electro-physiology: 10..50 → -10..-50 mV
    // Timer/counter in mode 1: a pendulum through gate 1 every 0.6..1.4 s;
    // the other gates stay 0 and channel 5 shows the status word (gate 1
    // connected, bit 8, with the status nibble in bits 4..7; 0 before the
    // first pair).
    {18, "10", {{5, 0.0f, 1.5f}, {5, 0.0f, 0.0f}, {5, 0.0f, 0.0f}, {5, 0.0f, 0.0f}, {5, 0.0f, 511.0f}}},
    {19, "5", {{43, 1.0f, 11.0f}}},  // drop counter
    // Energy, dc: ac voltage and current of ±1000 sign-magnitude steps
    // (±1.419 V, ±0.266 A), power 480..520 × 0.01 W; the work sums a quarter
    // second of power per sample.
    {20, "4", {{11, -1.42f, 1.42f}, {12, -0.267f, 0.267f}, {13, 4.79f, 5.21f}, {15, 0.0f, 100.0f}}},
    // Spirometer: flows of 0..2 steps of 4 l/s forward, speed 0..4 m/s. The
    // volume rests at a count r of 0..4 and is measured from the first count
    // c the unit converts (r of the first sample reads -r); when a polled
    // value came first, the tare at the recording's start takes its unzeroed
    // -c as the zero, and the volume reads 2c - r.
    {23, "5", {{42, -4.0f, 8.0f}, {41, 0.0f, 8.0f}, {41, 0.0f, 8.0f}, {33, 0.0f, 4.0f}}},
    {24, "10", {{51, 0.0f, 6.0f}, {11, 500.0f, 500.0f}}},  // radioactivity: counts, the tube voltage set
    {25, "10", {{32, 0.999f, 2.001f}, {33, 0.099f, 0.501f}, {19, 0.099f, 0.701f}}},  // motion
    {26, "10", {{29, 992.9f, 1033.1f}}},  // pressure 7 bar, plain scale
    {29, "10", {{40, 46.9f, 63.1f}}},     // sound level, tenths of a dB
    {30, "10", {{18, 10.49f, 14.51f}}},   // skin conductance: 10500..14500 / 1000 µS
    {31, "10", {{34, 19.9f, 30.1f}}},     // force plate: 0.1 N per count
    {32, "10", {{48, 20.59f, 21.21f}, {8, 21.49f, 22.51f}}},  // oxygen, tenths
    // Acceleration over 16-bit words: 2 g full scale; the y axis reads negated.
    {33, "10", {{20, 0.018f, 0.092f}, {20, -0.092f, -0.006f}, {20, 0.98f, 1.02f}}},
    // Colorimeter absorbance: log10 (10000 / raw).
    {35, "1", {{24, 0.267f, 0.338f}, {24, 0.552f, 0.659f}, {24, 0.124f, 0.188f}, {24, 0.031f, 0.061f}}},
    {37, "10", {{34, 0.129f, 0.26f}}},  // force 10 N: 20000..40000 / 154280 N
    {38, "10", {{20, 0.018f, 0.092f}, {20, -0.092f, -0.006f}, {20, 0.98f, 1.02f}}},  // acceleration 8 g
    {39, "1", {{39, 900.0f, 1500.0f}}},  // CO2 60 000 ppm: the quadratic over 0.96..0.99
};

class Tarvo4UnitsRoadTest : public ::testing::TestWithParam<Unit> {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }

    void SetUp() override { ASSERT_TRUE(road.start()); }
    void TearDown() override { road.stop(); }

    testsupport::Frame request(int type, const std::string& context)
    {
        auto frame = tab.request(type, "r" + std::to_string(++m_requests), context, 30s);
        EXPECT_TRUE(frame) << "command " << type;
        return frame ? *frame : testsupport::Frame{};
    }

    const std::string serial = "SIMUNIT";
    testsupport::RoadSettings engine;
    // The interface as the engine's variable names it.
    testsupport::SimulatedUsb simulated{
        sim::parseInterfaceSetups("Tarvo4 Cordo-Link|" + serial + "|" + std::to_string(GetParam().sensorId))};
    testsupport::RoadServer road;
    testsupport::WsClient tab;

private:
    int m_requests = 0;
};

TEST_P(Tarvo4UnitsRoadTest, ListedBoundRecordedAndStored)
{
    const Unit& unit = GetParam();
    const std::string id = std::to_string(unit.sensorId);
    const std::size_t channels = unit.channels.size();
    auto session = road.connect(tab);
    ASSERT_TRUE(session);
    ASSERT_TRUE(waitForDevice(tab, serial));

    // Command 7 lists the unit on the interface once the interface has told
    // its sensor id.
    boost::property_tree::ptree devices;
    ASSERT_TRUE(waitUntil([&] {
        devices = parseJson(request(7, "{}").payload);
        return !devices.get_child("devices").empty();
    }));
    ASSERT_EQ(devices.get_child("devices").size(), 1u);
    EXPECT_EQ(devices.get_child("devices").front().second.get<std::string>("serial"), serial);
    EXPECT_EQ(devices.get_child("devices").front().second.get<int>("sensor"), unit.sensorId);

    ASSERT_TRUE(testsupport::logIn(tab, "units" + id));
    ASSERT_GE(parseJson(request(9, R"({"projectid":"units"})").payload).get<int>("project.id", -1), 0);

    // A diagram showing every channel of the unit, bound channel by channel.
    std::string bindings;
    for (std::size_t c = 0; c < channels; ++c)
        bindings += std::string(c ? "," : "") + R"({"bindsensorid":)" + id + R"(,"bindchannel":)" +
                    std::to_string(c) + R"(,"duplicatedeviceindex":0})";
    const auto created = request(10, R"({"name":"units","options":{"type":2,"positionIndex":{"index":0},)"
                                     R"("channels":[)" + bindings + "]}}");
    const int diagramId = parseJson(created.payload).get<int>("id", -1);
    ASSERT_GE(diagramId, 0) << created.payload;
    const std::string diagram = std::to_string(diagramId);
    const std::string name = "channel" + id + serial;
    for (std::size_t c = 0; c < channels; ++c)
        ASSERT_EQ(request(12, R"({"datatype":"channel","optid":")" + serial + R"(","channelfileid":)" +
                                  std::to_string(c) + R"(,"sensor":)" + id +
                                  R"(,"duplicatedeviceindex":0,"visualdbid":)" + diagram + "}")
                      .payload,
                  name)
            << "channel " << c;

    // The unit's channels as it describes them.
    const auto settings = request(44, R"({"sensor":)" + id + R"(,"serial":")" + serial + R"("})");
    const auto described = parseJson(settings.payload).get_child("channels");
    ASSERT_EQ(described.size(), channels) << settings.payload;
    std::size_t c = 0;
    for (const auto& [key, channel] : described) {
        EXPECT_EQ(channel.get<int>("unit"), unit.channels[c].unit) << "channel " << c;
        EXPECT_EQ(channel.get<std::string>("name"), unit.channels[c].name) << "channel " << c;
        ++c;
    }

    // A short recording: every value of every channel within the channel's range.
    ASSERT_EQ(request(31, std::string(R"({"hz":")") + unit.hz + "\"}").code, 0);
    auto* recording =
        dynamic_cast<core::CDeviceContainer*>(session->getMeasurementManager().getContainer(name, true).get());
    ASSERT_TRUE(recording);
    ASSERT_EQ(request(14, "{}").code, 0);
    EXPECT_TRUE(waitUntil([&] { return recording->getCount() >= kSamples; }));
    core::CSensor* sensor = recording->getSensor();
    ASSERT_TRUE(sensor);
    const std::uint32_t recorded = recording->getCount();
    for (c = 0; c < channels; ++c) {
        const int position = sensor->getActiveChannelPosition(static_cast<int>(c));
        ASSERT_GE(position, 0) << "channel " << c;
        for (std::uint32_t i = 0; i < recorded; ++i) {
            const float value = recording->getStore().getValue(i, position);
            EXPECT_GE(value, unit.channels[c].low) << "channel " << c << ", sample " << i;
            EXPECT_LE(value, unit.channels[c].high) << "channel " << c << ", sample " << i;
        }
    }
    ASSERT_EQ(request(15, "{}").code, 0);

    // The recording is stored: one data set per channel, bound to the diagram,
    // holding the recorded samples in the channel's range.
    std::vector<int> files;
    const auto visuals = parseJson(request(6, "{}").payload);
    for (const auto& [key, file] : visuals.get_child("visuals").front().second.get_child("options.datafiles"))
        files.push_back(file.get<int>("id"));
    ASSERT_EQ(files.size(), channels);
    for (int file : files)
        ASSERT_NE(request(12, R"({"datatype":"dataset","optid":")" + std::to_string(file) +
                                  R"(","channelfileid":)" + std::to_string(file) +
                                  R"(,"sensor":-1,"visualdbid":)" + diagram + "}")
                      .payload,
                  "-1");
    std::map<std::string, boost::property_tree::ptree> stored;
    tab.send(R"({"type":0,"callbackId":"range","context":{"diagramid":)" + diagram +
             R"(,"datafile":-1,"xmin":0,"xmax":1000,"width":400}})");
    ASSERT_TRUE(testsupport::readUntil(tab, [&](const testsupport::Frame& f) {
        if (f.code == 65534 && f.payload.find("\"event\"") != std::string::npos) {
            const auto frame = parseJson(f.payload);
            stored[frame.get<std::string>("containerid")] = frame.get_child("dimension");
        }
        return stored.size() == channels;
    }));
    for (c = 0; c < channels; ++c) {
        SCOPED_TRACE("data set of channel " + std::to_string(c));
        const auto& dimension = stored[core::CDataContainer::nameFor(files[c])];
        EXPECT_GE(dimension.get<std::uint32_t>("count", 0), recorded);
        EXPECT_GE(dimension.get<float>("minY", -1e30f), unit.channels[c].low);
        EXPECT_LE(dimension.get<float>("maxY", 1e30f), unit.channels[c].high);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryUnit, Tarvo4UnitsRoadTest, ::testing::ValuesIn(kUnits),
                         [](const ::testing::TestParamInfo<Unit>& info) {
                             return "Sensor" + std::to_string(info.param.sensorId);
                         });

}  // namespace
