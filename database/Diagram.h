#pragma once

#include "database/CurveChart.h"

#include <boost/property_tree/ptree.hpp>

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
// x-axis index setting. When options are read, virtual channels are updated
// or added, never removed.
class CDiagram : public CCurveChart {
public:
    CDiagram();
    // The visual-element part as CVisualElement's copy; legend unset.
    explicit CDiagram(const CVisualElement& element);
    CDiagram(const CDiagram& other);
    ~CDiagram() override;

    DBFile* clone() const override;

private:
    void readOwnOptions(const boost::property_tree::ptree& tree) override;
    boost::property_tree::ptree buildDataTree() const override;
    boost::property_tree::ptree buildFrontendTree(bool xmlShaped) const override;
    std::string buildXml(const std::vector<int>* fileIds, const std::vector<std::string>* serials) const override;
};

}  // namespace database
