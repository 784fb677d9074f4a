#pragma once

#include "database/CurveChart.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace database {

// The oscilloscope of a project page (visual type 5): channel and data-file
// curves with a legend position and the zoom band of the scope display.
// Virtual channels of a named channel or data file follow its entry when
// options are read; none is added or removed. The zoom band is guarded by
// the element lock (see CCurveChart).
class COszi : public CCurveChart {
public:
    COszi();
    // The visual-element part as CVisualElement's copy; legend unset, zoom
    // band 0.
    explicit COszi(const CVisualElement& element);
    COszi(const COszi& other);
    ~COszi() override;

    DBFile* clone() const override;
    float getZoomBand() override;
    // The time base of the scope in milliseconds: its zoom band.
    float getTimeWindow() override;

private:
    void readOwnOptions(const boost::property_tree::ptree& tree) override;
    boost::property_tree::ptree buildDataTree() const override;
    boost::property_tree::ptree buildFrontendTree(bool xmlShaped) const override;
    std::string buildXml(const std::vector<int>* fileIds, const std::vector<std::string>* serials) const override;

    float m_zoomBand = 0.0f;  // guarded by m_elementMutex
};

}  // namespace database
