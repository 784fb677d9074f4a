/*
 * Checks the Hall-effect unit's temperature calculator. A raw reading in hundredths of a degree
 * becomes degrees. The interface block's gain and offset apply next, then the front end's
 * calibration gain and offset. Each case builds a fresh calculator, sets all four factors and
 * converts through the fixture's run helper.
 */
#include "sensors/tarvo4/HallEffectUnitCalculators.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"

#include <gtest/gtest.h>

using core::vsu_halleffectunit::CT4ValueCalculator_TEMP;
using t4unit::run;

TEST(HallEffectUnitCalculators, TemperatureFromHundredthsOfADegree)
{
    const struct {
        const char* what;
        float offset, gain;                        // from the interface's calibration block
        float calibrationGain, calibrationOffset;  // from the front end
        float raw;
        float expected;
    } cases[] = {
        {"before any calibration", 0.0f, 1.0f, 1.0f, 0.0f, 2150, 21.5f},
        {"zero", 0.0f, 1.0f, 1.0f, 0.0f, 0, 0.0f},
        {"below zero", 0.0f, 1.0f, 1.0f, 0.0f, -1234, -12.34f},
        {"block offset 0.5 and gain 2", 0.5f, 2.0f, 1.0f, 0.0f, 1000, 20.5f},
        {"then calibrated by the user", 0.5f, 2.0f, 3.0f, -1.0f, 1000, 60.5f},
    };
    for (const auto& c : cases) {
        // As the temperature channel builds it: °C, gain mode 1, plain.
        CT4ValueCalculator_TEMP calculator(8, 1, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
        calculator.setOffset(c.offset);
        calculator.setGain(c.gain);
        calculator.setCalibrationGain(c.calibrationGain);
        calculator.setCalibrationOffset(c.calibrationOffset);
        // The last case traces both stages: 1000 is 10.0, times block gain 2 plus 0.5 gives 20.5,
        // then calibration gain 3 and offset -1 give 60.5.
        EXPECT_FLOAT_EQ(run(calculator, c.raw), c.expected) << c.what;
        EXPECT_EQ(calculator.getUnit(), 8) << c.what;
    }
}
