#pragma once

#include "database/VisualElement.h"

#include <boost/property_tree/ptree.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace database {

// The oscilloscope of a project page (visual type 5): channel and data-file
// curves with a legend position and the zoom band of the scope display.
//
// m_elementMutex guards the scope's own fields and its binding lists during
// its operations. It is always taken after the document lock (setData(text)
// holds that one while it calls setData(tree)); no operation holds the
// element lock while it waits for the document lock.
class COszi : public CVisualElement {
public:
    COszi();
    // The visual-element part as CVisualElement's copy; legend unset, zoom
    // band 0.
    explicit COszi(const CVisualElement& element);
    COszi(const COszi& other);
    ~COszi() override;

    using CVisualElement::setData;

    DBFile* clone() const override;
    const char* getData() override;
    // Merges an options tree into the bindings: entries naming a binding
    // update it, other entries add one, channel and data-file bindings that
    // no entry names are removed. Virtual channels of a named channel or
    // data file follow the entry; none is added or removed.
    bool setData(const boost::property_tree::ptree& tree) override;
    boost::property_tree::ptree getInfoTree() override;
    boost::property_tree::ptree getXmlTree() override;
    // x-axis max minus min.
    float getXSpan() override;
    float getZoomBand() override;
    // True: the samples' x values are sent as x; false: their index.
    bool getXAxisFlag() override;
    // The time base of the scope in milliseconds: its zoom band.
    float getTimeWindow() override;

    // The element as XML text with only the channel bindings of the listed
    // serials and the data-file bindings of the listed ids.
    virtual std::string toXml(std::vector<int> fileIds, std::vector<std::string> serials);
    virtual std::string toXml();

    float getLegendX() const;
    float getLegendY() const;

private:
    void readChannels(const boost::property_tree::ptree& tree);
    void readDatasets(const boost::property_tree::ptree& tree);
    boost::property_tree::ptree buildFrontendTree(bool forXml) const;
    std::string buildXml(const std::vector<int>* fileIds, const std::vector<std::string>* serials) const;

    float m_legendX = -1.0f;  // guarded by m_elementMutex
    float m_legendY = -1.0f;  // guarded by m_elementMutex
    mutable std::mutex m_elementMutex;
    float m_zoomBand = 0.0f;  // guarded by m_elementMutex
};

}  // namespace database
