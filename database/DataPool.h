#pragma once

#include "database/DBFile.h"
#include "mathcore/SampleDocument.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace database {

// What binding needs of a stored series without reading its samples: kept
// with the block when it is saved. The boundaries are those a sample store
// computes (mathcore::seriesBoundaries); xOrdered: no x is NaN or smaller
// than the one before.
struct SeriesSummary {
    std::uint32_t count = 0;
    float minX = 0.0f;
    float maxX = 0.0f;
    float minY = 0.0f;
    float maxY = 0.0f;
    bool xOrdered = false;

    bool operator==(const SeriesSummary& other) const;
};

// Ranges of a stored block, read from the store while the object lives.
class BlockParts {
public:
    virtual ~BlockParts() = default;
    // The block's length in bytes.
    virtual std::size_t size() const = 0;
    // bytes from offset into out; false when they cannot be read.
    virtual bool read(std::size_t offset, std::size_t bytes, char* out) = 0;
};
// Opens the stored block for reading in parts; nullptr when it cannot.
using BlockPartsOpener = std::function<std::unique_ptr<BlockParts>()>;

// Samples of a stored series read in ranges, decoded from the stored byte order.
class StoredSeries {
public:
    StoredSeries(std::unique_ptr<BlockParts> parts, std::uint32_t count);
    std::uint32_t count() const { return m_count; }
    // n samples from index first of x or of the values; false when they
    // cannot be read or reach past the series.
    bool readX(std::uint32_t first, std::uint32_t n, float* out);
    bool readValues(std::uint32_t first, std::uint32_t n, float* out);

private:
    bool readFloats(std::size_t offset, std::uint32_t n, float* out);

    std::unique_ptr<BlockParts> m_parts;
    std::uint32_t m_count;
};

// One measured series of a project: n (x, y) samples as 32-bit floats in the
// data block (n little-endian x values, then n little-endian y values), and
// their description in a flat JSON meta text of format version "0.0.7".
// The meta text is always built from the fields; the base's stays empty.
// A pool loaded with its project reads its block from the store when the
// block or the samples are first asked for (setDeferredData).
// The fields of this class are not guarded by the document lock: creators
// fill a pool completely before they share it.
class DataPool : public DBFile, public mathcore::ISampleDocument {
public:
    static constexpr int kTimeAxisSensorType = 300;

    DataPool();
    // Copy of every field and the series; file type 6, modified flag false.
    DataPool(const DataPool& other);
    ~DataPool() override;

    using DBFile::setData;

    DBFile* clone() const override;
    // A new copy of the block (getDataLength() bytes and a NUL) that the
    // caller releases with delete[]; std::invalid_argument
    // "Datapool source nullptr" when there is no block.
    const char* getData() override;
    // A copy of the data block of its length, both taken together (a
    // deferred block is loaded first); throws as getData does.
    std::string getDataBlock();
    std::string getMetaData() override;
    std::string getMetaDataXML() override;
    void setMetaData(const std::string& json) override;
    boost::property_tree::ptree getMetaTree() override;
    void setMetaTree(const boost::property_tree::ptree& tree) override;
    boost::property_tree::ptree getInfoTree() override;

    // The series in the stored byte order, whatever the host's.
    void setSamples(const float* x, const float* y, std::size_t count);
    void setSamples(const std::vector<float>& x, const std::vector<float>& y);
    // Decodes the block; returns n (0 without a block).
    std::size_t getSamples(std::vector<float>& x, std::vector<float>& y);
    // Decodes the block into fresh arrays of n values each; returns n.
    std::size_t getSamples(std::unique_ptr<float[]>& x, std::unique_ptr<float[]>& y);
    std::size_t getSampleCount();

    // The summary of count samples.
    static SeriesSummary summarize(const float* x, const float* y, std::size_t count);
    // The summary of a block of length bytes in the stored form.
    static SeriesSummary summarizeBlock(const char* block, std::size_t length);
    // The store's summary of the block as stored and a reader of its parts,
    // both given when the pool is loaded without its block. They hold as
    // long as the block does: any change of the block drops them.
    void setStoredSeries(const SeriesSummary& summary, BlockPartsOpener opener);
    std::optional<SeriesSummary> getStoredSummary() const;
    // Lets go of the block held in memory once the store holds the same
    // one: the pool then reads it through reader when its samples are asked
    // for, and in parts through the summary and opener, as a pool loaded
    // without its block does. False, and nothing changes, when the block
    // changed since `generation` or the summary does not count its samples.
    bool releaseStoredBlock(std::uint64_t generation, BlockReader reader, const SeriesSummary& summary,
                            BlockPartsOpener opener);
    // The stored series for reading in ranges; nullptr without a summary
    // that still holds or when the store cannot read the block.
    std::unique_ptr<StoredSeries> openStoredSeries();

    // The sample store's view of the block.
    void setDataArrays(const float* x, const float* values, std::size_t bytes) override;
    std::size_t getDataSize() override;
    std::size_t copyData(std::unique_ptr<float[]>& x, std::unique_ptr<float[]>& values) override;

    // Each setter marks the document modified when the value changes.
    int getSensorType() const { return m_sensorType; }
    void setSensorType(int value) { assignField(m_sensorType, value); }
    int getSensorMode() const { return m_sensorMode; }
    void setSensorMode(int value) { assignField(m_sensorMode, value); }
    int getSensorChannelIndex() const { return m_sensorChannelIndex; }
    void setSensorChannelIndex(int value) { assignField(m_sensorChannelIndex, value); }
    int getXSensorType() const { return m_xSensorType; }
    void setXSensorType(int value) { assignField(m_xSensorType, value); }
    int getXSensorMode() const { return m_xSensorMode; }
    void setXSensorMode(int value) { assignField(m_xSensorMode, value); }
    int getXSensorChannelIndex() const { return m_xSensorChannelIndex; }
    void setXSensorChannelIndex(int value) { assignField(m_xSensorChannelIndex, value); }
    int getYUnit() const { return m_yUnit; }
    void setYUnit(int value) { assignField(m_yUnit, value); }
    int getXUnit() const { return m_xUnit; }
    void setXUnit(int value) { assignField(m_xUnit, value); }
    std::string getYUnitText() const { return m_yUnitText; }
    void setYUnitText(const std::string& value) { assignField(m_yUnitText, value); }
    std::string getXUnitText() const { return m_xUnitText; }
    void setXUnitText(const std::string& value) { assignField(m_xUnitText, value); }
    std::string getStrYSensorType() const { return m_strYSensorType; }
    void setStrYSensorType(const std::string& value) { assignField(m_strYSensorType, value); }
    std::string getStrXSensorType() const { return m_strXSensorType; }
    void setStrXSensorType(const std::string& value) { assignField(m_strXSensorType, value); }
    float getSampleRate() const { return m_sampleRate; }
    void setSampleRate(float value) { assignField(m_sampleRate, value); }
    int getXBufferIndex() const { return m_xBufferIndex; }
    void setXBufferIndex(int value) { assignField(m_xBufferIndex, value); }
    int getYBufferIndex() const { return m_yBufferIndex; }
    void setYBufferIndex(int value) { assignField(m_yBufferIndex, value); }
    std::string getDeviceId() const { return m_deviceId; }
    void setDeviceId(const std::string& value) { assignField(m_deviceId, value); }
    // NaN: not triggered.
    float getTriggerTime() const { return m_triggerTime; }
    void setTriggerTime(float value) { assignField(m_triggerTime, value); }

    // "#AARRGGBB" in upper-case hexadecimal.
    std::string getColorString() const;
    std::uint32_t getColor() const { return m_colorRgba; }
    // Accepts "#RRGGBB", "#AARRGGBB", "rgba(R,G,B,A)" (A 1 opaque, 0
    // transparent) and the configuration's colour names. Returns false, and
    // keeps the colour, for a "#" text too short to hold its pairs.
    bool setColor(const std::string& text);
    // The packed colour of a text as setColor reads it; false when the text
    // cannot be read.
    static bool parseColorText(const std::string& text, std::uint32_t& color);

private:
    boost::property_tree::ptree buildMetaTree() const;

    int m_xUnit = 5;
    int m_yUnit = 0;
    int m_sensorType = -1;
    int m_sensorMode = 0;
    int m_sensorChannelIndex = -1;
    int m_xSensorType = -1;
    int m_xSensorMode = 0;
    int m_xSensorChannelIndex = -1;
    std::string m_strYSensorType;
    std::string m_strXSensorType;
    std::uint32_t m_colorRgba = 0;
    float m_sampleRate = 0.0f;
    std::string m_yUnitText = "0";
    std::string m_xUnitText = "5";
    int m_xBufferIndex = -1;
    int m_yBufferIndex = -1;
    std::string m_deviceId;
    float m_triggerTime = std::numeric_limits<float>::quiet_NaN();
    // Guarded by m_fileMutex; they hold while the block generation is m_storedGeneration.
    std::optional<SeriesSummary> m_storedSummary;
    BlockPartsOpener m_storedParts;
    std::uint64_t m_storedGeneration = 0;
};

}  // namespace database
