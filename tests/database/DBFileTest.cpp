/*
 * Tests database::DBFile through Document, a subclass that adds only a clone, an empty info tree
 * and a setter for the format version. The tests cover the defaults, the data block in its text,
 * raw, string and tree forms, the metadata, identity, the version text, the modified flag, cloning
 * and date texts read back in a zone with daylight saving. block() reads the data together with
 * its trailing NUL, so each check sees the stored bytes exactly.
 */
#include "database/DBFile.h"

#include "common/TextHelpers.h"
#include "tests/support/ScopedTimeZone.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

namespace {

// The smallest concrete document.
class Document : public database::DBFile {
public:
    // clone goes through the copy constructor, which CopyKeepsEverythingButTheFlag checks.
    DBFile* clone() const override { return new Document(*this); }
    boost::property_tree::ptree getInfoTree() override { return {}; }
    void setFormatVersion(int version) { m_formatVersion = version; }
};

std::string block(database::DBFile& file)
{
    const char* data = file.getData();
    return data ? std::string(data, static_cast<std::size_t>(file.getDataLength()) + 1) : std::string("<none>");
}

}  // namespace

TEST(DBFile, NewDocumentDefaults)
{
    // The time is taken before construction so the creation time can be bounded from below.
    const std::time_t before = std::time(nullptr);
    Document file;
    EXPECT_EQ(file.getId(), -1);
    EXPECT_EQ(file.getProjectId(), -1);
    EXPECT_EQ(file.getFileType(), -1);
    EXPECT_EQ(file.getDataLength(), -1);
    EXPECT_EQ(file.getData(), nullptr);
    EXPECT_EQ(file.getVersionString(), "0.0.5");
    EXPECT_FALSE(file.isModified());
    EXPECT_GE(file.getCreationDate(), before);
    EXPECT_EQ(file.getCreationDate(), file.getModifyDate());
}

TEST(DBFile, SetDataFromText)
{
    struct Case {
        const char* text;
        int length;
        int expectedLength;
        std::string expectedBlock;
    } cases[] = {
        {"abc", -1, 3, std::string("abc\0", 4)},
        {"abc", 0, 0, std::string("\0", 1)},
        {"abcdef", 2, 2, std::string("ab\0", 3)},
        {nullptr, 5, -1, "<none>"},
        // Lengths below -1 read up to the NUL rather than allocating a negative size.
        {"abc", -7, 3, std::string("abc\0", 4)},
    };
    for (const auto& c : cases) {
        Document file;
        // A length of -1 reads up to the NUL, 0 keeps only the NUL, and 2 cuts "abcdef" to "ab". A
        // null text leaves the block absent and the length at -1. Each case still raises the
        // modified flag.
        file.setData(c.text, c.length);
        EXPECT_EQ(file.getDataLength(), c.expectedLength) << c.length;
        EXPECT_EQ(block(file), c.expectedBlock) << c.length;
        EXPECT_TRUE(file.isModified());
    }
}

TEST(DBFile, TwoBlocksKeepZeroBytes)
{
    const char first[8] = {1, 0, 2, 0, 3, 0, 4, 0};
    const char second[8] = {0, 5, 0, 6, 0, 7, 0, 8};
    Document file;
    // The length is given, so the zero bytes inside both blocks are kept and the two halves join
    // into 16 bytes.
    file.setData(first, second, 8);
    EXPECT_EQ(file.getDataLength(), 16);
    EXPECT_EQ(block(file), std::string(first, 8) + std::string(second, 8) + std::string("\0", 1));
    EXPECT_TRUE(file.isModified());

    // Two null blocks of length 0 give length 0, not the -1 of a document that has no data.
    file.setData(nullptr, nullptr, 0);
    EXPECT_EQ(file.getDataLength(), 0);
    // A null second block with a nonzero length throws and leaves the previous length in place.
    EXPECT_THROW(file.setData(first, nullptr, 8), std::invalid_argument);
    EXPECT_EQ(file.getDataLength(), 0);
}

TEST(DBFile, SetDataLengthNeverExceedsTheBlock)
{
    Document empty;
    // Without a block the length is stored as given, and the modified flag stays down.
    empty.setDataLength(10);
    EXPECT_EQ(empty.getDataLength(), 10);
    EXPECT_FALSE(empty.isModified());

    Document file;
    file.setData("abc");
    file.setModified(false);
    file.setDataLength(2);
    EXPECT_EQ(file.getDataLength(), 2);
    // The clamp is against the three-byte block, not against the length 2 set just before.
    file.setDataLength(100);
    EXPECT_EQ(file.getDataLength(), 3);
    EXPECT_FALSE(file.isModified());
}

TEST(DBFile, StringAndTreeForms)
{
    Document file;
    file.setData(std::string("hello"));
    EXPECT_EQ(block(file), std::string("hello\0", 6));

    boost::property_tree::ptree tree;
    tree.put("a.b", "x/y");
    EXPECT_TRUE(file.setData(tree));
    // The JSON writer indents by four spaces and escapes the slash.
    EXPECT_EQ(std::string(file.getData()), "{\n    \"a\": {\n        \"b\": \"x\\/y\"\n    }\n}\n");

    // A node with both a value and children cannot be written as JSON.
    boost::property_tree::ptree bad;
    bad.put("a", "value");
    bad.put("a.b", "child");
    EXPECT_THROW(file.setData(bad), boost::property_tree::json_parser_error);
    EXPECT_THROW(file.setMetaTree(bad), boost::property_tree::json_parser_error);
    // Both failing calls keep what was there before: the earlier JSON data and the empty metadata.
    EXPECT_EQ(std::string(file.getData()).substr(0, 1), "{");
    EXPECT_EQ(file.getMetaData(), "");
}

TEST(DBFile, MetaTextForms)
{
    Document file;
    // Empty metadata is not JSON, so reading it as a tree throws.
    EXPECT_THROW(file.getMetaTree(), boost::property_tree::json_parser_error);
    file.setMetaData("{}");
    EXPECT_TRUE(file.isModified());
    EXPECT_TRUE(file.getMetaTree().empty());

    boost::property_tree::ptree tree;
    tree.put("language", "de");
    file.setModified(false);
    file.setMetaTree(tree);
    EXPECT_TRUE(file.isModified());
    EXPECT_EQ(file.getMetaData(), "{\n    \"language\": \"de\"\n}\n");
    // The XML getter returns the same JSON text.
    EXPECT_EQ(file.getMetaDataXML(), file.getMetaData());
    EXPECT_EQ(file.getMetaTree().get<std::string>("language"), "de");
}

TEST(DBFile, Identity)
{
    struct Case {
        int rowA, projectA, rowB, projectB;
        bool equal;
    } cases[] = {
        {3, 1, 3, 2, true},    {3, 1, 4, 1, false}, {-1, 2, 5, 2, true},
        {-1, -1, -1, -1, false}, {-1, 2, -1, 3, false}, {5, -1, -1, -1, false},
    };
    for (const auto& c : cases) {
        Document a, b;
        a.setId(c.rowA);
        a.setProjectId(c.projectA);
        b.setId(c.rowB);
        b.setProjectId(c.projectB);
        // Row 3 equals row 3 across projects 1 and 2, and an unsaved document equals row 5 of the
        // same project 2. The unsaved pairs with no project or with different projects are
        // unequal.
        EXPECT_EQ(a == b, c.equal) << c.rowA << "/" << c.projectA << " vs " << c.rowB << "/" << c.projectB;
    }
}

TEST(DBFile, VersionString)
{
    struct Case {
        int version;
        const char* text;
    } cases[] = {{5, "0.0.5"}, {7, "0.0.7"}, {10, "0.1.0"}, {12, "0.1.2"}, {100, "1.0.0"}, {123, "1.2.3"}};
    for (const auto& c : cases) {
        Document file;
        file.setFormatVersion(c.version);
        // 123 prints as 1.2.3 and 10 as 0.1.0: one digit each for hundreds, tens and ones.
        EXPECT_EQ(file.getVersionString(), c.text);
    }
}

TEST(DBFile, SettersMarkModified)
{
    const std::vector<std::pair<const char*, std::function<void(Document&)>>> setters = {
        {"setId", [](Document& f) { f.setId(4); }},
        {"setFileType", [](Document& f) { f.setFileType(6); }},
        {"setName", [](Document& f) { f.setName("n"); }},
        {"setProjectId", [](Document& f) { f.setProjectId(2); }},
        {"setCreationDate", [](Document& f) { f.setCreationDate(std::time_t{1000}); }},
        {"setModifyDate", [](Document& f) { f.setModifyDate(std::string("2024-01-02 03:04:05")); }},
        {"setAuthor", [](Document& f) { f.setAuthor("Anna"); }},
        {"setMetaData", [](Document& f) { f.setMetaData("{}"); }},
    };
    for (const auto& [name, set] : setters) {
        Document file;
        set(file);
        // Each setter runs on a fresh document, so the flag comes from that one call.
        EXPECT_TRUE(file.isModified()) << name;
    }
    Document file;
    file.setAuthor("");
    EXPECT_FALSE(file.isModified()) << "an unchanged author is no change";
}

TEST(DBFile, CopyKeepsEverythingButTheFlag)
{
    // Zero bytes inside the blocks check that the clone copies by length, not up to a NUL.
    const char half[8] = {0, 1, 0, 2, 0, 3, 0, 0};
    Document source;
    source.setFormatVersion(7);
    source.setData(half, half, 8);
    source.setId(9);
    source.setProjectId(3);
    source.setFileType(6);
    source.setName("Messung 1");
    source.setAuthor("Anna");
    source.setMetaData("{}");
    source.setCreationDate(std::time_t{100});
    source.setModifyDate(std::time_t{200});

    std::unique_ptr<database::DBFile> copy(source.clone());
    // The source was modified by its setters, yet the clone starts unmodified.
    EXPECT_FALSE(copy->isModified());
    EXPECT_EQ(copy->getDataLength(), 16);
    EXPECT_EQ(block(*copy), block(source));
    // The clone has a separate buffer with equal contents.
    EXPECT_NE(copy->getData(), source.getData());
    EXPECT_EQ(copy->getVersionString(), "0.0.7");
    EXPECT_EQ(copy->getId(), 9);
    EXPECT_EQ(copy->getProjectId(), 3);
    EXPECT_EQ(copy->getFileType(), 6);
    EXPECT_EQ(copy->getName(), "Messung 1");
    EXPECT_EQ(copy->getAuthor(), "Anna");
    EXPECT_EQ(copy->getMetaData(), "{}");
    EXPECT_EQ(copy->getCreationDate(), 100);
    EXPECT_EQ(copy->getModifyDate(), 200);

    Document empty;
    std::unique_ptr<database::DBFile> emptyCopy(empty.clone());
    EXPECT_EQ(emptyCopy->getData(), nullptr);
    EXPECT_EQ(emptyCopy->getDataLength(), -1);
}

TEST(DBFile, DateTextsReadBackAcrossDaylightSaving)
{
    testsupport::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");  // with daylight-saving time
    // One date in winter and one in summer, whatever the season of the run.
    for (const char* text : {"2024-01-15 10:20:30", "2024-07-15 10:20:30"}) {
        Document file;
        // setCreationDate parses the text, and timeToString must print the same text back.
        file.setCreationDate(std::string(text));
        EXPECT_EQ(timeToString(file.getCreationDate()), text);
    }
    // Missing fields count as 0 (day 0 is the last day of the month before).
    EXPECT_EQ(timeToString(database::DBFile::timeFromString("2024-03-05")), "2024-03-05 00:00:00");
    EXPECT_EQ(timeToString(database::DBFile::timeFromString("2024-03")), "2024-02-29 00:00:00");
}
