#pragma once
// The files of a downloaded experiment: Base64 zip archives unpacked in
// memory, picture sizes read from their first bytes, and the project
// documents built from file elements, archive entries and exchange trees.
#include "database/DBProjectFile.h"
#include "database/DataPool.h"
#include "database/FileDocuments.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace experiment {

// One unpacked archive entry.
struct ZipEntry {
    // As stored in the archive (raw bytes, no character-set conversion).
    std::string name;
    // Uncompressed size: data holds exactly this many bytes.
    std::uint64_t size = 0;
    std::vector<char> data;
    // The name's last path component without its last extension, cleaned
    // (cleanStem), and that extension with its dot (empty without one).
    std::string stem;
    std::string extension;
};

// Bounds on what an archive may unpack to. Every entry is checked against
// them and against the archive's own size before anything is allocated for
// it, so neither a declared size nor a high compression ratio can make the
// reader allocate more than maxTotalBytes.
struct ArchiveLimits {
    std::uint64_t maxArchiveBytes = 64u << 20;
    std::uint64_t maxEntryBytes = 64u << 20;
    std::uint64_t maxTotalBytes = 128u << 20;
    std::uint64_t maxEntries = 4096;
};

// Longest Base64 text decoded: the largest archive with line breaks.
constexpr std::size_t kMaxBase64Bytes = (64u << 20) / 3 * 4 + (8u << 20);

// Standard Base64 (line breaks and other white space skipped); false, with
// bytes empty, for text that is not Base64 or decodes to more than maxBytes.
bool decodeBase64(std::string_view text, std::string& bytes, std::size_t maxBytes = 64u << 20);

// Appends the entries of the zip archive in index order; true when the list
// holds an entry afterwards. An archive that cannot be opened, or holds an
// entry that is encrypted, breaks a limit, or reads back other than its
// directory declares, appends nothing.
bool unzipInMemory(std::string_view archive, std::vector<ZipEntry>& entries, const ArchiveLimits& limits = {});

// A file element's "data": Base64 text of a zip archive, decoded and unpacked.
bool unpackFileData(std::string_view base64, std::vector<ZipEntry>& entries, const ArchiveLimits& limits = {});

// Width and height of a JPEG, GIF or PNG picture from its first bytes; false,
// leaving both as they were, for other data or data too short for the
// kind's header.
bool readImageSize(const ZipEntry& entry, int& width, int& height);

// A name's last path component ("/" or "\" separated) without its last
// extension, cleaned; and that extension with its dot.
std::string fileStem(std::string_view name);
std::string fileExtension(std::string_view name);
// A stem fit to be a document name: no control bytes, no "..", at most 256
// bytes (cut between UTF-8 characters).
std::string cleanStem(std::string_view stem);

// The picture file type chosen by a file name's extension: 16 for BMP, 0 for
// JPG, 1 for PNG (upper or lower case), 15 otherwise.
int imageFileType(std::string_view fileName);

// Documents from a file element ("filename", "data", "timestamp", and
// "language" for PDFs; the property tree's path error when one is missing);
// empty when the archive holds no entry.
std::shared_ptr<database::CImageFile> makeImageFile(const boost::property_tree::ptree& element);
std::shared_ptr<database::PDFFile> makePdfFile(const boost::property_tree::ptree& element);

// A data pool from the description's exchange tree ("root.type" and
// "root.meta") and the entry with its values. Its name is the number of the
// values entry's stem ("DataFile 3data" gives "3"), "Data" without one.
std::shared_ptr<database::DataPool> makeDataPool(const boost::property_tree::ptree& tree, const ZipEntry& values);

// The template project of an experiment from its description tree:
// "root.creationdate", "root.modifydate" and "description" (required),
// "title", "pnummer", "file_version" and the "categorie" texts of "categories".
// Owned by the user "ZELVO Systeme" of the process-wide store, or by userId.
database::DBProjectFile makeProject(const boost::property_tree::ptree& tree);
database::DBProjectFile makeProject(const boost::property_tree::ptree& tree, int userId);

}  // namespace experiment
