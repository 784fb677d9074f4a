#pragma once

#include "database/DBFile.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace database {

// A picture kept as it is: the data block is the file's bytes (file type 15
// by default; 0, 1 or 16 by extension). The meta is built from the fields.
class CImageFile : public DBFile {
public:
    CImageFile();
    CImageFile(const CImageFile& other);
    ~CImageFile() override;

    DBFile* clone() const override;
    // The meta tree plus "file.author".
    std::string getMetaData() override;
    std::string getMetaDataXML() override;
    // Parses the JSON text (raising the parse error on bad text), applies it
    // with setMetaTree and takes "file.author" from it.
    void setMetaData(const std::string& json) override;
    // "file.version", "file.width", "file.height", "file.description".
    boost::property_tree::ptree getMetaTree() override;
    // Needs "file.version" and "file.description" (path error otherwise);
    // width and height become 0 unless they are integers. Stores the tree as
    // the meta text without marking the document modified.
    void setMetaTree(const boost::property_tree::ptree& tree) override;
    boost::property_tree::ptree getInfoTree() override;

    int getImageWidth() const { return m_imageWidth; }
    int getImageHeight() const { return m_imageHeight; }
    std::string getImageDescription() const { return m_imageDescription; }

private:
    boost::property_tree::ptree metaWithAuthor();

    int m_imageWidth = 0;
    int m_imageHeight = 0;
    std::string m_imageDescription;
};

// A PDF document kept as it is (file type 14). Its meta is whatever tree the
// creator gave, with "version" at the top; the stored text is parsed anew by
// every getMetaTree, which raises the JSON parse error while there is none.
// getMetaTree writes metaTree: one thread at a time per document.
class PDFFile : public DBFile {
public:
    PDFFile();
    // The base copy; the copy's meta tree is filled by its first getMetaTree.
    PDFFile(const PDFFile& other);
    ~PDFFile() override;

    DBFile* clone() const override;
    boost::property_tree::ptree getMetaTree() override;
    std::string getMetaData() override;
    std::string getMetaDataXML() override;
    // A tree with a child "file" gives that child, else the whole tree.
    void setMetaData(const std::string& json) override;
    // Needs "version" (path error, nothing changed, otherwise). Stores the tree
    // as the meta text without marking the document modified.
    void setMetaTree(const boost::property_tree::ptree& tree) override;
    // The meta tree plus "pdf.fileid", "pdf.filename" and "pdf.creationdate".
    boost::property_tree::ptree getInfoTree() override;

private:
    boost::property_tree::ptree m_metaTree;
};

// Base for documents whose meta text is XML holding "file.version".
class XMLFile : public DBFile {
public:
    boost::property_tree::ptree getMetaTree() override;
    std::string getMetaData() override;
    // Reads the XML text and checks it with checkVersion.
    void setMetaData(const std::string& xml) override;
    // Raises the path error when "file.version" is missing.
    virtual void checkVersion(const boost::property_tree::ptree& tree);
    // The data block read as XML text; empty tree when there is no block.
    boost::property_tree::ptree getDataTree();
};

}  // namespace database
