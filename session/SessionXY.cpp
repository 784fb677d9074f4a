// XY displays: one x-axis filter per y series of an element whose x axis is
// a stored data set or a live channel, and stored pairings opened again.
#include "common/UnitText.h"
#include "core/Device.h"
#include "core/Sensor.h"
#include "core/ZelPhysics.h"
#include "core/containers/DataContainer.h"
#include "core/containers/DeviceContainer.h"
#include "core/containers/XAxisFilter.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataRange.h"
#include "session/ZelDIMSessionInfo.h"

#include <algorithm>
#include <map>

namespace {

// Sensor id that marks a calculated channel in sideOf.
constexpr int kCalculatedSensorId = 256;
// Merge flags used when neither the caller nor the x binding gives non-negative flags, and always
// for scope elements.
constexpr int kScopeMergeFlags = 8;

// True when the element's exact pointer is among the container's visual elements; null entries
// never match.
bool boundTo(const core::CContainer& container, const database::CVisualElement* element)
{
    for (const database::CVisualElement* bound : container.getVisualElements())
        if (bound && bound == element)
            return true;
    return false;
}

// All samples of a stored data set, read afresh from its project document.
void readStored(database::DBProjectFile& project, int fileId, mathcore::MultiChannelDataRange& range)
{
    auto file = project.getFileById(fileId);
    // A missing file leaves the range as it was, empty for the callers here.
    if (!file)
        return;
    core::CDataContainer temp("temp", file);
    temp.copyAllData(range);
}

// Where a live channel sits in its container's rows and the texts it brings.
struct ChannelSide {
    // Stays -1 when no row can be found, e.g. for a non-device container or a device without
    // sensor.
    int position = -1;
    int mode = 0;
    std::string unitText;
    std::string sensorTypeText;
    bool calculated = false;
};

// Calculated channels take their row straight from the binding and their texts from the
// container's first descriptor. Other channels take the binding's unit text, and the sensor mode
// and active row position from the device's sensor.
ChannelSide sideOf(const database::VEChannel& binding)
{
    ChannelSide side;
    if (binding.sensorId == kCalculatedSensorId) {
        side.calculated = true;
        side.position = binding.channel;
        if (binding.container) {
            try {
                if (const auto* d = binding.container->getDataSetDescriptorList(0)) {
                    side.unitText = d->getUnitText();
                    side.sensorTypeText = d->getSensorTypeText();
                }
            } catch (const std::exception&) {
                // A calculated channel without descriptor brings no texts.
            }
        }
        return side;
    }
    side.unitText = binding.unitText;
    if (auto* device = dynamic_cast<core::CDeviceContainer*>(binding.container.get()))
        if (core::CSensor* sensor = device->getSensor()) {
            side.mode = sensor->getSensorMode();
            side.position = sensor->getActiveChannelPosition(binding.channel);
        }
    return side;
}

// Appends the two sides of a pairing; sides of that pairing the element kept
// from an earlier session (stored without their filter) give way to them.
void addPairing(database::CVisualElement& element, const database::VEVirtualChannel& ySide,
                const database::VEVirtualChannel& xSide)
{
    // Held over the whole erase and both adds, so stream loops never see the pairing half
    // replaced.
    const auto lock = element.lockBindings();
    auto& virtualChannels = element.getVirtualChannels();
    const std::string key = ySide.getKey();
    // Only entries without a container are dropped; a live pairing with the same key stays in the
    // list.
    virtualChannels.erase(std::remove_if(virtualChannels.begin(), virtualChannels.end(),
                                         [&key](const database::VEVirtualChannel& v) {
                                             return !v.container && v.getKey() == key;
                                         }),
                          virtualChannels.end());
    element.addVirtualChannel(ySide);
    element.addVirtualChannel(xSide);
}

}  // namespace

// For each y dataset with file id yFileId that is not on the x axis and is listed among the x
// binding's y axis ids, it does one of three things. It merges into a filter already bound to the
// element, reuses an unbound filter of the same name, or creates and registers a new one. It then
// adds a virtual y/x pair to the element and merges both data sets into the filter.
void CZelDIMSessionInfo::setXAxisDataset(database::VEDataset& xBinding,
                                         const std::shared_ptr<database::CVisualElement>& element, int yFileId,
                                         int mergeFlags)
{
    if (!element || !xBinding.container)
        return;
    // E.g. mergeFlags -1 with mergeMode 4 gives 4 on a plain element and 8 on a scope; mergeFlags
    // 2 gives 2 unless the element is a scope.
    int flags = mergeFlags < 0 ? xBinding.mergeMode : mergeFlags;
    if (flags < 0 || element->getType() == database::kElementScope)
        flags = kScopeMergeFlags;
    const auto xContainer = xBinding.container;
    const int xId = xBinding.fileId;

    auto& datasets = element->getDatasets();
    for (std::size_t i = 0; i < datasets.size(); ++i) {
        database::VEDataset& ySide = datasets[i];
        if (!ySide.container || ySide.onXAxis || ySide.fileId != yFileId ||
            !xBinding.hasYAxisId(std::to_string(ySide.fileId)))
            continue;
        const auto yContainer = ySide.container;
        const int yId = ySide.fileId;
        // E.g. yId 7 with container "data7" lacks "v7", so the name becomes "v7dataset7". A
        // container already named with "v7" keeps its own name.
        const std::string own = "v" + std::to_string(yId);
        const std::string name =
            yContainer->getName().find(own) != std::string::npos ? yContainer->getName() : own + "dataset" + std::to_string(yId);
        auto existing = m_measurementManager.findContainer(name, true, false);

        mathcore::DataSetDescriptor descriptor;
        descriptor.setSampleRate(m_measurementManager.getMeasuringRateInHz());
        descriptor.setUnit(ySide.axis.unit);
        descriptor.setXUnit(xBinding.axis.unit);
        descriptor.setSensorChannelIndex(yId);
        descriptor.setXSensorChannelIndex(xId);
        descriptor.setSensorType(yId);
        descriptor.setXSensorType(xId);
        // A container already present under the name makes the descriptor carry yId as name text
        // id and xId as sensor mode. A new one takes both sensor modes from the bindings.
        if (existing) {
            descriptor.setNameTextId(yId);
            descriptor.setSensorMode(xId);
            descriptor.setXSensorMode(-1);
        } else {
            descriptor.setNameTextId(-1);
            descriptor.setSensorMode(ySide.mode);
            descriptor.setXSensorMode(xBinding.mode);
        }

        mathcore::MultiChannelDataRange xRange;
        mathcore::MultiChannelDataRange yRange;
        // A sorted y container whose filter exists is filled from the project files. Otherwise
        // both ranges are copied from the live containers.
        if (existing && yContainer->isSorted()) {
            readStored(m_project, xId, xRange);
            readStored(m_project, yId, yRange);
        } else {
            xContainer->copyAllData(xRange);
            yContainer->copyAllData(yRange);
        }
        // The x data set's values become the filter's x channel.
        xRange.xChannel = 0;
        // -1 marks that the y range brings no x channel of its own.
        yRange.xChannel = -1;

        // A filter already tied to this element only gets the new data, and only if it is a
        // virtual device container. No second pair is added.
        if (existing && boundTo(*existing, element.get())) {
            if (dynamic_cast<core::CVirtualDeviceContainer*>(existing.get()))
                existing->mergeData(xRange, yRange, descriptor, static_cast<unsigned>(flags));
            continue;
        }
        std::shared_ptr<core::CXAxisFilter> filter = std::dynamic_pointer_cast<core::CXAxisFilter>(existing);
        // An existing container of another type under the same name does not stop a new filter of
        // that name being registered.
        if (!filter) {
            filter = std::make_shared<core::CXAxisFilter>(name, descriptor);
            m_measurementManager.addVirtualContainer(filter);
        }
        filter->setDataListener(this);
        filter->addVisualElement(element);

        database::VEVirtualChannel yVirtual(ySide);
        database::VEVirtualChannel xVirtual(xBinding);
        // Both sides share the filter, its name as key, the same axis ids and the filter's buffer
        // index function, which ties them into one pair.
        for (auto* side : {&yVirtual, &xVirtual}) {
            side->container = filter;
            side->key = name;
            side->xAxisIds = std::to_string(xId);
            side->yAxisIds = std::to_string(yId);
            side->bufferIndexes = filter->getBufferIndexesFunction();
        }
        // The pair is what the element shows, also when its y data set was hidden by an earlier pairing.
        yVirtual.streamed = true;
        yVirtual.dataSink = filter->getYSourceCallback(yId);
        xVirtual.dataSink = filter->getXSourceCallback(xId);
        xVirtual.onXAxis = true;
        addPairing(*element, yVirtual, xVirtual);
        {
            const auto lock = element->lockBindings();
            // The list may have moved: the bindings are found again.
            datasets[i].streamed = false;
            xBinding.streamed = false;
        }
        // Both source containers learn the element only after its bindings are in place; the merge
        // comes last, once the pair can show it.
        yContainer->addVisualElement(element);
        xContainer->addVisualElement(element);
        filter->mergeData(xRange, yRange, descriptor, static_cast<unsigned>(flags));
    }
}

// Pairs every other live channel of the element with the x channel through a new filter named from
// the y channel. Channels that already have such a filter are skipped. Every device container is
// set to state 3 for the duration and returned to its prior state, also when an exception is
// thrown.
void CZelDIMSessionInfo::setXAxisChannel(database::VEChannel& xBinding,
                                         const std::shared_ptr<database::CVisualElement>& element)
{
    // The containers' threads hold still while the filters are wired; each
    // gets its own state back afterwards, so a running recording goes on.
    std::map<std::shared_ptr<core::CContainer>, int> prior;
    for (const auto& container : m_measurementManager.getDeviceContainers()) {
        prior.emplace(container, container->getState());
        container->setState(3);
    }
    auto restore = [this, &prior] {
        for (const auto& container : m_measurementManager.getDeviceContainers()) {
            auto found = prior.find(container);
            // A container that was not listed at the start has no prior state and is set to 0.
            container->setState(found == prior.end() ? 0 : found->second);
        }
    };
    try {
        if (element && xBinding.container) {
            auto& channels = element->getChannels();
            for (std::size_t i = 0; i < channels.size(); ++i) {
                database::VEChannel& ySide = channels[i];
                if (!ySide.container || ySide.onXAxis || &ySide == &xBinding)
                    continue;
                // E.g. sensor 12, channel 3 in container "dev1" gives "v123dev1".
                const std::string name = "v" + std::to_string(ySide.sensorId) + std::to_string(ySide.channel) +
                                         ySide.container->getName();
                // An existing filter of that name means the channel is already paired, so calling
                // again adds no duplicates.
                if (m_measurementManager.findContainer(name, true, false))
                    continue;
                const ChannelSide y = sideOf(ySide);
                const ChannelSide x = sideOf(xBinding);

                mathcore::DataSetDescriptor descriptor(ySide.unit, xBinding.unit, ySide.channel, xBinding.channel, -1,
                                                       y.mode, x.mode, ySide.sensorId, xBinding.sensorId);
                // Only non-empty texts overwrite what the descriptor's constructor set.
                auto setIfAny = [](const std::string& text, void (mathcore::DataSetDescriptor::*setter)(const std::string&),
                                   mathcore::DataSetDescriptor& d) {
                    if (!text.empty())
                        (d.*setter)(text);
                };
                setIfAny(xBinding.axis.label, &mathcore::DataSetDescriptor::setXName, descriptor);
                setIfAny(ySide.axis.label, &mathcore::DataSetDescriptor::setName, descriptor);
                setIfAny(y.unitText, &mathcore::DataSetDescriptor::setUnitText, descriptor);
                setIfAny(x.unitText, &mathcore::DataSetDescriptor::setXUnitText, descriptor);
                // Sensor type texts are copied only for calculated channels, the only case where
                // sideOf fills them.
                if (y.calculated)
                    setIfAny(y.sensorTypeText, &mathcore::DataSetDescriptor::setSensorTypeText, descriptor);
                if (x.calculated)
                    setIfAny(x.sensorTypeText, &mathcore::DataSetDescriptor::setXSensorTypeText, descriptor);
                descriptor.setSampleRate(m_measurementManager.getMeasuringRateInHz());

                auto filter = std::make_shared<core::CXAxisFilter>(name, descriptor);
                filter->addVisualElement(element);
                filter->setDataListener(this);
                filter->setRate(m_measurementManager.getMeasuringRateInHz());
                m_measurementManager.addVirtualContainer(filter);

                // The containers' stream loops read the bindings under this lock.
                auto bindingsLock = element->lockBindings();
                database::VEVirtualChannel yVirtual(ySide);
                yVirtual.streamed = true;
                // The position comes from sideOf and is -1 when no sensor row was found.
                yVirtual.dataSink = filter->getYSourceCallback(y.position);
                ySide.streamed = false;
                // Empty keys fall back to the container names, and those keys become the axis ids
                // of both sides.
                if (ySide.key.empty())
                    ySide.key = ySide.container->getName();
                if (xBinding.key.empty())
                    xBinding.key = xBinding.container->getName();
                database::VEVirtualChannel xVirtual(xBinding);
                xVirtual.dataSink = filter->getXSourceCallback(x.position);
                for (auto* side : {&yVirtual, &xVirtual}) {
                    side->container = filter;
                    side->key = name;
                    side->yAxisIds = ySide.key;
                    side->xAxisIds = xBinding.key;
                    side->bufferIndexes = filter->getBufferIndexesFunction();
                }
                addPairing(*element, yVirtual, xVirtual);
                // The lock covers only the binding edits; the containers are told of the element
                // after it is released.
                bindingsLock.unlock();
                ySide.container->addVisualElement(element);
                xBinding.container->addVisualElement(element);
                // A filter made while recording records from now on.
                if (m_measurementManager.getState() == 1)
                    filter->start();
            }
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

// Rebuilds an x-axis filter from a stored data pool and registers it. It sets the element's x axis
// from the pair's bounds and adds one virtual channel for it. It returns the filter, or nullptr
// when the file is missing or is not a data pool.
std::shared_ptr<core::CContainer> CZelDIMSessionInfo::openStoredPairing(
    const std::string& name, int fileId, const std::shared_ptr<database::CVisualElement>& element)
{
    auto pool = std::dynamic_pointer_cast<database::DataPool>(m_project.getFileById(fileId));
    if (!pool)
        return nullptr;  // the pairing's file is gone: nothing to open
    mathcore::DataSetDescriptor descriptor(pool->getYUnit(), pool->getXUnit(), pool->getSensorChannelIndex(),
                                           pool->getXSensorChannelIndex(), -1, pool->getSampleRate(),
                                           pool->getSensorMode(), pool->getXSensorMode(), pool->getSensorType(),
                                           pool->getXSensorType());
    auto filter = std::make_shared<core::CXAxisFilter>(name, descriptor);
    filter->loadFromDataFile(*pool);
    filter->addVisualElement(element);
    filter->setDataListener(this);
    m_measurementManager.addVirtualContainer(filter);

    mathcore::DataBoundaries b;
    // An empty filter leaves the bounds default-constructed instead of asking for pair bounds.
    if (filter->getCount() > 0)
        b = filter->getPairBoundaries(filter->getXBufferIndex(), filter->getYBufferIndex());

    const std::string idText = std::to_string(pool->getId());
    database::VEDataset dataset;
    dataset.fileId = pool->getId();
    dataset.yAxisIds = idText;
    dataset.xAxisIds = idText;
    dataset.key = name;
    dataset.fileName = pool->getName();
    dataset.axis.min = b.minY;
    dataset.axis.max = b.maxY;
    // The stored y sensor type text is preferred; without it the label is the text of the y unit
    // code.
    dataset.axis.label =
        pool->getStrYSensorType().empty() ? unitToString(pool->getYUnit()) : pool->getStrYSensorType();
    dataset.axis.quantity =
        descriptor.getUnitText().empty() ? getSensorTypeSymbol(descriptor.getUnit()) : descriptor.getUnitText();
    dataset.axis.unitText = pool->getYUnitText();
    dataset.axis.unit = pool->getYUnit();
    dataset.axis.decimals = 6;
    dataset.color = pool->getColorString();
    dataset.width = 2;
    dataset.mergeMode = 128;
    dataset.container = filter;

    database::ChannelAxis xAxis;
    xAxis.min = b.minX;
    xAxis.max = b.maxX;
    xAxis.quantity =
        descriptor.getXUnitText().empty() ? getSensorTypeSymbol(descriptor.getXUnit()) : descriptor.getXUnitText();
    xAxis.unit = pool->getXUnit();
    xAxis.decimals = 6;
    // This replaces any x axis the element had before.
    element->setXAxis(xAxis);

    database::VEVirtualChannel pairing(dataset);
    pairing.container = filter;
    pairing.key = name;
    pairing.onXAxis = false;
    // The lock is taken only for adding the pairing, after the filter is fully set up.
    const auto lock = element->lockBindings();
    element->addVirtualChannel(pairing);
    return filter;
}
