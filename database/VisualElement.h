#pragma once

#include "database/DBFile.h"
#include "database/VisualElementBindings.h"

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace core {
class CSensor;
}

namespace database {

// Visual type of an element; stored as an int, so values outside the list
// are kept as they were read.
enum ElementType : int {
    kElementUnset = -1,
    kElementAnalogScale = 0,
    kElementDigitalScale = 1,
    kElementDiagram = 2,
    kElementTable = 3,
    kElementPlain = 4,
    kElementScope = 5,
};

// Place of an element in the page grid.
struct WindowPosition {
    int index = 0;
    int width = 1;
    int height = 1;
    bool shown = true;
    bool maximized = false;
};

// A visual element of a project page (file type 9): the plain element and
// the base of the diagram, table, oscilloscope and scale kinds. Its meta text
// (name, type, creator, position) and its options JSON (the data block) are
// built from the fields on every call; reading them sets the fields.
//
// The element has no lock of its own. setData(text) holds the document lock
// while it hands the parsed tree to setData(tree), so nothing reached from
// setData(tree) may take the document lock again.
class CVisualElement : public DBFile {
public:
    using CChannelFileClass = database::CChannelFileClass;
    using VEChannel = database::VEChannel;
    using VEVirtualChannel = database::VEVirtualChannel;
    using VEDataset = database::VEDataset;
    // Sensors the element registered with, by identity; not owned.
    using SensorSet = std::set<std::weak_ptr<core::CSensor>, std::owner_less<std::weak_ptr<core::CSensor>>>;

    static constexpr int kDefaultMaxPoints = 1000000;

    CVisualElement();
    // Copies name, type, creator, shared flag, window position, x width, the
    // x-axis binding and the binding lists; the streaming state, consumer id
    // and bound sensors start afresh.
    CVisualElement(const CVisualElement& other);
    ~CVisualElement() override;

    using DBFile::setData;

    DBFile* clone() const override;
    // Rebuilds the block from the options and returns it; leaves the
    // modified flag as it was. nullptr when the options cannot be written.
    const char* getData() override;
    // Parses the JSON text (at most `length` bytes when not negative) and
    // reads it through setData(tree) under the document lock.
    void setData(const char* data, int length = -1) override;
    // Merges an options tree; the kinds read their own keys after the base.
    bool setData(const boost::property_tree::ptree& tree) override;
    std::string getMetaData() override;
    std::string getMetaDataXML() override;
    void setMetaData(const std::string& json) override;
    // The meta tree built from the fields.
    boost::property_tree::ptree getMetaTree() override;
    void setMetaTree(const boost::property_tree::ptree& tree) override;
    boost::property_tree::ptree getInfoTree() override;

    // The element's own lists, changeable in place. Threads other than the
    // one that edits the element (container workers) walk them holding
    // lockBindings(); edits that add or remove entries take the same lock.
    std::unique_lock<std::recursive_mutex> lockBindings() const
    {
        return std::unique_lock<std::recursive_mutex>(m_bindingMutex);
    }
    virtual std::vector<VEChannel>& getChannels();
    virtual std::vector<VEVirtualChannel>& getVirtualChannels();
    virtual std::vector<VEDataset>& getDatasets();
    virtual boost::property_tree::ptree getXmlTree();
    // Width of the visible x range as the live-data output needs it.
    virtual float getXSpan();
    virtual float getZoomBand();
    // A plain element (type 4) ignores a binding equal to one it holds.
    virtual void addChannel(const VEChannel& channel);
    // Removes every binding with the given binding's sensor id and channel.
    virtual void removeChannel(const VEChannel& channel);
    virtual void addVirtualChannel(const VEVirtualChannel& channel);
    virtual void removeVirtualChannel(const VEVirtualChannel& channel);
    virtual void addDataset(const VEDataset& dataset);
    virtual void removeDataset(int fileId);
    virtual void removeDataset(const VEDataset& dataset);
    // The first binding of that file; for an unknown id a default binding
    // (file id -1) that belongs to no list.
    virtual VEDataset& getDataset(int fileId);
    virtual float getStreamThreshold();
    // True: the x axis shows the samples' x values (false: their index).
    virtual bool getXAxisFlag();
    // Time window of the display in milliseconds as the live-data output
    // needs it; 1 for elements without one.
    virtual float getTimeWindow();

    // Copies of the bindings whose sensor id / file id is listed, in list
    // order; an empty list selects all.
    std::vector<VEVirtualChannel> getVirtualChannels(const std::vector<int>& sensorIds) const;
    std::vector<VEDataset> getDatasets(const std::vector<int>& fileIds) const;
    std::shared_ptr<std::vector<VEDataset>> getDatasetsShared() const;

    void setElementName(const std::string& name);
    std::string getElementName() const { return m_elementName; }
    void setType(ElementType type);
    ElementType getType() const { return m_type; }
    void setCreator(const std::string& creator);
    std::string getCreator() const { return m_creator; }
    void setShared(bool shared);
    bool isShared() const { return m_shared; }
    // Values of 0 or below are ignored.
    void setXAxisWidth(float width);
    // The stored width, or (stored from then on) x-axis max minus min.
    float getXAxisWidth();
    // Only while a width is set.
    void setXAxisStart(float start);
    float getXAxisStart() const { return m_xStart; }
    void setXAxis(const ChannelAxis& axis);
    ChannelAxis getXAxis() const { return m_xAxis.axis; }
    void setWindowPosition(const boost::property_tree::ptree& tree);
    // As setWindowPosition(tree), without marking the document modified.
    void loadWindowPosition(const boost::property_tree::ptree& tree);
    void setWindowPosition(const WindowPosition& position);
    WindowPosition getWindowPosition() const { return m_windowPosition; }
    void resetWindowPosition();

    // Streaming parameters of the live-data code; in memory only.
    void setMaxPoints(int points) { m_maxPoints = points; }
    int getMaxPoints() const { return m_maxPoints; }
    void setStartTimestamp(float timestamp) { m_startTimestamp = timestamp; }
    float getStartTimestamp() const { return m_startTimestamp; }
    void setStreamThreshold(float threshold) { m_streamThreshold = threshold; }
    void setConsumerId(int id) { m_consumerId = id; }
    int getConsumerId() const { return m_consumerId; }

    void addSensor(const std::shared_ptr<core::CSensor>& sensor);
    // Removes the consumer id from the channel users of every bound sensor
    // still alive and drops the entries of sensors that are gone.
    void releaseSensors();
    SensorSet& getBoundSensors() { return m_boundSensors; }

    // The options tree of getData as XML text.
    std::string getOptionsXml();

protected:
    boost::property_tree::ptree buildMetaTree() const;
    // "options.shared" and "options.xaxis.*".
    void putSharedAndXAxis(boost::property_tree::ptree& tree) const;
    // "options.shared", "options.xaxis.*" and, when set, "options.width".
    boost::property_tree::ptree buildOptionsTree() const;
    // "id", name, type, creator, the options without the width, and
    // "windowpositions".
    boost::property_tree::ptree buildInfoTree() const;
    // The tree of getInfoTree, or with `xmlShaped` that of getXmlTree; the
    // element's is the info tree in both.
    virtual boost::property_tree::ptree buildFrontendTree(bool xmlShaped) const;
    // Stores the tree as the data block without touching the modified flag;
    // returns the block, or nullptr when the tree cannot be written.
    const char* storeDataBlock(const boost::property_tree::ptree& tree);
    static WindowPosition readWindowPosition(const boost::property_tree::ptree& tree);
    static boost::property_tree::ptree windowPositionTree(const WindowPosition& position);
    // Sets the field and marks the document modified, changed or not.
    template <class T>
    void replaceField(T& field, const T& value)
    {
        field = value;
        m_modified = true;
    }

    std::string m_elementName;
    ElementType m_type = kElementUnset;
    std::string m_creator;
    bool m_shared = false;
    WindowPosition m_windowPosition;
    float m_xWidth = -1.0f;
    float m_xStart = 0.0f;
    CChannelFileClass m_xAxis;  // only its axis record is read and written here
    float m_streamThreshold = 0.0f;
    bool m_xAxisFlag = true;
    mutable std::recursive_mutex m_bindingMutex;  // guards adding and removing entries of the lists
    std::vector<VEChannel> m_channels;
    std::vector<VEDataset> m_datasets;
    std::vector<VEVirtualChannel> m_virtualChannels;
    int m_maxPoints = kDefaultMaxPoints;
    float m_startTimestamp = 0.0f;
    int m_consumerId = -1;
    SensorSet m_boundSensors;

private:
    VEDataset m_detachedDataset;  // answer of getDataset for an unknown id
};

}  // namespace database
