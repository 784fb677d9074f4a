/*
 * Tests the image, PDF and XML file documents: how each turns its meta text or tree into fields
 * and back, what info tree it offers, and what clone() keeps. The image document rebuilds its meta
 * JSON from its fields. The PDF keeps the inside of a "file" child and joins it with its row's id
 * and name. The XML document uses XML for both meta and data. Refused meta input raises the
 * property-tree path or parser error, and for the PDF it leaves the stored meta as it was.
 */
#include "database/FileDocuments.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace pt = boost::property_tree;
using database::CImageFile;
using database::PDFFile;
using testsupport::parseJson;

namespace {

// Width is passed as text so that a case can give a value that is no number; the other keys are
// fixed.
pt::ptree pictureMeta(const std::string& width)
{
    pt::ptree tree;
    tree.put("file.version", "0.0.3");
    tree.put("file.width", width);
    tree.put("file.height", 480);
    tree.put("file.description", "Pendulum");
    return tree;
}

}  // namespace

TEST(ImageFile, NewPictureMeta)
{
    CImageFile picture;
    EXPECT_EQ(picture.getFileType(), database::kFileImage);
    const pt::ptree meta = parseJson(picture.getMetaData());
    EXPECT_EQ(meta.get<std::string>("file.version"), "0.0.3");
    // A new picture starts with zero size and empty texts, and both info-tree getters give an
    // empty tree.
    EXPECT_EQ(meta.get<int>("file.width"), 0);
    EXPECT_EQ(meta.get<int>("file.height"), 0);
    EXPECT_EQ(meta.get<std::string>("file.description"), "");
    EXPECT_EQ(meta.get<std::string>("file.author"), "");
    EXPECT_TRUE(picture.getInfoTree().empty());
    EXPECT_TRUE(picture.getInfoTreeCopy().empty());
}

TEST(ImageFile, MetaTreeSetsTheFields)
{
    struct Case {
        std::string width;
        int expected;
    };
    // A width that is no number reads as 0 instead of throwing, and reading a meta tree leaves the
    // picture unmarked.
    for (const Case& c : {Case{"640", 640}, Case{"wide", 0}}) {
        CImageFile picture;
        picture.setMetaTree(pictureMeta(c.width));
        EXPECT_EQ(picture.getImageWidth(), c.expected) << c.width;
        EXPECT_EQ(picture.getImageHeight(), 480);
        EXPECT_EQ(picture.getImageDescription(), "Pendulum");
        EXPECT_FALSE(picture.isModified());
    }
}

TEST(ImageFile, MetaTextRoundTripsWithAuthor)
{
    CImageFile picture;
    picture.setMetaData(R"({"file":{"version":"0.0.3","width":"10","height":"20","description":"d","author":"Ana","extra":"x"}})");
    EXPECT_EQ(picture.getAuthor(), "Ana");
    const pt::ptree meta = parseJson(picture.getMetaData());
    EXPECT_EQ(meta.get<int>("file.width"), 10);
    EXPECT_EQ(meta.get<std::string>("file.author"), "Ana");
    EXPECT_FALSE(meta.get_optional<std::string>("file.extra"));  // built from the fields
    // The XML form carries the author as an element of its own.
    EXPECT_NE(picture.getMetaDataXML().find("<author>Ana</author>"), std::string::npos);

    std::unique_ptr<database::DBFile> copy(picture.clone());
    // The clone writes the same meta text as its source.
    EXPECT_EQ(copy->getMetaData(), picture.getMetaData());
}

TEST(ImageFile, MissingKeysRaiseThePathError)
{
    CImageFile picture;
    pt::ptree noDescription = pictureMeta("640");
    // Description is required: without it setMetaTree throws the path error instead of leaving the
    // field empty.
    noDescription.get_child("file").erase("description");
    EXPECT_THROW(picture.setMetaTree(noDescription), pt::ptree_bad_path);
    EXPECT_THROW(picture.setMetaData("{broken"), pt::json_parser_error);
}

TEST(PdfFile, FileChildIsStoredAndShownWithItsRow)
{
    PDFFile pdf;
    EXPECT_EQ(pdf.getFileType(), database::kFilePdf);
    pdf.setId(4);
    pdf.setName("Lab sheet");
    // The meta arrives wrapped in "file"; the PDF stores the inside, so its tree has version at
    // the top.
    pdf.setMetaData(R"({"file":{"version":"0.0.3","name":"sheet"}})");

    const pt::ptree meta = pdf.getMetaTree();
    EXPECT_EQ(meta.get<std::string>("version"), "0.0.3");
    EXPECT_FALSE(meta.get_child_optional("file"));

    // The info tree joins the meta's name with the row's id and name under "pdf" and adds a
    // non-empty creation date.
    const pt::ptree info = pdf.getInfoTree();
    EXPECT_EQ(info.get<std::string>("name"), "sheet");
    EXPECT_EQ(info.get<int>("pdf.fileid"), 4);
    EXPECT_EQ(info.get<std::string>("pdf.filename"), "Lab sheet");
    EXPECT_FALSE(info.get<std::string>("pdf.creationdate").empty());
}

TEST(PdfFile, MetaWithoutVersionIsRefused)
{
    PDFFile pdf;
    pdf.setMetaData(R"({"version":"0.0.3","language":"de"})");
    const std::string before = pdf.getMetaData();
    try {
        // A meta without version is refused with the path error, and the earlier text stays
        // stored.
        pdf.setMetaData(R"({"language":"en"})");
        FAIL() << "accepted a meta without version";
    } catch (const pt::ptree_bad_path& error) {
        EXPECT_EQ(std::string(error.what()), "No such node (version)");
    }
    EXPECT_EQ(pdf.getMetaData(), before);

    PDFFile empty;
    // A PDF whose meta was never set cannot give an info tree; the JSON parser error surfaces
    // instead.
    EXPECT_THROW(empty.getInfoTree(), pt::json_parser_error);
}

TEST(PdfFile, CloneKeepsMetaTextAndBytes)
{
    PDFFile pdf;
    pdf.setMetaData(R"({"version":"0.0.3","type":"14"})");
    // The bytes hold a NUL, so the comparison below counts by length and shows the copy is not cut
    // short at it.
    const char bytes[] = {'%', 'P', 'D', 'F', '\0', '1'};
    pdf.setData(bytes, static_cast<int>(sizeof bytes));

    std::unique_ptr<database::DBFile> copy(pdf.clone());
    EXPECT_EQ(copy->getMetaData(), pdf.getMetaData());
    ASSERT_EQ(copy->getDataLength(), static_cast<int>(sizeof bytes));
    EXPECT_EQ(std::string(copy->getData(), sizeof bytes), std::string(bytes, sizeof bytes));
    // The cloned meta's type reads back as the number 14 from its text.
    EXPECT_EQ(copy->getMetaTree().get<int>("type"), 14);
}

namespace {

// A concrete subclass used only to reach the XMLFile behaviour; clone() copies the object and the
// info tree is empty.
class XmlDocument : public database::XMLFile {
public:
    DBFile* clone() const override { return new XmlDocument(*this); }
    pt::ptree getInfoTree() override { return {}; }
};

}  // namespace

TEST(XmlFile, MetaIsXmlWithVersionAndDataParsesAsXml)
{
    XmlDocument document;
    // A new document's XML meta carries a version and is accepted when fed back. XML without a top
    // version node is refused with the path error.
    EXPECT_NE(document.getMetaData().find("<version>0.0.3</version>"), std::string::npos);
    EXPECT_NO_THROW(document.setMetaData(document.getMetaData()));
    EXPECT_THROW(document.setMetaData("<file><name>x</name></file>"), pt::ptree_bad_path);

    // Data is empty until set; the string is then parsed as XML, so root.a reads as 1.
    EXPECT_TRUE(document.getDataTree().empty());
    document.setData(std::string("<root><a>1</a></root>"));
    EXPECT_EQ(document.getDataTree().get<int>("root.a"), 1);
}
