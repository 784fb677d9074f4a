/*
 * Turns the Base64 zip data of the server's file elements into database documents and projects.
 * decodeBase64 decodes within a byte bound, and unzipInMemory opens the bytes with libzip from
 * memory, checking each entry's declared sizes against ArchiveLimits before allocating for it.
 * unpackFileData chains the two. makeImageFile and makePdfFile take the first entry of an
 * element's archive, with names cleaned by fileStem and cleanStem and image sizes read from the
 * file header. makeDataPool and makeProject build their records from an already parsed tree.
 */
#include "net/ExperimentArchive.h"

#include "database/DataPool.h"
#include "database/FileDocuments.h"
#include "store/SQLiteDatabase.h"

#include <Poco/Base64Decoder.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <streambuf>

namespace pt = boost::property_tree;

namespace experiment {

namespace {

// The author of every template project, and the user name whose id the one-argument makeProject
// looks up.
const char* const kTemplateAuthor = "ZELVO Systeme";
const std::size_t kMaxStemBytes = 256;
// Deflate cannot expand a compressed byte to more than 1032 bytes.
const std::uint64_t kMaxDeflateRatio = 1032;

// Reads a text in place, without copying it into a string stream.
class ViewBuffer : public std::streambuf {
public:
    explicit ViewBuffer(std::string_view text)
    {
        // setg takes non-const pointers; the text must stay alive as long as the buffer and any
        // stream reading through it.
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

// Owns an open archive and its memory source.
class OpenArchive {
public:
    explicit OpenArchive(std::string_view bytes)
    {
        zip_error_t error;
        zip_error_init(&error);
        // With 0 for freep the source neither copies nor frees the bytes, so they must outlive the
        // archive.
        zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        if (source) {
            m_archive = zip_open_from_source(source, ZIP_RDONLY, &error);
            // Once opened, the archive owns the source and zip_discard frees both; only on failure
            // is the source freed here.
            if (!m_archive)
                zip_source_free(source);
        }
        zip_error_fini(&error);
    }
    ~OpenArchive()
    {
        if (m_archive)
            zip_discard(m_archive);
    }
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;

    zip_t* get() const { return m_archive; }

private:
    zip_t* m_archive = nullptr;
};

class OpenEntry {
public:
    OpenEntry(zip_t* archive, zip_uint64_t index) : m_file(zip_fopen_index(archive, index, 0)) {}
    ~OpenEntry()
    {
        if (m_file)
            zip_fclose(m_file);
    }
    OpenEntry(const OpenEntry&) = delete;
    OpenEntry& operator=(const OpenEntry&) = delete;

    zip_file_t* get() const { return m_file; }

private:
    zip_file_t* m_file;
};

// The entry's declared sizes against the limits and the archive: what it
// may unpack to is known before anything is allocated for it.
bool plausibleSizes(const zip_stat_t& stat, std::uint64_t archiveBytes, std::uint64_t& total,
                    const ArchiveLimits& limits)
{
    const zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((stat.valid & needed) != needed)
        return false;
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        return false;
    // The INT_MAX bound keeps the size usable as a document's int data length; a compressed size
    // beyond the archive's own size cannot be real.
    if (stat.size > limits.maxEntryBytes || stat.size > static_cast<std::uint64_t>(INT_MAX) ||
        stat.comp_size > archiveBytes)
        return false;
    if (stat.comp_method == ZIP_CM_STORE && stat.size != stat.comp_size)
        return false;
    // Example: 10 compressed bytes may declare at most 10320; comp_size is already bounded by the
    // archive size, so the product cannot overflow.
    if (stat.comp_method == ZIP_CM_DEFLATE && stat.size > stat.comp_size * kMaxDeflateRatio)
        return false;
    // Written as a subtraction so it cannot overflow; total never passes maxTotalBytes because it
    // only grows after this check.
    if (stat.size > limits.maxTotalBytes - total)
        return false;
    total += stat.size;
    return true;
}

// Exactly the declared bytes, and nothing after them; reading to the end
// also has the reader check the entry's checksum.
bool readEntry(zip_t* archive, zip_uint64_t index, std::vector<char>& data)
{
    OpenEntry file(archive, index);
    if (!file.get())
        return false;
    std::size_t done = 0;
    // zip_fread returning 0 before the declared size means the entry is shorter than stated, and a
    // negative value means an error; both fail.
    while (done < data.size()) {
        const zip_int64_t got = zip_fread(file.get(), data.data() + done, data.size() - done);
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    char extra;
    // One more read must report the end of the entry: an entry longer than declared fails here.
    return zip_fread(file.get(), &extra, 1) == 0;
}

std::uint16_t bigEndian16(const unsigned char* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::uint32_t bigEndian32(const unsigned char* at)
{
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

std::uint16_t littleEndian16(const unsigned char* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

// Start-of-frame markers: C0 to CF but DHT (C4), JPG (C8) and DAC (CC).
bool isFrameMarker(unsigned char marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Markers that stand alone, without a length: TEM and RST0 to RST7.
bool isStandaloneMarker(unsigned char marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

bool jpegSize(const unsigned char* data, std::size_t size, int& width, int& height)
{
    std::size_t at = 2;
    while (at + 2 <= size) {
        if (data[at] != 0xFF)
            return false;
        const unsigned char marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte before a marker
            ++at;
            continue;
        }
        if (isStandaloneMarker(marker)) {
            at += 2;
            continue;
        }
        // A second start or an end of image before any frame header ends the walk; at + 4 > size
        // means the length field is cut off.
        if (marker == 0xD8 || marker == 0xD9 || at + 4 > size)
            return false;
        // The length counts itself: under 2 it would not move the walk on.
        const std::size_t length = bigEndian16(data + at + 2);
        // The upper bound keeps the segment, which runs from at + 2 for length bytes, inside the
        // data; at + 4 <= size keeps the subtraction from wrapping.
        if (length < 2 || length > size - at - 2)
            return false;
        if (isFrameMarker(marker)) {
            // Precision sits at at + 4, height at at + 5 and width at at + 7, so a length of 7 is
            // the least that holds both. Example: FF C0 00 11 08 01 E0 02 80 gives height 480 and
            // width 640.
            if (length < 7)
                return false;
            height = bigEndian16(data + at + 5);
            width = bigEndian16(data + at + 7);
            return true;
        }
        // Example: an APP0 segment FF E0 00 10 at position 2 moves the walk to 20.
        at += 2 + length;
    }
    return false;
}

bool startsWith(const unsigned char* data, std::size_t size, std::string_view prefix)
{
    return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

std::string upperCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The last path component of a name, separated by "/" or "\".
std::string_view lastComponent(std::string_view name)
{
    // Example: "dir/sub\pic.png" gives "pic.png"; a name ending in a separator gives an empty
    // view.
    const std::size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// "Data 7data": a word, blanks, a decimal integer and any rest; false
// without that form or when the number leaves the int range.
bool readStemNumber(std::string_view stem, int& number)
{
    std::size_t at = stem.find(' ');
    if (at == 0 || at == std::string_view::npos)
        return false;
    while (at < stem.size() && stem[at] == ' ')
        ++at;
    bool negative = false;
    if (at < stem.size() && (stem[at] == '-' || stem[at] == '+'))
        negative = stem[at++] == '-';
    const std::size_t digits = at;
    long long value = 0;
    while (at < stem.size() && std::isdigit(static_cast<unsigned char>(stem[at]))) {
        value = value * 10 + (stem[at++] - '0');
        // The bound allows the magnitude of INT_MIN and stops a long run of digits before long
        // long could overflow.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (at == digits)
        return false;
    value = negative ? -value : value;
    // Example: "Data -2147483648" gives INT_MIN, while "Data 2147483648" is refused here.
    if (value > INT_MAX || value < INT_MIN)
        return false;
    number = static_cast<int>(value);
    return true;
}

// The entry's bytes as a document's data length.
int dataLength(const ZipEntry& entry)
{
    const std::uint64_t size = std::min<std::uint64_t>(entry.size, entry.data.size());
    if (size > static_cast<std::uint64_t>(INT_MAX))
        throw std::length_error("archive entry too large for a document");
    return static_cast<int>(size);
}

// A child text of a file element; a missing one reads as empty.
std::string childText(const pt::ptree& element, const char* name)
{
    return element.get<std::string>(name, "");
}

// The first entry of a file element's archive; false when there is none.
bool firstEntry(const pt::ptree& element, ZipEntry& entry)
{
    std::vector<ZipEntry> entries;
    // Uses unpackFileData's default limits; entries starts empty, so true means at least one entry
    // was unpacked and front() has an element.
    if (!unpackFileData(childText(element, "data"), entries))
        return false;
    entry = std::move(entries.front());
    return true;
}

}  // namespace

bool decodeBase64(std::string_view text, std::string& bytes, std::size_t maxBytes)
{
    bytes.clear();
    // Checked before counting, so an oversized text costs no pass over it.
    if (text.size() > kMaxBase64Bytes)
        return false;
    // The decoder takes a text cut short as if it ended there.
    std::size_t symbols = 0;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            ++symbols;
    // Example: "QUJD" has 4 symbols and passes; "QUJ" has 3 and is refused instead of being
    // decoded short.
    if (symbols % 4 != 0)
        return false;
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    Poco::Base64Decoder decoder(in);
    char chunk[8192];
    while (decoder) {
        decoder.read(chunk, sizeof chunk);
        const std::size_t got = static_cast<std::size_t>(decoder.gcount());
        // bytes.size() never exceeds maxBytes, so the subtraction cannot wrap; the failing chunk
        // leaves bytes empty, not partly filled.
        if (got > maxBytes - bytes.size()) {
            bytes.clear();
            return false;
        }
        bytes.append(chunk, got);
    }
    // Text that is not Base64 makes the decoder throw, which the stream
    // turns into its bad state.
    if (decoder.bad()) {
        bytes.clear();
        return false;
    }
    return true;
}

bool unzipInMemory(std::string_view archive, std::vector<ZipEntry>& entries, const ArchiveLimits& limits)
{
    // Every failure returns whether entries already held something: what the caller put there is
    // kept, and nothing from this archive is added.
    if (archive.empty() || archive.size() > limits.maxArchiveBytes)
        return !entries.empty();
    OpenArchive zip(archive);
    if (!zip.get())
        return !entries.empty();
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.maxEntries)
        return !entries.empty();

    // Entries are gathered here and appended only after all of them passed, so one bad entry adds
    // nothing from this archive.
    std::vector<ZipEntry> read;
    read.reserve(static_cast<std::size_t>(count));
    std::uint64_t total = 0;
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 ||
            !plausibleSizes(stat, archive.size(), total, limits))
            return !entries.empty();
        ZipEntry entry;
        entry.name = stat.name;
        entry.size = stat.size;
        entry.data.resize(static_cast<std::size_t>(stat.size));
        if (!readEntry(zip.get(), index, entry.data))
            return !entries.empty();
        entry.stem = fileStem(entry.name);
        entry.extension = fileExtension(entry.name);
        read.push_back(std::move(entry));
    }
    entries.insert(entries.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return !entries.empty();
}

bool unpackFileData(std::string_view base64, std::vector<ZipEntry>& entries, const ArchiveLimits& limits)
{
    std::string archive;
    if (!decodeBase64(base64, archive, limits.maxArchiveBytes))
        return !entries.empty();
    return unzipInMemory(archive, entries, limits);
}

bool readImageSize(const ZipEntry& entry, int& width, int& height)
{
    const auto* data = reinterpret_cast<const unsigned char*>(entry.data.data());
    const std::size_t size = std::min<std::uint64_t>(entry.size, entry.data.size());
    if (startsWith(data, size, "\xFF\xD8"))
        return jpegSize(data, size, width, height);
    // GIF stores the logical screen width and height little-endian at bytes 6 and 8, so 10 bytes
    // are needed.
    if (size >= 10 && startsWith(data, size, "GIF")) {
        width = littleEndian16(data + 6);
        height = littleEndian16(data + 8);
        return true;
    }
    // The first chunk's length takes bytes 8 to 11, so its type is at 12 and IHDR's width and
    // height at 16 and 20; 24 bytes cover them.
    if (size >= 24 && startsWith(data, size, "\x89PNG\r\n\x1A\n") &&
        std::memcmp(data + 12, "IHDR", 4) == 0) {
        const std::uint32_t w = bigEndian32(data + 16);
        const std::uint32_t h = bigEndian32(data + 20);
        // PNG sizes stay below 2^31.
        if (w > INT_MAX || h > INT_MAX)
            return false;
        width = static_cast<int>(w);
        height = static_cast<int>(h);
        return true;
    }
    // Other formats give false and leave width and height unchanged.
    return false;
}

std::string fileStem(std::string_view name)
{
    const std::string_view last = lastComponent(name);
    const std::size_t dot = last.rfind('.');
    // Example: "dir/My.data.zip" gives cleanStem("My.data"); ".hidden" gives an empty stem.
    return cleanStem(dot == std::string_view::npos ? last : last.substr(0, dot));
}

std::string fileExtension(std::string_view name)
{
    const std::string_view last = lastComponent(name);
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string extension;
    // The extension keeps its dot: "a.PNG" gives ".PNG"; a name without a dot gives an empty
    // extension.
    for (char c : last.substr(dot))
        if (!isControl(static_cast<unsigned char>(c)))
            extension += c;
    return extension;
}

std::string cleanStem(std::string_view stem)
{
    std::string out;
    for (char c : stem)
        if (!isControl(static_cast<unsigned char>(c)))
            out += c;
    // Erasing repeats until no pair is left: "a...b" becomes "a.b" and "...." becomes empty.
    for (std::size_t at; (at = out.find("..")) != std::string::npos;)
        out.erase(at, 2);
    if (out.size() > kMaxStemBytes) {
        std::size_t cut = kMaxStemBytes;
        // Back to the first byte of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

int imageFileType(std::string_view fileName)
{
    const std::string extension = upperCase(fileExtension(fileName));
    if (extension.size() < 3)
        return database::kFileImage;
    // Substring tests in the order BMP, JPG, PNG on the upper-cased extension: ".png" gives
    // kFilePng, ".bmp~" still gives kFileBmp.
    if (extension.find("BMP") != std::string::npos)
        return database::kFileBmp;
    if (extension.find("JPG") != std::string::npos)
        return database::kFileJpeg;
    if (extension.find("PNG") != std::string::npos)
        return database::kFilePng;
    return database::kFileImage;
}

std::shared_ptr<database::CImageFile> makeImageFile(const pt::ptree& element)
{
    const std::string fileName = childText(element, "filename");
    auto image = std::make_shared<database::CImageFile>();
    pt::ptree meta;
    meta.put("file.name", fileStem(fileName));
    // The meta tree always records kFileImage, while the file type set above follows the
    // extension.
    meta.put("file.type", static_cast<int>(database::kFileImage));
    meta.put("file.version", "0.0.1");
    image->setFileType(imageFileType(fileName));
    // The server's time text, "year-month-day hour:minute:secondZ", as local time.
    const std::time_t time = parseTimestamp(childText(element, "timestamp"));
    image->setCreationDate(time);
    image->setModifyDate(time);

    ZipEntry entry;
    // The document is built before the archive is read; without an entry null is returned instead.
    if (!firstEntry(element, entry))
        return nullptr;
    int width = 0;
    int height = 0;
    // The result is not checked: an unreadable header leaves the size at 0 by 0.
    readImageSize(entry, width, height);
    image->setData(entry.data.data(), dataLength(entry));
    meta.put("file.width", width);
    meta.put("file.height", height);
    meta.put("file.description", "");
    image->setMetaTree(meta);
    return image;
}

std::shared_ptr<database::PDFFile> makePdfFile(const pt::ptree& element)
{
    auto pdf = std::make_shared<database::PDFFile>();
    pt::ptree meta;
    meta.put("name", fileStem(childText(element, "filename")));
    meta.put("language", childText(element, "language"));
    meta.put("type", static_cast<int>(database::kFilePdf));
    meta.put("version", "0.0.3");
    pdf->setMetaTree(meta);
    pdf->setFileType(database::kFilePdf);
    pdf->setName("Pdf");

    ZipEntry entry;
    if (!firstEntry(element, entry))
        return nullptr;
    pdf->setData(entry.data.data(), dataLength(entry));
    return pdf;
}

std::shared_ptr<database::DataPool> makeDataPool(const pt::ptree& tree, const ZipEntry& values)
{
    auto pool = std::make_shared<database::DataPool>();
    // get<int> and get_child throw when root.type or root.meta is missing, or when type is no
    // integer.
    pool->setFileType(tree.get<int>("root.type"));
    pool->setMetaTree(tree.get_child("root.meta"));
    pool->setData(values.data.data(), dataLength(values));
    int number = 0;
    // Example: a values entry with stem "Data 7data" names the pool "7"; a stem without a number
    // gives "Data".
    pool->setName(readStemNumber(values.stem, number) ? std::to_string(number) : "Data");
    return pool;
}

database::DBProjectFile makeProject(const pt::ptree& tree)
{
    return makeProject(tree, SQLiteDatabase::getInstance().getUserIdByName(kTemplateAuthor));
}

database::DBProjectFile makeProject(const pt::ptree& tree, int userId)
{
    database::DBProjectFile project;
    project.setAuthor(kTemplateAuthor);
    project.setUserId(userId);
    // root.creationdate, description and root.modifydate are required and throw ptree_bad_path
    // when missing; the other fields default to empty.
    project.setCreationDate(tree.get<std::string>("root.creationdate"));
    project.setDescription(tree.get<std::string>("description"));
    project.setModifyDate(tree.get<std::string>("root.modifydate"));
    project.setName(tree.get<std::string>("title", ""));
    project.setProjectId("zelvo_template");
    project.setTemplateProjectId(tree.get<std::string>("pnummer", ""));
    project.setFileVersion(tree.get<std::string>("file_version", ""));
    std::vector<std::string> categories;
    // Only children keyed "categorie" count, in document order; attributes and other children are
    // skipped, and a missing list gives none.
    if (const auto list = tree.get_child_optional("categories"))
        for (const auto& child : *list)
            if (child.first == "categorie")
                categories.push_back(child.second.data());
    project.setCategories(categories);
    return project;
}

}  // namespace experiment
