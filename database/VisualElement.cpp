/*
 * Holds the state shared by page elements: name, type, creator, shared flag, window position, x
 * axis and width, plus lists of channel, virtual-channel and data-file bindings and references to
 * the sensors in use. Meta travels through buildMetaTree and setMetaTree as name, type, creator
 * and position. Options travel through buildOptionsTree and setData(tree) as the shared flag, x
 * axis and width. setData(text) parses JSON under m_fileMutex and calls the virtual setData(tree),
 * which subclasses override to merge their bindings. getData stores the options tree as the data
 * block without changing the modified flag.
 */
#include "database/VisualElement.h"

#include "common/ptreeExtension.h"
#include "core/Sensor.h"
#include "database/ChartForms.h"

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace pt = boost::property_tree;

namespace database {

namespace {

// Copies of the bindings whose id is listed, in list order; an empty list
// selects all.
template <class Binding, class Id>
std::vector<Binding> selectBindings(const std::vector<Binding>& bindings, const std::vector<int>& ids, const Id& id)
{
    // Each binding is tested against the whole id list, so a binding is copied at most once even
    // when its id is listed twice.
    std::vector<Binding> selected;
    for (const auto& binding : bindings)
        if (ids.empty() || std::find(ids.begin(), ids.end(), id(binding)) != ids.end())
            selected.push_back(binding);
    return selected;
}

// Removes every binding of that sensor id and channel; both are taken by
// value since the caller's binding may be one of the list's own.
template <class Binding>
void eraseChannel(std::vector<Binding>& bindings, int sensorId, int channel)
{
    bindings.erase(std::remove_if(bindings.begin(), bindings.end(),
                                  [&](const Binding& binding) {
                                      // duplicateIndex is not compared, so every duplicate of the
                                      // channel is removed.
                                      return binding.sensorId == sensorId && binding.channel == channel;
                                  }),
                   bindings.end());
}

}  // namespace

CVisualElement::CVisualElement()
{
    m_fileType = kFileVisualElement;
    // The default x axis runs from 0 to 0.01 with 6 decimal places.
    m_xAxis.axis.min = 0.0f;
    m_xAxis.axis.max = 0.01f;
    m_xAxis.axis.unitText = "0";
    m_xAxis.axis.unit = 0;
    m_xAxis.axis.decimals = 6;
}

// m_xStart, m_streamThreshold, the bound sensors and the detached dataset are not in this list, so
// a copy gets their default values rather than the source's.
CVisualElement::CVisualElement(const CVisualElement& other)
    : DBFile(other),
      m_elementName(other.m_elementName),
      m_type(other.m_type),
      m_creator(other.m_creator),
      m_shared(other.m_shared),
      m_windowPosition(other.m_windowPosition),
      m_xWidth(other.m_xWidth),
      m_xAxis(other.m_xAxis),
      m_channels(other.m_channels),
      m_datasets(other.m_datasets),
      m_virtualChannels(other.m_virtualChannels)
{
    // DBFile's copy brings the source's file type; it is set back here so that every copy reports
    // a visual element.
    m_fileType = kFileVisualElement;
}

CVisualElement::~CVisualElement() = default;

DBFile* CVisualElement::clone() const
{
    return new CVisualElement(*this);
}

// ---- forms ----

pt::ptree CVisualElement::buildMetaTree() const
{
    // setMetaTree reads these back: the name from the top level, then type, creator and
    // positionIndex through readWindowPosition.
    pt::ptree tree;
    tree.put("name", m_elementName);
    tree.put("type", static_cast<int>(m_type));
    tree.put("creator", m_creator);
    tree.add_child("positionIndex", windowPositionTree(m_windowPosition));
    return tree;
}

void CVisualElement::putSharedAndXAxis(pt::ptree& tree) const
{
    tree.put("options.shared", m_shared);
    tree.put("options.xaxis.min", m_xAxis.axis.min);
    tree.put("options.xaxis.max", m_xAxis.axis.max);
    tree.put("options.xaxis.label", m_xAxis.axis.label);
    // The unit is written as chartforms::unitValue derives it from the axis; setData reads einheit
    // back both as a number and as text.
    tree.put("options.xaxis.einheit", chartforms::unitValue(m_xAxis.axis));
    tree.put("options.xaxis.messgroesse", m_xAxis.axis.quantity);
}

pt::ptree CVisualElement::buildOptionsTree() const
{
    pt::ptree tree;
    putSharedAndXAxis(tree);
    // Written whenever setData(tree) would take it back (it ignores 0 and below).
    if (!(m_xWidth <= 0.0f))
        tree.put("options.width", m_xWidth);
    return tree;
}

pt::ptree CVisualElement::buildInfoTree() const
{
    pt::ptree tree;
    tree.put("id", getId());
    tree.put("name", m_elementName);
    tree.put("type", static_cast<int>(m_type));
    tree.put("creator", m_creator);
    putSharedAndXAxis(tree);
    // Unlike the meta tree, the info tree adds the id, shared flag and x axis, and it puts the
    // position under windowpositions instead of positionIndex.
    tree.add_child("windowpositions", windowPositionTree(m_windowPosition));
    return tree;
}

pt::ptree CVisualElement::windowPositionTree(const WindowPosition& position)
{
    pt::ptree tree;
    tree.put("index", position.index);
    tree.put("width", position.width);
    tree.put("height", position.height);
    tree.put("shown", position.shown);
    tree.put("maximized", position.maximized);
    return tree;
}

WindowPosition CVisualElement::readWindowPosition(const pt::ptree& tree)
{
    WindowPosition position;
    position.index = ptreeExtension::getInt(tree, "index");
    position.width = ptreeExtension::getInt(tree, "width");
    position.height = ptreeExtension::getInt(tree, "height");
    position.shown = ptreeExtension::getBool(tree, "shown");
    position.maximized = ptreeExtension::getBool(tree, "maximized");
    // Clamps the values so the position is usable: the index becomes 0 or more, and width and
    // height become 1 or more. For example, width 0 and height -3 both become 1. shown and
    // maximized are taken as read.
    if (position.index < 0)
        position.index = 0;
    if (position.width <= 0)
        position.width = 1;
    if (position.height <= 0)
        position.height = 1;
    return position;
}

std::string CVisualElement::getMetaData()
{
    return writeJson(buildMetaTree());
}

std::string CVisualElement::getMetaDataXML()
{
    return writeXml(buildMetaTree());
}

pt::ptree CVisualElement::getMetaTree()
{
    return buildMetaTree();
}

void CVisualElement::setMetaData(const std::string& json)
{
    setMetaTree(readJson(json));
}

void CVisualElement::setMetaTree(const pt::ptree& source)
{
    // The name is read from the top level and also passed to setName. Type, creator and position
    // are read from options when the tree has that child, and from the top level otherwise.
    m_elementName = ptreeExtension::getString(source, "name");
    setName(m_elementName);

    const pt::ptree* tree = &source;
    if (auto options = source.get_child_optional("options"))
        tree = &*options;

    m_type = static_cast<ElementType>(ptreeExtension::getInt(*tree, "type"));
    m_creator = ptreeExtension::getString(*tree, "author");
    // author takes precedence; creator is read only when author gives an empty text.
    if (m_creator.empty())
        m_creator = ptreeExtension::getString(*tree, "creator");

    if (auto position = tree->get_child_optional("positionIndex")) {
        m_windowPosition = readWindowPosition(*position);
    } else {
        // Legacy form: one "position" per grid cell the element covers.
        const pt::ptree& legacy = tree->get_child("windowpositions");
        int first = 0;
        int count = 0;
        // The first val becomes the index, and a later val exactly three past it makes the height
        // 2. Vals 1 and 4 give index 1, height 2 and width 2. Vals 1, 2, 4 and 5 give a count of
        // 4, which is halved to width 2. A first val above 3 sets the height to 1; otherwise the
        // height keeps its previous value.
        for (const auto& position : ptreeExtension::getChildren(legacy, "position")) {
            const int val = ptreeExtension::getInt(position, "val");
            if (count == 0) {
                first = val;
                m_windowPosition.index = val;
                if (val > 3)
                    m_windowPosition.height = 1;
            } else if (val == first + 3) {
                m_windowPosition.height = 2;
            }
            ++count;
        }
        if (count >= 4)
            count /= 2;
        // With no position entries the width becomes -1; this path does not clamp the way
        // readWindowPosition does.
        m_windowPosition.width = count > 0 ? count : -1;
    }
    m_modified = true;
}

const char* CVisualElement::storeDataBlock(const pt::ptree& tree)
{
    std::string text;
    try {
        // When the tree cannot be written, the function returns null and leaves the stored block
        // and the flag untouched.
        text = writeJson(tree);
    } catch (const std::exception&) {
        return nullptr;
    }
    // The flag is saved and restored around DBFile::setData so that regenerating the block does
    // not count as a change of the document.
    const bool wasModified = m_modified;
    DBFile::setData(text.c_str(), -1);
    m_modified = wasModified;
    return DBFile::getData();
}

const char* CVisualElement::getData()
{
    return storeDataBlock(buildOptionsTree());
}

void CVisualElement::setData(const char* data, int length)
{
    // The lock covers both the parse and the virtual setData(tree), so an override such as
    // CTable's runs under it. If readJson throws, the guard releases the lock and no field has
    // changed yet.
    std::lock_guard lock(m_fileMutex);
    // Null data changes nothing and does not mark the document modified.
    if (!data)
        return;
    // A stored blob need not end in a NUL: never read past its length.
    const std::size_t size = length < 0 ? std::strlen(data) : strnlen(data, static_cast<std::size_t>(length));
    const pt::ptree tree = readJson(std::string(data, size));
    // Dispatches to the most derived setData(tree) with a copy of the parsed tree; m_modified is
    // set afterwards, whatever that call returned.
    setData(pt::ptree(tree));
    m_modified = true;
}

bool CVisualElement::setData(const pt::ptree& tree)
{
    using namespace ptreeExtension;
    // Each section is taken only when present. A tree holding only options.width leaves the x axis
    // as it was, and m_modified is set only for the sections that were taken.
    if (tree.get_child_optional("options.xaxis")) {
        m_xAxis.axis.min = getFloatOrNaN(tree, "options.xaxis.min");
        m_xAxis.axis.max = getFloatOrNaN(tree, "options.xaxis.max");
        m_xAxis.axis.label = getString(tree, "options.xaxis.label");
        // einheit is kept both as a number and as its original text.
        m_xAxis.axis.unit = getInt(tree, "options.xaxis.einheit");
        m_xAxis.axis.unitText = getString(tree, "options.xaxis.einheit");
        m_xAxis.axis.quantity = getString(tree, "options.xaxis.messgroesse");
        m_modified = true;
    }
    if (tree.get_child_optional("options.shared")) {
        m_shared = getString(tree, "options.shared") == "true";
        m_modified = true;
    }
    if (tree.get_child_optional("options.width")) {
        const float width = getFloatOrNaN(tree, "options.width");
        // Rejects 0 and below but lets NaN through, unlike setXAxisWidth.
        if (!(width <= 0.0f)) {
            m_xWidth = width;
            m_modified = true;
        }
    }
    return true;
}

pt::ptree CVisualElement::buildFrontendTree(bool) const
{
    // The base ignores xmlShaped; CTable overrides this method to add its bindings.
    return buildInfoTree();
}

pt::ptree CVisualElement::getInfoTree()
{
    return buildFrontendTree(false);
}

pt::ptree CVisualElement::getXmlTree()
{
    return buildFrontendTree(true);
}

std::string CVisualElement::getOptionsXml()
{
    return writeXml(buildOptionsTree());
}

// ---- plain accessors ----

void CVisualElement::setElementName(const std::string& name)
{
    replaceField(m_elementName, name);
}

void CVisualElement::setType(ElementType type)
{
    replaceField(m_type, type);
}

void CVisualElement::setCreator(const std::string& creator)
{
    replaceField(m_creator, creator);
}

void CVisualElement::setShared(bool shared)
{
    replaceField(m_shared, shared);
}

void CVisualElement::setXAxisWidth(float width)
{
    // Refuses 0, negative values and NaN, leaving the width and the modified flag unchanged.
    if (!(width > 0.0f))
        return;
    m_xWidth = width;
    m_modified = true;
}

float CVisualElement::getXAxisWidth()
{
    // A width that is not above 0 is replaced by max minus min and cached without marking the
    // document modified; the default axis gives 0.01. If that span is not positive either, it is
    // recomputed on every call.
    if (m_xWidth > 0.0f)
        return m_xWidth;
    m_xWidth = m_xAxis.axis.max - m_xAxis.axis.min;
    return m_xWidth;
}

void CVisualElement::setXAxisStart(float start)
{
    // The start is kept only once a positive width exists; none of the trees built in this file
    // write it.
    if (!(m_xWidth > 0.0f))
        return;
    m_xStart = start;
    m_modified = true;
}

void CVisualElement::setXAxis(const ChannelAxis& axis)
{
    replaceField(m_xAxis.axis, axis);
}

void CVisualElement::setWindowPosition(const pt::ptree& tree)
{
    replaceField(m_windowPosition, readWindowPosition(tree));
}

void CVisualElement::loadWindowPosition(const pt::ptree& tree)
{
    // Sets the field directly rather than through replaceField, as the setWindowPosition overloads
    // do.
    m_windowPosition = readWindowPosition(tree);
}

void CVisualElement::setWindowPosition(const WindowPosition& position)
{
    replaceField(m_windowPosition, position);
}

void CVisualElement::resetWindowPosition()
{
    replaceField(m_windowPosition, WindowPosition());
}

float CVisualElement::getXSpan()
{
    // These getters return fixed values, independent of the element's state.
    return 0.0f;
}

float CVisualElement::getZoomBand()
{
    return 0.1f;
}

float CVisualElement::getStreamThreshold()
{
    return m_streamThreshold;
}

bool CVisualElement::getXAxisFlag()
{
    return true;
}

float CVisualElement::getTimeWindow()
{
    return 1.0f;
}

// ---- binding lists ----

std::vector<CVisualElement::VEChannel>& CVisualElement::getChannels()
{
    // Returns the live list by reference without taking lockBindings.
    return m_channels;
}

std::vector<CVisualElement::VEVirtualChannel>& CVisualElement::getVirtualChannels()
{
    return m_virtualChannels;
}

std::vector<CVisualElement::VEDataset>& CVisualElement::getDatasets()
{
    return m_datasets;
}

std::vector<CVisualElement::VEVirtualChannel> CVisualElement::getVirtualChannels(
    const std::vector<int>& sensorIds) const
{
    return selectBindings(m_virtualChannels, sensorIds, [](const VEVirtualChannel& binding) { return binding.sensorId; });
}

std::vector<CVisualElement::VEDataset> CVisualElement::getDatasets(const std::vector<int>& fileIds) const
{
    return selectBindings(m_datasets, fileIds, [](const VEDataset& binding) { return binding.fileId; });
}

std::shared_ptr<std::vector<CVisualElement::VEDataset>> CVisualElement::getDatasetsShared() const
{
    // A snapshot: later changes to m_datasets do not reach the returned vector.
    return std::make_shared<std::vector<VEDataset>>(m_datasets);
}

void CVisualElement::addChannel(const VEChannel& channel)
{
    const auto bindings = lockBindings();
    // Only plain elements refuse an equal binding, and they return without marking the document
    // modified; elements of other types may hold the same channel twice.
    if (m_type == kElementPlain) {
        for (const auto& binding : m_channels)
            if (binding.equals(channel))
                return;
    }
    m_channels.push_back(channel);
    m_modified = true;
}

void CVisualElement::removeChannel(const VEChannel& channel)
{
    const auto bindings = lockBindings();
    // Removes the channel under every duplicate index, and marks the document modified even when
    // nothing matched.
    eraseChannel(m_channels, channel.sensorId, channel.channel);
    m_modified = true;
}

void CVisualElement::addVirtualChannel(const VEVirtualChannel& channel)
{
    // The virtual-channel and dataset lists are changed without lockBindings.
    m_virtualChannels.push_back(channel);
    m_modified = true;
}

void CVisualElement::removeVirtualChannel(const VEVirtualChannel& channel)
{
    eraseChannel(m_virtualChannels, channel.sensorId, channel.channel);
    m_modified = true;
}

void CVisualElement::addDataset(const VEDataset& dataset)
{
    m_datasets.push_back(dataset);
    m_modified = true;
}

void CVisualElement::removeDataset(int fileId)
{
    // Every binding with that file id is removed.
    m_datasets.erase(std::remove_if(m_datasets.begin(), m_datasets.end(),
                                    [fileId](const VEDataset& binding) { return binding.fileId == fileId; }),
                     m_datasets.end());
    m_modified = true;
}

void CVisualElement::removeDataset(const VEDataset& dataset)
{
    // Copied first: the binding may be one of the list's own.
    removeDataset(int{dataset.fileId});
}

CVisualElement::VEDataset& CVisualElement::getDataset(int fileId)
{
    for (auto& binding : m_datasets)
        if (binding.fileId == fileId)
            return binding;
    // A missing id yields m_detachedDataset, which is reset to defaults on each miss. Writes to it
    // never reach m_datasets, and a returned reference into m_datasets is invalidated when that
    // list grows.
    m_detachedDataset = VEDataset();
    return m_detachedDataset;
}

// ---- sensors ----

void CVisualElement::addSensor(const std::shared_ptr<core::CSensor>& sensor)
{
    // A null sensor is ignored.
    if (sensor)
        m_boundSensors.insert(sensor);
}

void CVisualElement::releaseSensors()
{
    // Live sensors drop this element's consumer id from all their channels but stay in the set;
    // entries whose sensor no longer exists are erased.
    for (auto entry = m_boundSensors.begin(); entry != m_boundSensors.end();) {
        if (auto sensor = entry->lock()) {
            sensor->removeUserFromAllChannels(m_consumerId);
            ++entry;
        } else {
            entry = m_boundSensors.erase(entry);
        }
    }
}

}  // namespace database
