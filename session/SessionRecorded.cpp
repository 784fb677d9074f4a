// Recorded data of a session: finished recordings become data sets of the
// open project, and stored data sets reach the front end in view windows.
#include "session/Connection.h"
#include "core/containers/CalculatedChannel.h"
#include "core/containers/DataContainer.h"
#include "core/containers/DeviceContainer.h"
#include "core/containers/VirtualDeviceContainer.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "session/FrontendMessage.h"
#include "session/User.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

namespace {

// The message code and kind that sendDataFileRange gives each JSON slice it pushes.
constexpr int kDataPush = 65534;
constexpr int kDataPushKind = 2;
// The sensor id that bindings of calculated channels carry, the same value setTriggerCondition
// checks.
constexpr int kCalculatedSensorId = 256;

bool showsRecordings(int type)
{
    // Only these three element kinds take recordings; storeRecordingOf also skips scopes for
    // calculated channels.
    return type == database::kElementDiagram || type == database::kElementTable || type == database::kElementScope;
}

// The data-set binding that replaces a channel binding once its recording is stored.
database::VEDataset datasetFrom(const database::CChannelFileClass& binding, database::DataPool& file)
{
    // Display settings come from the binding; the id and units come from the file, so the file
    // must already be saved to have its id.
    database::VEDataset dataset;
    dataset.axis.label = binding.axis.label;
    dataset.axis.quantity = binding.axis.quantity;
    dataset.axis.decimals = binding.axis.decimals;
    dataset.color = binding.color;
    dataset.lineType = binding.lineType;
    dataset.width = binding.width;
    dataset.onXAxis = binding.onXAxis;
    dataset.fileId = file.getId();
    dataset.axis.unit = file.getYUnit();
    dataset.axis.unitText = file.getYUnitText();
    return dataset;
}

// The text of one data-set or virtual-channel slice as the front end reads it.
std::string rangeFrame(const std::string& containerName, int elementId, const std::string& slice,
                       const std::string& triggerPart)
{
    // The slice and triggerPart are inserted unchanged, and triggerPart brings its own leading
    // comma; for example, ("c", 3, "[1]", "") gives { "containerid" : "c", "event": 3, "data"
    // :[1]}.
    return "{ \"containerid\" : \"" + containerName + "\", \"event\": " + std::to_string(elementId) +
           ", \"data\" :" + slice + triggerPart + "}";
}

}  // namespace

bool CZelDIMSessionInfo::saveRecordedData()
{
    // Without an open project the recording is not stored.
    if (m_project.getId() < 0)
        return true;
    // Device containers and calculated channels are merged into one set and stored with the XY
    // pass enabled.
    auto containers = m_measurementManager.getDeviceContainers();
    for (const auto& calculated : m_measurementManager.getCalculatedChannels())
        containers.insert(calculated);
    return storeRecordings(containers, true);
}

bool CZelDIMSessionInfo::storeRecordings(const core::CMeasurementManager::ContainerSet& containers, bool withXY)
{
    bool saved = true;
    try {
        std::vector<std::shared_ptr<database::DataPool>> recorded;
        for (const auto& container : containers)
            saved = storeRecordingOf(container, recorded) && saved;
        // XY pairs are stored only once some recording exists, because their data sets name the
        // ids of recorded files.
        if (withXY && !recorded.empty())
            for (const auto& container : m_measurementManager.getVirtualContainers())
                saved = storeXYRecordingOf(container, recorded) && saved;
        // The project is saved even when some file failed.
        saved = SQLiteDatabase::getInstance().saveProject(m_project) && saved;
    } catch (const std::exception& e) {
        std::cout << "session " << m_sessionNumber << ": recorded data not saved: " << e.what() << std::endl;
        saved = false;
    }
    // The result is kept in m_recordingSaved, and a failure is also reported as error 8.
    m_recordingSaved = saved;
    if (!saved)
        onError(8, kSaveFailed);
    return saved;
}

bool CZelDIMSessionInfo::storeRecordingOf(const std::shared_ptr<core::CContainer>& container,
                                          std::vector<std::shared_ptr<database::DataPool>>& recorded)
{
    std::vector<std::shared_ptr<database::DataPool>> files;
    // A calculated channel's one file goes to every binding of it, numbered as the binding.
    bool calculated = false;
    // Device containers yield a file per recorded channel and a calculated channel yields its
    // files; any other container records nothing and counts as success.
    if (auto device = std::dynamic_pointer_cast<core::CDeviceContainer>(container)) {
        device->createDataFiles(files);
    } else if (auto channel = std::dynamic_pointer_cast<core::CCalculatedChannel>(container)) {
        channel->createDataFiles(files);
        calculated = true;
    } else {
        return true;
    }
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    bool saved = true;
    const std::string author = m_user ? m_user->getName() : std::string();
    const auto elements = container->getVisualElements();
    // Each element that gained data sets is saved once, after all of them:
    // a save writes the element's whole list of bindings.
    std::vector<database::CVisualElement*> changed;
    // A file joins the project at its first matching binding only, but it is saved and appended to
    // recorded once for each binding it matches.
    for (const auto& file : files) {
        // The block as recorded, which the saves below store.
        const std::uint64_t recordedBlock = file->getBlockGeneration();
        bool taken = false;
        for (database::CVisualElement* element : elements) {
            if (!element || !showsRecordings(element->getType()) ||
                (calculated && element->getType() == database::kElementScope))
                continue;
            for (auto& binding : element->getChannels()) {
                // Bindings match on container and sensor type; device files must also match the
                // channel index, while a calculated file matches any channel.
                if (binding.container != container || binding.sensorId != file->getSensorType() ||
                    (!calculated && binding.channel != file->getSensorChannelIndex()))
                    continue;
                if (!taken) {
                    m_project.addFile(file);
                    taken = true;
                }
                file->setAuthor(author);
                // An "undefined" color becomes black in the binding and in the file.
                if (binding.color == "undefined")
                    binding.color = "black";
                file->setColor(binding.color);
                if (calculated)
                    file->setSensorChannelIndex(binding.channel);
                saved = db.saveFile(*file) && saved;  // gives the file its id before a binding names it
                recorded.push_back(file);
                // Only streamed bindings gain a data set; a non-streamed match still has its file
                // stored.
                if (binding.isStreamed()) {
                    element->addDataset(datasetFrom(binding, *file));
                    if (std::find(changed.begin(), changed.end(), element) == changed.end())
                        changed.push_back(element);
                }
            }
        }
        // A stored recording keeps its samples in the store, not in memory:
        // they are read from there as those of an opened project are.
        if (taken)
            db.releaseSavedBlock(*file, recordedBlock);
    }
    // Each changed element is saved once, after every file has been handled.
    for (database::CVisualElement* element : changed)
        saved = db.saveFile(*element) && saved;
    // Files that no binding took are dropped here.
    return saved;
}

bool CZelDIMSessionInfo::storeXYRecordingOf(const std::shared_ptr<core::CContainer>& container,
                                            const std::vector<std::shared_ptr<database::DataPool>>& recorded)
{
    auto pairing = std::dynamic_pointer_cast<core::CVirtualDeviceContainer>(container);
    // Only virtual device containers whose name contains "channel" are stored; other containers
    // count as success.
    if (!pairing || pairing->getName().find("channel") == std::string::npos)
        return true;
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    bool saved = true;
    const std::string author = m_user ? m_user->getName() : std::string();
    std::vector<std::shared_ptr<database::DataPool>> files;
    pairing->createDataFiles(files);
    std::shared_ptr<database::DataPool> xyFile;
    // The XY file is the first file whose x axis is not time; it stays null when every file is
    // time-based.
    for (const auto& file : files)
        if (file->getXSensorType() != database::DataPool::kTimeAxisSensorType) {
            xyFile = file;
            break;
        }
    std::vector<int> xIds;
    std::vector<int> yIds;
    const auto elements = pairing->getVisualElements();
    // xIds and yIds are declared outside these loops, so they accumulate over every recorded file
    // and element of this call.
    for (const auto& file : recorded) {
        for (database::CVisualElement* element : elements) {
            if (!element)
                continue;
            auto& virtualChannels = element->getVirtualChannels();
            // The x binding is the first virtual channel on the x axis, and xFile is the
            // time-based recording of that channel, found among the recorded files.
            auto xBinding = std::find_if(virtualChannels.begin(), virtualChannels.end(),
                                         [](const database::VEVirtualChannel& b) { return b.onXAxis; });
            std::shared_ptr<database::DataPool> xFile;
            if (xBinding != virtualChannels.end())
                for (const auto& candidate : recorded)
                    if (candidate->getSensorChannelIndex() == xBinding->channel &&
                        candidate->getSensorType() == xBinding->sensorId &&
                        candidate->getXSensorType() == database::DataPool::kTimeAxisSensorType) {
                        xFile = candidate;
                        break;
                    }
            const int kind = element->getType();
            // Only diagrams and scopes get XY data sets, even though xFile has already been looked
            // up.
            if (kind != database::kElementDiagram && kind != database::kElementScope)
                continue;
            std::vector<database::VEDataset> made;
            for (auto& binding : virtualChannels) {
                if (binding.container != container || binding.sensorId != file->getSensorType() ||
                    binding.channel != file->getSensorChannelIndex())
                    continue;
                database::VEDataset dataset = datasetFrom(binding, *file);
                dataset.axis.min = binding.axis.min;
                dataset.axis.max = binding.axis.max;
                // For a calculated channel, the binding's serial becomes the data set's file name.
                if (binding.sensorId == kCalculatedSensorId)
                    dataset.fileName = binding.serial;
                if (dataset.onXAxis) {
                    // The x-side data set lists every other recorded file as a y id; with recorded
                    // ids 4 and 7 and this file being 4, it gets "7".
                    for (const auto& other : recorded)
                        if (other != file)
                            dataset.addYAxisId(std::to_string(other->getId()));
                    if (xyFile) {
                        xyFile->setXSensorChannelIndex(binding.channel);
                        // Not yet in the project: its y side saves it with the project.
                        if (m_project.containsFile(xyFile))
                            saved = db.saveFile(*xyFile) && saved;
                    }
                    xIds.push_back(dataset.fileId);
                } else {
                    if (xyFile) {
                        xyFile->setAuthor(author);
                        if (binding.color == "undefined")
                            binding.color = "black";
                        xyFile->setColor(binding.color);
                        xyFile->setSensorChannelIndex(binding.channel);
                        if (!m_project.containsFile(xyFile))
                            m_project.addFile(xyFile);
                        saved = db.saveFile(*xyFile) && saved;
                    }
                    // The y-side data set names the time-based x recording, when one was found.
                    if (xFile)
                        dataset.setXAxisIds(std::to_string(xFile->getId()));
                    yIds.push_back(dataset.fileId);
                }
                made.push_back(std::move(dataset));
            }
            // Added after the walk: the walk holds references into the element's lists.
            // A data set the channel's own recording gave the element is replaced, not doubled.
            for (const auto& dataset : made) {
                // getDataset gives a negative fileId when the element has no such data set, so
                // only an existing one is removed before the add.
                if (element->getDataset(dataset.fileId).fileId >= 0)
                    element->removeDataset(dataset.fileId);
                element->addDataset(dataset);
                // The element is saved after each data set it receives.
                saved = db.saveFile(*element) && saved;
            }
            // Rewiring happens only while exactly one x file has been collected; once a second one
            // arrives, later passes skip it.
            if (xIds.size() != 1)
                continue;
            const std::string xId = std::to_string(xIds.front());
            for (database::CVisualElement* other : elements) {
                if (!other || yIds.empty())
                    continue;
                for (int y : yIds) {
                    // Each y data set of every element of the pairing is copied, pointed at the
                    // single x id, replaced, and the element is saved.
                    database::VEDataset copy = other->getDataset(y);
                    if (copy.fileId < 0)
                        continue;
                    copy.setXAxisIds(xId);
                    other->setModified(true);
                    other->removeDataset(y);
                    other->addDataset(copy);
                }
                saved = db.saveFile(*other) && saved;
            }
        }
    }
    return saved;
}

void CZelDIMSessionInfo::sendDataFileRange(const ConnectionHandle& handle, int visualId, int datasetId, float xmin,
                                           float xmax, float ymin, float ymax, float width, float height)
{
    (void)height;  // no container reads it
    // A negative visual id, an unknown element or an unknown connection sends nothing.
    if (visualId < 0)
        return;
    auto element = m_project.getVisualElementById(visualId);
    if (!element)
        return;
    auto connection = findConnection(handle);
    if (!connection)
        return;
    // Pushes go out under the connection mutex, like every push of the session.
    auto push = [this, &connection](const std::string& text) {
        std::lock_guard lock(m_connectionMutex);
        connection->sendMessage(CFrontendMessage::fromText(text, kDataPush, kDataPushKind));
    };

    // A negative dataset id sends the whole element: its stored data sets when it has no virtual
    // channels, and its virtual channels otherwise.
    if (datasetId < 0) {
        if (element->getVirtualChannels().empty()) {
            // The stored series of the element are read in one read of the store.
            SQLiteDatabase::SharedPartReads reads(SQLiteDatabase::getInstance());
            // Copies: the slices below must not hold on to the element's own list.
            const auto datasets = element->getDatasets(std::vector<int>{});
            for (const auto& dataset : datasets) {
                if (!dataset.isStreamed())
                    continue;
                // Each data set is read through the data container named after its file id; a data
                // set without one is skipped.
                auto container = std::dynamic_pointer_cast<core::CDataContainer>(
                    m_measurementManager.getContainer(core::CDataContainer::nameFor(dataset.fileId), true));
                if (!container)
                    continue;
                const std::string slice = container->getDataSlice(1, element, xmin, xmax, ymin, ymax, width);
                std::string triggerPart;
                auto file = std::dynamic_pointer_cast<database::DataPool>(m_project.getFileById(dataset.fileId));
                // A trigger point is appended only when the file's trigger time is not NaN; a time
                // of 1.5 adds , "triggerPoint":1.5 to the frame.
                if (file && !std::isnan(file->getTriggerTime())) {
                    std::ostringstream trigger;
                    trigger << ", \"triggerPoint\":" << file->getTriggerTime();
                    triggerPart = trigger.str();
                }
                push(rangeFrame(container->getName(), visualId, slice, triggerPart));
            }
        } else {
            const auto bindings = element->getVirtualChannels(std::vector<int>{});
            for (const auto& binding : bindings) {
                // Bindings carry no excluded flag in this build; the x channel of an XY pair is never sent alone.
                if (!binding.isStreamed() || binding.isOnXAxis())
                    continue;
                auto container = std::dynamic_pointer_cast<core::CVirtualDeviceContainer>(binding.container);
                if (!container)
                    continue;
                const std::string slice = container->getDataSlice(1, element, xmin, xmax, ymin, ymax, width);
                push(rangeFrame(container->getName(), visualId, slice, std::string()));
            }
        }
        return;
    }

    // A single data set is sent only when the element has it, which a non-negative fileId shows.
    const int fileId = element->getDataset(datasetId).fileId;
    if (fileId < 0)
        return;
    auto container = std::dynamic_pointer_cast<core::CDataContainer>(
        m_measurementManager.getContainer(core::CDataContainer::nameFor(fileId), true));
    if (!container)
        return;
    // Unlike the JSON frames above, a single data set goes out as tagged text; visual id 12 gives
    // <n12>…</n12>.
    const std::string tag = "n" + std::to_string(visualId);
    const std::string text =
        "<" + tag + ">" + container->getDataSlice(1, element, xmin, xmax, ymin, ymax, width) + "</" + tag + ">";
    // The connection mutex is held for the send, as for every push of the session.
    std::lock_guard lock(m_connectionMutex);
    connection->sendText(text);
}
