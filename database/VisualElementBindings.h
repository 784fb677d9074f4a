#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace core {
class CContainer;
}
namespace mathcore {
struct MultiChannelDataRange;
}

// The bindings of a visual element: which source a curve, column or display
// value comes from and how it is drawn. The element kinds give them their
// text forms; the records only hold the values. They are also reachable as
// database::CVisualElement::CChannelFileClass, ::VEChannel,
// ::VEVirtualChannel and ::VEDataset.
namespace database {

struct ChannelAxis {
    float min = 0.0f;
    float max = 0.0f;
    std::string label;
    std::string quantity;
    std::string unitText;
    int unit = 0;
    int decimals = 6;
};

// Common base of the bindings; a visual element also holds one as its x axis.
// Axis-id lists are texts of ids separated by ",".
class CChannelFileClass {
public:
    CChannelFileClass() = default;
    CChannelFileClass(const CChannelFileClass&) = default;
    CChannelFileClass& operator=(const CChannelFileClass&) = default;
    virtual ~CChannelFileClass();

    // Same container (by identity), live flag, x-axis flag and line type.
    virtual bool isSame(const CChannelFileClass& other) const;
    virtual std::string getKey() const;
    virtual void setKey(const std::string& key);
    virtual std::shared_ptr<core::CContainer> getContainer() const;
    virtual std::string getTypeName() const;
    virtual int getId() const;
    virtual std::string getSerial() const;
    virtual int getChannel() const;
    virtual bool isOnXAxis() const;
    virtual void setOnXAxis(bool onXAxis);
    virtual void setMergeMode(int mode);
    virtual int getMergeMode() const;
    virtual std::string getYAxisIds() const;
    virtual void setYAxisIds(const std::string& ids);
    // Replaces every item equal to first by second; empty items drop out,
    // except that an empty last item leaves a trailing ",".
    virtual void replaceYAxisId(const std::pair<std::string, std::string>& ids);
    virtual void replaceYAxisId(const std::pair<int, int>& ids);
    // Appends the id, with a "," unless the list is empty or ends with one.
    virtual void addYAxisId(const std::string& id);
    // True when one item of the list equals the id exactly.
    virtual bool hasYAxisId(const std::string& id) const;
    virtual std::string getXAxisIds() const;
    virtual void setXAxisIds(const std::string& ids);
    virtual void addXAxisId(const std::string& id);
    virtual void replaceXAxisId(const std::pair<std::string, std::string>& ids);
    virtual void replaceXAxisId(const std::pair<int, int>& ids);
    virtual void setStreamed(bool streamed);
    virtual bool isStreamed() const;
    virtual void setLive(bool live);
    virtual bool isLive() const;

    void setContainer(std::shared_ptr<core::CContainer> bound) { container = std::move(bound); }

    std::shared_ptr<core::CContainer> container;  // set when the binding goes live
    ChannelAxis axis;
    std::string color;
    std::string lineType = "line";
    std::string key;  // stored key; empty: derived by getKey
    int width = 0;
    std::string yAxisIds;
    std::string xAxisIds;
    bool onXAxis = false;
    bool live = false;
    bool streamed = true;  // the live-data code sends data only while set
    int mergeMode = -1;
};

// A live device channel. sentIndex, sampleCount and lastSent are the working
// state of the live-data code; no document form stores them.
class VEChannel : public CChannelFileClass {
public:
    VEChannel();
    // Copies every field; the last-send time restarts.
    VEChannel(const VEChannel& other);
    VEChannel& operator=(const VEChannel& other) = default;
    ~VEChannel() override;

    // The stored key, else type name + sensor id + serial ("channel12A1").
    std::string getKey() const override;
    std::string getTypeName() const override;
    int getId() const override { return sensorId; }
    std::string getSerial() const override { return serial; }
    int getChannel() const override { return channel; }
    // Same container (by identity), live and x-axis flags, sensor id, channel
    // and serial.
    virtual bool equals(const VEChannel& other) const;

    int sensorId = -1;
    int channel = -1;
    int unit = 0;
    std::string serial;
    std::string unitText;
    int mode = 0;
    int channelMode = 0;
    int duplicateIndex = 0;  // which of several identical devices
    int range = 0;
    int sentIndex = 0;    // index of the last sample sent
    int sampleCount = 0;  // last known sample count of the container
    std::chrono::steady_clock::time_point lastSent;
};

class VEDataset;

// A calculated channel or one side of an x-y pairing: a channel binding with
// two callables through which the live-data code feeds an x-axis filter.
class VEVirtualChannel : public VEChannel {
public:
    using DataSink = std::function<void(mathcore::MultiChannelDataRange&, int)>;
    using BufferIndexSource = std::function<std::pair<int, int>()>;

    VEVirtualChannel() = default;
    // Copies every binding field and the callables; the working state
    // (sent index, sample count, last-send time) starts afresh.
    VEVirtualChannel(const VEVirtualChannel& other);
    VEVirtualChannel& operator=(const VEVirtualChannel& other) = default;
    // A stored data file as a virtual source: sensor id and channel become
    // the file id, the serial its file name; not live.
    VEVirtualChannel(const VEDataset& dataset);
    // A device channel as a virtual source; its modes become the source modes.
    VEVirtualChannel(const VEChannel& channel);
    ~VEVirtualChannel() override;

    std::string getTypeName() const override;

    DataSink dataSink;
    BufferIndexSource bufferIndexes;
    int sourceMode = 0;
    int sourceChannelMode = 0;
};

// A stored data file (data pool) by its document id.
class VEDataset : public CChannelFileClass {
public:
    VEDataset() = default;
    VEDataset(const VEDataset& other) = default;
    VEDataset& operator=(const VEDataset& other) = default;
    ~VEDataset() override;

    // Always "dataset" + file id; the stored key is not consulted.
    std::string getKey() const override;
    std::string getTypeName() const override;
    int getId() const override { return fileId; }
    int getChannel() const override { return fileId; }
    virtual void assign(const VEDataset& other);

    int fileId = -1;
    std::string fileName;
    int mode = 0;
    int channelMode = 0;
    int precision = 6;
};

}  // namespace database
