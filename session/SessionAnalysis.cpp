// The analysis command: interval analyses of the data sets a visual element
// shows, smoothing, linear fill and formula fitting.
#include "session/ZelDIMSessionInfo.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/containers/DataContainer.h"
#include "core/containers/XAxisFilter.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/BloodPressure.h"
#include "mathcore/MathCore.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "mathcore/MultiChannelDataRange.h"
#include "session/AnalysisSources.h"
#include "session/Connection.h"
#include "session/FrontendMessage.h"
#include "store/SQLiteDatabase.h"

#include <climits>
#include <iostream>
#include <cmath>
#include <limits>

using boost::property_tree::ptree;

namespace {

// These are the numbers that calcMathFunction compares its kind argument with, so changing a value
// changes which analysis a given request runs.
enum AnalysisKind {
    kSmoothing = 0,
    kIntegral = 1,
    kAverage = 2,
    kSecant = 3,
    kFormulaFit = 4,
    kSpectrum = 5,
    kCurveAnalysis = 6,
    kPeakAnalysis = 7,
    kEquivalencePoint = 8,
    kLinearFill = 9,
    kBloodPressure = 10,
    kSpectrumMode = 11,
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Payloads of the notices pushed to every connection. The first is sent after data were changed in
// place or fitted, and the second after blood pressure was evaluated on a data container.
const char* const kRecalculated = "CalcMathFunction";
const char* const kNewDataSet = "newDataSet";

// One {id, value} entry, as the integral answer lists them and the average answer adds them.
ptree idAndValue(int id, float value)
{
    ptree entry;
    entry.put("id", id);
    entry.put("value", value);
    return entry;
}

ptree secantLineToTree(const mathcore::SecantLine& line)
{
    ptree tree;
    tree.put("x1", line.x1);
    tree.put("x2", line.x2);
    tree.put("y1", line.y1);
    tree.put("y2", line.y2);
    tree.put("m", line.m);
    return tree;
}

ptree equivalenceResultToTree(const mathcore::EquivalenceResult& result)
{
    ptree tree;
    tree.put("p1Index", result.p1Index);
    tree.put("p2Index", result.p2Index);
    tree.put("p1Y", result.p1Y);
    tree.put("p2Y", result.p2Y);
    tree.put("x1", result.x1);
    tree.put("x2", result.x2);
    tree.put("pks1", result.pks1);
    tree.put("pks2", result.pks2);
    tree.put("pks1X", result.pks1X);
    tree.put("pks2X", result.pks2X);
    tree.put("p2X", result.p2X);
    tree.put("p1X", result.p1X);
    return tree;
}

// Appends the kernel's rows to the list.
void appendRows(ptree& list, const ptree& rows)
{
    // Each row goes in under an empty key, so the list is written as a JSON array and the kernel's
    // own keys are dropped.
    for (const auto& [key, row] : rows)
        list.push_back({"", row});
}

// "tol" as a smoothing level: truncated toward zero, 0 when it is none.
int smoothingLevel(float tolerance)
{
    // NaN and infinities give level 0.
    if (!std::isfinite(tolerance))
        return 0;
    // Clamping to half the int range keeps the float-to-int cast defined. For example, 3.7 gives
    // 3, -2.5 gives -2, and 1e20 gives roughly INT_MAX / 2.
    return static_cast<int>(std::fmax(std::fmin(tolerance, float(INT_MAX / 2)), float(INT_MIN / 2)));
}

}  // namespace

namespace analysis {

// Resolves one requested id into three parts: the element's binding for it, the data container
// behind that binding and, when the element has a virtual channel for the id, the first such
// channel's x-axis filter. Negative ids and files that are not data sets of the open project give
// an empty Source with neither container nor filter.
Source sourceOf(database::DBProjectFile& project, database::CVisualElement& element, int id)
{
    Source source;
    // Only data sets of the open project are analysed.
    if (id < 0 || !std::dynamic_pointer_cast<database::DataPool>(project.getFileById(id)))
        return source;
    source.binding = element.getDataset(id);
    source.data = std::dynamic_pointer_cast<core::CDataContainer>(source.binding.container);
    const auto virtualChannels = element.getVirtualChannels(std::vector<int>{id});
    if (!virtualChannels.empty())
        source.filter = std::dynamic_pointer_cast<core::CXAxisFilter>(virtualChannels.front().container);
    return source;
}

// Reads fileIDs in order as unsigned numbers. Reading stops at the first entry that is not one, so
// [3, "x", 5] gives {3}. A value above INT_MAX becomes -1, which sourceOf rejects. No list gives
// no ids, and more than kMaxAnalysisIds entries refuses the whole request before any entry is
// read.
std::vector<int> readFileIds(const ptree& request)
{
    std::vector<int> ids;
    const auto list = request.get_child_optional("fileIDs");
    if (!list)
        return ids;
    if (list->size() > CZelDIMSessionInfo::kMaxAnalysisIds)
        throw CZelDIMSessionInfo::AnalysisRefused("too many data sets");
    for (const auto& [key, entry] : *list) {
        const auto value = entry.get_value_optional<unsigned>();
        if (!value)
            break;
        ids.push_back(*value > static_cast<unsigned>(INT_MAX) ? -1 : static_cast<int>(*value));
    }
    return ids;
}

// Builds an interval point from key.first and key.second; for example, "from" reads from.first and
// from.second.
core::IntervalPoint readFloatPair(const ptree& request, const std::string& key)
{
    return {ptreeExtension::getFloatOrNaN(request, key + ".first"), ptreeExtension::getFloatOrNaN(request, key + ".second")};
}

}  // namespace analysis

// The connection lock is held for the whole loop, so connections cannot be added or removed
// mid-broadcast. Because sends catch their own exceptions, one broken connection does not stop the
// rest.
void CZelDIMSessionInfo::sendTextToAll(const std::string& text)
{
    std::lock_guard lock(m_connectionMutex);
    for (const auto& [handle, connection] : m_connections)
        connection->sendText(text);
}

// Runs one analysis on the data sets of a visual element and returns the answer tree. A session
// that is not logged in, or an unknown element id, is refused before anything runs. Every kind
// except spectrum mode then sends the same closing frame to every connection, including an unknown
// kind. A kind that throws sends none.
ptree CZelDIMSessionInfo::calcMathFunction(const ConnectionHandle& handle, int visualId, int kind,
                                           const ptree& request)
{
    const std::shared_ptr<database::CVisualElement> element =
        isLoggedIn() ? m_project.getVisualElementById(visualId) : nullptr;
    if (!element)
        throw AnalysisRefused("no such visual element");

    ptree answer;
    const auto from = analysis::readFloatPair(request, "from");
    const auto to = analysis::readFloatPair(request, "to");
    // Runs the kernel of each listed data set that has a container, through
    // its x-axis filter when it has one.
    auto eachRouted = [&](auto&& onData, auto&& onFilter) {
        for (const int id : analysis::readFileIds(request)) {
            const auto source = analysis::sourceOf(m_project, *element, id);
            // A data set with a filter is analysed only through that filter; one with neither
            // filter nor container is skipped and gets no entry.
            if (source.filter)
                onFilter(source.binding.fileId, *source.filter);
            else if (source.data)
                onData(source.binding.fileId, *source.data);
        }
    };

    switch (kind) {
    case kSmoothing:
        smoothDataSets(handle, element, analysis::readFileIds(request), request);
        break;
    case kIntegral: {
        ptree list;
        // Scope elements take one interval per data set from the fileIDs entries themselves, each
        // with id, from, to and boundaries.minX. Other elements use the request-wide from and to.
        if (element->getType() == database::kElementScope) {
            // Every entry brings its own interval; stored data sets are shifted by the window's start.
            const ptree entries = ptreeExtension::getChild(request, "fileIDs");
            // The same limit that readFileIds applies is checked here, because this path reads the
            // list itself.
            if (entries.size() > kMaxAnalysisIds)
                throw AnalysisRefused("too many data sets");
            for (const auto& [key, entry] : entries) {
                const auto source = analysis::sourceOf(m_project, *element, ptreeExtension::getInt(entry, "id"));
                auto start = analysis::readFloatPair(entry, "from");
                auto end = analysis::readFloatPair(entry, "to");
                if (source.filter) {
                    list.push_back({"", idAndValue(source.binding.fileId, source.filter->integral(start, end))});
                } else if (source.data) {
                    const float minX = ptreeExtension::getFloatOrNaN(entry, "boundaries.minX");
                    // Only the x coordinates move: with minX 10, a window start of 0.5 becomes
                    // 10.5. Filters get the interval unshifted.
                    start.first += minX;
                    end.first += minX;
                    list.push_back({"", idAndValue(source.binding.fileId, source.data->integral(start, end))});
                }
            }
        } else {
            auto add = [&](int id, auto& container) { list.push_back({"", idAndValue(id, container.integral(from, to))}); };
            eachRouted(add, add);
        }
        answer.add_child("integral", list);
        break;
    }
    case kAverage: {
        // Each data set adds its own child under the same key "average", rather than an entry of a
        // list.
        auto add = [&](int id, auto& container) { answer.add_child("average", idAndValue(id, container.average(from, to))); };
        eachRouted(add, add);
        break;
    }
    case kSecant: {
        // The rectangle that bounds the secant line comes from four top-level request values,
        // separate from from and to.
        mathcore::SecantRectangle rectangle;
        rectangle.maxx = ptreeExtension::getFloatOrNaN(request, "maxx");
        rectangle.maxy = ptreeExtension::getFloatOrNaN(request, "maxy");
        rectangle.minx = ptreeExtension::getFloatOrNaN(request, "minx");
        rectangle.miny = ptreeExtension::getFloatOrNaN(request, "miny");
        ptree list;
        auto add = [&](int id, auto& container) {
            ptree entry;
            entry.put("id", id);
            entry.add_child("value", secantLineToTree(container.secantLine(from, to, rectangle)));
            list.push_back({"", entry});
        };
        eachRouted(add, add);
        // The secant lines are answered under the key "average".
        answer.add_child("average", list);
        break;
    }
    case kFormulaFit:
        answer = fitDataSets(handle, element, analysis::readFileIds(request), request);
        break;
    case kSpectrum:
        makeSpectrumDiagram(*element, analysis::readFileIds(request), request);
        break;
    case kCurveAnalysis:
    case kPeakAnalysis: {
        // Here tol goes to the kernel unchanged as a float sensitivity, unlike smoothing, which
        // turns it into an int level.
        const float sensitivity = ptreeExtension::getFloatOrNaN(request, "tol");
        const bool curve = kind == kCurveAnalysis;
        ptree list;
        // The id is unused: the rows of all data sets are appended to one list, with nothing
        // marking which set a row came from.
        auto add = [&](int, auto& container) {
            appendRows(list, curve ? container.curveAnalysis(from, to, sensitivity)
                                   : container.peakAnalysis(from, to, sensitivity));
        };
        eachRouted(add, add);
        answer.add_child(curve ? "curveanalysis" : "peakanalysis", list);
        break;
    }
    case kEquivalencePoint: {
        // a2pkt is passed to the kernel unchanged as its point mode.
        const int pointMode = ptreeExtension::getInt(request, "a2pkt");
        ptree list;
        // Every listed id answers, one without container with the record as it starts.
        for (const int id : analysis::readFileIds(request)) {
            const auto source = analysis::sourceOf(m_project, *element, id);
            mathcore::EquivalenceResult result;
            if (source.filter)
                result = source.filter->equivalencePoint(from, to, pointMode);
            else if (source.data)
                result = source.data->equivalencePoint(from, to, pointMode);
            ptree entry;
            entry.put("id", source.binding.fileId);
            entry.add_child("value", equivalenceResultToTree(result));
            list.push_back({"", entry});
        }
        answer.add_child("equivalent", list);
        break;
    }
    case kLinearFill:
        answer = fillDataSetsLinear(*element, analysis::readFileIds(request), request);
        break;
    case kBloodPressure: {
        ptree list;
        auto evaluate = [&](int id, mathcore::SingleChannelDataRange slice, bool notify) {
            // Each data set starts from fresh values.
            std::vector<float> values;
            mathcore::bloodPressure(slice, values);
            // Padding to three with NaN keeps systole, diastole and pulse present even when the
            // kernel reports fewer values; any extra values are cut off.
            values.resize(3, kNaN);
            ptree entry;
            entry.put("id", id);
            entry.put("systole", values[0]);
            entry.put("diastole", values[1]);
            entry.put("pulse", values[2]);
            list.push_back({"", entry});
            // Only results from data containers push the new-data-set notice; filter results do
            // not.
            if (notify)
                pushToAll(CFrontendMessage::fromText(kNewDataSet, analysis::kNoticeCode, analysis::kNoticeKind));
        };
        eachRouted([&](int id, core::CDataContainer& data) { evaluate(id, data.selectRange(from, to), true); },
                   [&](int id, core::CXAxisFilter& filter) { evaluate(id, filter.selectRange(from, to), false); });
        answer.add_child("bloodPressure", list);
        break;
    }
    case kSpectrumMode:
        // Returns at once, so spectrum mode sends no closing frame.
        return setSpectrumMode(request);
    default:
        break;  // no such analysis: only the closing frame
    }

    // The closing frame goes to every connection of the session, not only to the one that asked.
    sendTextToAll("<error><code>" + std::to_string(analysis::kNoticeCode) + "</code></error>");
    return answer;
}

// Makes a stored copy of a data set and binds it to the element. The copy gets id -1 before
// saveFile and its id is read back after the save. Its name is the source's plus the suffix, so
// "Run 1" and " smooth" give "Run 1 smooth", and its binding copies the source's. Returns -1 when
// the id is not a data set of the project, or when the stored file loaded for this user is not
// one.
int CZelDIMSessionInfo::deriveDataSet(const ConnectionHandle& handle,
                                      const std::shared_ptr<database::CVisualElement>& element, int sourceId,
                                      const std::string& suffix, bool ownYAxis)
{
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    if (!std::dynamic_pointer_cast<database::DataPool>(m_project.getFileById(sourceId)))
        return -1;
    const std::unique_ptr<database::DBFile> stored = db.loadFile(sourceId, getUserId());
    if (!dynamic_cast<database::DataPool*>(stored.get()))
        return -1;
    std::shared_ptr<database::DBFile> copy(stored->clone());
    copy->setId(-1);
    copy->setName(stored->getName() + suffix);
    copy->setModified(true);
    // The save comes before addFile, so a failed save throws with nothing added to the project or
    // the element.
    if (!db.saveFile(*copy))
        throw std::runtime_error(kSaveFailed);
    m_project.addFile(copy);
    const int id = copy->getId();

    database::VEDataset binding = element->getDataset(sourceId);
    binding.fileId = id;
    binding.fileName = copy->getName();
    binding.container.reset();  // bindSocket gives the copy its own
    // With ownYAxis the copy lists itself as its own y axis by id text, for example "42".
    if (ownYAxis)
        binding.yAxisIds = std::to_string(id);
    {
        const auto lock = element->lockBindings();
        element->addDataset(binding);
    }
    // Binding as "dataset" with the id as optid names the copy's container "dataset" plus the id,
    // such as "dataset42". It creates that container from the stored file and subscribes the
    // connection to it.
    bindSocket(handle, "dataset", id, std::to_string(id), id, element->getId(), 0);
    return id;
}

// Smooths each listed data set over from..to at the level taken from tol, either in place or, with
// newFile, on copies. It then saves the project and tells every connection to recalculate.
void CZelDIMSessionInfo::smoothDataSets(const ConnectionHandle& handle,
                                        const std::shared_ptr<database::CVisualElement>& element, std::vector<int> ids,
                                        const ptree& request)
{
    const auto from = analysis::readFloatPair(request, "from");
    const auto to = analysis::readFloatPair(request, "to");
    const int level = smoothingLevel(ptreeExtension::getFloatOrNaN(request, "tol"));
    if (ptreeExtension::getBool(request, "newFile")) {
        // The copies are smoothed; the originals stay as they are.
        std::vector<int> copies;
        for (const int id : ids) {
            const int copy = deriveDataSet(handle, element, id, " smooth", false);
            if (copy >= 0)
                copies.push_back(copy);
        }
        // Ids whose copy could not be made are dropped, so only copies are smoothed.
        ids = std::move(copies);
    }
    // Only data containers are smoothed; an id with only a filter, or with nothing bound, is
    // passed over.
    for (const int id : ids)
        if (const auto data = analysis::sourceOf(m_project, *element, id).data)
            data->smooth(from, to, 0, level);
    if (!SQLiteDatabase::getInstance().saveProject(m_project))
        throw std::runtime_error(kSaveFailed);
    pushToAll(CFrontendMessage::fromText(kRecalculated, analysis::kNoticeCode, analysis::kNoticeKind));
}

// Fills each listed data set linearly between min and max. It answers as dropVolume the step
// returned by the last data set filled, or 0 when none was.
ptree CZelDIMSessionInfo::fillDataSetsLinear(database::CVisualElement& element, const std::vector<int>& ids,
                                             const ptree& request)
{
    const float min = ptreeExtension::getFloatOrNaN(request, "min");
    const float max = ptreeExtension::getFloatOrNaN(request, "max");
    float step = 0.0f;
    for (const int id : ids) {
        auto data = analysis::sourceOf(m_project, element, id).data;
        if (!data) {
            // A data set nobody has bound yet gets a container of its own.
            const auto file = std::dynamic_pointer_cast<database::DataPool>(m_project.getFileById(id));
            if (file)
                data = std::dynamic_pointer_cast<core::CDataContainer>(
                    m_measurementManager.createDataContainer("temporContainer", file));
        }
        // A data set that is neither bound nor a data file of the project is skipped.
        if (data)
            step = data->fillLinear(min, max);
    }
    if (!SQLiteDatabase::getInstance().saveProject(m_project))
        throw std::runtime_error(kSaveFailed);
    ptree answer;
    answer.put("dropVolume", step);
    return answer;
}

// Fits a formula to the listed data sets and answers the fitted parameters by name. An empty
// formula answers an empty tree with nothing saved or pushed, and an iteration limit that is
// missing or below 1 refuses the request. Plain data sets are fitted on " fitting" copies. Once a
// listed data set is shown over an x data set, the filter path is taken instead.
ptree CZelDIMSessionInfo::fitDataSets(const ConnectionHandle& handle,
                                      const std::shared_ptr<database::CVisualElement>& element,
                                      const std::vector<int>& ids, const ptree& request)
{
    ptree answer;
    const std::string formula = ptreeExtension::getString(request, "formula.sFormula");
    if (formula.empty())
        return answer;
    const auto iterationLimit = request.get_optional<int>("iteration");
    if (!iterationLimit || *iterationLimit < 1)
        throw AnalysisRefused("no iteration limit");
    const float tolerance = ptreeExtension::getFloatOrNaN(request, "error");
    const int modelIndex = ptreeExtension::getInt(request, "index");
    // A formula that cannot be read is told before any copy is made.
    mathcore::CMathCore().setFormula(formula);

    std::map<std::string, float> parameters;
    std::vector<int> copies;
    bool pairs = false;
    for (const int id : ids) {
        if (!element->getDataset(id).xAxisIds.empty()) {
            // Data sets shown over another one are fitted through their filters.
            pairs = true;
            break;
        }
        const int copy = deriveDataSet(handle, element, id, " fitting", true);
        if (copy >= 0)
            copies.push_back(copy);
    }
    if (!pairs) {
        // Each fit overwrites parameters, so the answer carries the parameters of the last data
        // set fitted.
        for (const int id : copies)
            if (const auto data = analysis::sourceOf(m_project, *element, id).data)
                parameters = data->fitFormula(formula, *iterationLimit, modelIndex, tolerance, &std::cout);
    } else {
        for (const int id : ids) {
            const auto source = analysis::sourceOf(m_project, *element, id);
            if (!source.filter)
                continue;
            mathcore::MultiChannelDataRange pairs;
            // The rows are copied before fitFormula so they can be put back once deriveFittedPairs
            // has stored the fitted copy.
            source.filter->getStore().copyRange(0, source.filter->getCount(), pairs);
            parameters = source.filter->fitFormula(formula, *iterationLimit, modelIndex, tolerance, &std::cout);
            deriveFittedPairs(handle, element, id, *source.filter);
            // The source's display keeps its own pairs beside the fitted copy.
            if (pairs.count > 0 && pairs.x && pairs.y && pairs.channelCount >= 2)
                source.filter->getStore().replaceValues(0, pairs.count,
                                                        {{-1, pairs.x}, {0, pairs.y[0]}, {1, pairs.y[1]}});
        }
    }

    if (!SQLiteDatabase::getInstance().saveProject(m_project))
        throw std::runtime_error(kSaveFailed);
    pushToAll(CFrontendMessage::fromText(kRecalculated, analysis::kNoticeCode, analysis::kNoticeKind));
    // The separator '\x01' keeps a parameter name with a dot, such as "a.b", as one key instead of
    // a nested path.
    for (const auto& [name, value] : parameters)
        answer.put(ptree::path_type(name, '\x01'), value);
    return answer;
}

// Stores the filter's fitted channel as a new data set over the source's x data set and binds it.
// Returns false, with nothing stored, when the source is not a stored data set of this user, or
// when the filter lacks rows, x values or a second y channel.
bool CZelDIMSessionInfo::deriveFittedPairs(const ConnectionHandle& handle,
                                           const std::shared_ptr<database::CVisualElement>& element, int sourceId,
                                           core::CXAxisFilter& filter)
{
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    const std::unique_ptr<database::DBFile> stored = db.loadFile(sourceId, getUserId());
    if (!dynamic_cast<database::DataPool*>(stored.get()))
        return false;
    // The filter's rows in time order: the fitted curve over the sample time,
    // which pairs with the x data set as the source did.
    mathcore::MultiChannelDataRange rows;
    filter.getStore().copyRange(0, filter.getCount(), rows);
    if (rows.count == 0 || !rows.x || rows.channelCount < 2 || !rows.y || !rows.y[1])
        return false;
    std::shared_ptr<database::DataPool> copy(static_cast<database::DataPool*>(stored->clone()));
    copy->setId(-1);
    copy->setName(stored->getName() + " fitting");
    // The copy's samples are x against y[1], replacing the samples it cloned from the source.
    copy->setSamples(rows.x, rows.y[1], rows.count);
    copy->setModified(true);
    if (!db.saveFile(*copy))
        throw std::runtime_error(kSaveFailed);
    m_project.addFile(copy);
    const int id = copy->getId();
    const std::string idText = std::to_string(id);

    database::VEDataset binding = element->getDataset(sourceId);
    binding.fileId = id;
    binding.fileName = copy->getName();
    // The copy is its own y axis and keeps the source's xAxisIds, which the block below reads.
    binding.yAxisIds = idText;
    binding.container.reset();
    {
        const auto lock = element->lockBindings();
        element->addDataset(binding);
        // The source's x data set lists the copy too, so that binding it
        // builds the copy's XY display.
        const int xId = inputLimits::parseIndex(binding.xAxisIds);
        // The x side is changed only when the parsed id is not negative and the binding returned
        // for it really belongs to that file.
        if (xId >= 0) {
            database::VEDataset& xSide = element->getDataset(xId);
            if (xSide.fileId == xId)
                xSide.addYAxisId(idText);
        }
    }
    bindSocket(handle, "dataset", id, idText, id, element->getId(), 0);
    return true;
}
