#pragma once

#include "database/VisualElement.h"

#include <boost/property_tree/ptree.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace database {

// What the curve charts (diagram and oscilloscope) share: a legend position,
// the x-axis index flag, channel and data-file bindings merged from the
// options, and an element lock the live-data threads read them under.
//
// m_elementMutex guards the chart's fields and binding lists during its own
// operations. It is always taken after the document lock (setData(text)
// holds that one while it calls setData(tree)); no operation holds the
// element lock while it waits for the document lock.
class CCurveChart : public CVisualElement {
public:
    ~CCurveChart() override;

    using CVisualElement::setData;

    // Builds the options under the element lock, then stores them.
    const char* getData() override;
    // Reads the base part, the legend, the x-axis index flag, the channel
    // and data-file bindings and then the kind's own options, all under the
    // element lock.
    bool setData(const boost::property_tree::ptree& tree) override;
    boost::property_tree::ptree getInfoTree() override;
    boost::property_tree::ptree getXmlTree() override;
    // x-axis max minus min.
    float getXSpan() override;
    // True: the samples' x values are sent as x; false: their index.
    bool getXAxisFlag() override;

    // The element as XML text with only the channel bindings of the listed
    // serials and the data-file bindings of the listed ids.
    virtual std::string toXml(std::vector<int> fileIds, std::vector<std::string> serials);
    virtual std::string toXml();

    float getLegendX() const;
    float getLegendY() const;

protected:
    // Both legend coordinates start at `unsetLegend`.
    explicit CCurveChart(float unsetLegend);
    CCurveChart(const CVisualElement& element, float unsetLegend);
    CCurveChart(const CCurveChart& other);

    // The parts of the kind, called with the element lock held.
    virtual void readOwnOptions(const boost::property_tree::ptree& tree) = 0;
    virtual boost::property_tree::ptree buildDataTree() const = 0;
    // Null lists: no filter.
    virtual std::string buildXml(const std::vector<int>* fileIds, const std::vector<std::string>* serials) const = 0;

    float m_legendX;  // guarded by m_elementMutex
    float m_legendY;  // guarded by m_elementMutex
    mutable std::mutex m_elementMutex;
};

}  // namespace database
