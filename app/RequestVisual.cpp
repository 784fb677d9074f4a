// Visual element, binding and x-axis commands.
#include "common/InputLimits.h"
#include "app/Request.h"
#include "common/ptreeExtension.h"
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/VisualElement.h"
#include "mathcore/DataBoundaries.h"
#include "mathcore/DataSetDescriptor.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <algorithm>
#include <iostream>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

// One text for every way creation can fail, so the caller cannot tell the causes apart.
constexpr const char* kCreateFailed = "Error Creating Visual Element";
// The merge flags the x-axis command hands to the XY filters: a plain merge at equal x.
constexpr int kCommandMergeFlags = 8;

// A document the project database did not store (for example while another
// program holds the file locked).
CFrontendMessage saveFailed()
{
    // Error 8 is the shared answer for a file or project the database did not store.
    return CFrontendMessage::fromError(8, CZelDIMSessionInfo::kSaveFailed);
}

// Uses the stream's default formatting with six significant digits. For example, 0.1f gives "0.1"
// and 1234567.0f gives "1.23457e+06".
std::string floatText(float value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// -1 when the text is not a decimal number.
int idValue(const std::string& text)
{
    // The whole text must be used. "12" gives 12, while "12a" (2 of 3 characters used), "", and
    // values outside int all give -1.
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        return used == text.size() ? value : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

// What bindsocket and unbindsocket name, read in that order.
struct SocketTarget {
    std::string datatype;
    std::string optid;
    // An id of the project file the socket refers to.
    int channelFileId;
    // The id of the visual element the socket belongs to.
    int visualDbId;
    int sensor;
};

SocketTarget readSocketTarget(const boost::property_tree::ptree& context)
{
    // A braced list is evaluated in order: a refused id is the first one named.
    return {inputLimits::readId(context, "datatype"), inputLimits::readId(context, "optid"),
            ptreeExtension::getInt(context, "channelfileid"), ptreeExtension::getInt(context, "visualdbid"),
            ptreeExtension::getInt(context, "sensor")};
}

// A container with no descriptor, or one that throws, reports 0. Two such containers therefore
// compare as equal rates.
float sampleRateOf(core::CContainer& container)
{
    try {
        if (auto* descriptor = container.getDataSetDescriptorList(0))
            return descriptor->getSampleRate();
    } catch (const std::exception&) {
    }
    return 0.0f;
}

}  // namespace

CFrontendMessage CRequest::getVisualElements(const ptree&)
{
    const auto elements = m_session->getProject().getFilesByType(database::kFileVisualElement);
    // A project without visual elements answers with the bare text "visuals" rather than an empty
    // list.
    if (elements.empty())
        return CFrontendMessage::fromString("visuals", 2);
    ptree list;
    for (const auto& element : elements)
        list.push_back({"", element->getInfoTree()});
    ptree tree;
    tree.add_child("visuals", list);
    return CFrontendMessage::fromTreeDefault(tree);
}

CFrontendMessage CRequest::getVisualsOld(const ptree&)
{
    return CFrontendMessage::fromError(14, "use getVisualElements instead");
}

CFrontendMessage CRequest::createVisualElement(const ptree& context)
{
    // The context is stored and echoed whole.
    inputLimits::checkTreeSize(context);
    std::shared_ptr<database::CVisualElement> element;
    // The answer starts as the whole request. The new id, and the data-file list when there is
    // one, are added to it.
    ptree answer = context;
    try {
        // An unknown kind is refused; it must never end the engine.
        element = SQLiteDatabase::createVisualElement(ptreeExtension::getInt(context, "options.type"));
        if (!element)
            return CFrontendMessage::fromError(14, kCreateFailed);
        // The meta tree is set from the whole context before any data is read.
        element->setMetaTree(context);

        if (!ptreeExtension::getBool(context, "createdatafile")) {
            if (!element->setData(context))
                return CFrontendMessage::fromError(14, kCreateFailed);
        } else {
            const int fileId = ptreeExtension::getInt(context, "options.id");
            // A non-negative id names one file to chart. Otherwise "options.id" is read as a list
            // of data set ids.
            if (fileId >= 0) {
                element = m_session->makeDiagram(fileId, true);
            } else {
                const auto ids = inputLimits::readIdList(context, "options.id", "");
                if (ids.empty())
                    return CFrontendMessage::fromError(14, kCreateFailed);
                element = m_session->makeDiagramForDataSets(ids, true);
                if (element) {
                    ptree files;
                    for (const auto& binding : element->getVirtualChannels()) {
                        ptree item;
                        // A binding without a container is listed with an empty id.
                        item.put("id", binding.container ? binding.container->getName() : std::string());
                        files.push_back({"", item});
                    }
                    answer.add_child("virtualDataFiles", files);
                }
            }
            if (!element)
                return CFrontendMessage::fromError(14, kCreateFailed);
        }
    } catch (const std::exception&) {
        return CFrontendMessage::fromError(14, kCreateFailed);
    }

    auto& project = m_session->getProject();
    // The element joins the project before saving, so the save stores it together with the
    // project.
    project.addFile(element);
    bool saved = false;
    try {
        saved = SQLiteDatabase::getInstance().saveProject(project);
    } catch (const std::exception& e) {
        std::cout << "visual element not saved: " << e.what() << std::endl;
    }
    // A negative id after the save means the element was not stored. It is taken out of the
    // project's file list again, matched by pointer.
    if (element->getId() < 0) {
        // An element that was not stored is not shown either.
        auto files = project.getFiles();
        files.erase(std::remove(files.begin(), files.end(), element), files.end());
        project.setFiles(files);
    }
    if (!saved)
        return saveFailed();
    // With "onemore", the element is stored but the answer carries code 0 and no id.
    if (ptreeExtension::getBool(context, "options.onemore"))
        return CFrontendMessage::fromError(0, "Dont update yet");
    answer.put("id", element->getId());
    return CFrontendMessage::fromTreeDefault(answer);
}

CFrontendMessage CRequest::moveVisualElement(const ptree& context)
{
    const int id = ptreeExtension::getInt(context, "options.id");
    const float width = ptreeExtension::getFloatOrNaN(context, "options.position.width");
    const float start = ptreeExtension::getFloatOrNaN(context, "options.position.height");
    auto element = m_session->getProject().getVisualElementById(id);
    if (!element)
        return CFrontendMessage::fromError(7, "visual not found");
    // A missing width arrives as NaN, which fails this test, so the width is kept. The start is
    // always set, even to NaN.
    if (width > 0.0f)
        element->setXAxisWidth(width);
    element->setXAxisStart(start);
    // The position is reset first. Without "positionIndex", the element keeps the reset position.
    element->resetWindowPosition();
    if (auto position = context.get_child_optional("options.positionIndex"))
        element->setWindowPosition(*position);
    if (!SQLiteDatabase::getInstance().saveFile(element))
        return saveFailed();
    return CFrontendMessage::fromAnswer(0, "Ok");
}

CFrontendMessage CRequest::updateVisualElement(const ptree& context)
{
    inputLimits::checkTreeSize(context);
    const int id = ptreeExtension::getInt(context, "visualdbid");
    auto& project = m_session->getProject();
    auto element = project.getVisualElementById(id);
    if (!element)
        return CFrontendMessage::fromError(14, "file with id " + std::to_string(id) + " not found");
    // A context the element could not read is never stored.
    if (!element->setData(context))
        return CFrontendMessage::fromError(14, "Error Updating Visual Element");
    bool saved = true;
    // Each data set's color is copied into its data pool, so the pool and the element agree.
    for (const auto& binding : element->getDatasets()) {
        auto pool = std::dynamic_pointer_cast<database::DataPool>(project.getFileById(binding.fileId));
        // Bindings whose file is not a DataPool, or that no project file has, are skipped.
        if (!pool)
            continue;
        pool->setColor(binding.color);
        // The save is placed left of the &&, so every pool is saved even after an earlier failure.
        saved = SQLiteDatabase::getInstance().saveFile(pool) && saved;
    }
    saved = SQLiteDatabase::getInstance().saveFile(element) && saved;
    if (!saved)
        return saveFailed();
    return CFrontendMessage::fromAnswer(0, "Ok");
}

CFrontendMessage CRequest::setMarker(const ptree& context)
{
    const int fileId = ptreeExtension::getInt(context, "id");
    const int index = ptreeExtension::getInt(context, "index");
    // Missing value or time arrives as NaN and is passed on as it stands.
    const float value = ptreeExtension::getFloatOrNaN(context, "ch_value");
    const float time = ptreeExtension::getFloatOrNaN(context, "time");
    const int visualId = ptreeExtension::getInt(context, "visualdbid");
    const bool remove = ptreeExtension::getBool(context, "remove");

    auto& project = m_session->getProject();
    auto element = project.getVisualElementById(visualId);
    if (!element)
        return CFrontendMessage::fromError(14, "no visual not valid");
    auto container = std::dynamic_pointer_cast<core::CDataContainer>(element->getDataset(fileId).container);
    if (!container)
        return CFrontendMessage::fromError(14, "id not valid");
    if (remove)
        container->removeValueAt(index, time);
    else
        container->setValueAt(index, value, time);
    // The marker is changed in the element's container. The project file is only marked and saved
    // when the project holds a file with that id.
    if (auto file = project.getFileById(fileId)) {
        file->setModified(true);
        if (!SQLiteDatabase::getInstance().saveFile(file))
            return saveFailed();
    }
    return CFrontendMessage();
}

CFrontendMessage CRequest::setVisualPoints(const ptree& context)
{
    const int visualId = ptreeExtension::getInt(context, "visualID");
    const int maxPoints = ptreeExtension::getInt(context, "maxPoints");
    const float startTimestamp = ptreeExtension::getFloatOrNaN(context, "startTimestamp");
    // The same element can be reached through several device containers, and each visit applies
    // the same values.
    for (const auto& container : m_session->getMeasurementManager().getDeviceContainers()) {
        for (database::CVisualElement* element : container->getVisualElements()) {
            if (!element || element->getId() != visualId)
                continue;
            // Zero, a negative number, or a missing maxPoints leaves the limit as it was. A
            // negative or NaN start does the same for the timestamp.
            if (maxPoints > 0)
                element->setMaxPoints(maxPoints);
            if (startTimestamp >= 0.0f)
                element->setStartTimestamp(startTimestamp);
        }
    }
    return CFrontendMessage();
}

CFrontendMessage CRequest::bindSocket(const ptree& context)
{
    const SocketTarget target = readSocketTarget(context);
    // Only binding reads the duplicate device index. Unbinding names the socket without it.
    const int duplicateIndex = ptreeExtension::getInt(context, "duplicatedeviceindex");
    try {
        return CFrontendMessage::fromString(m_session->bindSocket(m_handle, target.datatype, target.sensor, target.optid,
                                                                  target.channelFileId, target.visualDbId,
                                                                  duplicateIndex),
                                            5);
    } catch (const std::exception& e) {
        // The front end reads the exception text as it stands.
        return CFrontendMessage::fromString(std::string("{\"error\": -1, \"message\": ") + e.what() + "}", 5);
    }
}

CFrontendMessage CRequest::unbindSocket(const ptree& context)
{
    const SocketTarget target = readSocketTarget(context);
    try {
        m_session->unbindSocket(m_handle, target.datatype, target.sensor, target.optid, target.channelFileId,
                                target.visualDbId);
    } catch (const std::exception& e) {
        // The answer names the optid that failed, along with the exception text.
        return CFrontendMessage::fromError(14, "unbindsocket " + target.optid + " failed. " + e.what());
    }
    return CFrontendMessage::fromAnswer(0, "Ok");
}

CFrontendMessage CRequest::setXAxis(const ptree& context)
{
    const int elementId = ptreeExtension::getInt(context, "dbid");
    const int xChannel = ptreeExtension::getInt(context, "xchannel");
    const std::string xSerial = inputLimits::readId(context, "xdeviceserial");
    const bool isDataFile = ptreeExtension::getBool(context, "isDataFile");
    auto element = m_session->getProject().getVisualElementById(elementId);
    // An unknown element, like every path of the channel branch, gets the empty text as its
    // answer.
    if (!element)
        return CFrontendMessage::fromString("", 5);

    if (!isDataFile) {
        // Only the first binding with this channel and serial is placed on the x axis.
        for (auto& binding : element->getChannels()) {
            if (binding.channel == xChannel && binding.serial == xSerial) {
                {
                    // The containers' stream loops read the bindings under this lock.
                    const auto lock = element->lockBindings();
                    binding.onXAxis = true;
                }
                element->setModified(true);
                m_session->setXAxisChannel(binding, element);
                break;
            }
        }
        return CFrontendMessage::fromString("", 5);
    }

    const bool checked = ptreeExtension::getBool(context, "monotonychecked");
    const int merge = ptreeExtension::getInt(context, "merge");
    // An id that names no data set of the element changes nothing.
    if (element->getDataset(xChannel).fileId < 0)
        return CFrontendMessage::fromString("", 5);
    database::VEDataset& xSide = element->getDataset(xChannel);
    // This is a snapshot taken before any changes. The loops below change the element's data sets
    // through getDataset while reading it.
    const std::vector<database::VEDataset> bindings = element->getDatasets();

    ptree answer;
    // Unchecked requests only report problems. If the x data set is not ascending, or any data set
    // differs from it in rate or count, the report is returned and nothing changes. A missing x
    // container counts as not ascending.
    if (!checked) {
        bool differentRate = false;
        bool differentSize = false;
        bool ascending = false;
        if (auto xContainer = xSide.container) {
            ascending = xContainer->isXAscending();
            const float xRate = sampleRateOf(*xContainer);
            const unsigned xCount = xContainer->getCount();
            for (const auto& binding : bindings) {
                if (!binding.container)
                    continue;
                differentRate |= sampleRateOf(*binding.container) != xRate;
                // Example: an x set with 100 samples and a y set with 80 sets diffrentSize to
                // true.
                differentSize |= binding.container->getCount() != xCount;
            }
        }
        answer.put("monotony", ascending ? "true" : "false");
        answer.put("diffrentSamplerate", differentRate ? "true" : "false");
        answer.put("diffrentSize", differentSize ? "true" : "false");
        if (!ascending || differentRate || differentSize)
            return CFrontendMessage::fromTreeDefault(answer);
    }

    const std::string xIdText = std::to_string(xSide.fileId);
    for (const auto& binding : bindings) {
        // Every other data set becomes a y id of the x side. Every data set, including the x one
        // itself, records the x id as its x axis.
        if (binding.fileId != xSide.fileId) {
            xSide.addYAxisId(std::to_string(binding.fileId));
            xSide.setMergeMode(merge);
        }
        database::VEDataset& own = element->getDataset(binding.fileId);
        own.setXAxisIds(xIdText);
        own.setMergeMode(merge);
    }
    xSide.setMergeMode(merge);
    xSide.onXAxis = true;
    // One filter per y data set: each listed data set is paired with the x one.
    for (const auto& binding : bindings)
        if (binding.fileId != xSide.fileId)
            m_session->setXAxisDataset(xSide, element, binding.fileId, kCommandMergeFlags);

    // Returns false for a negative id, such as one idValue refused, or for a data set without a
    // container.
    auto boundariesOf = [&element](int fileId, mathcore::DataBoundaries& out) {
        auto container = element->getDataset(fileId).container;
        if (fileId < 0 || !container)
            return false;
        out = container->getBoundaries();
        return true;
    };
    ptree files;
    for (const auto& binding : element->getVirtualChannels()) {
        // Lists only calculated channels that are not on the x axis and whose y id the x side
        // names.
        if (binding.onXAxis || !xSide.hasYAxisId(binding.yAxisIds))
            continue;
        std::string boundaries = "{";
        mathcore::DataBoundaries values;
        // The x data set's own value range (maxY and minY) is sent as the pair's maxX and minX.
        if (boundariesOf(idValue(binding.xAxisIds), values))
            boundaries += "\"maxX\": " + floatText(values.maxY) + ",\"minX\": " + floatText(values.minY) + ",";
        if (boundariesOf(idValue(binding.yAxisIds), values))
            boundaries += "\"maxY\": " + floatText(values.maxY) + ",\"minY\": " + floatText(values.minY);
        // When both ranges are known, the text reads {"maxX": 5,"minX": 0,"maxY": 2.5,"minY": -1}.
        boundaries += "}";
        ptree item;
        item.put("idYAxis", binding.yAxisIds);
        item.put("idXAxis", binding.xAxisIds);
        item.put("containerid", binding.container ? binding.container->getName() : std::string());
        item.put("boundaries", boundaries);
        files.push_back({"", item});
    }
    // "files" is always added, even when no channel matched.
    answer.add_child("files", files);
    element->setModified(true);
    if (!SQLiteDatabase::getInstance().saveFile(element))
        return saveFailed();
    return CFrontendMessage::fromTreeDefault(answer);
}
