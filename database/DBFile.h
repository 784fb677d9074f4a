#pragma once

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace database {

// File-type numbers of the column files.file_type.
enum FileType : int {
    kFileUndefined = -1,
    kFileJpeg = 0,
    kFilePng = 1,
    kFileDataPoolLegacy = 4,
    kFileSettings = 5,
    kFileDataPool = 6,
    kFileDataPoolOther = 7,
    kFileVisualElement = 9,
    kFileVirtualChannels = 12,
    kFileAllTypes = 13,
    kFilePdf = 14,
    kFileImage = 15,
    kFileBmp = 16,
};

// Abstract base of every project document: one row of the table `files`.
// Holds identity, name, times, author, format version, the meta text and the
// data block, and the modified flag that tells the store to write the row.
//
// m_fileMutex (plain, never recursive) guards the data block, the meta text,
// the two times and the format version. Ids, file type and the modified flag
// are atomics and are read without it; name and author sit behind a leaf
// mutex of their own so that getName/getAuthor stay lock-free with respect
// to the document lock.
class DBFile {
public:
    DBFile();
    // Copies everything but the modified flag (which starts false); the
    // source is read under its own document lock.
    DBFile(const DBFile& other);
    DBFile& operator=(const DBFile&) = delete;
    virtual ~DBFile();

    virtual std::string getName() const;
    // A new heap copy of the same kind, owned by the caller.
    virtual DBFile* clone() const = 0;
    // The data block (followed by one NUL), or nullptr when there is none.
    // The pointer stays valid until the block is next replaced. Kinds whose
    // block is a JSON text of their state rebuild it first; the data pool
    // returns a new copy the caller releases with delete[].
    virtual const char* getData();
    // Copies `length` bytes (up to the NUL when negative); nullptr clears the
    // block. Marks the document modified.
    virtual void setData(const char* data, int length = -1);
    // Block = `size` bytes of first, then `size` bytes of second.
    virtual void setData(const void* first, const void* second, unsigned int size);
    virtual void setData(const std::string& text);
    // Writes the tree as indented JSON and sets that text as the block.
    virtual bool setData(const boost::property_tree::ptree& tree);
    virtual int getDataLength();
    // Used by the store before setData when it loads a row; never larger
    // than the block held. Leaves the modified flag alone.
    virtual void setDataLength(int length);
    // Reads the block of `length` bytes only when it is first asked for:
    // reader hands over the block (its size in bytes, and one byte more of
    // room for the closing NUL) and returns false when it cannot be read
    // (the document then holds no block). Any setData drops the reader.
    // Leaves the modified flag alone.
    using BlockReader = std::function<bool(std::unique_ptr<char[]>& block, int& size)>;
    void setDeferredData(int length, BlockReader reader);
    bool hasDeferredData() const;
    // Counts the changes of the block's content (a deferred block read in
    // counts none), so that what was learnt of a block can be checked for
    // being about the block still held.
    std::uint64_t getBlockGeneration() const;
    virtual std::string getMetaData();
    virtual std::string getMetaDataXML();
    virtual void setMetaData(const std::string& json);
    virtual boost::property_tree::ptree getMetaTree();
    virtual void setMetaTree(const boost::property_tree::ptree& tree);
    virtual boost::property_tree::ptree getInfoTree() = 0;
    // The info tree, as getInfoTree gives it.
    virtual boost::property_tree::ptree getInfoTreeCopy();

    int getId() const { return m_rowId; }
    int getProjectId() const { return m_projectId; }
    int getFileType() const { return m_fileType; }
    bool isModified() const { return m_modified; }
    void setModified(bool modified) { m_modified = modified; }

    void setId(int id);
    void setFileType(int fileType);
    void setName(const std::string& name);
    void setProjectId(int projectId);
    void setCreationDate(std::time_t time);
    void setModifyDate(std::time_t time);
    // "%d-%d-%d %d:%d:%d" in local time, as timeToString writes it.
    void setCreationDate(const std::string& text);
    void setModifyDate(const std::string& text);
    std::time_t getCreationDate() const;
    std::time_t getModifyDate() const;
    std::string getAuthor() const;
    void setAuthor(const std::string& author);
    // formatVersion N as "0.0.N" (12 -> "0.1.2").
    std::string getVersionString() const;

    // Document identity: equal row ids when both are stored, otherwise the
    // same (valid) project id.
    bool operator==(const DBFile& other) const;

    // Time text "%d-%d-%d %d:%d:%d" (local time) to time_t; missing fields
    // count as 0. When the C library cannot convert the date, the year is
    // read as two-digit (n -> 2000 + n) and tried again; -1 when that fails.
    static std::time_t timeFromString(const std::string& text);

protected:
    // Tree forms shared by every kind.
    static std::string writeJson(const boost::property_tree::ptree& tree);
    static std::string writeXml(const boost::property_tree::ptree& tree);
    static boost::property_tree::ptree readJson(const std::string& text);
    // The text of a stored block: up to its first NUL but never past
    // `length` (a blob need not end in one); a negative length reads to the NUL.
    static std::string blockText(const char* data, int length);
    // Stores the tree as the meta text (indented JSON) without marking the
    // document modified.
    void storeMetaTree(const boost::property_tree::ptree& tree);
    // Stores the text as the data block and returns the block, leaving the
    // modified flag as it was: for blocks that only render the fields.
    const char* renderData(const std::string& text);
    // Marks the document modified when the value changes.
    template <class T>
    void assignField(T& field, const T& value)
    {
        if (!(field == value)) {
            field = value;
            m_modified = true;
        }
    }
    void assignField(float& field, float value);
    // Reads a deferred block; called without m_fileMutex, which it takes
    // only around installing the bytes.
    void loadDeferredData();
    // Holds block, size bytes and one more of room for the closing NUL, as
    // the document's data in place of any other; the caller holds m_fileMutex.
    void installBlockLocked(std::unique_ptr<char[]> block, int size);
    void placeBlockLocked(std::unique_ptr<char[]> block, int size);

    mutable std::mutex m_fileMutex;
    int m_dataLength = -1;                // guarded by m_fileMutex
    int m_blockSize = -1;                 // bytes held in m_dataBuffer; guarded by m_fileMutex
    std::unique_ptr<char[]> m_dataBuffer;  // guarded by m_fileMutex
    BlockReader m_deferredBlock;           // guarded by m_fileMutex; set while the block is unread
    std::uint64_t m_blockGeneration = 0;  // guarded by m_fileMutex
    std::string m_metaData;               // guarded by m_fileMutex
    std::time_t m_creationDate;           // guarded by m_fileMutex
    std::time_t m_modifyDate;             // guarded by m_fileMutex
    int m_formatVersion = 5;              // guarded by m_fileMutex
    std::atomic<int> m_rowId{-1};
    std::atomic<int> m_projectId{-1};
    std::atomic<int> m_fileType{-1};
    std::atomic<bool> m_modified{false};

private:
    mutable std::mutex m_textMutex;  // leaf lock of name and author
    std::string m_documentName;      // guarded by m_textMutex
    std::string m_author;            // guarded by m_textMutex
};

}  // namespace database
