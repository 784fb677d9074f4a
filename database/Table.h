#pragma once

#include "database/VisualElement.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace database {

// The table of a project page (visual type 3): one column per bound device
// channel or data file, each with its own axis description. No lock of its
// own; setData(tree) runs under the document lock when it comes from text.
class CTable : public CVisualElement {
public:
    CTable();
    // The visual-element part as CVisualElement's copy.
    explicit CTable(const CVisualElement& element);
    CTable(const CTable& other);
    ~CTable() override;

    using CVisualElement::setData;

    DBFile* clone() const override;
    const char* getData() override;
    // Merges an options tree: entries naming a binding update it, other
    // entries add one, channel and data-file bindings no entry names are
    // removed. Always marks the document modified.
    bool setData(const boost::property_tree::ptree& tree) override;

    // The element as XML text with only the channel bindings of the listed
    // serials and the data-file bindings of the listed ids.
    virtual std::string toXml(std::vector<int> fileIds, std::vector<std::string> serials);

private:
    void readChannels(const boost::property_tree::ptree& tree);
    void readDatasets(const boost::property_tree::ptree& tree);
    boost::property_tree::ptree buildFrontendTree(bool xmlShaped) const override;
};

}  // namespace database
