/*
 * Stores one measured series as a byte block, with n x floats followed by n y floats in
 * little-endian order, and turns its description fields into the flat meta tree and back. Writers
 * encode outside the document lock and then install the block under m_fileMutex. Readers first
 * load a deferred block, then decode under the same lock. A stored summary and a parts opener are
 * tied to the block generation, so StoredSeries can read ranges of a saved block without loading
 * it, until the block changes. Colours are packed as 0xRRGGBBAA and read from "#...",
 * "rgb(...)"/"rgba(...)" texts or configured names.
 */
#include "database/DataPool.h"

#include "common/ConfigFile.h"
#include "common/TextHelpers.h"
#include "common/ptreeExtension.h"
#include "mathcore/DataBoundaries.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace database {

namespace {

// Copies the bytes rather than casting the pointer, so the float's bit pattern is read without
// breaking aliasing rules.
std::uint32_t floatBits(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float floatFromBits(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Byte i gets bits 8*i to 8*i+7, so the least significant byte comes first whatever the host order
// is.
void putLittleEndian(char* out, float value)
{
    const std::uint32_t bits = floatBits(value);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((bits >> (8 * i)) & 0xFFu);
}

float getLittleEndian(const char* in)
{
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return floatFromBits(bits);
}

// Stores the integer 1 and looks at its first byte in memory, which is 1 only on a little-endian
// host.
bool littleEndianHost()
{
    const std::uint32_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// count floats to their stored bytes: one copy where the host keeps floats
// in that order already.
void encodeSeries(const float* values, std::size_t count, char* out)
{
    // On a little-endian host the floats already have the stored layout, so the whole series is
    // copied in one step.
    if (littleEndianHost()) {
        std::memcpy(out, values, 4 * count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        putLittleEndian(out + 4 * i, values[i]);
}

void decodeSeries(const char* in, std::size_t count, float* values)
{
    // An empty series may have no storage: an empty vector's data() is null.
    if (count == 0)
        return;
    if (littleEndianHost()) {
        std::memcpy(values, in, 4 * count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        values[i] = getLittleEndian(in + 4 * i);
}

// The function form "rgb(...)" / "rgba(...)": the first components go to
// red, green and blue in order, the last one (1 opaque, 0 transparent) times
// 255 is or-ed in as alpha. Three components, or more than four, give 0.
std::uint32_t parseFunctionColor(const std::string& text)
{
    // Without "(" the components are read from the start of the text. A ")" at or before that
    // start gives 0.
    const std::size_t open = text.find('(');
    const std::size_t start = open == std::string::npos ? 0 : open + 1;
    const std::size_t close = text.find(')');
    if (close == std::string::npos || close <= start)
        return 0;
    std::vector<long> components;
    for (const std::string& item : splitItems(text.substr(start, close - start), ','))
        components.push_back(std::strtol(item.c_str(), nullptr, 10));
    if (components.size() == 3 || components.size() > 4)
        return 0;
    std::uint32_t color = 0;
    // With four components, R, G and B land at bits 24, 16 and 8. For example "rgba(255,128,0,1)"
    // gives 0xFF800000, and then the last component or-s in 255 for a result of 0xFF8000FF.
    for (std::size_t i = 0; i + 1 < components.size(); ++i)
        color |= static_cast<std::uint32_t>(components[i]) << (24 - 8 * i);
    color |= static_cast<std::uint32_t>(static_cast<long long>(components.back()) * 255);
    return color;
}

}  // namespace

DataPool::DataPool()
{
    m_formatVersion = 7;
}

DataPool::DataPool(const DataPool& other)
    : DBFile(other),
      m_xUnit(other.m_xUnit),
      m_yUnit(other.m_yUnit),
      m_sensorType(other.m_sensorType),
      m_sensorMode(other.m_sensorMode),
      m_sensorChannelIndex(other.m_sensorChannelIndex),
      m_xSensorType(other.m_xSensorType),
      m_xSensorMode(other.m_xSensorMode),
      m_xSensorChannelIndex(other.m_xSensorChannelIndex),
      m_strYSensorType(other.m_strYSensorType),
      m_strXSensorType(other.m_strXSensorType),
      m_colorRgba(other.m_colorRgba),
      m_sampleRate(other.m_sampleRate),
      m_yUnitText(other.m_yUnitText),
      m_xUnitText(other.m_xUnitText),
      m_xBufferIndex(other.m_xBufferIndex),
      m_yBufferIndex(other.m_yBufferIndex),
      m_deviceId(other.m_deviceId),
      m_triggerTime(other.m_triggerTime)
{
    // Only the stored-series fields are guarded by the lock, so only those are copied while
    // other's lock is held. The plain fields are copied in the initialiser list.
    std::lock_guard lock(other.m_fileMutex);
    m_storedSummary = other.m_storedSummary;
    m_storedParts = other.m_storedParts;
    m_storedGeneration = other.m_storedGeneration;
    m_fileType = kFileDataPool;
}

DataPool::~DataPool() = default;

DBFile* DataPool::clone() const
{
    return new DataPool(*this);
}

// The deferred block is loaded before the lock is taken. Inside the lock, the pointer check and
// the length are read together.
const char* DataPool::getData()
{
    loadDeferredData();
    std::lock_guard lock(m_fileMutex);
    if (!m_dataBuffer)
        throw std::invalid_argument("Datapool source nullptr");
    // A negative length is treated as 0, so the copy then holds only the terminating NUL.
    const std::size_t size = m_dataLength > 0 ? static_cast<std::size_t>(m_dataLength) : 0;
    char* copy = new char[size + 1];
    std::memcpy(copy, m_dataBuffer.get(), size);
    copy[size] = '\0';
    return copy;
}

std::string DataPool::getDataBlock()
{
    loadDeferredData();
    std::lock_guard lock(m_fileMutex);
    if (!m_dataBuffer)
        throw std::invalid_argument("Datapool source nullptr");
    return std::string(m_dataBuffer.get(), m_dataLength > 0 ? static_cast<std::size_t>(m_dataLength) : 0);
}

void DataPool::setSamples(const float* x, const float* y, std::size_t count)
{
    // The limit keeps 8*count within an int, because the block length is stored as an int.
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max() / 8))
        throw std::length_error("data block too large");
    // Null arrays are allowed only for an empty series. This lets the vector overload pass data()
    // of empty vectors.
    if (count > 0 && (!x || !y))
        throw std::invalid_argument("data block half missing");
    // The block is written in place: x values, then y values.
    std::unique_ptr<char[]> block(new char[8 * count + 1]);
    // Encoding happens before the lock is taken, so the lock is held only while the finished block
    // is installed.
    if (count > 0) {
        encodeSeries(x, count, block.get());
        encodeSeries(y, count, block.get() + 4 * count);
    }
    std::lock_guard lock(m_fileMutex);
    installBlockLocked(std::move(block), static_cast<int>(8 * count));
    m_modified = true;
}

void DataPool::setSamples(const std::vector<float>& x, const std::vector<float>& y)
{
    if (x.size() != y.size())
        throw std::invalid_argument("x and y series differ in length");
    setSamples(x.data(), y.data(), x.size());
}

std::size_t DataPool::getSamples(std::vector<float>& x, std::vector<float>& y)
{
    loadDeferredData();
    std::lock_guard lock(m_fileMutex);
    x.clear();
    y.clear();
    if (!m_dataBuffer || m_dataLength <= 0)
        return 0;
    // A length that is not a multiple of 8 drops its tail. For example, 20 bytes give count 2, the
    // y values start at byte 8, and bytes 16 to 19 are never read.
    const std::size_t count = static_cast<std::size_t>(m_dataLength) / 8;
    const char* block = m_dataBuffer.get();
    x.resize(count);
    y.resize(count);
    decodeSeries(block, count, x.data());
    decodeSeries(block + 4 * count, count, y.data());
    return count;
}

std::size_t DataPool::getSamples(std::unique_ptr<float[]>& x, std::unique_ptr<float[]>& y)
{
    loadDeferredData();
    std::lock_guard lock(m_fileMutex);
    const std::size_t count = m_dataBuffer && m_dataLength > 0 ? static_cast<std::size_t>(m_dataLength) / 8 : 0;
    // The arrays are allocated even when count is 0, so x and y are never null on return.
    x.reset(new float[count]);
    y.reset(new float[count]);
    if (count > 0) {
        decodeSeries(m_dataBuffer.get(), count, x.get());
        decodeSeries(m_dataBuffer.get() + 4 * count, count, y.get());
    }
    return count;
}

void DataPool::setDataArrays(const float* x, const float* values, std::size_t bytes)
{
    // bytes is the size of one series, so each float is 4 bytes. For example, 40 bytes give 10
    // samples.
    setSamples(x, values, bytes / 4);
}

std::size_t DataPool::getDataSize()
{
    const int length = getDataLength();
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

std::size_t DataPool::copyData(std::unique_ptr<float[]>& x, std::unique_ptr<float[]>& values)
{
    loadDeferredData();
    {
        // The lock is released before getSamples, which loads the deferred block and takes the
        // lock again for itself.
        std::lock_guard lock(m_fileMutex);
        if (!m_dataBuffer)
            throw std::invalid_argument("Datapool source nullptr");
    }
    return getSamples(x, values);
}

std::size_t DataPool::getSampleCount()
{
    const int length = getDataLength();
    return length > 0 ? static_cast<std::size_t>(length) / 8 : 0;
}

bool SeriesSummary::operator==(const SeriesSummary& other) const
{
    return count == other.count && minX == other.minX && maxX == other.maxX && minY == other.minY &&
           maxY == other.maxY && xOrdered == other.xOrdered;
}

StoredSeries::StoredSeries(std::unique_ptr<BlockParts> parts, std::uint32_t count)
    : m_parts(std::move(parts)), m_count(count)
{
}

bool StoredSeries::readX(std::uint32_t first, std::uint32_t n, float* out)
{
    // The sum is taken in 64 bits, so first = 4294967295 with n = 2 is rejected instead of
    // wrapping to 1.
    if (std::uint64_t{first} + n > m_count)
        return false;
    return readFloats(4 * std::size_t{first}, n, out);
}

bool StoredSeries::readValues(std::uint32_t first, std::uint32_t n, float* out)
{
    if (std::uint64_t{first} + n > m_count)
        return false;
    // The values section starts after the count x floats, so value i is at byte 4*(count+i).
    return readFloats(4 * (std::size_t{m_count} + first), n, out);
}

bool StoredSeries::readFloats(std::size_t offset, std::uint32_t n, float* out)
{
    if (n == 0)
        return true;
    // On a little-endian host the stored bytes are read straight into out. Other hosts read into a
    // temporary buffer and swap each float.
    if (littleEndianHost())
        return m_parts->read(offset, 4 * std::size_t{n}, reinterpret_cast<char*>(out));
    std::unique_ptr<char[]> bytes(new char[4 * std::size_t{n}]);
    if (!m_parts->read(offset, 4 * std::size_t{n}, bytes.get()))
        return false;
    decodeSeries(bytes.get(), n, out);
    return true;
}

SeriesSummary DataPool::summarize(const float* x, const float* y, std::size_t count)
{
    // The count is narrowed to 32 bits, the width of SeriesSummary::count.
    const auto n = static_cast<std::uint32_t>(count);
    const auto b = mathcore::seriesBoundaries(x, y, n);
    SeriesSummary summary;
    summary.count = n;
    summary.minX = b.minX;
    summary.maxX = b.maxX;
    summary.minY = b.minY;
    summary.maxY = b.maxY;
    summary.xOrdered = mathcore::isOrderedX(x, n);
    return summary;
}

SeriesSummary DataPool::summarizeBlock(const char* block, std::size_t length)
{
    // A null block counts as zero samples. decodeSeries then returns without reading anything, and
    // the summary is that of an empty series.
    const std::size_t count = block ? length / 8 : 0;
    std::vector<float> x(count), y(count);
    decodeSeries(block, count, x.data());
    decodeSeries(block + 4 * count, count, y.data());
    return summarize(x.data(), y.data(), count);
}

void DataPool::setStoredSeries(const SeriesSummary& summary, BlockPartsOpener opener)
{
    std::lock_guard lock(m_fileMutex);
    m_storedSummary = summary;
    m_storedParts = std::move(opener);
    // Records which block generation the summary describes. A later change of the block moves
    // m_blockGeneration on, and getStoredSummary then drops the summary.
    m_storedGeneration = m_blockGeneration;
}

bool DataPool::releaseStoredBlock(std::uint64_t generation, BlockReader reader, const SeriesSummary& summary,
                                  BlockPartsOpener opener)
{
    std::lock_guard lock(m_fileMutex);
    // Refuses when a block is already deferred, when no block is in memory, when the block changed
    // after `generation` was taken, or when the summary's count*8 is not the in-memory length.
    if (!reader || !opener || m_deferredBlock || !m_dataBuffer || m_blockGeneration != generation ||
        m_dataLength < 0 || std::uint64_t{summary.count} * 8 != static_cast<std::uint64_t>(m_dataLength))
        return false;
    // The content stays the same: the generation does not count this.
    m_dataBuffer.reset();
    m_blockSize = -1;
    m_deferredBlock = std::move(reader);
    m_storedSummary = summary;
    m_storedParts = std::move(opener);
    m_storedGeneration = m_blockGeneration;
    return true;
}

std::optional<SeriesSummary> DataPool::getStoredSummary() const
{
    std::lock_guard lock(m_fileMutex);
    // The block must still be the stored one, all of it whole samples.
    if (!m_storedSummary || m_storedGeneration != m_blockGeneration || m_dataLength < 0 ||
        std::uint64_t{m_storedSummary->count} * 8 != static_cast<std::uint64_t>(m_dataLength))
        return std::nullopt;
    return m_storedSummary;
}

std::unique_ptr<StoredSeries> DataPool::openStoredSeries()
{
    BlockPartsOpener opener;
    std::optional<SeriesSummary> summary = getStoredSummary();
    {
        std::lock_guard lock(m_fileMutex);
        // The summary and the opener are taken under two separate lock holds, and opener() runs
        // with no lock held.
        opener = m_storedParts;
    }
    if (!summary || !opener)
        return nullptr;
    auto parts = opener();
    // The opened block must be exactly 8 bytes per summarised sample, or the parts cannot be read
    // as x then y.
    if (!parts || parts->size() != 8 * std::size_t{summary->count})
        return nullptr;
    return std::make_unique<StoredSeries>(std::move(parts), summary->count);
}

pt::ptree DataPool::buildMetaTree() const
{
    pt::ptree tree;
    tree.put("version", getVersionString());
    tree.put("sensorType", m_sensorType);
    tree.put("sensorMode", m_sensorMode);
    tree.put("sensorChannelIndex", m_sensorChannelIndex);
    // A unit number of 0 or below is written as the unit text, and a positive one as its number.
    // setMetaTree reads the key both ways, as int and as text.
    tree.put("yunit", m_yUnit <= 0 ? m_yUnitText : std::to_string(m_yUnit));
    tree.put("xsensorType", m_xSensorType);
    tree.put("xsensorMode", m_xSensorMode);
    tree.put("xsensorChannelIndex", m_xSensorChannelIndex);
    tree.put("xunit", m_xUnit <= 0 ? m_xUnitText : std::to_string(m_xUnit));
    tree.put("strxsensortype", m_strXSensorType);
    tree.put("strysensortype", m_strYSensorType);
    tree.put("samplerate", m_sampleRate);
    tree.put("author", getAuthor());
    // Only full alpha 255 is written as "1". Any other alpha is written as "0", which
    // parseFunctionColor reads back as alpha 0.
    const unsigned alpha = m_colorRgba & 0xFFu;
    tree.put("color", "rgba(" + std::to_string(m_colorRgba >> 24) + "," +
                          std::to_string((m_colorRgba >> 16) & 0xFFu) + "," +
                          std::to_string((m_colorRgba >> 8) & 0xFFu) + "," + (alpha == 255 ? "1" : "0") +
                          ")");
    tree.put("ybufferindex", m_yBufferIndex);
    tree.put("xbufferindex", m_xBufferIndex);
    tree.put("deviceID", m_deviceId);
    tree.put("triggered", m_triggerTime);
    return tree;
}

pt::ptree DataPool::getMetaTree()
{
    return buildMetaTree();
}

std::string DataPool::getMetaData()
{
    return writeJson(buildMetaTree());
}

std::string DataPool::getMetaDataXML()
{
    return writeXml(buildMetaTree());
}

void DataPool::setMetaData(const std::string& json)
{
    setMetaTree(readJson(json));
}

void DataPool::setMetaTree(const pt::ptree& tree)
{
    using namespace ptreeExtension;
    // The fields common to every version are set first. The branches below then override or add
    // fields for each version.
    setSensorType(getInt(tree, "sensorType"));
    setSensorMode(getInt(tree, "sensorMode"));
    setSensorChannelIndex(getInt(tree, "sensorChannelIndex"));
    setYUnit(getInt(tree, "yunit"));
    setYUnitText(getString(tree, "yunit"));
    setStrYSensorType(getString(tree, "strysensortype"));
    setXSensorChannelIndex(getInt(tree, "xsensorChannelIndex"));
    setXSensorType(getInt(tree, "xsensorType"));
    setXSensorMode(getInt(tree, "xsensorMode"));
    setXUnit(getInt(tree, "xunit"));
    setXUnitText(getString(tree, "xunit"));
    setStrXSensorType(getString(tree, "strxsensortype"));
    setColor(getString(tree, "color"));
    setSampleRate(getFloatOrNaN(tree, "samplerate"));
    const std::string version = getString(tree, "version");

    // Format "0.0.2" keeps its units under "unit" and "timeUnit" and ends here, so author, buffer
    // indexes, device id and trigger time are not read.
    if (version == "0.0.2") {
        // The x series of this format is always time.
        setYUnit(getInt(tree, "unit"));
        setYUnitText(getString(tree, "unit"));
        setXUnit(getInt(tree, "timeUnit"));
        setXSensorType(kTimeAxisSensorType);
        setXSensorMode(0);
        setXSensorChannelIndex(0);
        return;
    }
    if (version == "0.0.3")
        return;
    if (version == "0.0.4") {
        setAuthor(getString(tree, "author"));
        return;
    }
    // Versions compare as texts, byte by byte.
    if (version < "0.0.5")
        return;
    setAuthor(getString(tree, "author"));
    setXBufferIndex(getInt(tree, "xbufferindex"));
    setYBufferIndex(getInt(tree, "ybufferindex"));
    // Each later version adds one key: the device id from "0.0.6" on, and the trigger time from
    // "0.0.7" on.
    if (version >= "0.0.6")
        setDeviceId(getString(tree, "deviceID"));
    if (version >= "0.0.7")
        setTriggerTime(getFloatOrNaN(tree, "triggered"));
}

pt::ptree DataPool::getInfoTree()
{
    pt::ptree tree = buildMetaTree();
    // The document's id, name, creation date and author are added under "data" next to the meta
    // keys.
    tree.put("data.fileid", getId());
    tree.put("data.filename", getName());
    tree.put("data.creationdate", timeToString(getCreationDate()));
    tree.put("data.author", getAuthor());
    return tree;
}

std::string DataPool::getColorString() const
{
    char text[10];
    // Alpha is printed first and then R, G and B. For example, 0xFF8000FF prints as "#FFFF8000".
    // The buffer holds "#" plus 8 digits plus the NUL.
    std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", m_colorRgba & 0xFFu, m_colorRgba >> 24,
                  (m_colorRgba >> 16) & 0xFFu, (m_colorRgba >> 8) & 0xFFu);
    return text;
}

bool DataPool::setColor(const std::string& text)
{
    std::uint32_t color = 0;
    if (!parseColorText(text, color))
        return false;
    // assignField sets the modified flag only when the colour actually changes.
    assignField(m_colorRgba, color);
    return true;
}

bool DataPool::parseColorText(const std::string& text, std::uint32_t& color)
{
    if (!text.empty() && text[0] == '#') {
        // "#" texts of at least five characters are handed to the configuration parser.
        if (text.size() < 5)
            return false;
        color = CConfigFile::parseColor(text);
        return true;
    }
    if (text.compare(0, 3, "rgb") == 0) {
        color = parseFunctionColor(text);
        return true;
    }
    // Any other text is looked up as a configured colour name. A lookup that throws yields 0 and
    // still returns true.
    try {
        color = CConfigFile::getInstance().getColor(text);
    } catch (...) {
        color = 0;
    }
    return true;
}

}  // namespace database
