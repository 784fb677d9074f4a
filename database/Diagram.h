#pragma once

#include "database/VisualElement.h"

#include <boost/property_tree/ptree.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace database {

// Axis a binding is drawn against, written under "position".
enum EAxisType : int {
    kAxisX = 0,
    kAxisY = 1,
};

// The diagram of a project page (visual type 2): channel, data-file and
// virtual-channel curves over one x axis, with a legend position and the
// x-axis index setting.
//
// m_elementMutex guards the diagram's fields and binding lists during its own
// operations. It is always taken after the document lock (setData(text)
// holds that one while it calls setData(tree)); no operation holds the
// element lock while it waits for the document lock.
class CDiagram : public CVisualElement {
public:
    CDiagram();
    // The visual-element part as CVisualElement's copy; legend unset.
    explicit CDiagram(const CVisualElement& element);
    CDiagram(const CDiagram& other);
    ~CDiagram() override;

    using CVisualElement::setData;

    DBFile* clone() const override;
    const char* getData() override;
    // Merges an options tree into the bindings: entries naming a binding
    // update it, other entries add one, channel and data-file bindings that
    // no entry names are removed. Virtual channels are updated or added,
    // never removed.
    bool setData(const boost::property_tree::ptree& tree) override;
    boost::property_tree::ptree getInfoTree() override;
    boost::property_tree::ptree getXmlTree() override;
    // x-axis max minus min.
    float getXSpan() override;
    // True: the x axis shows the samples' x values; false: their index.
    bool getXAxisFlag() override;

    // The element as XML text with only the channel bindings of the listed
    // serials and the data-file bindings of the listed ids.
    virtual std::string toXml(std::vector<int> fileIds, std::vector<std::string> serials);
    virtual std::string toXml();

    float getLegendX() const;
    float getLegendY() const;

private:
    void readChannels(const boost::property_tree::ptree& tree);
    void readDatasets(const boost::property_tree::ptree& tree);
    void readVirtualChannels(const boost::property_tree::ptree& tree);
    std::string buildXml(const std::vector<int>* fileIds, const std::vector<std::string>* serials) const;

    float m_legendX;  // guarded by m_elementMutex
    float m_legendY;  // guarded by m_elementMutex
    mutable std::mutex m_elementMutex;
};

}  // namespace database
