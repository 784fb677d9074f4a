#pragma once

#include "core/containers/Container.h"
#include "mathcore/DataSetDescriptor.h"

#include <memory>
#include <string>
#include <vector>

namespace database {
class DataPool;
}

namespace core {

// A container without a device behind it: its samples come from other
// containers or are computed. The base of the calculated channel and of the
// x-axis filter; a plain instance records nothing (start, stop and the hold
// operations do nothing).
class CVirtualDeviceContainer : public CPassiveContainer {
public:
    // One source container; the session walks these to reach the sensors behind it.
    struct SourceEntry {
        std::string name;
        CContainer* container = nullptr;  // not owned
    };

    explicit CVirtualDeviceContainer(const std::string& name = std::string());
    ~CVirtualDeviceContainer() override;

    void setDataListener(IDataListener* listener) override { CContainer::setDataListener(listener); }
    // Derives the time class from the rate, then stores the rate.
    void setRate(float rateHz) override;
    // A plain virtual container has no frames.
    std::string getDataSlice(int mode, const std::shared_ptr<database::CVisualElement>& element, float fromX,
                             float toX, float a, float b, float pointLimit) override;
    void sendData() override;
    // Appends one data file per described channel (the caller owns them)
    // and empties the store.
    virtual void createDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files);

    // Null until a subclass binds its first source.
    std::vector<SourceEntry>* getSources() const { return m_sources.get(); }
    mathcore::DataSetDescriptor& getDescriptor() { return m_descriptor; }
    // EUnit code of the time axis: 2 ns, 3 µs, 4 ms, 5 s.
    int getTimeClass() const { return m_timeClass; }

    static constexpr const char* kNoSliceText = "CVirtualDeviceContainer::getDataSlice not implemented";
    static constexpr const char* kDataText = "<xml>data</xml>";

protected:
    mathcore::DataSetDescriptor m_descriptor;
    std::unique_ptr<std::vector<SourceEntry>> m_sources;
    int m_timeClass = 3;
};

}  // namespace core
