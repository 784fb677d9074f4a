/*
 * These tests cover the archive and file-element readers: image size sniffing, picture type by
 * extension, stem and extension cleaning, bounded in-memory unzipping, base64 decoding, and
 * building picture, PDF, data pool and project objects from element trees. The global operator new
 * is replaced so that the largest single allocation made while an AllocationWatch lives is
 * recorded. With that record a test can show that refused archives never allocate the sizes they
 * declare. fileElement wraps content in a one-entry deflated archive, base64-encoded under data,
 * beside filename, language and timestamp children. The project and reload tests first open the
 * process database through teststore.
 */
#include "net/ExperimentArchive.h"

#include "database/DataPool.h"
#include "database/FileDocuments.h"
#include "store/SQLiteDatabase.h"
#include "tests/net/ZipFixtures.h"
#include "tests/store/TestDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The largest single allocation while a test watches: a refused archive must
// not have allocated what its entries declare.
namespace {
// g_watching gates the recording, so allocations outside a watch cost one relaxed load. g_largest
// holds the biggest size requested since the last watch began. Both are atomic because allocation
// may happen on any thread.
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

[[gnu::noinline]] void* takeBlock(std::size_t size)
{
    if (g_watching.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        // The compare-exchange raises g_largest only while size is larger. On failure it reloads
        // seen with the current value, so a larger value stored by another thread ends the loop
        // instead of being overwritten.
        while (size > seen && !g_largest.compare_exchange_weak(seen, size))
            ;
    }
    // malloc(0) may return null, which operator new would turn into bad_alloc. Asking for one byte
    // keeps zero-size requests succeeding.
    return std::malloc(size ? size : 1);
}
[[gnu::noinline]] void releaseBlock(void* block)
{
    std::free(block);
}
}  // namespace

// Replacing the global operator new sends plain allocations, including string and vector buffers,
// through takeBlock. A null block from malloc becomes bad_alloc, as the standard requires.
void* operator new(std::size_t size)
{
    if (void* block = takeBlock(size))
        return block;
    throw std::bad_alloc();
}
// Both the unsized and the sized delete are replaced, since either may be called on memory from
// this operator new, and both must free what malloc gave.
void operator delete(void* block) noexcept { releaseBlock(block); }
void operator delete(void* block, std::size_t) noexcept { releaseBlock(block); }

namespace {

using experiment::ZipEntry;
using zipfixtures::Item;
namespace pt = boost::property_tree;

// AllocationWatch starts recording when built and stops when destroyed. All watches share the
// globals, so a nested watch would reset the outer one's record, and its end would stop recording
// for both.
class AllocationWatch {
public:
    AllocationWatch()
    {
        // The record is reset before watching starts, so a maximum left from an earlier case is
        // never reported.
        g_largest = 0;
        g_watching = true;
    }
    ~AllocationWatch() { g_watching = false; }
    std::size_t largest() const { return g_largest; }
};

// entryOf declares a size equal to the byte count. Tests that lower size afterwards check that
// readers honour size over data.size().
ZipEntry entryOf(const std::string& bytes)
{
    ZipEntry entry;
    entry.data.assign(bytes.begin(), bytes.end());
    entry.size = bytes.size();
    return entry;
}

// unzip also checks that unzipInMemory returns true exactly when entries come back. This holds
// because the vector starts empty.
std::vector<ZipEntry> unzip(const std::string& archive, const experiment::ArchiveLimits& limits = {})
{
    std::vector<ZipEntry> entries;
    const bool some = experiment::unzipInMemory(archive, entries, limits);
    EXPECT_EQ(some, !entries.empty());
    return entries;
}

// The content goes inside a deflated one-entry archive and then into base64, so the readers must
// undo both layers to reach it.
pt::ptree fileElement(const std::string& fileName, const std::string& content)
{
    pt::ptree element;
    element.put("filename", fileName);
    element.put("data", zipfixtures::base64(zipfixtures::build({Item("inner" + fileName, content, true)})));
    element.put("language", "ENU");
    element.put("timestamp", "2020-07-10 14:47:49Z");
    return element;
}

// PNG needs at least 24 bytes and an IHDR chunk, GIF at least 10 bytes, and a PNG width of
// 0x80000000 does not fit an int. JPEG is walked segment by segment, skipping fill bytes and
// restart markers. Segment lengths of 0 or 1, or ones that run past the end, fail, and the frame
// stores height before width. With frame bytes 08 0002 0003, the height is 2 and the width is 3.
TEST(ExperimentArchive, ReadsImageSizesByKind)
{
    using namespace zipfixtures;
    const std::string pngHeader = png(640, 480);
    const std::string jpegFrame = jpeg(1024, 768);
    struct Case {
        const char* what;
        std::string bytes;
        bool recognised;
        int width, height;
    } cases[] = {
        {"png", pngHeader, true, 640, 480},
        {"png of 24 bytes", pngHeader.substr(0, 24), true, 640, 480},
        {"png of 23 bytes", pngHeader.substr(0, 23), false, -7, -7},
        {"png without IHDR", pngHeader.substr(0, 12) + "IDAT" + pngHeader.substr(16), false, -7, -7},
        {"png wider than int", png(0x80000000u, 1), false, -7, -7},
        {"gif", gif(320, 200), true, 320, 200},
        {"gif of 10 bytes", gif(2, 258).substr(0, 10), true, 2, 258},
        {"gif of 9 bytes", gif(2, 3).substr(0, 9), false, -7, -7},
        {"jpeg after JFIF and tables", jpegFrame, true, 1024, 768},
        {"progressive jpeg", jpeg(5, 6, 0xC2), true, 5, 6},
        {"jpeg with a Huffman table before the frame",
         std::string("\xFF\xD8", 2) + segment(0xC4, "xyz") + segment(0xC0, std::string("\x08\0\x02\0\x03\x01", 6)),
         true, 3, 2},
        {"jpeg with fill bytes and a restart marker",
         std::string("\xFF\xD8\xFF\xFF\xFF\xD0", 6) + segment(0xC1, std::string("\x08\0\x09\0\x04\x01", 6)), true, 4,
         9},
        {"jpeg frame cut short", jpegFrame.substr(0, jpegFrame.size() - 6), false, -7, -7},
        {"jpeg segment length 0", std::string("\xFF\xD8\xFF\xE0\0\0", 6) + jpegFrame.substr(2), false, -7, -7},
        {"jpeg segment length 1", std::string("\xFF\xD8\xFF\xE0\0\x01", 6) + jpegFrame.substr(2), false, -7, -7},
        {"jpeg segment past the end", std::string("\xFF\xD8\xFF\xE0\xFF\xFF", 6) + "abc", false, -7, -7},
        {"jpeg without marker", std::string("\xFF\xD8\x00\xE0\0\x10", 6), false, -7, -7},
        {"jpeg ends before a frame", std::string("\xFF\xD8\xFF\xD9", 4), false, -7, -7},
        {"jpeg frame header too short", std::string("\xFF\xD8", 2) + segment(0xC0, "abc"), false, -7, -7},
        {"only the jpeg start", std::string("\xFF\xD8", 2), false, -7, -7},
        {"bmp", "BM" + std::string(60, '\0'), false, -7, -7},
        {"empty", "", false, -7, -7},
    };
    for (const auto& c : cases) {
        // Both outputs start at -7, so a refused image must leave them untouched. Every
        // unrecognised case expects -7 back.
        int width = -7;
        int height = -7;
        EXPECT_EQ(experiment::readImageSize(entryOf(c.bytes), width, height), c.recognised) << c.what;
        EXPECT_EQ(width, c.width) << c.what;
        EXPECT_EQ(height, c.height) << c.what;
    }
}

// With entry.size at 20, the 24 bytes a PNG needs are out of reach. The image is refused even
// though data holds the whole header.
TEST(ExperimentArchive, ReadsNothingBeyondTheEntrySize)
{
    // The bytes hold a whole PNG header, the entry declares only 20 of them.
    ZipEntry entry = entryOf(zipfixtures::png(8, 9));
    entry.size = 20;
    int width = 0;
    int height = 0;
    EXPECT_FALSE(experiment::readImageSize(entry, width, height));
}

TEST(ExperimentArchive, PictureTypeFollowsTheExtension)
{
    const struct {
        const char* name;
        int type;
    } cases[] = {
        {"setup.png", 1},         {"setup.PNG", 1},  {"Setup.Jpg", 0},   {"photo.jpeg", 15},
        {"scan.bmp", 16},         {"anim.gif", 15},  {"noextension", 15}, {"a.p", 15},
        {"dir.png/picture", 15},  {"x.xjpgx", 0},    {"archive.png.bmp", 16}, {"", 15},
    };
    for (const auto& c : cases)
        EXPECT_EQ(experiment::imageFileType(c.name), c.type) << c.name;
}

// The stem is taken from the last component after either slash kind, without its last extension,
// and control characters and DEL are removed from it. The extension keeps its dot: .hidden has an
// empty stem, and name. ends in a bare dot.
TEST(ExperimentArchive, StemsAreCleanedLastComponents)
{
    const struct {
        std::string name, stem, extension;
    } cases[] = {
        {"DataFile 3data.bin", "DataFile 3data", ".bin"},
        {"config/Diagram 1.xml", "Diagram 1", ".xml"},
        {"a\\b\\Settings.xml", "Settings", ".xml"},
        {"../../etc/passwd", "passwd", ""},
        {"..", ".", "."},
        {"x/...png", "", ".png"},
        {"..\x01" "ev\x7F" "il\n.png", "evil", ".png"},
        {"archive.tar.gz", "archive.tar", ".gz"},
        {".hidden", "", ".hidden"},
        {"name.", "name", "."},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(experiment::fileStem(c.name), c.stem) << c.name;
        EXPECT_EQ(experiment::fileExtension(c.name), c.extension) << c.name;
    }
    // Long stems are cut between UTF-8 characters.
    std::string longName;
    for (int i = 0; i < 200; ++i)
        longName += "\xC3\xA9";  // é
    const std::string stem = experiment::fileStem(longName + ".pdf");
    EXPECT_EQ(stem, longName.substr(0, 256));
    EXPECT_EQ(experiment::cleanStem(std::string(255, 'a') + "\xC3\xA9"), std::string(255, 'a'));
}

// Entries come back in archive order, each with its stored name, the derived stem and extension,
// its data and its size. A 100000-byte deflated entry round-trips, and an empty entry has size 0.
TEST(ExperimentArchive, UnzipsEntriesInOrder)
{
    const std::string big(100000, 'z');
    const auto entries = unzip(zipfixtures::build({
        Item("Project.xml", "<root/>"),
        Item("data/DataFile 3data", big, true),
        Item("Empty", ""),
    }));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "Project.xml");
    EXPECT_EQ(entries[0].stem, "Project");
    EXPECT_EQ(entries[0].extension, ".xml");
    EXPECT_EQ(std::string(entries[0].data.begin(), entries[0].data.end()), "<root/>");
    EXPECT_EQ(entries[1].name, "data/DataFile 3data");
    EXPECT_EQ(entries[1].stem, "DataFile 3data");
    EXPECT_EQ(entries[1].size, big.size());
    EXPECT_EQ(std::string(entries[1].data.begin(), entries[1].data.end()), big);
    EXPECT_EQ(entries[2].size, 0u);

    // Appends to what the list holds; names keep their raw bytes.
    std::vector<ZipEntry> list(1);
    // The list already holds one default entry, so ending with two proves unzipInMemory appends.
    // The non-ASCII name bytes come back unchanged.
    EXPECT_TRUE(experiment::unzipInMemory(zipfixtures::build({Item("Gr\xFC\xDF.txt", "x")}), list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "Gr\xFC\xDF.txt");
}

TEST(ExperimentArchive, RefusesHostileArchivesWithoutAllocatingTheirSizes)
{
    // Two MiB of zeros is twice small.maxEntryBytes, yet it deflates to a tiny archive, so only
    // the inflated size can reveal it.
    const std::string zeros(2u << 20, '\0');
    const std::string honest(1000, 'a');
    experiment::ArchiveLimits small;
    small.maxEntryBytes = 1u << 20;
    small.maxTotalBytes = 3000;
    // With maxTotalBytes at 3000, entries of 1000, 1000 and 1001 bytes (3001 in all) are refused.
    // Entries of 1000, 1000 and 1 byte (2001 in all) are read after the loop. Four entries exceed
    // maxEntries of 3.
    small.maxEntries = 3;
    const std::string five = "hello";
    const struct {
        const char* what;
        std::vector<Item> items;
        experiment::ArchiveLimits limits;
    } cases[] = {
        {"zip bomb: 2 MiB of zeros", {Item("bomb", zeros, true)}, small},
        {"declared 5 GiB", {Item("huge", five, true).declare(std::uint64_t{5} << 30, true)}, {}},
        // Cut to 32 bits this would be 5 bytes, which the entry holds.
        {"declared 4 GiB + 5", {Item("wrap", five, true).declare((std::uint64_t{1} << 32) + 5, true)}, {}},
        {"declared 4 GiB + 5, stored", {Item("wrap", five).declare((std::uint64_t{1} << 32) + 5, true)}, {}},
        {"declared beyond the deflate ratio", {Item("ratio", honest, true).declare(std::uint64_t{60} << 20)}, {}},
        {"stored entry declaring more than it holds", {Item("stored", honest).declare(5000)}, {}},
        {"declares less than it inflates to", {Item("short", honest, true).declare(10)}, {}},
        {"declares more than it inflates to", {Item("long", honest, true).declare(1100)}, {}},
        {"encrypted", {Item("secret", honest).encrypted()}, {}},
        {"entries over the total", {Item("a", honest), Item("b", honest), Item("c", honest + "x")}, small},
        {"more entries than allowed", {Item("a", "1"), Item("b", "2"), Item("c", "3"), Item("d", "4")}, small},
        {"one bad entry among good ones", {Item("good", honest), Item("bad", honest, true).declare(10)}, {}},
    };
    for (const auto& c : cases) {
        const std::string archive = zipfixtures::build(c.items);
        std::vector<ZipEntry> entries;
        // The watch starts after the fixture is built, so only allocations during the unzip call
        // are measured. Each of these must stay below 1 MiB, whatever sizes the entries declare.
        AllocationWatch watch;
        EXPECT_FALSE(experiment::unzipInMemory(archive, entries, c.limits)) << c.what;
        EXPECT_LT(watch.largest(), std::size_t{1} << 20) << c.what;
        // A refused archive yields no entries at all. In the last case this includes the good
        // entry that comes before the bad one.
        EXPECT_TRUE(entries.empty()) << c.what;
    }
    // The same archive within its limits is read.
    EXPECT_EQ(unzip(zipfixtures::build({Item("a", honest), Item("b", honest), Item("c", "x")}), small).size(), 3u);
}

TEST(ExperimentArchive, RefusesWhatIsNoArchive)
{
    const std::string archive = zipfixtures::build({Item("Settings.xml", "<root/>")});
    // An empty text, a local header signature followed by junk, an archive missing its last 10
    // bytes and 1000 bytes of 0xFF all unzip to nothing.
    const std::string cases[] = {
        "",
        "PK\x03\x04 not really",
        archive.substr(0, archive.size() - 10),
        std::string(1000, '\xFF'),
    };
    for (const auto& bytes : cases)
        EXPECT_TRUE(unzip(bytes).empty()) << bytes.size();
    experiment::ArchiveLimits tiny;
    // One byte under the archive's size refuses even a well-formed archive.
    tiny.maxArchiveBytes = archive.size() - 1;
    EXPECT_TRUE(unzip(archive, tiny).empty());
}

TEST(ExperimentArchive, DecodesBase64AndRefusesGarbage)
{
    std::string bytes;
    // CR and LF between groups are skipped. An empty text succeeds with empty output, and any
    // failure leaves the output empty, as the loop checks.
    EXPECT_TRUE(experiment::decodeBase64("SGVs\r\nbG8=\n", bytes));
    EXPECT_EQ(bytes, "Hello");
    EXPECT_TRUE(experiment::decodeBase64("", bytes));
    EXPECT_EQ(bytes, "");
    for (const char* garbage : {"SGVsbG8*", "@@@@", "SGVsbG8=SGVs!", "SGV\x01sbG8=", "SGVsb"}) {
        EXPECT_FALSE(experiment::decodeBase64(garbage, bytes)) << garbage;
        EXPECT_EQ(bytes, "") << garbage;
    }
    // The third argument caps the decoded size. Four groups with one padding character give 12 - 1
    // = 11 bytes, so a cap of 10 refuses and a cap of 11 accepts.
    EXPECT_FALSE(experiment::decodeBase64("SGVsbG8gV29ybGQ=", bytes, 10));
    EXPECT_TRUE(experiment::decodeBase64("SGVsbG8gV29ybGQ=", bytes, 11));
    // Text longer than the largest archive is refused before decoding.
    EXPECT_FALSE(experiment::decodeBase64(std::string(experiment::kMaxBase64Bytes + 4, 'A'), bytes));

    // unpackFileData chains base64 decoding and unzipping. It fails both on text that is not
    // base64 and on base64 that holds no archive, and adds no entries in either case.
    std::vector<ZipEntry> entries;
    const std::string archive = zipfixtures::build({Item("Table 1.xml", "<root/>", true)});
    EXPECT_TRUE(experiment::unpackFileData(zipfixtures::base64(archive), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].stem, "Table 1");
    entries.clear();
    EXPECT_FALSE(experiment::unpackFileData("not base64 at all!", entries));
    EXPECT_FALSE(experiment::unpackFileData(zipfixtures::base64("plain text, no zip"), entries));
    EXPECT_EQ(entries.size(), 0u);
}

TEST(ExperimentArchive, PicturesFromFileElements)
{
    const struct {
        const char* fileName;
        std::string content;
        int type, width, height;
    } cases[] = {
        {"Aufbau.png", zipfixtures::png(640, 480), 1, 640, 480},
        {"Aufbau.gif", zipfixtures::gif(33, 44), 15, 33, 44},
        {"photo.jpg", zipfixtures::jpeg(800, 600), 0, 800, 600},
        {"photo.jpeg", zipfixtures::jpeg(800, 600), 15, 800, 600},
        {"scan.BMP", "BM" + std::string(60, '\0'), 16, 0, 0},
    };
    // The type comes from the file name and the size from the inner bytes, so photo.jpeg gets type
    // 15 yet still reports 800 by 600. The BMP, which the sniffer does not read, gets 0 by 0. The
    // data is the inner content, not the archive.
    for (const auto& c : cases) {
        const auto image = experiment::makeImageFile(fileElement(c.fileName, c.content));
        ASSERT_TRUE(image) << c.fileName;
        EXPECT_EQ(image->getFileType(), c.type) << c.fileName;
        EXPECT_EQ(image->getImageWidth(), c.width) << c.fileName;
        EXPECT_EQ(image->getImageHeight(), c.height) << c.fileName;
        EXPECT_EQ(image->getDataLength(), static_cast<int>(c.content.size())) << c.fileName;
        EXPECT_EQ(std::string(image->getData(), c.content.size()), c.content) << c.fileName;
    }
    const auto image = experiment::makeImageFile(fileElement("dir/../Aufbau 2.png", zipfixtures::png(1, 2)));
    ASSERT_TRUE(image);
    // The fields rebuild the element's timestamp; tm_year counts from 1900 and tm_mon from 0. With
    // tm_isdst at -1 mktime decides daylight saving, so the timestamp is expected as local time
    // despite its Z.
    std::tm fields{};
    fields.tm_year = 120;
    fields.tm_mon = 6;
    fields.tm_mday = 10;
    fields.tm_hour = 14;
    fields.tm_min = 47;
    fields.tm_sec = 49;
    fields.tm_isdst = -1;
    EXPECT_EQ(image->getCreationDate(), std::mktime(&fields));
    EXPECT_EQ(image->getModifyDate(), image->getCreationDate());

    // An archive without entries, non-base64 text and a missing data child all give a null picture
    // rather than an empty one.
    pt::ptree empty = fileElement("x.png", "");
    empty.put("data", zipfixtures::base64(zipfixtures::build({})));
    EXPECT_FALSE(experiment::makeImageFile(empty));
    empty.put("data", "%%%");
    EXPECT_FALSE(experiment::makeImageFile(empty));
    // A missing child reads as empty: no data makes no picture, and a picture
    // without a name or time is still made.
    empty.erase("data");
    EXPECT_FALSE(experiment::makeImageFile(empty));
    pt::ptree bare = fileElement("x.png", zipfixtures::png(1, 2));
    bare.erase("filename");
    bare.erase("timestamp");
    const auto unnamed = experiment::makeImageFile(bare);
    ASSERT_TRUE(unnamed);
    // The width read from the bytes is also written into the meta tree under file.width.
    EXPECT_EQ(unnamed->getMetaTree().get<int>("file.width"), 1);
}

TEST(ExperimentArchive, PdfFromFileElement)
{
    // The length 18 also takes in the literal's terminating NUL, so the content keeps an embedded
    // NUL and 0xFF and ends in a NUL.
    auto element = fileElement("Anleitung P1234.pdf", std::string("%PDF-1.4\n\0binary\xFF", 18));
    element.put("language", "DEU");
    const auto pdf = experiment::makePdfFile(element);
    ASSERT_TRUE(pdf);
    // The object gets type 14 and the fixed name Pdf. The file name's stem, the language and a
    // fixed version go into the meta tree instead.
    EXPECT_EQ(pdf->getFileType(), 14);
    EXPECT_EQ(pdf->getName(), "Pdf");
    EXPECT_EQ(pdf->getDataLength(), 18);
    EXPECT_EQ(std::string(pdf->getData(), 18), std::string("%PDF-1.4\n\0binary\xFF", 18));
    const pt::ptree meta = pdf->getMetaTree();
    EXPECT_EQ(meta.get<std::string>("name"), "Anleitung P1234");
    EXPECT_EQ(meta.get<std::string>("language"), "DEU");
    EXPECT_EQ(meta.get<int>("type"), 14);
    EXPECT_EQ(meta.get<std::string>("version"), "0.0.3");

    // Empty data gives no document, just as a missing data child does below.
    element.put("data", "");
    EXPECT_FALSE(experiment::makePdfFile(element));

    // Without a language or a file name the document is still made.
    auto bare = fileElement("x.pdf", "%PDF-1.4\n");
    bare.erase("filename");
    bare.erase("language");
    ASSERT_TRUE(experiment::makePdfFile(bare));
    EXPECT_EQ(experiment::makePdfFile(bare)->getMetaTree().get<std::string>("language"), "");
    bare.erase("data");
    EXPECT_FALSE(experiment::makePdfFile(bare));
}

// The pool takes its type and sensor type from the tree. Its name is the integer after the stem's
// first word, with repeated spaces skipped and trailing text ignored. The name falls back to Data
// when no integer follows, when the stem starts with a space, or when the number is too large, as
// with 99999999999.
TEST(ExperimentArchive, DataPoolTakesItsNumberFromTheStem)
{
    pt::ptree tree;
    tree.put("root.type", 6);
    tree.put("root.meta.sensorType", 12);
    const struct {
        const char* stem;
        const char* name;
    } cases[] = {
        {"Data 7data", "7"},    {"DataFile 3data", "3"},   {"DataFile   12", "12"}, {"DataFile -4data", "-4"},
        {"DataFile data", "Data"}, {"values", "Data"},     {" 5data", "Data"},     {"DataFile 99999999999", "Data"},
    };
    for (const auto& c : cases) {
        // Four bytes of values, so every pool reports a data length of 4.
        ZipEntry values = entryOf(std::string("\0\0\x80\x3F", 4));
        values.stem = c.stem;
        const auto pool = experiment::makeDataPool(tree, values);
        EXPECT_EQ(pool->getName(), c.name) << c.stem;
        EXPECT_EQ(pool->getFileType(), 6) << c.stem;
        EXPECT_EQ(pool->getDataLength(), 4) << c.stem;
        EXPECT_EQ(pool->getSensorType(), 12) << c.stem;
    }
    // A non-numeric type throws ptree_bad_data from reading the tree, rather than returning a
    // pool.
    tree.put("root.type", "six");
    EXPECT_THROW(experiment::makeDataPool(tree, entryOf("")), pt::ptree_bad_data);
}

TEST(ExperimentArchive, ProjectFromDescription)
{
    // makeProject needs the open store because it looks up the user id of its fixed author name
    // there.
    ASSERT_TRUE(teststore::openProcessDatabase());
    pt::ptree tree;
    tree.put("root.creationdate", "2016-07-10 14:47:49");
    tree.put("root.modifydate", "2017-01-02 03:04:05");
    tree.put("description", "Pendulum");
    tree.put("title", "Pendel");
    tree.put("pnummer", "P1234");
    tree.put("file_version", "7");
    tree.add("categories.categorie", "Physik;Mechanik");
    tree.add("categories.categorie", "Schule");
    // The project id is fixed, while the pnummer becomes the template project id. Both dates are
    // parsed with DBFile::timeFromString.
    const database::DBProjectFile project = experiment::makeProject(tree);
    EXPECT_EQ(project.getAuthor(), "ZELVO Systeme");
    // The store's own account of that name.
    EXPECT_EQ(project.getUserId(), SQLiteDatabase::getInstance().getUserIdByName("ZELVO Systeme"));
    EXPECT_GT(project.getUserId(), 0);
    EXPECT_EQ(project.getName(), "Pendel");
    EXPECT_EQ(project.getDescription(), "Pendulum");
    EXPECT_EQ(project.getProjectId(), "zelvo_template");
    EXPECT_EQ(project.getTemplateProjectId(), "P1234");
    EXPECT_EQ(project.getFileVersion(), "7");
    EXPECT_EQ(project.getCreationDate(), database::DBFile::timeFromString("2016-07-10 14:47:49"));
    EXPECT_EQ(project.getModifyDate(), database::DBFile::timeFromString("2017-01-02 03:04:05"));
    const auto categories = project.getCategories();
    ASSERT_EQ(categories.size(), 2u);
    // Each categorie child is one path, and its text is split on semicolons, so Physik;Mechanik
    // becomes two elements.
    EXPECT_EQ(categories[0], (database::DBProjectFile::CategoryPath{"Physik", "Mechanik"}));

    // description is required: without it makeProject throws ptree_bad_path.
    tree.erase("description");
    EXPECT_THROW(experiment::makeProject(tree), pt::ptree_bad_path);
}

TEST(ExperimentArchive, JpegAndBmpPicturesLoadBackAsPictures)
{
    ASSERT_TRUE(teststore::openProcessDatabase());
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    // The bmp-named file holds JPEG bytes, so its reloaded width of 3 comes from the content. Both
    // names must load back through the store as a CImageFile with the same type.
    for (const char* name : {"photo.jpg", "scan.bmp"}) {
        const auto image = experiment::makeImageFile(fileElement(name, zipfixtures::jpeg(3, 4)));
        ASSERT_TRUE(image);
        image->setProjectId(1);
        ASSERT_TRUE(db.saveFile(std::shared_ptr<database::DBFile>(image))) << name;
        const auto loaded = db.loadFile(image->getId());
        const auto* picture = dynamic_cast<database::CImageFile*>(loaded.get());
        ASSERT_TRUE(picture) << name;
        EXPECT_EQ(picture->getFileType(), image->getFileType()) << name;
        EXPECT_EQ(picture->getImageWidth(), 3) << name;
    }
}

}  // namespace
