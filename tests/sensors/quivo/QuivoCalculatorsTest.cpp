/*
 * Builds Quivo value calculators and channels from hand-made calibration records and checks that
 * each turns a raw reading into the expected value. Most tests write the raw value into a float,
 * call calculate on it in place, and compare the result within a tolerance. The conversion table
 * holds factories rather than calculators, so every case converts with a newly built object. The
 * channel tests give each channel class its own recording adapter. That adapter's event list shows
 * whether the class registered itself, and with which count, before a raw value goes through
 * calculateValue with the tare both off and on.
 */
#include "sensors/quivo/QXRSU_Temperature.h"
#include "sensors/quivo/QxrChannels.h"
#include "sensors/quivo/QxrTables.h"
#include "sensors/quivo/QxrThermocouple.h"
#include "sensors/quivo/QxrValueCalculators.h"
#include "tests/core/QxrCalibration.h"
#include "tests/sensors/quivo/RecordingQxrAdapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace core;

namespace {

// Points (p1, v1) and (p2, v2), the raw offset and the decimal exponent.
QxrCalibrationRecord record(int rawPoint1, int valuePoint1, int rawPoint2, int valuePoint2, int decimals,
                            int rawOffset = 0)
{
    // channelNumber is fixed at 1 whatever the arguments, and every factory below also passes 1 as
    // the constructor's second argument.
    QxrCalibrationRecord r;
    r.rawPoint1 = rawPoint1;
    r.valuePoint1 = valuePoint1;
    r.rawPoint2 = rawPoint2;
    r.valuePoint2 = valuePoint2;
    r.decimals = decimals;
    r.rawOffset = rawOffset;
    r.channelNumber = 1;
    return r;
}

// Slope 1, offset 0, value low 0, the given decimals.
QxrCalibrationRecord plain(int decimals = 0)
{
    return record(0, 0, 0, 0, decimals);
}

// One conversion: make builds the calculator and raw is converted in place. The result must lie
// within tolerance of expected, and a tolerance of 0 asks for an exact float.
struct Case {
    std::string name;
    std::function<std::unique_ptr<CQxrValueCalculator>()> make;
    float raw;
    float expected;
    float tolerance;
};

// The lambda captures unit and the extra arguments by value, so one factory can serve several
// cases. Each call constructs a new Calculator(unit, 1, args...), so no state from an earlier case
// carries over. For example, make<Direction>(20, 1, plain()) constructs Direction(20, 1, 1,
// plain()).
template <class Calculator, class... Args>
std::function<std::unique_ptr<CQxrValueCalculator>()> make(int unit, Args... args)
{
    return [=] { return std::unique_ptr<CQxrValueCalculator>(std::make_unique<Calculator>(unit, 1, args...)); };
}

// Its signature matches Row::make in the channel test, so a pointer to each instantiation fits the
// table. It passes 1 as the channel's second constructor argument.
template <class Channel>
std::unique_ptr<CQxrChannel> makeChannel(std::shared_ptr<CAdapter> adapter)
{
    return std::make_unique<Channel>(std::move(adapter), 1);
}

}  // namespace

TEST(QuivoCalculatorsTest, ConversionsFromTheirVectors)
{
    using namespace su_qxr_Conductivity_High_Precise;
    QxrCalibrationRecord ethanol = plain(1);  // divisor 10
    const int xs[] = {0, 100, 200, 300, 400};
    const int ys[] = {0, 10, 30, 60, 100};
    // The ethanol curve's x points go in spare[0..4] and its y points in spare[10..14]. Raw 150
    // lies halfway between x 100 and 200, so y is halfway between 10 and 30, giving 20, and
    // divisor 10 gives 2.0. The 250.7 case expects 4.5, which is what raw 250 gives (45 / 10), so
    // the fraction of the raw value has no effect.
    for (int k = 0; k < 5; ++k) {
        ethanol.spare[k] = xs[k];
        ethanol.spare[10 + k] = ys[k];
    }
    const auto hundredths = make<su_qxr_Temperature::CQXRValCalTemperature>(8, plain());
    const auto highPrecision = make<su_qxr_HighPrecisionTemp::CQXRValCalHighPrecisionTemp>(8, plain(2));
    const auto tableA = make<CQXRValCalTemperatur_High_Precise>(8, plain());
    const auto wideRange = make<su_qxr_WideRangeTemp::CQXRValCalWideRangeTemp>(8, plain());
    const auto enVoltage = make<su_qxr_Energy::CQXRValCalEnVoltage>(11, plain());
    const auto direction = make<su_qxr_acceleration::CQXRValCalDirection>(20, 1, plain());
    const auto sound = make<su_qxr_Sound::CQXRValCalSound_Level>(40, 1, plain());
    // A record that is not plain (raw 100 to 0, raw 2 to 1, raw offset 1), which the two
    // sound-signal cases require the signal calculator to ignore.
    const auto signal = make<su_qxr_Sound::CQXRValCalSound_Signal>(0, 1, record(100, 0, 2, 1, 0, 1));
    const auto turbidity = make<su_qxr_Turbidity::CQXRValCalTurbidity>(67, plain());
    const auto stirling = make<su_qxr_StirlingEngine::CQXRValCalStirlingEngineVolume>(0, plain());

    // Worked offsets: with raw offset -3851, raw 10000 becomes 13851, the platinum table's 100 °C
    // row. With raw offset 100 and slope 1/2 from points (0, 0) and (2, 1), raw 300 less 100 is
    // 200, and 200 divided by 1/2 gives 400. Energy voltage reads the low word as signed
    // thousandths: 32767 gives 32.767 and 32768 gives -32.768.
    const Case cases[] = {
        {"temperature 2500", hundredths, 2500, 25.0f, 1e-4f},
        {"temperature 32768 stays positive", hundredths, 32768, 327.68f, 1e-3f},
        {"temperature 65534", hundredths, 65534, -0.01f, 1e-5f},
        {"temperature 65535", hundredths, 65535, 0.0f, 0.0f},
        {"high precision 2500", highPrecision, 2500, 25.0f, 1e-4f},
        {"high precision 65534", highPrecision, 65534, -0.01f, 1e-5f},
        {"high precision divides by the slope", make<su_qxr_HighPrecisionTemp::CQXRValCalHighPrecisionTemp>(
                                                    8, record(0, 0, 2, 1, 0, 100)),
         300, 400.0f, 1e-3f},
        {"table A below", tableA, 500, 0.0f, 0.0f},
        {"table A first point", tableA, 998, 0.0f, 0.0f},
        {"table A between", tableA, 1018, 0.5f, 1e-5f},
        {"table A last point", tableA, 2785, 40.0f, 0.0f},
        {"table A above", tableA, 9000, 40.0f, 0.0f},
        {"table A takes the low 16 bits", tableA, 65536 + 1018, 0.5f, 1e-5f},
        {"platinum 0 °C", wideRange, 10000, 0.0f, 0.0f},
        {"platinum 100 °C", wideRange, 13851, 100.0f, 0.0f},
        {"platinum -50 °C and below", wideRange, 7000, -50.0f, 0.0f},
        {"platinum less the offset",
         make<su_qxr_WideRangeTemp::CQXRValCalWideRangeTemp>(8, record(0, 0, 0, 0, 0, -3851)), 10000, 100.0f, 0.0f},
        {"humidity", make<su_qxr_Humidity::CQXRValCalHumidity>(30, plain(3)), 456, 45.6f, 1e-5f},
        {"CO2", make<su_qxr_CO2::CQXRValCalCO2>(39, plain()), 400, 800.0f, 0.0f},
        {"heart rate", make<su_qxr_Heartrate::CQXRValCalHeartrate>(0, plain(2)), 72, 72.0f, 0.0f},
        {"energy voltage 65535", enVoltage, 65535, -0.001f, 1e-7f},
        {"energy voltage 32767 is the largest", enVoltage, 32767, 32.767f, 1e-4f},
        {"energy voltage 32768 is the most negative", enVoltage, 32768, -32.768f, 1e-4f},
        {"photogate", make<su_qxr_Photogate::CQXRValCalphotogate>(4, plain()), 1500, 1.5f, 0.0f},
        {"light passes", make<su_qxr_Light::CQXRValCalLight>(0, plain(2)), 123.5f, 123.5f, 0.0f},
        {"drop counter passes", make<su_qxr_dropcounter::CQXRValCalDrop_Counter>(1, plain(2)), 7, 7.0f, 0.0f},
        {"ethanol below", make<su_qxr_ethanol_vapor::CQXRValCalEthanol>(0, ethanol), -5, 0.0f, 0.0f},
        {"ethanol segment 1", make<su_qxr_ethanol_vapor::CQXRValCalEthanol>(0, ethanol), 150, 2.0f, 1e-5f},
        {"ethanol segment 2", make<su_qxr_ethanol_vapor::CQXRValCalEthanol>(0, ethanol), 250.7f, 4.5f, 1e-5f},
        {"ethanol at the last point", make<su_qxr_ethanol_vapor::CQXRValCalEthanol>(0, ethanol), 400, 10.0f, 0.0f},
        {"direction 1 g", direction, 4096, 1.0f, 0.0f},
        {"direction 32767 is the largest", direction, 32767, 7.999756f, 1e-5f},
        {"direction 32768 is the most negative", direction, 32768, -8.0f, 1e-5f},
        {"direction 65535", direction, 65535, -1.0f / 4096.0f, 1e-9f},
        {"sound floor", sound, 550, 55.0f, 0.0f},
        {"sound below the floor", sound, 0, 55.0f, 0.0f},
        {"sound level", sound, 600, 78.4358f, 1e-3f},
        {"sound signal passes, calibration and all", signal, 40000, 40000.0f, 0.0f},
        {"sound signal passes negative values", signal, -12, -12.0f, 0.0f},
        {"turbidity clamped above", turbidity, 500, 400.0f, 0.0f},
        {"turbidity clamped below", turbidity, -10, 0.0f, 0.0f},
        {"absorbance", make<su_qxr_Absorbance::CQXRValCalAbsorbance>(0, plain()), 100, 1.0f, 1e-6f},
        {"Stirling volume at 0°", stirling, 0, 32.74f, 5e-3f},
        {"Stirling volume at 180°", stirling, 180, 43.54f, 5e-3f},
    };
    // Each case gets its own calculator from make, so the order of the cases does not matter.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto calculator = c.make();
        float value = c.raw;
        calculator->calculate(value);
        EXPECT_NEAR(value, c.expected, c.tolerance);
    }
}

TEST(QuivoCalculatorsTest, ConductivityIsCompensatedToTwentyFiveDegrees)
{
    using su_qxr_Conductivity_High_Precise::CQXRValCalConductivity_High_Precise;
    // (0, 0) to (1, 512): the slope 512 times finer is 1.
    CQXRValCalConductivity_High_Precise calculator(46, 1, record(0, 0, 1, 512, 0));
    // For each row, a temperature reading is set first and then the same conductivity of 1000 is
    // converted. At raw 2024 the value is left unchanged.
    struct Row {
        float temperatureRaw;
        float expected;
    };
    // Raw 942 lies below table A's first point 998, where table A reads 0 °C. Its divisor 0.53
    // matches the channel test's conductivity row, commented "no temperature yet: 0 °C".
    for (const Row& row : {Row{2024, 1000.0f}, Row{942, 1000.0f / 0.53f}, Row{2653, 1000.0f / 1.282f}}) {
        SCOPED_TRACE(row.temperatureRaw);
        calculator.setTemperatureInput(row.temperatureRaw);
        float value = 1000.0f;
        calculator.calculate(value);
        EXPECT_NEAR(value, row.expected, 1e-2f);
    }
    // Collapsed points keep the last slope.
    CQXRValCalConductivity_High_Precise collapsed(46, 1, record(5, 0, 5, 0, 0));
    // Raw 2024 is the temperature that leaves 1000 unchanged above, so only the slope can alter 10
    // here, and it does not.
    collapsed.setTemperatureInput(2024);
    float value = 10.0f;
    collapsed.calculate(value);
    EXPECT_FLOAT_EQ(value, 10.0f);
}

TEST(QuivoCalculatorsTest, TypeKThermocouple)
{
    using su_qxr_thermocouple::CQXRValCalThermocouple;
    // mV = (2 × raw - 6000) / 1000 (raws stay below the signed words); value
    // low -6000, value high -4000.
    CQXRValCalThermocouple calculator(8, 1, 1, record(0, -6000, 1000, -4000, 3));
    struct Row {
        float compensation;
        float raw;
        float celsius;
        float tolerance;
    };
    const Row rows[] = {
        {0.0f, 5048, 100.0f, 0.05f},     // 4.096 mV
        {1.0f, 4548, 100.0f, 0.05f},     // the cold junction's 1 mV added
        {0.0f, 13322, 500.0f, 0.05f},    // 20.644 mV: the upper range starts
        {0.0f, 23638, 1000.0f, 0.06f},   // 41.276 mV
        {0.0f, 1223, -100.0f, 0.05f},    // -3.554 mV
        {0.0f, 3000, 0.0f, 0.0f},        // 0 mV
        {0.0f, 0, -600.0f, 0.0f},        // -6 mV: value low / 10
        {0.0f, 30500, -4000.0f, 0.0f},   // 55 mV: value high
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        // The compensation is set on every row, including the rows with 0, so no row carries over
        // the 1 mV of the row before. Worked example: raw 5048 gives (2 × 5048 − 6000) / 1000 =
        // 4.096 mV. Raw 4548 gives 3.096 mV, plus 1 mV of compensation, which is the same 4.096 mV
        // and so the same 100 °C.
        calculator.setCompensationVoltage(row.compensation);
        float value = row.raw;
        calculator.calculate(value);
        EXPECT_NEAR(value, row.celsius, row.tolerance);
    }
}

TEST(QuivoCalculatorsTest, ColdJunctionVoltage)
{
    // plain(3) gives decimals 3, and raw 1004 is the cold-junction table's row 50, which holds 0.
    su_qxr_thermocouple::CQXRValCalThermocoupleComp calculator(8, 1, 2, plain(3));
    struct Row {
        float raw;
        float millivolts;
        float tolerance;
    };
    const Row rows[] = {
        {1004, 0.0f, 0.0f},         // 0 °C
        {2133, 0.9656f, 1e-3f},     // 25 °C, without the reference function's exponential term
        {658, -0.3919f, 1e-3f},     // -10 °C
        {50, -1.889f, 2e-3f},       // below the table: -50 °C
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        float value = row.raw;
        calculator.calculate(value);
        EXPECT_NEAR(value, row.millivolts, row.tolerance);
    }
}

TEST(QuivoCalculatorsTest, TablesHoldTheirRows)
{
    const auto& platinum = qxr_tables::platinumTable();
    ASSERT_EQ(platinum.size(), 452);
    struct Row {
        int celsius;
        float tenthsOfAnOhm;
    };
    // The x column is in tenths of an ohm, so 13851 is the 100 °C row that the wide-range
    // conversions above expect.
    for (const Row& row : {Row{-50, 8031}, Row{-40, 8427}, Row{-20, 9216}, Row{-1, 9961}, Row{1, 10039},
                           Row{25, 10973}, Row{50, 11940}, Row{100, 13851}, Row{150, 15733}, Row{200, 17586},
                           Row{250, 19410}, Row{300, 21205}, Row{350, 22972}, Row{400, 24709}}) {
        SCOPED_TRACE(row.celsius);
        // Rows -50 to 0, then 0 again at index 51.
        const int index = row.celsius < 0 ? row.celsius + 50 : row.celsius + 51;
        EXPECT_EQ(platinum.y[index], static_cast<float>(row.celsius));
        EXPECT_EQ(platinum.x[index], row.tenthsOfAnOhm);
    }
    // Both index 50 and index 51 hold 10000 because 0 °C appears twice. This is why the index
    // formula skips one position for non-negative temperatures.
    EXPECT_EQ(platinum.x[50], 10000.0f);
    EXPECT_EQ(platinum.x[51], 10000.0f);
    // The cold-junction table has 201 rows, and its row 50 maps raw 1004 to 0 mV, as the first
    // cold-junction row expects.
    EXPECT_EQ(qxr_tables::coldJunctionTable().size(), 201);
    EXPECT_EQ(qxr_tables::coldJunctionTable().y[50], 0.0f);
    EXPECT_EQ(qxr_tables::coldJunctionTable().x[50], 1004.0f);
}

TEST(QuivoCalculatorsTest, SpirometerVolumeIsARunningSum)
{
    su_qxr_Spirometer::CQXRValCalSpirometerVolume calculator(41, 1, plain());
    // Each value is multiplied by the factor and added to the total: 10 × 0.5 gives 5, then 5 + 4
    // × 0.5 gives 7. Setting the factor clears the total, so 1 × 2 gives 2.
    calculator.setVolumeFactor(0.5f);
    float value = 10.0f;
    calculator.calculate(value);
    EXPECT_FLOAT_EQ(value, 5.0f);
    value = 4.0f;
    calculator.calculate(value);
    EXPECT_FLOAT_EQ(value, 7.0f);
    calculator.setVolumeFactor(2.0f);  // starts again
    value = 1.0f;
    calculator.calculate(value);
    EXPECT_FLOAT_EQ(value, 2.0f);
}

TEST(QuivoChannelsTest, ChannelClassesRegisterAndInstallTheirCalculators)
{
    struct Row {
        std::string name;
        std::unique_ptr<CQxrChannel> (*make)(std::shared_ptr<CAdapter>);
        int unit;          // before and after the configuration, unless unitAfter says otherwise
        int registration;  // 0: not registered
        float raw;         // through the record (0, 0) to (1000, 1000)
        float value;
        int unitAfter = -1;
    };
    const Row rows[] = {
        {"temperature", &makeChannel<su_qxr_Temperature::CQXRChannel_Temperature>, 8, 1, 2500, 25.0f},
        {"high precision", &makeChannel<su_qxr_HighPrecisionTemp::CQXRChannel_HighPrecisionTemp>, 8, 2,
         2500, 2500.0f},
        {"conductivity", &makeChannel<su_qxr_Conductivity_High_Precise::CQXRChannel_Conductivity_High_Precise>,
         46, 2, 512, 1.0f / 0.53f},  // no temperature yet: 0 °C
        {"cell temperature",
         &makeChannel<su_qxr_Conductivity_High_Precise::CQXRChannel_Temperatur_High_Precise>, 8, 2, 1018,
         0.5f},
        {"wide range", &makeChannel<su_qxr_WideRangeTemp::CQXRChannel_WideRangeTemp>, 8, 1, 13851, 100.0f},
        {"magnetic field", &makeChannel<su_qxr_MagneticField::CQXRChannel_MagneticField>, 49, 1, 300,
         300.0f, 50},
        {"humidity", &makeChannel<su_qxr_Humidity::CQXRChannel_Humidity>, 30, 1, 456, 45.6f},
        {"pressure", &makeChannel<su_qxr_StirlingEngine::CQXRChannel_StirlingEngineDruck>, 65, 5, 70,
         70.0f},
        {"EKG", &makeChannel<su_qxr_EKG::CQXRChannel_EKG>, 16, 1, 65535, -1.0f},
        {"voltage", &makeChannel<su_qxr_voltage::CQXRChannel_Voltage>, 11, 1, 10, 10.0f},
        {"high current", &makeChannel<su_qxr_HighCurrent::CQXRChannel_HighCurrent>, 12, 1, 10, 10.0f},
        {"direction", &makeChannel<su_qxr_acceleration::CQXRChannel_AccelerationDirection>, 20, 3, 4096,
         1.0f},
        {"sound level", &makeChannel<su_qxr_Sound::CQXRChannel_Sound_Level>, 40, 0, 550, 55.0f},
        {"drops", &makeChannel<su_qxr_dropcounter::CQXRChannel_dropcounter>, 1, 0, 65535, 65535.0f},
        {"turbidity", &makeChannel<su_qxr_Colorimeter::CQXRChannel_Turbidity>, 67, 0, 450, 400.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto adapter = std::make_shared<RecordingQxrAdapter>();
        // The linear record from (0, 0) to (1000, 1000) sits at index 1, the channel number every
        // channel here is built with. With this record, every row's raw value passes through
        // unscaled before the class's own conversion.
        adapter->records[1] = linearCalibration(1, 1000, 0);
        auto made = row.make(adapter);
        // A registering class must ask the adapter exactly once, with its count. A class that does
        // not register must leave the adapter untouched, so the test checks its unit first and
        // then hands it the same record itself.
        if (row.registration > 0) {
            EXPECT_EQ(adapter->events, std::vector<std::string>{"register " + std::to_string(row.registration)});
        } else {
            EXPECT_TRUE(adapter->events.empty());
            EXPECT_EQ(made->getValueUnit(), row.unit);
            made->setCalibration(linearCalibration(1, 1000, 0));
        }
        // Only the magnetic field row gives unitAfter: its unit is 49 before the record and 50
        // after it.
        EXPECT_EQ(made->getValueUnit(), row.unitAfter < 0 ? row.unit : row.unitAfter);
        made->calculateValue(row.raw);
        EXPECT_NEAR(made->getValue(), row.value, 1e-4f);
        // A tare keeps the class's calculator.
        made->setTare(true);
        made->calculateValue(row.raw);
        EXPECT_NEAR(made->getValue(), 0.0f, 1e-4f);
        made->setTare(false);
        made->calculateValue(row.raw);
        EXPECT_NEAR(made->getValue(), row.value, 1e-4f);
    }
}

TEST(QuivoChannelsTest, MagneticFieldReportsTeslaUntilConfigured)
{
    auto adapter = std::make_shared<RecordingQxrAdapter>();
    su_qxr_MagneticField::CQXRChannel_MagneticField channel(adapter, 1);
    EXPECT_EQ(channel.getValueUnit(), 49);
    // Only setCalibration is called here. The adapter holds no records, so the unit's change from
    // 49 to 50 comes from the record given directly.
    channel.setCalibration(linearCalibration(1, 1000, 0));
    EXPECT_EQ(channel.getValueUnit(), 50);
}
