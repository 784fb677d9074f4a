#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IDataListener;

namespace database {
class CVisualElement;
}
namespace mathcore {
class DataSetDescriptor;
class MultiChannelDataBuffer;
struct Dataset;
struct DataBoundaries;
struct MultiChannelDataRange;
struct SingleChannelDataRange;
}  // namespace mathcore

namespace core {

// EUnit code of a time axis that suits a rate: 2 (ns) above 1 MHz, 3 (µs)
// above 1 kHz, 4 (ms) above 1 Hz, else 5 (s), a NaN rate included.
int timeClassOf(float rateHz);

// How a value reaches a consumer's value callback: a polled current value or
// a hold value taken on demand.
enum ERecordState { RECORD_POLLED = 0, RECORD_HOLD = 2 };

class CContainer;

// A container fed from another container's channels.
struct ConsumerEntry {
    using RangeCallback = std::function<void(mathcore::MultiChannelDataRange*, std::vector<int>)>;

    std::shared_ptr<CContainer> consumer;
    int slot = 0;
    int readPosition = 0;
    RangeCallback rangeCallback;
};

// Base of every data container: the samples of one source in its own sample
// store, the visual elements that show it, the containers it feeds and the
// listener (the session) it reports to.
class CContainer {
public:
    using ValueCallback = std::function<void(float, ERecordState, float)>;
    using RangeCallback = ConsumerEntry::RangeCallback;

    CContainer();
    virtual ~CContainer() = 0;
    CContainer(const CContainer&) = delete;
    CContainer& operator=(const CContainer&) = delete;

    virtual void setDataListener(IDataListener* listener) { m_dataListener = listener; }
    virtual void setRate(float rateHz) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void startHold() = 0;
    virtual void stopHold() = 0;
    virtual void holdValue(float x) = 0;
    virtual std::string getDataSlice(int mode, const std::shared_ptr<database::CVisualElement>& element, float fromX,
                                     float toX, float a, float b, float pointLimit) = 0;
    virtual void detachFromVisualElements();
    virtual void setState(int state) { m_state = state; }
    virtual void mergeData(const mathcore::MultiChannelDataRange& first, const mathcore::MultiChannelDataRange& second,
                           mathcore::DataSetDescriptor& descriptor, unsigned flags);
    virtual void importChannel(const mathcore::SingleChannelDataRange& slice,
                               const mathcore::DataSetDescriptor& descriptor);
    virtual void addVisualElement(const std::shared_ptr<database::CVisualElement>& element);
    virtual std::vector<mathcore::Dataset> getAllDatasets();
    virtual mathcore::DataSetDescriptor* getDataSetDescriptorList(int channel);
    virtual void copyAllData(mathcore::MultiChannelDataRange& range);
    virtual void setValueAt(int index, int channel, float value, float x) {}
    virtual void addConsumer(const std::shared_ptr<CContainer>& consumer, RangeCallback rangeCallback,
                             ValueCallback valueCallback, int channel, int option);
    virtual bool removeConsumerChannel(const std::shared_ptr<CContainer>& consumer, int channel);
    virtual void sendData() = 0;

    std::string getName() const { return m_name; }
    bool isSorted() const;
    void clearDataListener() { m_dataListener = nullptr; }
    IDataListener* getDataListener() const { return m_dataListener.load(); }
    int getState() const { return m_state; }
    float getRate() const { return m_rate; }
    std::vector<database::CVisualElement*> getVisualElements() const;
    void removeVisualElement(const std::shared_ptr<database::CVisualElement>& element);
    void removeVisualElementsById(int id);
    void pruneVisualElements();
    std::list<ConsumerEntry> getConsumers() const;
    std::vector<std::vector<int>> getConsumerChannelLists() const;
    mathcore::DataBoundaries getBoundaries();
    mathcore::DataBoundaries getPairBoundaries(int xChannel, int yChannel);
    unsigned getCount() const;
    bool isXAscending() const;
    mathcore::MultiChannelDataBuffer& getStore() { return store(); }

protected:
    // The sample store, complete: a kind that fills its store only when it
    // is first needed fills it here (completeStore).
    mathcore::MultiChannelDataBuffer& store() const
    {
        completeStore();
        return *m_store;
    }
    virtual void completeStore() const {}
    // The live elements, locked for the caller's use.
    std::vector<std::shared_ptr<database::CVisualElement>> liveVisualElements() const;
    // The entry of a consumer; null when it is none of this container's.
    ConsumerEntry* findConsumer(const std::shared_ptr<CContainer>& consumer);
    // Adds a channel to the list of a consumer's slot unless it is listed; true when added.
    bool addConsumerChannelOnce(int slot, int channel);

    mutable std::mutex m_containerMutex;
    std::list<ConsumerEntry> m_consumers;
    std::vector<std::vector<int>> m_consumerChannels;
    std::vector<std::vector<ValueCallback>> m_consumerCallbacks;
    std::unique_ptr<mathcore::MultiChannelDataBuffer> m_store;
    std::string m_name;
    std::atomic<IDataListener*> m_dataListener{nullptr};  // not owned
    std::atomic<int> m_state{0};  // read by the container's threads while the session changes it
    mutable std::mutex m_elementsMutex;  // guards m_visualElements
    std::vector<std::weak_ptr<database::CVisualElement>> m_visualElements;
    float m_rate = 0.0f;
    // Descriptors the store lists; the store does not own them.
    std::vector<std::unique_ptr<mathcore::DataSetDescriptor>> m_descriptors;
};

// A container that never records: start, stop and the hold operations do nothing.
class CPassiveContainer : public CContainer {
public:
    void start() override {}
    void stop() override {}
    void startHold() override {}
    void stopHold() override {}
    void holdValue(float) override {}
};

}  // namespace core
