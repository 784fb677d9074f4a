/*
 * Picture, PDF and XML-meta documents turn their meta text into property trees and back.
 * CImageFile builds its meta tree from its width, height and description fields plus the author,
 * and setMetaTree reads those fields back before handing the tree to storeMetaTree. PDFFile keeps
 * whatever tree it was given: each getMetaTree re-reads the base class's tree and caches it in
 * m_metaTree. XMLFile only checks that "file.version" is present. The JSON and XML renderings are
 * written from the same tree, so both carry the same entries.
 */
#include "database/FileDocuments.h"

#include "common/InputLimits.h"
#include "common/TextHelpers.h"
#include "common/ptreeExtension.h"

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

namespace pt = boost::property_tree;

namespace database {

namespace {

int optionalInt(const pt::ptree& tree, const std::string& path)
{
    // Passes 0 as the fallback, so a missing width or height reads as 0 instead of raising the way
    // the required keys do.
    return ptreeExtension::readValue<int>(tree, path, 0);
}

}  // namespace

// ---- picture ----

CImageFile::CImageFile()
{
    m_fileType = kFileImage;
}

CImageFile::CImageFile(const CImageFile& other)
    : DBFile(other),
      m_imageWidth(other.m_imageWidth),
      m_imageHeight(other.m_imageHeight),
      m_imageDescription(other.m_imageDescription)
{
}

CImageFile::~CImageFile() = default;

DBFile* CImageFile::clone() const
{
    return new CImageFile(*this);
}

pt::ptree CImageFile::getMetaTree()
{
    pt::ptree tree;
    // Only the presence of this key is checked when the tree is read back; its value is never
    // compared.
    tree.put("file.version", "0.0.3");
    tree.put("file.width", m_imageWidth);
    tree.put("file.height", m_imageHeight);
    tree.put("file.description", m_imageDescription);
    return tree;
}

pt::ptree CImageFile::metaWithAuthor()
{
    pt::ptree tree = getMetaTree();
    tree.put("file.author", getAuthor());
    return tree;
}

std::string CImageFile::getMetaData()
{
    return writeJson(metaWithAuthor());
}

std::string CImageFile::getMetaDataXML()
{
    return writeXml(metaWithAuthor());
}

void CImageFile::setMetaData(const std::string& json)
{
    const pt::ptree tree = readJson(json);
    setMetaTree(tree);
    // The author is read only after setMetaTree succeeds, so a tree that setMetaTree rejects
    // leaves the author unchanged.
    setAuthor(ptreeExtension::getString(tree, "file.author"));
}

void CImageFile::setMetaTree(const pt::ptree& tree)
{
    // Called only for its exception: a tree without "file.version" raises here, before any field
    // is touched.
    tree.get<std::string>("file.version");
    m_imageWidth = optionalInt(tree, "file.width");
    m_imageHeight = optionalInt(tree, "file.height");
    // Unlike width and height, a missing description raises, and it does so after those two fields
    // have already been assigned.
    m_imageDescription = tree.get<std::string>("file.description");
    storeMetaTree(tree);
}

pt::ptree CImageFile::getInfoTree()
{
    // A picture offers no info entries, so the tree is empty.
    return pt::ptree();
}

// ---- PDF ----

PDFFile::PDFFile()
{
    m_fileType = kFilePdf;
}

PDFFile::PDFFile(const PDFFile& other) : DBFile(other) {}

PDFFile::~PDFFile() = default;

DBFile* PDFFile::clone() const
{
    return new PDFFile(*this);
}

pt::ptree PDFFile::getMetaTree()
{
    // Refreshing the cache here is how a copied document, which starts with an empty m_metaTree,
    // gets its tree.
    m_metaTree = DBFile::getMetaTree();
    return m_metaTree;
}

std::string PDFFile::getMetaData()
{
    return writeJson(getMetaTree());
}

std::string PDFFile::getMetaDataXML()
{
    return writeXml(getMetaTree());
}

void PDFFile::setMetaData(const std::string& json)
{
    const pt::ptree tree = readJson(json);
    // Accepts both a tree wrapped in "file" and a bare one; in either case setMetaTree then needs
    // "version" at the top of what it receives.
    if (const auto file = tree.get_child_optional("file"))
        setMetaTree(*file);
    else
        setMetaTree(tree);
}

void PDFFile::setMetaTree(const pt::ptree& tree)
{
    // A presence check only; it raises before anything is stored.
    tree.get<std::string>("version");
    storeMetaTree(tree);
    m_metaTree = tree;
}

pt::ptree PDFFile::getInfoTree()
{
    pt::ptree tree = getMetaTree();
    tree.put("pdf.fileid", getId());
    tree.put("pdf.filename", getName());
    // The creation date is added as text through timeToString, not as a number.
    tree.put("pdf.creationdate", timeToString(getCreationDate()));
    return tree;
}

// ---- XML meta ----

pt::ptree XMLFile::getMetaTree()
{
    pt::ptree tree;
    tree.put("file.version", "0.0.3");
    return tree;
}

std::string XMLFile::getMetaData()
{
    return writeXml(getMetaTree());
}

void XMLFile::setMetaData(const std::string& xml)
{
    // Raises when the text is not readable XML or lacks "file.version".
    checkVersion(inputLimits::readXml(xml));
}

void XMLFile::checkVersion(const pt::ptree& tree)
{
    tree.get<std::string>("file.version");
}

pt::ptree XMLFile::getDataTree()
{
    pt::ptree tree;
    const char* data = getData();
    // A missing data block gives the empty tree instead of a parse error.
    if (!data)
        return tree;
    return inputLimits::readXml(data);
}

}  // namespace database
