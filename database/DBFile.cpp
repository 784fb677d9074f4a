/*
 * Implements the document base. The data block lives either as an owned buffer with one closing
 * NUL or as a deferred reader that produces that buffer when first loaded. Block, meta text, times
 * and format version change only under m_fileMutex. Every block change except reading a deferred
 * block in raises m_blockGeneration, so a caller can tell whether the block it examined is still
 * the one held. Name and author use the separate m_textMutex, and the two locks are never held
 * together here. Ids, file type and the modified flag are atomics. Static helpers turn trees into
 * JSON or XML text and date text into time_t.
 */
#include "database/DBFile.h"

#include "common/InputLimits.h"
#include "common/TextHelpers.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace database {

DBFile::DBFile() : m_creationDate(std::time(nullptr)), m_modifyDate(m_creationDate) {}

DBFile::DBFile(const DBFile& other)
{
    {
        // The block fields are read under the source's lock and the text fields under its text
        // lock afterwards. m_modified keeps its default of false.
        std::lock_guard lock(other.m_fileMutex);
        m_dataLength = other.m_dataLength;
        m_blockSize = other.m_blockSize;
        // A copy made while the block is unread gets its own copy of the reader and reads the
        // block itself.
        m_deferredBlock = other.m_deferredBlock;
        m_blockGeneration = other.m_blockGeneration;
        if (other.m_dataBuffer && other.m_blockSize >= 0) {
            // The buffer holds m_blockSize + 1 bytes, so copying that many also copies the closing
            // NUL.
            m_dataBuffer.reset(new char[static_cast<std::size_t>(other.m_blockSize) + 1]);
            std::memcpy(m_dataBuffer.get(), other.m_dataBuffer.get(),
                        static_cast<std::size_t>(other.m_blockSize) + 1);
        }
        m_metaData = other.m_metaData;
        m_creationDate = other.m_creationDate;
        m_modifyDate = other.m_modifyDate;
        m_formatVersion = other.m_formatVersion;
    }
    m_rowId = other.m_rowId.load();
    m_projectId = other.m_projectId.load();
    m_fileType = other.m_fileType.load();
    std::lock_guard textLock(other.m_textMutex);
    m_documentName = other.m_documentName;
    m_author = other.m_author;
}

DBFile::~DBFile() = default;

std::string DBFile::getName() const
{
    std::lock_guard lock(m_textMutex);
    return m_documentName;
}

const char* DBFile::getData()
{
    std::lock_guard lock(m_fileMutex);
    return m_dataBuffer.get();
}

void DBFile::setData(const char* data, int length)
{
    std::lock_guard lock(m_fileMutex);
    // Everything is reset first, so a null `data` leaves no block, with both lengths -1. If the
    // size check below throws, the previous block is already gone.
    m_deferredBlock = nullptr;
    m_dataBuffer.reset();
    m_dataLength = -1;
    m_blockSize = -1;
    ++m_blockGeneration;
    if (data) {
        const std::size_t size = length < 0 ? std::strlen(data) : static_cast<std::size_t>(length);
        // Capping size at INT_MAX - 1 keeps size + 1 within int. For example, "abc" with length -1
        // gives a 4-byte buffer 'a','b','c','\0' and both lengths 3.
        if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 1)
            throw std::length_error("data block too large");
        m_dataBuffer.reset(new char[size + 1]);
        std::memcpy(m_dataBuffer.get(), data, size);
        m_dataBuffer[size] = '\0';
        m_dataLength = m_blockSize = static_cast<int>(size);
    }
    m_modified = true;
}

void DBFile::setData(const void* first, const void* second, unsigned int size)
{
    // This cap keeps 2 * size + 1 within int. For example, size 4 gives a 9-byte buffer with the
    // halves at offsets 0 and 4, the NUL at 8, and a block size of 8.
    if (size > static_cast<unsigned int>(std::numeric_limits<int>::max() / 2 - 1))
        throw std::length_error("data block too large");
    // A size of 0 accepts null halves and installs an empty block holding only the NUL.
    if (size > 0 && (!first || !second))
        throw std::invalid_argument("data block half missing");
    std::unique_ptr<char[]> block(new char[2 * std::size_t{size} + 1]);
    if (size > 0) {
        std::memcpy(block.get(), first, size);
        std::memcpy(block.get() + size, second, size);
    }
    // Both halves are copied before the lock is taken, so the copy never holds up other threads.
    std::lock_guard lock(m_fileMutex);
    installBlockLocked(std::move(block), static_cast<int>(2 * size));
    m_modified = true;
}

void DBFile::installBlockLocked(std::unique_ptr<char[]> block, int size)
{
    ++m_blockGeneration;
    // This path raises the generation because the content is new. placeBlockLocked alone does not,
    // which is what loadDeferredData relies on.
    placeBlockLocked(std::move(block), size);
}

void DBFile::placeBlockLocked(std::unique_ptr<char[]> block, int size)
{
    // Writes index `size`, so the block must have size + 1 bytes. Clearing the reader keeps the
    // block from being read again.
    block[static_cast<std::size_t>(size)] = '\0';
    m_deferredBlock = nullptr;
    m_dataBuffer = std::move(block);
    m_dataLength = m_blockSize = size;
}

void DBFile::setDeferredData(int length, BlockReader reader)
{
    std::lock_guard lock(m_fileMutex);
    m_dataBuffer.reset();
    m_blockSize = -1;
    // A null reader means no block, so the length becomes -1 instead of the promised size.
    m_dataLength = reader ? length : -1;
    m_deferredBlock = std::move(reader);
    ++m_blockGeneration;
}

std::uint64_t DBFile::getBlockGeneration() const
{
    std::lock_guard lock(m_fileMutex);
    return m_blockGeneration;
}

bool DBFile::hasDeferredData() const
{
    std::lock_guard lock(m_fileMutex);
    return static_cast<bool>(m_deferredBlock);
}

void DBFile::loadDeferredData()
{
    BlockReader reader;
    {
        std::lock_guard lock(m_fileMutex);
        // The reader is copied out and called without the lock, so a slow read does not block
        // getters on other threads.
        reader = m_deferredBlock;
    }
    if (!reader)
        return;
    std::unique_ptr<char[]> block;
    int size = 0;
    // A null block or a size of 0 or less counts as a failed read, the same as the reader
    // returning false.
    const bool read = reader(block, size) && block && size > 0;
    std::lock_guard lock(m_fileMutex);
    if (!m_deferredBlock)
        return;  // replaced or read by another thread meanwhile
    if (read) {
        placeBlockLocked(std::move(block), size);
        return;
    }
    // On failure the pending block of the announced length turns into no block at all. That is a
    // content change, so the generation is raised.
    ++m_blockGeneration;
    m_deferredBlock = nullptr;
    m_dataBuffer.reset();
    m_dataLength = m_blockSize = -1;
}

void DBFile::setData(const std::string& text)
{
    setData(text.c_str(), -1);
}

bool DBFile::setData(const pt::ptree& tree)
{
    const std::string text = writeJson(tree);
    // The unqualified call dispatches to any override of setData(const char*, int).
    setData(text.c_str(), -1);
    return true;
}

int DBFile::getDataLength()
{
    std::lock_guard lock(m_fileMutex);
    return m_dataLength;
}

void DBFile::setDataLength(int length)
{
    std::lock_guard lock(m_fileMutex);
    // A length beyond the block would let readers run past it.
    if (m_dataBuffer && length > m_blockSize)
        length = m_blockSize;
    if (length != m_dataLength)
        ++m_blockGeneration;
    m_dataLength = length;
}

std::string DBFile::getMetaData()
{
    std::lock_guard lock(m_fileMutex);
    return m_metaData;
}

std::string DBFile::getMetaDataXML()
{
    // The qualified call bypasses overrides and returns the stored JSON text unchanged.
    return DBFile::getMetaData();
}

void DBFile::setMetaData(const std::string& json)
{
    std::lock_guard lock(m_fileMutex);
    m_metaData = json;
    m_modified = true;
}

pt::ptree DBFile::getMetaTree()
{
    return readJson(DBFile::getMetaData());
}

void DBFile::setMetaTree(const pt::ptree& tree)
{
    storeMetaTree(tree);
    m_modified = true;
}

void DBFile::storeMetaTree(const pt::ptree& tree)
{
    // The JSON is written before the lock is taken, so the lock covers only the assignment.
    std::string text = writeJson(tree);
    std::lock_guard lock(m_fileMutex);
    m_metaData = std::move(text);
}

pt::ptree DBFile::getInfoTreeCopy()
{
    return getInfoTree();
}

const char* DBFile::renderData(const std::string& text)
{
    const bool wasModified = m_modified;
    // The qualified call skips subclass overrides, and the flag is restored afterwards, so
    // rendering never marks the document modified.
    DBFile::setData(text.c_str(), -1);
    m_modified = wasModified;
    return DBFile::getData();
}

void DBFile::setId(int id)
{
    std::lock_guard lock(m_fileMutex);
    m_rowId = id;
    m_modified = true;
}

void DBFile::setFileType(int fileType)
{
    std::lock_guard lock(m_fileMutex);
    m_fileType = fileType;
    m_modified = true;
}

void DBFile::setName(const std::string& name)
{
    {
        std::lock_guard lock(m_textMutex);
        m_documentName = name;
    }
    m_modified = true;
}

void DBFile::setProjectId(int projectId)
{
    // No lock is needed here because m_projectId is atomic.
    m_projectId = projectId;
    m_modified = true;
}

void DBFile::setCreationDate(std::time_t time)
{
    std::lock_guard lock(m_fileMutex);
    m_creationDate = time;
    m_modified = true;
}

void DBFile::setModifyDate(std::time_t time)
{
    std::lock_guard lock(m_fileMutex);
    m_modifyDate = time;
    m_modified = true;
}

void DBFile::setCreationDate(const std::string& text)
{
    setCreationDate(timeFromString(text));
}

void DBFile::setModifyDate(const std::string& text)
{
    setModifyDate(timeFromString(text));
}

std::time_t DBFile::getCreationDate() const
{
    std::lock_guard lock(m_fileMutex);
    return m_creationDate;
}

std::time_t DBFile::getModifyDate() const
{
    std::lock_guard lock(m_fileMutex);
    return m_modifyDate;
}

std::string DBFile::getAuthor() const
{
    std::lock_guard lock(m_textMutex);
    return m_author;
}

void DBFile::setAuthor(const std::string& author)
{
    std::lock_guard lock(m_textMutex);
    // Unlike setName, this marks the document modified only when the text actually differs.
    if (m_author != author) {
        m_author = author;
        m_modified = true;
    }
}

std::string DBFile::getVersionString() const
{
    int version;
    {
        std::lock_guard lock(m_fileMutex);
        version = m_formatVersion;
    }
    std::string text = std::to_string(version);
    // The number is padded to three digits and then a dot goes before each of the last two. For
    // example, 5 becomes "005", then "0.05", then "0.0.5". 1234 becomes "12.34", then "12.3.4".
    while (text.size() < 3)
        text.insert(0, "0");
    text.insert(text.size() - 2, ".");
    text.insert(text.size() - 1, ".");
    return text;
}

bool DBFile::operator==(const DBFile& other) const
{
    std::lock_guard lock(m_fileMutex);
    const int rowId = m_rowId;
    const int otherRowId = other.m_rowId;
    // Because of this rule, a stored document and an unsaved one of the same project also compare
    // equal through the project id.
    if (rowId >= 0 && otherRowId >= 0)
        return rowId == otherRowId;
    const int projectId = m_projectId;
    return projectId != -1 && other.m_projectId == projectId;
}

std::time_t DBFile::timeFromString(const std::string& text)
{
    std::tm fields{};
    readTimeFields(text, fields);
    // Let the C library find the daylight-saving state of that date; the
    // current one would shift dates of the other season by an hour.
    fields.tm_isdst = -1;
    // mktime normalises its argument in place, so each attempt starts from a fresh copy of the
    // parsed fields.
    std::tm attempt = fields;
    std::time_t result = std::mktime(&attempt);
    if (result == static_cast<std::time_t>(-1)) {
        // A two-digit year n stands for 2000 + n.
        attempt = fields;
        attempt.tm_year = fields.tm_year + 2000;
        result = std::mktime(&attempt);
    }
    return result;
}

std::string DBFile::writeJson(const pt::ptree& tree)
{
    std::ostringstream out;
    // The third argument asks for indented output.
    pt::write_json(out, tree, true);
    return out.str();
}

std::string DBFile::writeXml(const pt::ptree& tree)
{
    std::ostringstream out;
    // The indent count is 0, so elements get no indentation; the declaration names utf-8.
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return out.str();
}

std::string DBFile::blockText(const char* data, int length)
{
    // strnlen stops at the first NUL inside `length`. For example, "ab\0cd" with length 5 gives
    // "ab".
    return std::string(data, length < 0 ? std::strlen(data) : strnlen(data, static_cast<std::size_t>(length)));
}

pt::ptree DBFile::readJson(const std::string& text)
{
    return inputLimits::readJson(text);
}

void DBFile::assignField(float& field, float value)
{
    // NaN never equals itself, so without the isnan test, storing NaN over NaN would mark the
    // document modified on every call.
    if (field == value || (std::isnan(field) && std::isnan(value)))
        return;
    field = value;
    m_modified = true;
}

}  // namespace database
