#include "database/CurveChart.h"

#include "common/ptreeExtension.h"
#include "database/ChartForms.h"

namespace pt = boost::property_tree;

namespace database {

CCurveChart::CCurveChart(float unsetLegend) : m_legendX(unsetLegend), m_legendY(unsetLegend) {}

CCurveChart::CCurveChart(const CVisualElement& element, float unsetLegend)
    : CVisualElement(element), m_legendX(unsetLegend), m_legendY(unsetLegend)
{
    m_fileType = kFileVisualElement;
}

CCurveChart::CCurveChart(const CCurveChart& other) : CVisualElement(other)
{
    // The document part is copied first: its lock comes before this one.
    std::lock_guard lock(other.m_elementMutex);
    m_legendX = other.m_legendX;
    m_legendY = other.m_legendY;
}

CCurveChart::~CCurveChart()
{
    // Waits for an operation of another thread that still holds the lock.
    std::lock_guard lock(m_elementMutex);
}

float CCurveChart::getLegendX() const
{
    std::lock_guard lock(m_elementMutex);
    return m_legendX;
}

float CCurveChart::getLegendY() const
{
    std::lock_guard lock(m_elementMutex);
    return m_legendY;
}

// The live-data getters below are read from the containers' threads while
// setData may be writing, hence the lock.

float CCurveChart::getXSpan()
{
    std::lock_guard lock(m_elementMutex);
    return m_xAxis.axis.max - m_xAxis.axis.min;
}

bool CCurveChart::getXAxisFlag()
{
    std::lock_guard lock(m_elementMutex);
    return m_xAxisFlag;
}

bool CCurveChart::setData(const pt::ptree& tree)
{
    std::lock_guard lock(m_elementMutex);
    CVisualElement::setData(pt::ptree(tree));
    m_legendX = ptreeExtension::getFloatOrNaN(tree, "options.legend.x");
    m_legendY = ptreeExtension::getFloatOrNaN(tree, "options.legend.y");
    m_xAxisFlag = !ptreeExtension::getBool(tree, "options.xaxis.index");
    {
        const auto bindings = lockBindings();
        if (chartforms::mergeChannelEntries(tree, m_channels, m_virtualChannels))
            m_modified = true;
    }
    if (chartforms::mergeDatasetEntries(tree, m_datasets, m_virtualChannels))
        m_modified = true;
    readOwnOptions(tree);
    return true;
}

const char* CCurveChart::getData()
{
    pt::ptree tree;
    {
        // Only the fields are read under the element lock: storing the block
        // takes the document lock, which setData(text) takes before this one.
        std::lock_guard lock(m_elementMutex);
        tree = buildDataTree();
    }
    return storeDataBlock(tree);
}

pt::ptree CCurveChart::getInfoTree()
{
    std::lock_guard lock(m_elementMutex);
    return buildFrontendTree(false);
}

pt::ptree CCurveChart::getXmlTree()
{
    std::lock_guard lock(m_elementMutex);
    return buildFrontendTree(true);
}

std::string CCurveChart::toXml(std::vector<int> fileIds, std::vector<std::string> serials)
{
    std::lock_guard lock(m_elementMutex);
    return buildXml(&fileIds, &serials);
}

std::string CCurveChart::toXml()
{
    std::lock_guard lock(m_elementMutex);
    return buildXml(nullptr, nullptr);
}

}  // namespace database
