#include "store/KvxExchange.h"

#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/FileDocuments.h"
#include "database/ProjectSettings.h"
#include "database/VirtualChannels.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using boost::property_tree::ptree;

std::string fixture(const std::string& name)
{
    return testsupport::readFile(std::string(ONDARA_TEST_DATA_DIR) + "/exchange/" + name);
}

ptree json(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

std::vector<std::shared_ptr<database::DBFile>> makeAll(const kvx::Content& content)
{
    std::vector<std::shared_ptr<database::DBFile>> files;
    for (const auto& document : content.documents)
        files.push_back(kvx::makeDocument(document));
    return files;
}

// A text of another computer: JSON content, the data set's samples as a
// text, and a "|" inside a document name.
TEST(KvxExchangeTest, ReadsTheTwoDocumentsOfAnotherComputer)
{
    std::string name;
    std::string text;
    ASSERT_TRUE(kvx::splitUpload("cooling.kvx|" + fixture("two-documents.kvx"), name, text));
    EXPECT_EQ(name, "cooling.kvx");

    const kvx::Content content = kvx::readText(text);
    ASSERT_TRUE(content.skipped.empty()) << content.skipped.front().reason;
    const auto files = makeAll(content);
    ASSERT_EQ(files.size(), 2u);

    auto pool = std::dynamic_pointer_cast<database::DataPool>(files[0]);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->getName(), "Temperature");
    EXPECT_EQ(pool->getFileType(), database::kFileDataPool);
    EXPECT_EQ(pool->getYUnitText(), "°C");
    EXPECT_EQ(pool->getXUnitText(), "s");
    EXPECT_EQ(pool->getSensorType(), 12);
    EXPECT_EQ(pool->getXSensorType(), 300);
    std::vector<float> x;
    std::vector<float> y;
    ASSERT_EQ(pool->getSamples(x, y), 2u);
    EXPECT_EQ(x, (std::vector<float>{0.0f, 2.0f}));
    EXPECT_EQ(y, (std::vector<float>{0.5f, 2.5f}));

    auto diagram = std::dynamic_pointer_cast<database::CDiagram>(files[1]);
    ASSERT_TRUE(diagram);
    EXPECT_EQ(diagram->getName(), "Diagram | cooling");
    EXPECT_EQ(diagram->getFileType(), database::kFileVisualElement);
    EXPECT_EQ(diagram->getElementName(), "Cooling curve");
    EXPECT_EQ(diagram->getCreator(), "anna");
    EXPECT_EQ(diagram->getWindowPosition().index, 3);
    EXPECT_EQ(diagram->getWindowPosition().width, 2);
    EXPECT_EQ(diagram->getXAxis().max, 60.0f);
    EXPECT_EQ(diagram->getXAxis().label, "time");
    for (const auto& file : files)
        EXPECT_TRUE(file->isModified());
}

TEST(KvxExchangeTest, UploadBodySplitsAtTheFirstBarOnly)
{
    struct Case {
        std::string body;
        bool split;
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"a.kvx|x|y", true, "a.kvx", "x|y"},
        {"a.kvx||x", true, "a.kvx", "x"},
        {"a.kvx|", true, "a.kvx", ""},
        {"|x", true, "", "x"},
        {"no separator", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string name;
        std::string text;
        EXPECT_EQ(kvx::splitUpload(c.body, name, text), c.split) << c.body;
        EXPECT_EQ(name, c.name) << c.body;
        EXPECT_EQ(text, c.text) << c.body;
    }
}

TEST(KvxExchangeTest, SectionsLieBetweenDividersWithoutSurroundingWhiteSpace)
{
    EXPECT_EQ(kvx::splitSections("  <!-- FILE:a-->{}  "), (std::vector<std::string_view>{"<!-- FILE:a-->{}"}));
    EXPECT_EQ(kvx::splitSections("\n a \r\n<!--###DIVIDER###-->\n\n<!--###DIVIDER###-->b<!--###DIVIDER###-->\n"),
              (std::vector<std::string_view>{"a", "b"}));
    EXPECT_TRUE(kvx::splitSections(" \n<!--###DIVIDER###--> ").empty());
}

// Each malformed section is skipped with its reason; the good sections
// around it are still read.
TEST(KvxExchangeTest, MalformedSectionsAreSkippedWithTheirReasons)
{
    const std::string good = R"(<!-- FILE:good-->{"root":{"type":12,"meta":{},"src":{}}})";
    struct Case {
        std::string section;
        std::string reason;
    };
    const Case cases[] = {
        {"<!-- FILE", "shorter than its file header"},
        {"<!-- FILE:name without end {\"root\":{}}", "no \"-->\""},
        {"<!-- FILE:-->{\"root\":{\"type\":12,\"meta\":{},\"src\":{}}}", "no document name"},
        {"<!-- FILE:a-->{\"root\": {\"type\": 12,", "content is not JSON"},
        {"<!-- FILE:a-->", "content is not JSON"},
        {"<!-- FILE:a-->{\"root\":{\"type\":12,\"src\":{}}}", "no root.meta"},
        {"<!-- FILE:a-->{\"root\":{\"type\":12,\"meta\":{}}}", "no root.src"},
        {"<!-- FILE:a-->{\"type\":12,\"meta\":{},\"src\":{}}", "no root.meta"},
        {"<!-- FILE:a--><root><tipe>6</tipe>", "no <type>"},
        {"<!-- FILE:a--><root><type>6", "no </type>"},
        {"<!-- FILE:a--><root><type>6</type><src></src></root>", "no <meta>"},
        {"<!-- FILE:a--><root><type>6</type><meta>{}", "no </meta><src>"},
        {"<!-- FILE:a--><root><type>6</type><meta>{</meta><src></src></root>", "meta is not JSON"},
        {"<!-- FILE:a--><root><type>6</type><meta>{}</meta><src>abc</src>", "no </src></root> at the end"},
        {"<!-- FILE:a--><root><type>6</type><meta>{}</meta><src></root>", "no </src></root> at the end"},
        {"<!-- FILE:a--><root><name>b<type>6</type><meta>{}</meta><src></src></root>", "no </name>"},
        {"<!-- FILE:a--><root><type>6</type><meta>{}</meta><src encoding=\"base64\">%%</src></root>",
         "not Base64"},
        {"<!-- FILE:" + std::string(257, 'n') + "-->{\"root\":{\"type\":12,\"meta\":{},\"src\":{}}}",
         "longer than 256"},
    };
    for (const auto& c : cases) {
        const std::string text = good + kvx::kDivider.data() + "\n" + c.section + "\n" + kvx::kDivider.data() + good;
        const kvx::Content content = kvx::readText(text);
        ASSERT_EQ(content.skipped.size(), 1u) << c.section;
        EXPECT_EQ(content.skipped[0].section, 1u) << c.section;
        EXPECT_NE(content.skipped[0].reason.find(c.reason), std::string::npos)
            << c.section << " -> " << content.skipped[0].reason;
        EXPECT_EQ(content.documents.size(), 2u) << c.section;
    }
}

TEST(KvxExchangeTest, TypesWithoutKindOrMetaTheKindRefusesMakeNoDocument)
{
    struct Case {
        std::string section;
        std::string reason;
    };
    const Case cases[] = {
        {R"(<!-- FILE:a-->{"root":{"meta":{},"src":{}}})", "no document kind for file type -1"},
        {R"(<!-- FILE:a-->{"root":{"type":"six","meta":{},"src":{}}})", "no document kind for file type -1"},
        {R"(<!-- FILE:a-->{"root":{"type":3,"meta":{},"src":{}}})", "no document kind for file type 3"},
        {"<!-- FILE:a--><root><type>6x</type><meta>{}</meta><src></src></root>", "file type -1"},
        // A PDF document needs a version in its meta.
        {R"(<!-- FILE:a-->{"root":{"type":14,"meta":{"name":"x"},"src":{}}})", "document not readable"},
        // A visual element's state is JSON.
        {"<!-- FILE:a--><root><type>9</type><meta>{\"type\":\"2\",\"positionIndex\":{}}</meta><src>not json"
         "</src></root>",
         "document not readable"},
    };
    for (const auto& c : cases) {
        const kvx::Document document = kvx::readSection(c.section);
        try {
            kvx::makeDocument(document);
            ADD_FAILURE() << c.section;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << c.section << " -> "
                                                                                 << error.what();
        }
    }
}

TEST(KvxExchangeTest, LeadingXmlDeclarationsAreRemoved)
{
    struct Case {
        std::string text;
        std::string stripped;
    };
    const Case cases[] = {
        {R"(<?xml version="1.0" encoding="utf-8"?><file/>)", "<file/>"},
        {"\n<?xml version=\"1.0\"?>\n<?xml version=\"1.0\"?><a/>", "<a/>"},
        {"<a><?xml version=\"1.0\"?></a>", "<a><?xml version=\"1.0\"?></a>"},
        {"<?xml version=\"1.0\" <a/>", "<?xml version=\"1.0\" <a/>"},
        {"{\"a\": \"1\"}", "{\"a\": \"1\"}"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvx::stripXmlDeclaration(c.text), c.stripped) << c.text;
}

TEST(KvxExchangeTest, WrittenFormFramesEachDocumentAndEndsWithTheDivider)
{
    auto pdf = std::make_shared<database::PDFFile>();
    pdf->setMetaTree(json(R"({"name":"sheet","language":"de","type":"14","version":"0.0.3"})"));
    pdf->setFileType(database::kFilePdf);
    pdf->setName("Pdf");
    pdf->setData(std::string("<?xml version=\"1.0\"?><sheet/>"));

    const std::string one = kvx::writeText({pdf});
    const std::string head = "<!-- FILE:Pdf--><root><type>14</type><meta>";
    ASSERT_EQ(one.compare(0, head.size(), head), 0) << one;
    const std::string tail = "</meta><src><sheet/></src></root><!--###DIVIDER###-->";
    ASSERT_GT(one.size(), head.size() + tail.size());
    EXPECT_EQ(one.substr(one.size() - tail.size()), tail);
    const ptree meta = json(one.substr(head.size(), one.size() - head.size() - tail.size()));
    EXPECT_EQ(meta.get<std::string>("language"), "de");
    EXPECT_EQ(meta.get<std::string>("version"), "0.0.3");

    const std::string three = kvx::writeText({pdf, pdf, pdf});
    EXPECT_EQ(three, one + one + one);
}

// Bytes that no text reader would keep: NUL, above 0x7F, and the closing
// tags of the written form before its end.
const std::string kPdfBytes("%PDF-1.4\n\x00\xff\xfe </src></root>\n", 27);

std::shared_ptr<database::DBFile> dataSet()
{
    auto pool = std::make_shared<database::DataPool>();
    pool->setFileType(database::kFileDataPool);
    pool->setName("U(t) | run 2");
    pool->setYUnitText("Ω");
    pool->setXUnit(0);
    pool->setXUnitText("μs");
    pool->setStrYSensorType("Resistance");
    pool->setAuthor("anna");
    // Bytes of every kind: NUL, above 0x7F, white space at both ends.
    pool->setSamples({0.0f, -1.0f, 1.0e-3f, 9.8f}, {-0.0f, 3.4e38f, 1.0f, 0.5f});
    return pool;
}

// Export and import give the same documents: writing what was read gives
// the text back, samples and names included.
TEST(KvxExchangeTest, WrittenDocumentsReadBackAsTheSame)
{
    auto pdf = std::make_shared<database::PDFFile>();
    pdf->setMetaTree(json(R"({"name":"sheet","language":"en","type":"14","version":"0.0.3"})"));
    pdf->setFileType(database::kFilePdf);
    pdf->setName("Pdf");
    pdf->setData(kPdfBytes.data(), static_cast<int>(kPdfBytes.size()));

    auto image = std::make_shared<database::CImageFile>();
    image->setMetaTree(json(R"({"file":{"version":"0.0.1","description":"setup","width":"4","height":"3"}})"));
    image->setFileType(database::kFileImage);
    image->setName("photo.png");
    image->setData(std::string("\x89PNG\r\n\x1a\n\x00\x00", 10).data(), 10);

    auto channels = std::make_shared<database::CVirtualChannels>();
    channels->setFileType(database::kFileVirtualChannels);
    channels->setName("VirtualChannels");
    channels->setData(json(R"({"channels":[{"name":"P","formula":"U*I"}]})"));

    auto settings = std::make_shared<database::CProjectSettings>();
    settings->setFileType(database::kFileSettings);
    settings->setName("Settings");

    database::DBProjectFile::Files files = makeAll(kvx::readText(fixture("two-documents.kvx")));
    ASSERT_EQ(files.size(), 2u);
    files.insert(files.end(), {dataSet(), pdf, image, channels, settings});

    const std::string text = kvx::writeText(files);
    const kvx::Content content = kvx::readText(text);
    ASSERT_TRUE(content.skipped.empty()) << content.skipped.front().reason;
    const auto again = makeAll(content);
    ASSERT_EQ(again.size(), files.size());
    EXPECT_EQ(kvx::writeText(again), text);

    auto pool = std::dynamic_pointer_cast<database::DataPool>(again[2]);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->getName(), "U(t) | run 2");
    EXPECT_EQ(pool->getYUnitText(), "Ω");
    EXPECT_EQ(pool->getXUnitText(), "μs");
    std::vector<float> x;
    std::vector<float> y;
    ASSERT_EQ(pool->getSamples(x, y), 4u);
    EXPECT_EQ(x, (std::vector<float>{0.0f, -1.0f, 1.0e-3f, 9.8f}));
    EXPECT_EQ(y[1], 3.4e38f);
    EXPECT_TRUE(std::signbit(y[0]));
    ASSERT_EQ(again[3]->getDataLength(), static_cast<int>(kPdfBytes.size()));
    EXPECT_EQ(std::string(again[3]->getData(), kPdfBytes.size()), kPdfBytes);
    EXPECT_TRUE(std::dynamic_pointer_cast<database::CImageFile>(again[4]));
    EXPECT_TRUE(std::dynamic_pointer_cast<database::CVirtualChannels>(again[5]));
    EXPECT_TRUE(std::dynamic_pointer_cast<database::CProjectSettings>(again[6]));
}

}  // namespace

namespace {

// Names, meta texts and data that hold the envelope's own marks: the export
// writes them so that they read back whole, each in its own section.
TEST(KvxExchangeTest, NamesMetaAndDataHoldingTheEnvelopesMarksReadBackWhole)
{
    const std::string divider(kvx::kDivider);
    const std::vector<std::string> names = {"a-->b", "x" + divider + "y", "100%3E --> 50%",
                                            divider.substr(0, divider.size() - 3)};
    const std::vector<std::string> metaNames = {"</meta><src>", "</meta><src encoding=\"base64\">", divider,
                                                "plain <b>"};
    const std::vector<std::string> data = {"before " + divider + " after", "<src></src></root>", "", divider};

    database::DBProjectFile::Files files;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto pdf = std::make_shared<database::PDFFile>();
        ptree meta;
        meta.put("name", metaNames[i]);
        meta.put("language", "de");
        meta.put("type", "14");
        meta.put("version", "0.0.3");
        pdf->setMetaTree(meta);
        pdf->setFileType(database::kFilePdf);
        pdf->setName(names[i]);
        if (!data[i].empty())
            pdf->setData(data[i].data(), static_cast<int>(data[i].size()));
        files.push_back(pdf);
    }
    const std::string text = kvx::writeText(files);
    const kvx::Content content = kvx::readText(text);
    ASSERT_TRUE(content.skipped.empty()) << content.skipped.front().reason;
    ASSERT_EQ(content.documents.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const kvx::Document& document = content.documents[i];
        EXPECT_EQ(document.name, names[i]);
        EXPECT_EQ(document.fileType, database::kFilePdf);
        EXPECT_EQ(document.meta.get<std::string>("name"), metaNames[i]);
        EXPECT_EQ(document.data, data[i]);
    }
    // Writing what was read gives the text back.
    EXPECT_EQ(kvx::writeText(makeAll(content)), text);
    // A document without such marks is written in the plain form.
    auto plain = std::make_shared<database::PDFFile>();
    plain->setMetaTree(json(R"({"name":"a <b> c","language":"de","type":"14","version":"0.0.3"})"));
    plain->setFileType(database::kFilePdf);
    plain->setName("50% <b>");
    plain->setData(std::string("x</src></root>"));
    EXPECT_EQ(kvx::writeText({plain}), "<!-- FILE:50% <b>--><root><type>14</type><meta>" + plain->getMetaData() +
                                           "</meta><src>x</src></root></src></root>" + divider);
}

// Texts of other writers hold no "<name>" element or Base64 data: what looks
// like an encoding in them stays as it is.
TEST(KvxExchangeTest, PlainFormTextsReadAsTheyStand)
{
    const std::string text = std::string("<!-- FILE:50%3E--><root><type>14</type><meta>{\"name\":\"%3C\"}</meta>") +
                             "<src>QUJD</src></root>" + kvx::kDivider.data() +
                             R"(<!-- FILE:100%25-->{"root":{"type":14,"meta":{"n":"</meta><src>"},"src":"x"}})";
    const kvx::Content content = kvx::readText(text);
    ASSERT_EQ(content.documents.size(), 2u);
    EXPECT_EQ(content.documents[0].name, "50%3E");
    EXPECT_EQ(content.documents[0].meta.get<std::string>("name"), "%3C");
    EXPECT_EQ(content.documents[0].data, "QUJD");
    EXPECT_EQ(content.documents[1].name, "100%25");
    EXPECT_EQ(content.documents[1].meta.get<std::string>("n"), "</meta><src>");
}

}  // namespace
