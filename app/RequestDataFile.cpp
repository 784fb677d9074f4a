// Commands on the stored data shown in a visual element: view windows and value ranges.
#include "app/Request.h"

#include "common/ptreeExtension.h"
#include "core/containers/Container.h"
#include "core/containers/XAxisFilter.h"
#include "database/VisualElement.h"
#include "mathcore/DataBoundaries.h"
#include "mathcore/MultiChannelDataRange.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// NaN marks a bound no value has reached yet; every comparison with NaN is false, which lower and
// raise rely on.
constexpr float kUnset = std::numeric_limits<float>::quiet_NaN();

// minX, maxX, minY, maxY; NaN while unset.
struct ValueRange {
    float minX = kUnset, maxX = kUnset, minY = kUnset, maxY = kUnset;

    // A range is usable only when all four bounds were reached; getDataRanges replies false
    // otherwise.
    bool complete() const { return !std::isnan(minX) && !std::isnan(maxX) && !std::isnan(minY) && !std::isnan(maxY); }
    void addX(float low, float high)
    {
        lower(minX, low);
        raise(maxX, high);
    }
    void addY(float low, float high)
    {
        lower(minY, low);
        raise(maxY, high);
    }
    // A flat curve still gets a visible y range; x is left alone.
    void widenFlatY()
    {
        // A flat curve at 4 becomes 3..5; a range with no y yet stays NaN.
        if (!std::isnan(minY) && minY == maxY) {
            minY -= 1.0f;
            maxY += 1.0f;
        }
    }
    // A NaN bound takes the first value; after that only a smaller value moves it. Adding x spans
    // 2..5 and then 1..3 gives minX 1 and maxX 5. A NaN value never replaces a set bound, since
    // value < bound is false.
    static void lower(float& bound, float value)
    {
        if (std::isnan(bound) || value < bound)
            bound = value;
    }
    static void raise(float& bound, float value)
    {
        if (std::isnan(bound) || value > bound)
            bound = value;
    }
};

// The window position of "c.params" over the element's current one: a
// negative index and a width or height of 0 or less keep the old value.
database::WindowPosition mergedWindowPosition(const database::WindowPosition& old,
                                              const boost::property_tree::ptree& params)
{
    // Starts from the old position so that skipped fields keep their values; shown and maximized
    // have no keep-old rule and are always taken from params.
    database::WindowPosition position = old;
    const int index = ptreeExtension::getInt(params, "index");
    const int width = ptreeExtension::getInt(params, "width");
    const int height = ptreeExtension::getInt(params, "height");
    if (index >= 0)
        position.index = index;
    if (width > 0)
        position.width = width;
    if (height > 0)
        position.height = height;
    position.shown = ptreeExtension::getBool(params, "shown");
    position.maximized = ptreeExtension::getBool(params, "maximized");
    return position;
}

// The ids of a JSON array of integers; entries that are not integers are skipped.
std::vector<int> idList(const boost::property_tree::ptree& context, const std::string& key)
{
    std::vector<int> ids;
    // Entry keys are ignored and only values are read; a value that does not read as an int is
    // skipped.
    for (const auto& [name, entry] : ptreeExtension::getChild(context, key))
        if (auto id = entry.get_value_optional<int>())
            ids.push_back(*id);
    return ids;
}

}  // namespace

CFrontendMessage CRequest::getDataFileRange(const ptree& context)
{
    const float xmin = ptreeExtension::getFloatOrNaN(context, "xmin");
    const float xmax = ptreeExtension::getFloatOrNaN(context, "xmax");
    const float ymin = ptreeExtension::getFloatOrNaN(context, "ymin");
    const float ymax = ptreeExtension::getFloatOrNaN(context, "ymax");
    const float width = ptreeExtension::getFloatOrNaN(context, "width");
    const float height = ptreeExtension::getFloatOrNaN(context, "height");
    const int diagramId = ptreeExtension::getInt(context, "diagramid");
    const int datasetId = ptreeExtension::getInt(context, "datafile");

    // Stays true when no window position was sent or the element is unknown, so only a failed save
    // turns the reply into an error.
    bool saved = true;
    if (context.find("windowpositions") != context.not_found()) {
        database::DBProjectFile& project = m_session->getProject();
        if (auto element = project.getVisualElementById(diagramId)) {
            // Set as a change, so that saving the project writes the element.
            element->setWindowPosition(
                mergedWindowPosition(element->getWindowPosition(), ptreeExtension::getChild(context, "c.params")));
            saved = SQLiteDatabase::getInstance().saveProject(project);
        }
    }
    // The range is sent whether or not the save succeeded; a failed save only changes the reply to
    // error 8 afterwards.
    m_session->sendDataFileRange(m_handle, diagramId, datasetId, xmin, xmax, ymin, ymax, width, height);
    if (!saved)
        return CFrontendMessage::fromError(8, CZelDIMSessionInfo::kSaveFailed);
    // On success the reply is an empty message; the data itself goes out through
    // sendDataFileRange.
    return CFrontendMessage();
}

CFrontendMessage CRequest::getDataRanges(const ptree& context)
{
    const int elementId = ptreeExtension::getInt(context, "dbid");
    const std::vector<int> fileIds = idList(context, "fileid");
    auto listed = [&fileIds](int id) { return std::find(fileIds.begin(), fileIds.end(), id) != fileIds.end(); };

    ValueRange range, full;
    auto element = m_session->getProject().getVisualElementById(elementId);
    // Ranges are computed only for a known element while the measurement manager's state is 0; in
    // any other case both ranges stay unset and the reply is false.
    if (element && m_session->getMeasurementManager().getState() == 0) {
        const auto datasets = element->getDatasets(fileIds);
        // X-axis filters among the virtual-channel bindings answer for their pairs.
        bool filterFound = false;
        for (const auto& binding : element->getVirtualChannels(fileIds)) {
            auto* filter = dynamic_cast<core::CXAxisFilter*>(binding.container.get());
            // Only filters bound off the x axis are read; x-axis bindings and other container
            // types are passed over.
            if (binding.isOnXAxis() || !filter)
                continue;
            mathcore::MultiChannelDataRange rows;
            filter->copyAllData(rows);
            // A filter without rows still counts as found, so it suppresses the data sets below
            // while adding no bounds.
            if (rows.count == 0 || !rows.y) {
                filterFound = true;
                continue;
            }
            // With no file ids a filter with rows is skipped without counting as found, so the
            // data sets are used instead.
            if (fileIds.empty())
                continue;
            // Negative buffer indices fall back to channel 1 for x and 0 for y; an index past
            // channelCount or a missing channel gives NaN, which is not added.
            const int xIndex = filter->getXBufferIndex() < 0 ? 1 : filter->getXBufferIndex();
            const int yIndex = filter->getYBufferIndex() < 0 ? 0 : filter->getYBufferIndex();
            ValueRange pairs;
            for (std::uint32_t i = 0; i < rows.count; ++i) {
                const float x = xIndex < rows.channelCount && rows.y[xIndex] ? rows.y[xIndex][i] : kUnset;
                const float y = yIndex < rows.channelCount && rows.y[yIndex] ? rows.y[yIndex][i] : kUnset;
                if (!std::isnan(x))
                    pairs.addX(x, x);
                if (!std::isnan(y))
                    pairs.addY(y, y);
            }
            int yId = 0;
            try {
                // stoi reads a leading integer, so "7,8" yields 7; text without one throws and
                // yields 0, which counts only if 0 is among the file ids.
                yId = std::stoi(binding.getYAxisIds());
            } catch (const std::exception&) {
                yId = 0;
            }
            if (listed(yId)) {
                range.addX(pairs.minX, pairs.maxX);
                range.addY(pairs.minY, pairs.maxY);
            }
            // full takes every filter's pairs, listed or not.
            full.addX(pairs.minX, pairs.maxX);
            full.addY(pairs.minY, pairs.maxY);
            filterFound = true;
        }
        // Data sets count only where no filter answered.
        const std::vector<database::VEDataset> none;
        // Once any filter was found, both loops below run over an empty list and add nothing.
        const auto& shownSets = filterFound ? none : datasets;
        bool xyMode = false;
        for (const auto& dataset : shownSets) {
            if (!dataset.isOnXAxis() || !dataset.container)
                continue;
            // One x data set switches to xy mode: x spans then come only from x data sets, and
            // every other set adds only y.
            xyMode = true;
            // The x data set's values span the x axis.
            const auto b = dataset.container->getBoundaries();
            // Its minY and maxY serve as x bounds, e.g. a set whose values run 0 to 9 gives x
            // 0..9.
            full.addX(b.minY, b.maxY);
            if (listed(dataset.fileId))
                range.addX(b.minY, b.maxY);
        }
        const bool byValue = element->getXAxisFlag();
        for (const auto& dataset : shownSets) {
            if (!dataset.container)
                continue;
            const auto b = dataset.container->getBoundaries();
            // With the x-axis flag, x comes from the set's own x bounds; without it x is the
            // sample index, e.g. 0..250 for 250 samples.
            const float lowX = byValue ? b.minX : 0.0f;
            const float highX = byValue ? b.maxX : static_cast<float>(dataset.container->getCount());
            if (!xyMode) {
                // Outside xy mode an empty id list lets every data set count toward range.
                if (fileIds.empty() || listed(dataset.fileId)) {
                    range.addX(lowX, highX);
                    range.addY(b.minY, b.maxY);
                }
                full.addX(lowX, highX);
                full.addY(b.minY, b.maxY);
            } else if (!dataset.isOnXAxis()) {
                if (listed(dataset.fileId))
                    range.addY(b.minY, b.maxY);
                full.addY(b.minY, b.maxY);
            }
        }
        range.widenFlatY();
        full.widenFlatY();
        // When the listed data gave no complete range, the whole element's range is used, e.g.
        // when the ids name no data set.
        if (!range.complete() && full.complete())
            range = full;
    }
    if (!range.complete())
        return CFrontendMessage::fromBool(false);

    ptree tree;
    // minX to maxY describe the listed data and full.* the whole element, both in one tree.
    tree.put("minX", range.minX);
    tree.put("maxX", range.maxX);
    tree.put("minY", range.minY);
    tree.put("maxY", range.maxY);
    tree.put("full.minX", full.minX);
    tree.put("full.maxX", full.maxX);
    tree.put("full.minY", full.minY);
    tree.put("full.maxY", full.maxY);
    return CFrontendMessage::fromTreeDefault(tree);
}
