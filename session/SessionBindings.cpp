// Binding device channels and stored data sets to the visual elements of a
// connection, and undoing such bindings.
#include "session/Connection.h"
#include "core/Adapter.h"
#include "core/Device.h"
#include "core/Sensor.h"
#include "core/Trigger.h"
#include "core/containers/CalculatedChannel.h"
#include "core/containers/Container.h"
#include "core/containers/DataContainer.h"
#include "core/containers/DeviceContainer.h"
#include "core/containers/XAxisFilter.h"
#include "database/DeviceSettings.h"
#include "database/ProjectSettings.h"
#include "database/VisualElement.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// A plain substring test; an empty part is found in any text.
bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// Prefix of a container name as binding forms it from the datatype.
std::string bindPrefix(const std::string& datatype)
{
    if (!contains(datatype, "channel"))
        return datatype;
    // For example, "tempchannel" and "channel" give "channel", "calculatedchannel" stays, and
    // "dataset" or "tempdataset" come back unchanged.
    return contains(datatype, "calculated") ? "calculatedchannel" : "channel";
}

// Unbinding keeps a "v..." channel datatype (an XY display) as its own prefix.
std::string unbindPrefix(const std::string& datatype)
{
    // For example, "vchannel" stays as it is, while "tempchannel" becomes "channel" as it does in
    // binding.
    if (contains(datatype, "channel") && !datatype.empty() && datatype.front() == 'v')
        return datatype;
    return bindPrefix(datatype);
}

// A stored XY data set is named "v" + digits + "dataset" + digits. A plain
// scan: a regular expression recurses per character on long input.
bool isXYDatasetName(const std::string& text)
{
    static const std::string kMiddle = "dataset";
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // For example, "v12dataset7" and "vdataset" match, while "v12data", "dataset7" and
    // "v1dataset7x" do not; both digit runs may be empty.
    if (text.empty() || text.front() != 'v')
        return false;
    std::size_t i = 1;
    while (i < text.size() && isDigit(text[i]))
        ++i;
    if (text.compare(i, kMiddle.size(), kMiddle) != 0)
        return false;
    for (i += kMiddle.size(); i < text.size(); ++i)
        if (!isDigit(text[i]))
            return false;
    return true;
}

// Counts the entries of getVisualElements that are not null; unbinding treats 0 as no element
// left.
std::size_t liveElementCount(const core::CContainer& container)
{
    const auto elements = container.getVisualElements();
    return static_cast<std::size_t>(std::count_if(elements.begin(), elements.end(),
                                                  [](const database::CVisualElement* e) { return e != nullptr; }));
}

// The sensor unit behind a device container as the shared pointer its adapter owns.
std::shared_ptr<core::CSensor> sensorOf(const std::shared_ptr<core::CContainer>& container)
{
    // Walks from container to device to adapter to sensor. A container that is not a device
    // container, or any missing link, gives null.
    auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
    if (!deviceContainer)
        return nullptr;
    auto device = deviceContainer->getDevice();
    if (!device)
        return nullptr;
    auto adapter = device->getAdapter();
    return adapter ? adapter->getSensor() : nullptr;
}

}  // namespace

// Adds the name to the connection's secondary set and, when primary, to its primary set too. An
// unknown handle is ignored, and the connection lock guards both sets.
void CZelDIMSessionInfo::subscribeConnection(const ConnectionHandle& handle, const std::string& name, bool primary)
{
    std::lock_guard lock(m_connectionMutex);
    auto it = m_connections.find(handle);
    if (it == m_connections.end())
        return;
    if (primary)
        it->second->addSubscription(name);
    it->second->addSecondarySubscription(name);
}

// Binds a device channel, calculated channel or stored data set to a connection and, unless
// visualDbId is -1, to a visual element. It creates the container when the measurement manager has
// none. It returns the name the front end should use, or an error code as text: "16" for an
// unknown element, "0" for a data file that has gone, "-1" when no data container could be made,
// and "11" when no device container was obtained.
std::string CZelDIMSessionInfo::bindSocket(const ConnectionHandle& handle, const std::string& datatype, int sensor,
                                           const std::string& optid, int channelFileId, int visualDbId,
                                           int duplicateIndex)
{
    const bool isDataset = contains(datatype, "dataset");
    const std::string prefix = bindPrefix(datatype);
    std::string name;
    // Data sets use optid as the whole name when it is an XY data set name, and prefix plus optid
    // otherwise, such as "dataset42". Channels get a name built from prefix, sensor and optid.
    if (isDataset)
        name = isXYDatasetName(optid) ? optid : prefix + optid;
    else
        name = buildContainerName(prefix, sensor, optid);
    std::string answer = name;

    std::shared_ptr<core::CContainer> container = m_measurementManager.findContainer(name, true, false);

    std::shared_ptr<database::CVisualElement> element;
    if (visualDbId != -1) {
        // A temp datatype gets a temporary element keyed by the container name, with id 0 and one
        // channel binding carrying the container found so far, which may be empty.
        if (contains(datatype, "temp")) {
            element = m_project.getOrCreateTemporaryElement(name);
            element->setId(0);
            database::VEChannel binding;
            binding.sensorId = sensor;
            binding.channel = channelFileId;
            binding.container = container;
            binding.serial = optid;
            binding.duplicateIndex = 0;
            element->addChannel(binding);
        } else {
            element = m_project.getVisualElementById(visualDbId);
            if (!element)
                return "16";
        }
        // The consumer id is the requested id, even for a temporary element whose own id was set
        // to 0.
        element->setConsumerId(visualDbId);
    }

    if (isDataset) {
        if (!container) {
            auto file = m_project.getFileById(channelFileId);
            if (!file) {
                // The data file has gone: the element forgets it for good.
                if (element) {
                    element->removeDataset(channelFileId);
                    if (!SQLiteDatabase::getInstance().saveFile(element))
                        onError(8, kSaveFailed);
                }
                return "0";
            }
            container = m_measurementManager.createDataContainer(name, file);
            if (!container)
                return "-1";
        }
        // Data sets are subscribed as secondary only; channels subscribe as primary below.
        subscribeConnection(handle, name, false);
        container->setDataListener(this);

        if (element) {
            auto& datasets = element->getDatasets();
            const std::string fileIdText = std::to_string(channelFileId);
            database::VEDataset* xSide = nullptr;
            // The x side is the binding on the x axis that lists this file among its y axes.
            for (auto& binding : datasets)
                if (binding.onXAxis && binding.hasYAxisId(fileIdText)) {
                    xSide = &binding;
                    break;
                }
            for (auto& binding : datasets) {
                if (binding.fileId != channelFileId)
                    continue;
                // Y-side bindings take the container. For an x-side binding the container is
                // removed from the manager and reset, so the rate and element registration at the
                // end are skipped.
                if (!binding.onXAxis) {
                    binding.container = container;
                } else if (container) {
                    // The x side of an XY display is fed through its filter, not directly.
                    m_measurementManager.removeContainer(container);
                    container.reset();
                }
            }
            // Without a direct x side, a virtual channel for this file may lead to one through its
            // xAxisIds; only the first such virtual channel is tried.
            if (!xSide) {
                for (const auto& virtualBinding : element->getVirtualChannels()) {
                    if (virtualBinding.channel != channelFileId)
                        continue;
                    for (auto& binding : datasets)
                        if (binding.onXAxis && binding.hasYAxisId(virtualBinding.xAxisIds)) {
                            xSide = &binding;
                            break;
                        }
                    break;
                }
            }
            if (xSide && xSide->fileId != channelFileId && xSide->hasYAxisId(fileIdText)) {
                // This data set is a y series over the x data set xSide.
                if (!xSide->container)
                    if (auto xFile = m_project.getFileById(xSide->fileId))
                        xSide->container =
                            m_measurementManager.createDataContainer(datatype + std::to_string(xSide->fileId), xFile);
                setXAxisDataset(*xSide, element, channelFileId, xSide->mergeMode);
                // The answer becomes the container name of the y-side virtual channel for this
                // file, when one exists.
                for (const auto& virtualBinding : element->getVirtualChannels())
                    if (!virtualBinding.onXAxis && virtualBinding.yAxisIds == fileIdText && virtualBinding.container) {
                        answer = virtualBinding.container->getName();
                        break;
                    }
            } else if (isXYDatasetName(optid)) {
                const auto& virtualChannels = element->getVirtualChannels();
                const bool opened =
                    std::any_of(virtualChannels.begin(), virtualChannels.end(),
                                [&optid](const database::VEVirtualChannel& v) { return v.getKey() == optid; });
                if (!opened)
                    openStoredPairing(optid, channelFileId, element);
            }
        }
    } else if (contains(datatype, "channel")) {
        if (!container) {
            if (contains(datatype, "calculated")) {
                // Empty when the description is unknown: the channel stays
                // registered, but this call binds nothing.
                container = createCalculatedChannel(optid, name, visualDbId);
            } else {
                container = lockDevice(sensor, optid, name);
                // Anything but a device container ends the call with "11" before the settings are
                // touched.
                auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
                if (!deviceContainer)
                    return "11";
                deviceContainer->setTriggerKey(optid);
            }
            if (container)
                container->setDataListener(this);
            // A new channel container records its sensor and duplicate index in the project
            // settings. A failed save is reported through onError and the binding goes on.
            auto settings = getProjectSettings();
            database::DeviceSettings device;
            device.sensorId = sensor;
            device.duplicateIndex = duplicateIndex;
            settings->setDevice(device);
            if (!SQLiteDatabase::getInstance().saveFile(settings))
                onError(8, kSaveFailed);
        } else if (!contains(datatype, "temp") && channelFileId != -1) {
            auto settings = getProjectSettings();
            settings->addChannel(sensor, duplicateIndex, channelFileId);
            if (!SQLiteDatabase::getInstance().saveFile(settings))
                onError(8, kSaveFailed);
        }

        if (container) {
            subscribeConnection(handle, name, true);

            // With a trigger active, a channel that the first trigger has no condition for gets a
            // listening condition on this file id. The first trigger is copied under the trigger
            // lock and used after that lock is released.
            if (hasActiveTrigger()) {
                std::shared_ptr<CTrigger> first;
                {
                    std::lock_guard lock(m_triggerMutex);
                    if (!m_triggers.empty())
                        first = m_triggers.front();
                }
                if (first && !first->getCondition(optid)) {
                    TriggerCondition condition;
                    condition.listen = true;
                    condition.channel = channelFileId;
                    setTriggerCondition(sensor, optid, 1, condition);
                }
            }

            if (!element) {
                // Rebind the bindings that wait for this device in every element.
                for (const auto& file : m_project.getFilesByType(database::kFileVisualElement)) {
                    auto waiting = std::dynamic_pointer_cast<database::CVisualElement>(file);
                    if (!waiting)
                        continue;
                    // By index: the nested binding changes the bindings in place.
                    for (std::size_t i = 0; i < waiting->getChannels().size(); ++i) {
                        const database::VEChannel binding = waiting->getChannels()[i];
                        // Only bindings that wait for this sensor and duplicate index, with no
                        // serial, no container and not on an x axis, are bound. The nested call
                        // gets the waiting element's id and the binding's channel.
                        if (!binding.serial.empty() || binding.container || binding.sensorId != sensor ||
                            binding.duplicateIndex != duplicateIndex || binding.onXAxis)
                            continue;
                        const std::string key = bindSocket(handle, datatype, sensor, optid, binding.channel,
                                                           waiting->getId(), binding.duplicateIndex);
                        // The index is checked again against the list as the nested call left it.
                        if (i < waiting->getChannels().size())
                            waiting->getChannels()[i].setKey(key);
                    }
                }
                // Only the first element with an x-axis binding for this sensor gets the container
                // as its x source; the loop ends there.
                for (const auto& file : m_project.getFilesByType(database::kFileVisualElement)) {
                    auto candidate = std::dynamic_pointer_cast<database::CVisualElement>(file);
                    if (!candidate)
                        continue;
                    auto& channels = candidate->getChannels();
                    auto xAxis = std::find_if(channels.begin(), channels.end(), [sensor](const database::VEChannel& b) {
                        return b.onXAxis && b.sensorId == sensor;
                    });
                    if (xAxis == channels.end())
                        continue;
                    xAxis->serial = optid;
                    xAxis->container = container;
                    setXAxisChannel(*xAxis, candidate);
                    break;
                }
            } else {
                for (auto& binding : element->getChannels()) {
                    if (binding.sensorId != sensor)
                        continue;
                    const bool thisChannel =
                        binding.channel == channelFileId && binding.duplicateIndex == duplicateIndex;
                    // Bindings of this sensor that match channel and duplicate index, and x-axis
                    // bindings still without a container, take this serial and container.
                    if (thisChannel || (binding.onXAxis && !binding.container)) {
                        binding.serial = optid;
                        binding.container = container;
                    }
                }
                // An element with an x-axis binding other than this channel is an XY display.
                auto& channels = element->getChannels();
                auto xAxis = std::find_if(channels.begin(), channels.end(),
                                          [](const database::VEChannel& b) { return b.onXAxis; });
                if (xAxis != channels.end() &&
                    !(xAxis->channel == channelFileId && xAxis->sensorId == sensor &&
                      xAxis->duplicateIndex == duplicateIndex)) {
                    setXAxisChannel(*xAxis, element);
                    // The answer names the XY display by running together "v", the sensor number,
                    // the file id and the container name; sensor 3 and file 5 give "v35" followed
                    // by the name.
                    answer = "v" + std::to_string(sensor) + std::to_string(channelFileId) + name;
                }
            }
        }
    }

    if (container) {
        // Every container this call ends with, new or found, is set to the project's rate.
        container->setRate(getProjectSettings()->getRateInHz());
        if (element) {
            // The element is added to the container and registered with the sensors that feed it;
            // a call without an element skips both.
            container->addVisualElement(element);
            registerVisualWithSensors(element, container);
        }
    }
    return answer;
}

namespace {

// Takes the containers out of an element's bindings under its lock; the
// caller drops them after it, so a container that ends there joins a worker
// that may be waiting for that lock.
void takeContainers(database::CVisualElement& element, std::vector<std::shared_ptr<core::CContainer>>& released)
{
    // Moving the pointers out leaves every binding of the element empty, while released keeps them
    // alive past the lock.
    const auto bindings = element.lockBindings();
    for (auto& binding : element.getChannels())
        released.push_back(std::move(binding.container));
    for (auto& binding : element.getDatasets())
        released.push_back(std::move(binding.container));
    for (auto& binding : element.getVirtualChannels())
        released.push_back(std::move(binding.container));
}

}  // namespace

void CZelDIMSessionInfo::releaseBindings()
{
    // A device container's worker holds the elements it serves for a moment;
    // an element that still held the container could end it on the
    // container's own thread, after the session it reports to had gone.
    std::vector<std::shared_ptr<database::CVisualElement>> elements = m_project.getTemporaryElements();
    for (const auto& file : m_project.getFilesByType(database::kFileVisualElement))
        if (auto element = std::dynamic_pointer_cast<database::CVisualElement>(file))
            elements.push_back(element);
    // released ends at the close of this function, after each element's lock has gone. A container
    // whose last reference it holds therefore ends here, not under a lock.
    std::vector<std::shared_ptr<core::CContainer>> released;
    for (const auto& element : elements)
        takeContainers(*element, released);
}

// Links an element to the sensor units that feed a container. For a calculated channel, each
// source's consumer entry for this container gives a slot, and the channel list at that slot names
// the sensor channels the element now uses; slot 1 with list {0, 2} registers channels 0 and 2.
// Sources without a sensor unit are skipped. A plain device container adds its own sensor.
void CZelDIMSessionInfo::registerVisualWithSensors(const std::shared_ptr<database::CVisualElement>& element,
                                                   const std::shared_ptr<core::CContainer>& container)
{
    if (!element || !container)
        return;
    if (auto* calculated = dynamic_cast<core::CCalculatedChannel*>(container.get())) {
        // The sensors behind its sources serve the element's channels.
        const auto* sources = calculated->getSources();
        for (std::size_t i = 0; sources && i < sources->size(); ++i) {
            auto source = m_measurementManager.findContainer((*sources)[i].name, true, false);
            auto sensor = sensorOf(source);
            if (!sensor)
                continue;
            const auto lists = source->getConsumerChannelLists();
            for (const auto& consumer : source->getConsumers())
                if (consumer.consumer == container && static_cast<std::size_t>(consumer.slot) < lists.size())
                    for (int channel : lists[static_cast<std::size_t>(consumer.slot)])
                        sensor->addChannelUser(channel, element->getId());
            element->addSensor(sensor);
        }
        return;
    }
    if (auto sensor = sensorOf(container))
        element->addSensor(sensor);
}

// Undoes a binding. A missing container only has its name dropped from the manager. With an
// element and a file id, the matching element is unbound and other elements using the same channel
// number are counted. When none is counted, a plain channel clears its bit in the sensor's channel
// mask and a temp channel loses its temporary element.
void CZelDIMSessionInfo::unbindSocket(const ConnectionHandle&, const std::string& datatype, int sensor,
                                      const std::string& optid, int channelFileId, int visualDbId)
{
    const std::string name = buildContainerName(unbindPrefix(datatype), sensor, optid);
    auto container = m_measurementManager.findContainer(name, true, false);
    if (!container) {
        m_measurementManager.removeContainerByName(name);
        return;
    }
    auto removeWithNamesake = [this, &container, &name] {
        m_measurementManager.removeContainer(container);
        // Also removes whatever findContainer returns for the same name with its first flag false.
        m_measurementManager.removeContainer(m_measurementManager.findContainer(name, false, false));
    };

    const auto sensorUnit = sensorOf(container);
    int otherUsers = 0;

    if (visualDbId != -1 && channelFileId != -1) {
        const auto elements = container->getVisualElements();
        if (elements.empty()) {
            removeWithNamesake();
        } else {
            bool handled = false;
            for (database::CVisualElement* element : elements) {
                // A null entry counts as handled while the container still has consumers, so a
                // container that others consume is kept.
                if (!element) {
                    if (!container->getConsumers().empty())
                        handled = true;
                    continue;
                }
                if (element->getId() != visualDbId) {
                    for (const auto& binding : element->getChannels())
                        if (binding.channel == channelFileId)
                            ++otherUsers;
                    continue;
                }
                unbindElement(*element, container, name, datatype, channelFileId, sensorUnit.get());
                handled = true;
            }
            // With no element matched and no consumers behind a null entry, the container is
            // removed from the manager.
            if (!handled)
                removeWithNamesake();
        }
    }

    // Only the exact datatype "dataset" stops listening and drops the container; "tempdataset" and
    // the like keep both.
    if (datatype == "dataset") {
        container->clearDataListener();
        m_measurementManager.removeContainer(container);
    }

    if (otherUsers == 0) {
        // Only file ids 0 to 30 are handled, so 1 << channelFileId stays a positive int; file 3 on
        // mask 0b1111 writes 0b0111.
        if (datatype == "channel" && sensorUnit && channelFileId >= 0 && channelFileId < 31) {
            try {
                const int mask = sensorUnit->readChannelMask();
                sensorUnit->setChannelMask(1, mask & ~(1 << channelFileId));
            } catch (const std::exception&) {
                // The mask stays as the sensor has it.
            }
        } else if (datatype == "tempchannel") {
            // The container's worker may still hold the element for a moment:
            // without its bindings the element cannot end the container there.
            std::vector<std::shared_ptr<core::CContainer>> released;
            // The released containers end when this block closes, after the temporary element is
            // out of the project.
            for (const auto& temporary : m_project.getTemporaryElements())
                if (temporary->getName() == name)
                    takeContainers(*temporary, released);
            m_project.removeTemporaryElement(name);
        }
    }
}

// Removes from one element everything tied to the container. The steps run in this order because
// step 2's loop may change the channel number that step 4 matches data sets by, and step 3 runs
// only when that loop erased something.
void CZelDIMSessionInfo::unbindElement(database::CVisualElement& element,
                                       const std::shared_ptr<core::CContainer>& container, const std::string& name,
                                       const std::string& datatype, int channelFileId, core::CSensor* sensorUnit)
{
    const int elementId = element.getId();
    const std::string containerName = container->getName();

    // 1. The channel binding fed by this container.
    auto& channels = element.getChannels();
    auto bound = std::find_if(channels.begin(), channels.end(), [&](const database::VEChannel& binding) {
        return binding.container == container && binding.channel == channelFileId;
    });
    if (bound != channels.end()) {
        database::VEChannel removed = *bound;
        removed.container.reset();
        element.removeChannel(removed);
    }
    // The sensor forgets this element as a user of the channel even when no channel binding
    // matched.
    if (sensorUnit)
        sensorUnit->removeChannelUser(channelFileId, elementId);

    // 2. Pairings built on this container.
    auto& virtualChannels = element.getVirtualChannels();
    auto& datasets = element.getDatasets();
    auto eraseFirstDataset = [&datasets](int fileId) {
        auto it = std::find_if(datasets.begin(), datasets.end(),
                               [fileId](const database::VEDataset& d) { return d.fileId == fileId; });
        if (it != datasets.end())
            datasets.erase(it);
    };
    // First choice: an x-side virtual channel whose container name contains this container's name.
    auto pairing = std::find_if(virtualChannels.begin(), virtualChannels.end(), [&](const database::VEVirtualChannel& v) {
        return v.container && v.onXAxis && contains(v.container->getName(), containerName.c_str());
    });
    if (pairing == virtualChannels.end()) {
        // Empty texts would name every container.
        pairing = std::find_if(virtualChannels.begin(), virtualChannels.end(), [&](const database::VEVirtualChannel& v) {
            const std::string key = v.getKey();
            return v.onXAxis && ((!key.empty() && contains(containerName, key.c_str())) ||
                                 (!v.xAxisIds.empty() && contains(containerName, v.xAxisIds.c_str())));
        });
    }
    if (pairing != virtualChannels.end()) {
        const std::string xAxisId = pairing->xAxisIds;
        const auto ySeries = std::count_if(virtualChannels.begin(), virtualChannels.end(),
                                           [&xAxisId](const database::VEVirtualChannel& v) {
                                               return !v.onXAxis && v.xAxisIds == xAxisId;
                                           });
        // The pairing and its first data set are removed only while at most one y series uses its
        // x axis. Its filter leaves the manager too once no live element shows it.
        if (ySeries <= 1) {
            auto filter = m_measurementManager.findContainer(pairing->getKey(), true, false);
            if (filter && liveElementCount(*filter) == 0)
                m_measurementManager.removeContainer(filter);
            eraseFirstDataset(pairing->getId());
            virtualChannels.erase(pairing);
            element.setModified(true);
        }
    }
    // On an x-axis filter the channel number goes on as the filter's x source
    // or y buffer once a pairing side is erased.
    auto* filter = dynamic_cast<core::CXAxisFilter*>(container.get());
    int channelNumber = channelFileId;
    int erased = 0;
    for (auto it = virtualChannels.begin(); it != virtualChannels.end();) {
        // A virtual channel matches when its container name contains both the datatype and this
        // container's name, and its channel equals the current channel number.
        const bool matches = it->container && contains(it->container->getName(), datatype.c_str()) &&
                             contains(it->container->getName(), containerName.c_str()) &&
                             it->channel == channelNumber;
        if (!matches) {
            ++it;
            continue;
        }
        const int fileId = it->getId();
        if (filter)
            channelNumber = it->onXAxis ? filter->getXSourceChannel() : filter->getYBufferIndex();
        it = virtualChannels.erase(it);
        eraseFirstDataset(fileId);
        ++erased;
    }
    if (erased > 0)
        element.setModified(true);

    // 3. Without its pairings the element lets go of the container.
    if (erased > 0) {
        container->removeVisualElementsById(elementId);
        // The container and its namesake leave the manager only when no live element and no
        // consumer remain.
        if (liveElementCount(*container) == 0 && container->getConsumers().empty()) {
            m_measurementManager.removeContainer(container);
            m_measurementManager.removeContainer(m_measurementManager.findContainer(name, false, false));
        }
    }

    // 4. Data-set bindings of this channel number.
    for (auto it = datasets.begin(); it != datasets.end();) {
        // Only bindings that carry a container are erased. The data-set container is removed by
        // the binding's key when this element was its last live user.
        if (it->fileId != channelNumber || !it->container) {
            ++it;
            continue;
        }
        auto datasetContainer = it->container;
        if (liveElementCount(*datasetContainer) > 0) {
            datasetContainer->removeVisualElementsById(elementId);
            if (liveElementCount(*datasetContainer) == 0)
                m_measurementManager.removeContainerByName(it->getKey());
        }
        it = datasets.erase(it);
        element.setModified(true);
    }

    // 5. An element without channels gives its sensors back.
    if (element.getChannels().empty()) {
        // With no channel binding left, the element releases its sensors, and the container
        // forgets it even when step 3 did not run.
        element.releaseSensors();
        container->removeVisualElementsById(elementId);
    }
}
