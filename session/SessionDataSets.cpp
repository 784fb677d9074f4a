// Diagrams and tables made from stored data sets of the open project.
#include "session/ZelDIMSessionInfo.h"

#include "common/UnitText.h"
#include "core/ZelPhysics.h"
#include "core/containers/DataContainer.h"
#include "core/containers/XAxisFilter.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/Table.h"
#include "mathcore/DataSetDescriptor.h"
#include "session/Connection.h"
#include "session/FrontendMessage.h"
#include "store/SQLiteDatabase.h"

#include <ctime>
#include <stdexcept>

namespace {

using Pools = std::vector<std::shared_ptr<database::DataPool>>;

// Files whose x sensor type equals this value are treated as time-based; isXYFile is true for
// every other x sensor type, including kCalculatedSensorType.
constexpr int kTimeAxisSensorType = 300;
constexpr int kCalculatedSensorType = 256;
constexpr int kPairingMergeMode = 128;
constexpr int kLineWidth = 2;
constexpr int kDecimals = 6;
constexpr int kNewElementCode = 7;
constexpr int kNewElementKind = 5;

bool isXYFile(const database::DataPool& pool)
{
    return pool.getXSensorType() != kTimeAxisSensorType;
}

// The first channel's descriptor, or a blank one when the container has none.
mathcore::DataSetDescriptor firstDescriptor(core::CContainer& container)
{
    // Any std::exception thrown while reading the descriptor list is swallowed, so a failing
    // container yields the default-constructed descriptor instead of aborting the element.
    try {
        if (const auto* descriptor = container.getDataSetDescriptorList(0))
            return *descriptor;
    } catch (const std::exception&) {
    }
    return {};
}

// The descriptor's own unit text wins; only when it is empty does the symbol of the numeric unit
// stand in, e.g. an empty text with unit u gives getSensorTypeSymbol(u).
std::string quantityOf(const std::string& unitText, int unit)
{
    return unitText.empty() ? getSensorTypeSymbol(unit) : unitText;
}

// The data-set binding of the file to its container.
database::VEDataset datasetBinding(database::DataPool& pool, const std::shared_ptr<core::CContainer>& container)
{
    // The y axis mixes two sources: label, unit and unit text come from the file, while quantity
    // comes from the container's first descriptor and the range from the container's minY..maxY.
    const mathcore::DataSetDescriptor descriptor = firstDescriptor(*container);
    const mathcore::DataBoundaries bounds = container->getBoundaries();
    database::VEDataset binding;
    binding.fileId = pool.getId();
    binding.container = container;
    // The file's y sensor type text is the label; when that text is empty, the text of the y unit
    // stands in.
    binding.axis.label = pool.getStrYSensorType().empty() ? unitToString(pool.getYUnit()) : pool.getStrYSensorType();
    binding.axis.unit = pool.getYUnit();
    binding.axis.unitText = pool.getYUnitText();
    binding.axis.quantity = quantityOf(descriptor.getUnitText(), descriptor.getUnit());
    binding.axis.min = bounds.minY;
    binding.axis.max = bounds.maxY;
    // Axis decimals and binding precision both use kDecimals, 6.
    binding.axis.decimals = kDecimals;
    binding.precision = kDecimals;
    binding.color = pool.getColorString();
    binding.width = kLineWidth;
    binding.fileName = pool.getName();
    return binding;
}

// The element's x-axis record after the container of a data-set binding.
database::ChannelAxis xAxisOf(core::CContainer& container)
{
    // Unlike the y axis, every field here comes from the container: the range from its boundaries,
    // and the quantity and unit from its first descriptor.
    const mathcore::DataSetDescriptor descriptor = firstDescriptor(container);
    const mathcore::DataBoundaries bounds = container.getBoundaries();
    database::ChannelAxis axis;
    axis.min = bounds.minX;
    axis.max = bounds.maxX;
    axis.quantity = quantityOf(descriptor.getXUnitText(), descriptor.getXUnit());
    axis.unit = descriptor.getXUnit();
    axis.decimals = kDecimals;
    return axis;
}

// The data container of the file, registered under its name when there was none.
std::shared_ptr<core::CContainer> dataContainerFor(core::CMeasurementManager& manager,
                                                   const std::shared_ptr<database::DataPool>& pool)
{
    // The container is looked up under the name derived from the file id; a container found under
    // that name that is not a data container is not used, and a data container is created for the
    // file under that name.
    const std::string name = core::CDataContainer::nameFor(pool->getId());
    auto container = manager.findContainer(name, true, false);
    if (core::CDataContainer::isDataContainer(container.get()))
        return container;
    return manager.createDataContainer(name, pool);
}

// Binds every file to the element through its data container; the element's
// x axis follows each binding in turn.
void bindDataSets(database::CVisualElement& element, core::CMeasurementManager& manager, const Pools& pools)
{
    for (const auto& pool : pools) {
        const auto container = dataContainerFor(manager, pool);
        // A file whose container could not be made is skipped, so the element may end up with
        // fewer bindings than files.
        if (!container)
            continue;
        // setXAxis runs once per bound file, so with several files the element keeps the x axis of
        // the last container bound.
        element.setXAxis(xAxisOf(*container));
        element.addDataset(datasetBinding(*pool, container));
    }
}

// Name, type, times and shared flag of an element made from data sets.
void describeElement(database::CVisualElement& element, const database::DataPool& first, database::ElementType type)
{
    // One time value sets both dates, so a new element's creation and modify dates are equal;
    // element name and name both take the first file's name.
    const std::time_t now = std::time(nullptr);
    element.setElementName(first.getName());
    element.setName(first.getName());
    element.setType(type);
    element.setCreationDate(now);
    element.setModifyDate(now);
    element.setShared(true);
}

// The listed documents of the project that are data sets, in list order.
Pools dataSetsOf(const database::DBProjectFile& project, const std::vector<int>& ids)
{
    Pools pools;
    // Ids that name no file, or a file that is not a DataPool, are skipped silently; an id listed
    // twice gives the same pool twice.
    for (int id : ids)
        if (auto pool = std::dynamic_pointer_cast<database::DataPool>(project.getFileById(id)))
            pools.push_back(pool);
    return pools;
}

}  // namespace

std::shared_ptr<database::CDiagram> CZelDIMSessionInfo::makeDiagramForDataSets(const std::vector<int>& ids,
                                                                               bool noSave)
{
    // Nothing is made without a logged-in user and an open project (id of 0 or more); nullptr is
    // also returned when none of the ids is a data set.
    if (!isLoggedIn() || m_project.getId() < 0)
        return nullptr;
    const Pools pools = dataSetsOf(m_project, ids);
    if (pools.empty())
        return nullptr;
    const auto& first = pools.front();
    auto diagram = std::make_shared<database::CDiagram>();
    describeElement(*diagram, *first, database::kElementDiagram);

    // The first XY file is shown as y over x through its x-axis filter.
    for (const auto& xy : pools) {
        if (!isXYFile(*xy))
            continue;
        const std::string idText = std::to_string(xy->getId());
        const std::string name = "v" + idText + "dataset" + idText;
        // If an x-axis filter is already registered under this name, the loop stops without adding
        // a virtual channel or saving, and the diagram only gets the plain bindings below; e.g.
        // file id 12 gives the name "v12dataset12".
        if (std::dynamic_pointer_cast<core::CXAxisFilter>(m_measurementManager.findContainer(name, true, false)))
            break;
        mathcore::DataSetDescriptor descriptor(xy->getYUnit(), xy->getXUnit(), xy->getSensorChannelIndex(),
                                               xy->getXSensorChannelIndex(), -1, xy->getSampleRate(),
                                               xy->getSensorMode(), xy->getXSensorMode(), xy->getSensorType(),
                                               xy->getXSensorType());
        // Only for the calculated x sensor type does the descriptor take the x name, type text and
        // unit text from the file; other types keep what the constructor set.
        if (xy->getXSensorType() == kCalculatedSensorType) {
            descriptor.setXName(xy->getStrXSensorType());
            descriptor.setXSensorTypeText(xy->getStrXSensorType());
            descriptor.setXUnitText(xy->getXUnitText());
        }
        // The filter is filled from the file and given the diagram and this session as listener
        // before it is registered, so it is complete when the manager holds it.
        auto filter = std::make_shared<core::CXAxisFilter>(name, descriptor);
        filter->loadFromDataFile(*xy);
        filter->addVisualElement(diagram);
        filter->setDataListener(this);
        m_measurementManager.addVirtualContainer(filter);

        // The range comes from the filter's x and y buffer pair and replaces the y range that
        // datasetBinding took from the container boundaries.
        const mathcore::DataBoundaries bounds =
            filter->getPairBoundaries(filter->getXBufferIndex(), filter->getYBufferIndex());
        database::VEDataset pairing = datasetBinding(*xy, filter);
        pairing.axis.min = bounds.minY;
        pairing.axis.max = bounds.maxY;
        // The pairing records the first data set of the list (id, axis ids and name), even when
        // the XY file is a later one.
        pairing.fileId = first->getId();
        pairing.xAxisIds = pairing.yAxisIds = std::to_string(first->getId());
        pairing.fileName = first->getName();
        pairing.mergeMode = kPairingMergeMode;
        pairing.key = name;
        pairing.onXAxis = false;
        database::VEVirtualChannel virtualChannel(pairing);
        virtualChannel.container = filter;
        virtualChannel.key = name;

        // Unlike xAxisOf, the quantity here is the file's x sensor type text, not a descriptor
        // unit text.
        database::ChannelAxis xAxis;
        xAxis.min = bounds.minX;
        xAxis.max = bounds.maxX;
        xAxis.quantity = xy->getStrXSensorType();
        xAxis.unit = descriptor.getXUnit();
        xAxis.decimals = kDecimals;
        diagram->setXAxis(xAxis);
        {
            // The binding lock is held only while the virtual channel is added.
            const auto lock = diagram->lockBindings();
            diagram->addVirtualChannel(virtualChannel);
        }
        // Stored as a document of the open project, which it joins below or at the caller.
        diagram->setProjectId(m_project.getId());
        // The diagram is saved here, before the plain bindings are added; a failed save throws
        // kSaveFailed.
        if (!SQLiteDatabase::getInstance().saveFile(*diagram))
            throw std::runtime_error(kSaveFailed);
        break;
    }

    // Every listed data set, the XY file included, also gets an ordinary binding through its data
    // container.
    bindDataSets(*diagram, m_measurementManager, pools);
    // With noSave the diagram is returned without joining the project, saving it or notifying any
    // connection.
    if (noSave)
        return diagram;

    m_project.addFile(diagram);
    // A failed project save throws kSaveFailed before any notice is sent.
    if (!SQLiteDatabase::getInstance().saveProject(m_project))
        throw std::runtime_error(kSaveFailed);
    // Every open connection gets the same text carrying kNewElementCode; the connection mutex is
    // held for the whole loop so the connection set cannot change while sending.
    const std::string notice = "<error><code>" + std::to_string(kNewElementCode) + "</code></error>";
    std::lock_guard lock(m_connectionMutex);
    for (const auto& [handle, connection] : m_connections)
        connection->sendText(notice);
    return diagram;
}

std::shared_ptr<database::CDiagram> CZelDIMSessionInfo::makeDiagram(int id, bool noSave)
{
    // Single-id form, with the same nullptr and throw cases.
    return makeDiagramForDataSets({id}, noSave);
}

std::shared_ptr<database::CTable> CZelDIMSessionInfo::makeTableForDataSets(const std::vector<int>& ids, bool noSave)
{
    if (!isLoggedIn() || m_project.getId() < 0)
        return nullptr;
    const Pools pools = dataSetsOf(m_project, ids);
    if (pools.empty())
        return nullptr;
    auto table = std::make_shared<database::CTable>();
    describeElement(*table, *pools.front(), database::kElementTable);
    // Every source data set is marked modified, even when noSave returns the table early.
    for (const auto& pool : pools)
        pool->setModified(true);
    bindDataSets(*table, m_measurementManager, pools);
    if (noSave)
        return table;

    table->setModified(true);
    m_project.addFile(table);
    if (!SQLiteDatabase::getInstance().saveProject(m_project))
        throw std::runtime_error(kSaveFailed);
    // Unlike the diagram path, the notice goes out through pushToAll as a frontend message named
    // "newDataSet" with kNewElementCode and kNewElementKind.
    pushToAll(CFrontendMessage::fromText("newDataSet", kNewElementCode, kNewElementKind));
    return table;
}

std::shared_ptr<database::CTable> CZelDIMSessionInfo::makeTable(int id, bool noSave)
{
    // Single-id form, with the same nullptr and throw cases.
    return makeTableForDataSets({id}, noSave);
}
