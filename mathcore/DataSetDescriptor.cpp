/*
 * Implements the descriptor's constructors, copy and default sample rate. The shortest constructor
 * takes its sample rate from defaultSampleRate(xUnit) and delegates to the constructor that sets
 * each numeric field; the text-taking constructor delegates the same way and then moves in the two
 * sensor-type texts. Copy construction runs through assignment, which copies every field except
 * the x-buffer index. That index is reset to -1, so a copy is never tied to a channel of an XY
 * store.
 */
#include "mathcore/DataSetDescriptor.h"

#include <cmath>
#include <utility>

namespace mathcore {

// With xUnit 4 (milliseconds) the rate is 1000 samples per second; with xUnit 5 or above it is 1.
DataSetDescriptor::DataSetDescriptor(std::int32_t unit, std::int32_t xUnit, std::int32_t sensorChannelIndex,
                                     std::int32_t xSensorChannelIndex, std::int32_t nameTextId,
                                     std::int32_t sensorMode, std::int32_t xSensorMode, std::int32_t sensorType,
                                     std::int32_t xSensorType)
    : DataSetDescriptor(unit, xUnit, sensorChannelIndex, xSensorChannelIndex, nameTextId,
                        defaultSampleRate(xUnit), sensorMode, xSensorMode, sensorType, xSensorType)
{
}

DataSetDescriptor::DataSetDescriptor(std::int32_t unit, std::int32_t xUnit, std::int32_t sensorChannelIndex,
                                     std::int32_t xSensorChannelIndex, std::int32_t nameTextId, float sampleRate,
                                     std::int32_t sensorMode, std::int32_t xSensorMode, std::int32_t sensorType,
                                     std::int32_t xSensorType)
    : unit(unit),
      xUnit(xUnit),
      sensorChannelIndex(sensorChannelIndex),
      xSensorChannelIndex(xSensorChannelIndex),
      nameTextId(nameTextId),
      sensorMode(sensorMode),
      xSensorMode(xSensorMode),
      sampleRate(sampleRate),
      sensorType(sensorType),
      xSensorType(xSensorType)
{
}

// The texts are taken by value and moved into the fields once the delegated constructor has set
// every numeric field.
DataSetDescriptor::DataSetDescriptor(std::int32_t unit, std::int32_t xUnit, std::int32_t sensorChannelIndex,
                                     std::int32_t xSensorChannelIndex, std::int32_t nameTextId, float sampleRate,
                                     std::int32_t sensorMode, std::int32_t xSensorMode, std::int32_t sensorType,
                                     std::int32_t xSensorType, std::string sensorTypeText,
                                     std::string xSensorTypeText)
    : DataSetDescriptor(unit, xUnit, sensorChannelIndex, xSensorChannelIndex, nameTextId, sampleRate, sensorMode,
                        xSensorMode, sensorType, xSensorType)
{
    this->sensorTypeText = std::move(sensorTypeText);
    this->xSensorTypeText = std::move(xSensorTypeText);
}

// The members get their defaults first and are then overwritten by assignment, so copying and
// assigning follow one rule.
DataSetDescriptor::DataSetDescriptor(const DataSetDescriptor& other)
{
    *this = other;
}

DataSetDescriptor& DataSetDescriptor::operator=(const DataSetDescriptor& other)
{
    unit = other.unit;
    xUnit = other.xUnit;
    sensorChannelIndex = other.sensorChannelIndex;
    xSensorChannelIndex = other.xSensorChannelIndex;
    nameTextId = other.nameTextId;
    sensorMode = other.sensorMode;
    xSensorMode = other.xSensorMode;
    sampleRate = other.sampleRate;
    // Not copied: a copy is not yet placed in any XY store.
    xBufferIndex = -1;
    sensorType = other.sensorType;
    xSensorType = other.xSensorType;
    name = other.name;
    xName = other.xName;
    sensorTypeText = other.sensorTypeText;
    xSensorTypeText = other.xSensorTypeText;
    unitText = other.unitText;
    xUnitText = other.xUnitText;
    return *this;
}

float DataSetDescriptor::defaultSampleRate(std::int32_t xUnit)
{
    // Each step from k = 5 down to xUnit + 1 multiplies by 1000: xUnit 2 gives 1000^3 = 1e9, and
    // xUnit 5 or above runs no step and gives 1. From xUnit -8 down, the thirteenth factor
    // overflows single precision and the result is infinity.
    float rate = 1.0f;
    // Counted in 64 bits: 5 - xUnit overflows 32 bits for the lowest codes.
    // Once infinite the product stays so, which ends the loop early.
    for (std::int64_t k = 5; k > std::int64_t(xUnit) && !std::isinf(rate); --k)
        rate *= 1000.0f;
    return rate;
}

}  // namespace mathcore
