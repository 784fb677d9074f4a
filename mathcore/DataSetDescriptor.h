#pragma once

#include <cstdint>
#include <string>

namespace mathcore {

// Describes one channel of a sample store: units and texts of the values and
// of the x axis, where the values come from, the channel's name and sample
// rate, and in a two-channel XY store which store channel serves as x.
// A plain value record without locking: the creating thread fills it before
// handing it to a store, which lists it by pointer and never destroys it.
class DataSetDescriptor {
public:
    // Unit codes of the time axes.
    static constexpr std::int32_t kUnitNanoseconds = 2;
    static constexpr std::int32_t kUnitMicroseconds = 3;
    static constexpr std::int32_t kUnitMilliseconds = 4;
    static constexpr std::int32_t kUnitSeconds = 5;
    static constexpr std::int32_t kUnitMinutes = 6;
    static constexpr std::int32_t kUnitHours = 7;

    DataSetDescriptor() = default;
    DataSetDescriptor(std::int32_t unit, std::int32_t xUnit, std::int32_t sensorChannelIndex,
                      std::int32_t xSensorChannelIndex, std::int32_t nameTextId, std::int32_t sensorMode,
                      std::int32_t xSensorMode, std::int32_t sensorType, std::int32_t xSensorType);
    DataSetDescriptor(std::int32_t unit, std::int32_t xUnit, std::int32_t sensorChannelIndex,
                      std::int32_t xSensorChannelIndex, std::int32_t nameTextId, float sampleRate,
                      std::int32_t sensorMode, std::int32_t xSensorMode, std::int32_t sensorType,
                      std::int32_t xSensorType);
    DataSetDescriptor(std::int32_t unit, std::int32_t xUnit, std::int32_t sensorChannelIndex,
                      std::int32_t xSensorChannelIndex, std::int32_t nameTextId, float sampleRate,
                      std::int32_t sensorMode, std::int32_t xSensorMode, std::int32_t sensorType,
                      std::int32_t xSensorType, std::string sensorTypeText, std::string xSensorTypeText);
    // A copy describes the same channel but is not yet placed in an XY store:
    // its x-buffer index starts at -1. Assignment follows the same rule.
    DataSetDescriptor(const DataSetDescriptor& other);
    DataSetDescriptor& operator=(const DataSetDescriptor& other);
    ~DataSetDescriptor() = default;

    // Samples per second of an x axis with the given unit: one sample per x
    // unit, 1000^(5 - xUnit) for codes up to 4 (single precision), else 1.
    static float defaultSampleRate(std::int32_t xUnit);

    std::int32_t getUnit() const { return unit; }
    void setUnit(std::int32_t value) { unit = value; }
    std::int32_t getXUnit() const { return xUnit; }
    void setXUnit(std::int32_t value) { xUnit = value; }
    std::int32_t getSensorChannelIndex() const { return sensorChannelIndex; }
    void setSensorChannelIndex(std::int32_t value) { sensorChannelIndex = value; }
    std::int32_t getXSensorChannelIndex() const { return xSensorChannelIndex; }
    void setXSensorChannelIndex(std::int32_t value) { xSensorChannelIndex = value; }
    std::int32_t getNameTextId() const { return nameTextId; }
    void setNameTextId(std::int32_t value) { nameTextId = value; }
    std::int32_t getSensorMode() const { return sensorMode; }
    void setSensorMode(std::int32_t value) { sensorMode = value; }
    std::int32_t getXSensorMode() const { return xSensorMode; }
    void setXSensorMode(std::int32_t value) { xSensorMode = value; }
    float getSampleRate() const { return sampleRate; }
    void setSampleRate(float value) { sampleRate = value; }
    std::int32_t getXBufferIndex() const { return xBufferIndex; }
    void setXBufferIndex(std::int32_t value) { xBufferIndex = value; }
    std::int32_t getSensorType() const { return sensorType; }
    void setSensorType(std::int32_t value) { sensorType = value; }
    std::int32_t getXSensorType() const { return xSensorType; }
    void setXSensorType(std::int32_t value) { xSensorType = value; }

    std::string getName() const { return name; }
    void setName(const std::string& value) { name = value; }
    std::string getXName() const { return xName; }
    void setXName(const std::string& value) { xName = value; }
    std::string getSensorTypeText() const { return sensorTypeText; }
    void setSensorTypeText(const std::string& value) { sensorTypeText = value; }
    std::string getXSensorTypeText() const { return xSensorTypeText; }
    void setXSensorTypeText(const std::string& value) { xSensorTypeText = value; }
    std::string getUnitText() const { return unitText; }
    void setUnitText(const std::string& value) { unitText = value; }
    std::string getXUnitText() const { return xUnitText; }
    void setXUnitText(const std::string& value) { xUnitText = value; }

private:
    std::int32_t unit = 0;                 // EUnit code of the values
    std::int32_t xUnit = 0;                // unit code of the x axis
    std::int32_t sensorChannelIndex = 0;   // source channel of the values in its sensor
    std::int32_t xSensorChannelIndex = 0;  // source channel of the x values (XY channels)
    std::int32_t nameTextId = 0;           // text-table id of the name; -1: name carried as text
    std::int32_t sensorMode = 0;           // -1 when none
    std::int32_t xSensorMode = 0;          // -1 when none
    float sampleRate = 0.0f;               // samples per second
    std::int32_t xBufferIndex = -1;        // store channel serving as x; -1: the store's x array
    std::int32_t sensorType = 0;
    std::int32_t xSensorType = 0;          // 300 for a time axis
    std::string name;
    std::string xName;
    std::string sensorTypeText;
    std::string xSensorTypeText;
    std::string unitText;   // shown in place of the text of `unit` when not empty
    std::string xUnitText;  // shown in place of the text of `xUnit` when not empty
};

}  // namespace mathcore
