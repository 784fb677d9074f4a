#pragma once

#include "core/QxrCalibrationRecord.h"

// A calibration through (0, 0) and (1000, valuePoint2) for the channel
// counted from 1, with the given decimal places.
inline QxrCalibrationRecord linearCalibration(int channelNumber, int valuePoint2, int decimals)
{
    QxrCalibrationRecord record;
    record.rawPoint2 = 1000;
    record.valuePoint2 = valuePoint2;
    record.decimals = decimals;
    record.channelNumber = channelNumber;
    return record;
}
