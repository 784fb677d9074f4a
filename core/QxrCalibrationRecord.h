#pragma once

#include <cstdint>

// The calibration of one Quivo channel as the sensor keeps it: 31 words of
// 32 bits, copied by value wherever it travels. The value fields are scaled
// by 10^decimals.
struct QxrCalibrationRecord {
    std::int32_t rawOffset = 0;  // raw reading subtracted before scaling
    std::int32_t rawPoint1 = 0;
    std::int32_t rawPoint2 = 0;
    std::int32_t valuePoint1 = 0;
    std::int32_t valuePoint2 = 0;
    std::int32_t rangeMin = 0;  // kept for the sensor, not used by the conversion
    std::int32_t rangeMax = 0;
    std::int32_t channelNumber = 0;  // counted from 1
    std::int32_t decimals = 0;
    std::int32_t sampleType = 0;  // 0xBA marks six-byte samples
    float tareValue = 0.0f;       // converted value captured when the channel was tared
    std::int32_t spare[20] = {};
};

static_assert(sizeof(QxrCalibrationRecord) == 31 * 4, "a calibration record is 31 words of 32 bits");

inline bool operator==(const QxrCalibrationRecord& a, const QxrCalibrationRecord& b)
{
    for (int i = 0; i < 20; ++i)
        if (a.spare[i] != b.spare[i])
            return false;
    return a.rawOffset == b.rawOffset && a.rawPoint1 == b.rawPoint1 && a.rawPoint2 == b.rawPoint2 &&
           a.valuePoint1 == b.valuePoint1 && a.valuePoint2 == b.valuePoint2 && a.rangeMin == b.rangeMin &&
           a.rangeMax == b.rangeMax && a.channelNumber == b.channelNumber && a.decimals == b.decimals &&
           a.sampleType == b.sampleType && a.tareValue == b.tareValue;
}

inline bool operator!=(const QxrCalibrationRecord& a, const QxrCalibrationRecord& b)
{
    return !(a == b);
}
