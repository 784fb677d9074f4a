/*
 * Checks the weather unit against a block-recording adapter: its identity, its five channels and
 * their descriptions, the calibration block it reads for each channel, and how raw rows become
 * pressure, temperature, humidity, brightness and altitude. The fixture builds the unit on the
 * first unit() call, so a test can change the adapter's calibration before activation reads it.
 * The calculator test runs single conversions outside any unit.
 */
#include "sensors/tarvo4/T4SU_Weather.h"
#include "tests/sensors/tarvo4/ScriptedUnit.h"

#include <gtest/gtest.h>

using namespace scriptedunit;

namespace {

class WeatherUnitTest : public ::testing::Test {
protected:
    WeatherUnitTest()
    {
        // Five mask bits and a plain block for each of the five channels.
        adapter->maxMask = 0x1F;
        for (int block = 1; block <= 5; ++block)
            adapter->calibration[block] = kPlain;
    }

    // Activates on the first call and returns the same unit afterwards.
    core::CT4SU_Weather* unit()
    {
        if (!m_unit)
            m_unit = activated<core::CT4SU_Weather>(adapter);
        return m_unit;
    }

    std::shared_ptr<BlockRecordingAdapter> adapter = std::make_shared<BlockRecordingAdapter>();

private:
    core::CT4SU_Weather* m_unit = nullptr;
};

}  // namespace

TEST_F(WeatherUnitTest, UnitAndChannels)
{
    auto* weather = unit();
    EXPECT_EQ(weather->getSensorType(), 6);
    EXPECT_EQ(weather->getName(), "weather");
    EXPECT_EQ(weather->getIconPath(), "img/layout/icons/sensors/SU_Weather.svg");
    EXPECT_FLOAT_EQ(weather->getMaxRate(), 1.0f);
    EXPECT_FLOAT_EQ(weather->getMinRate(), 1.0f);
    EXPECT_FLOAT_EQ(weather->getDefaultRate(), 1.0f);
    EXPECT_EQ(weather->getColor(), 0xABC837);
    // Activation writes all five bits (31) and reads blocks 1 to 5 in order, one for each channel.
    EXPECT_EQ(adapter->channelMask, 31);
    EXPECT_EQ(numbers(*weather), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(units(*weather), (std::vector<int>{29, 8, 30, 31, 32}));
    EXPECT_EQ(adapter->blocksRead, (std::vector<int>{1, 2, 3, 4, 5}));

    // Each channel has a single range. The descriptions are fixed whatever the calibration holds,
    // as the next test shows.
    const struct {
        const char* name;
        const char* symbol;
        const char* dataSymbol;
        std::vector<int> units;
        const char* range;
        int id;
        float min, max, resolution;
    } expected[] = {
        {"pressure", "p", "/t{101}", {29, 35}, "10..1100", 20, 10.0f, 1100.0f, 0.1f},
        {"temperature", "T", "/t{101}", {8, 10, 9}, "-10..125", 20, -10.0f, 125.0f, 0.1f},
        {"humidity", "RH", "/t{102}", {30}, "-5000..5000", 32, -5000.0f, 5000.0f, 0.1f},
        {"brightness", "E", "/t{101}", {31}, "0..100000", 20, 0.0f, 100000.0f, 1.0f},
        {"altitude", "A", "/t{101}", {32}, "-5000..5000", 32, -5000.0f, 5000.0f, 1.0f},
    };
    for (int i = 0; i < 5; ++i) {
        const core::ChannelDescription d = weather->getChannel(i)->getDescription();
        const auto& e = expected[i];
        EXPECT_EQ(d.name, e.name);
        EXPECT_EQ(d.symbol, e.symbol) << e.name;
        EXPECT_EQ(d.dataSymbol, e.dataSymbol) << e.name;
        EXPECT_EQ(d.units, e.units) << e.name;
        ASSERT_EQ(d.ranges.size(), 1u) << e.name;
        EXPECT_EQ(d.ranges[0].label, e.range) << e.name;
        EXPECT_EQ(d.ranges[0].id, e.id) << e.name;
        EXPECT_FLOAT_EQ(d.ranges[0].min, e.min) << e.name;
        EXPECT_FLOAT_EQ(d.ranges[0].max, e.max) << e.name;
        EXPECT_FLOAT_EQ(d.ranges[0].resolution, e.resolution) << e.name;
        EXPECT_EQ(d.rangeIndex, 0) << e.name;
    }

    // Off and on again: five new channels, five new calibration reads, the mask again.
    weather->activate(false);
    EXPECT_EQ(weather->getChannelCount(0), 0);
    // The mask is cleared by hand, so the check after switching on proves that activation writes
    // it again; the block reads add up to ten.
    adapter->channelMask = 0;
    weather->activate(true);
    EXPECT_EQ(weather->getChannelCount(0), 5);
    EXPECT_EQ(adapter->blocksRead.size(), 10u);
    EXPECT_EQ(adapter->channelMask, 31);
}

TEST_F(WeatherUnitTest, DisplayPropertiesDoNotDependOnTheCalibrationBlock)
{
    // No calibration blocks at all, yet names and units come out the same.
    adapter->calibration.clear();
    auto* weather = unit();
    EXPECT_EQ(units(*weather), (std::vector<int>{29, 8, 30, 31, 32}));
    EXPECT_EQ(weather->getChannel(0)->getName(), "pressure");
    EXPECT_EQ(weather->getChannel(0)->getUnitAt(1), 35);
}

TEST_F(WeatherUnitTest, RowsOfFiveQuantities)
{
    // Calibration gain 0.95 and offset 2: pressure, temperature and humidity
    // take only the offset, illuminance and altitude both.
    const core::CalibrationCoefficients tenths{0.0f, 0.1f, 0.0f, 0.95f, 2.0f};
    const core::CalibrationCoefficients doubled{1.0f, 1.0f, 0.0f, 2.0f, 0.5f};
    adapter->calibration = {{1, tenths}, {2, tenths}, {3, tenths}, {4, doubled}, {5, doubled}};
    auto* weather = unit();
    // The first three channels take second × raw + fifth and ignore the fourth: 10132 × 0.1 + 2 =
    // 1015.2. The last two take (first + second × raw) × fourth + fifth: (1 + 400) × 2 + 0.5 =
    // 802.5.
    const std::vector<float> values = readRows(*weather, *adapter, {10132, 250, 523, 400, 100,  //
                                                                    0, 65526, 0, 0, 65535});
    // In the second row, temperature's 65526 reads as -10 tenths, giving -1 + 2 = 1. Altitude's
    // 65535 stays unsigned: (1 + 65535) × 2 + 0.5 = 131072.5.
    const std::vector<float> expected = {1015.2f, 27.0f, 54.3f, 802.5f, 202.5f,  //
                                         2.0f, 1.0f, 2.0f, 2.5f, 131072.5f};
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(values[i], expected[i], 1e-2f) << i;
}

TEST(WeatherCalculators, RawToValue)
{
    const core::CalibrationCoefficients tenths{0.0f, 0.1f, 0.0f, 1.0f, 0.0f};
    const struct {
        const char* what;
        float raw;
        float expected;
    } temperature[] = {
        {"25 °C", 250, 25.0f},
        {"-1 °C", 65526, -1.0f},
        {"largest positive", 32767, 3276.7f},
        {"most negative", 32768, -3276.8f},
        {"0", 0, 0.0f},
    };
    // Raw words are read as signed 16-bit: 32767 is the largest positive, and 32768 wraps to
    // -32768, which times 0.1 gives -3276.8.
    for (const auto& c : temperature) {
        core::su_weather::CT4ValCalWeatherTemperature calculator(8, 1, tenths);
        EXPECT_NEAR(run(calculator, c.raw), c.expected, 1e-3f) << c.what;
    }
    core::su_weather::CT4ValCalHumidity humidity(30, 1, kPlain);
    EXPECT_FLOAT_EQ(run(humidity, 523), 523.0f);
}

TEST_F(WeatherUnitTest, TemperatureShownInFahrenheitAndKelvin)
{
    auto* weather = unit();
    auto* temperature = weather->getChannel(1);
    // Unit 10 shows Fahrenheit, 25 × 9 / 5 + 32 = 77; unit 9 shows Kelvin, 25 + 273.15 = 298.15.
    temperature->setUnit(10);
    // Only row index 1, the temperature, is checked, and the row is read again after each unit
    // change.
    EXPECT_FLOAT_EQ(readRows(*weather, *adapter, {0, 25, 0, 0, 0})[1], 77.0f);
    temperature->setUnit(9);
    EXPECT_FLOAT_EQ(readRows(*weather, *adapter, {0, 25, 0, 0, 0})[1], 298.15f);
}
