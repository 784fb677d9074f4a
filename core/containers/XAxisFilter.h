#pragma once

#include "core/containers/AnalysisTypes.h"
#include "core/containers/VirtualDeviceContainer.h"
#include "mathcore/AnalysisKernels.h"
#include "mathcore/CurveAnalysis.h"
#include "mathcore/DataBoundaries.h"
#include "mathcore/SingleChannelDataRange.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace core {

// Writes {"maxX":…,"minX":…,"maxY":…,"minY":…,"count":…}; null for a
// boundary that is not a number.
std::ostream& writePairBoundaries(std::ostream& out, const mathcore::DataBoundaries& boundaries);

// The container behind an XY display: it pairs the samples of an x source and
// a y source by time in a two-channel store (x source in channel 0, y source
// in channel 1) and sends the pairs to the bound diagrams and oscilloscopes.
// Live sources feed it through the callbacks it hands out; a stored pairing
// is loaded once with loadFromDataFile.
//
// While recording, an owned buffer thread sends what arrived; it waits on
// new rows (or the end) between rounds and is joined by stop, stopHold and
// the destructor.
class CXAxisFilter : public CVirtualDeviceContainer, public std::enable_shared_from_this<CXAxisFilter> {
public:
    using SourceCallback = std::function<void(mathcore::MultiChannelDataRange&, int)>;
    using BufferIndexes = std::function<std::pair<int, int>()>;

    static constexpr const char* kBufferFailure = "There went anything wrong in buffer";

    CXAxisFilter(const std::string& name, const mathcore::DataSetDescriptor& descriptor);
    ~CXAxisFilter() override;

    // Only in state 0: a fresh two-channel store described by the
    // descriptor, state 1 and the buffer thread.
    void start() override;
    void stop() override;
    // As start, for hold values: a store without time base, state 2, no thread.
    void startHold() override;
    void stopHold() override;
    // Sends all pairs to every bound element.
    void holdValue(float x) override;
    // The pairs inside the rectangle and the boundaries of the whole store.
    std::string getDataSlice(int mode, const std::shared_ptr<database::CVisualElement>& element, float fromX,
                             float toX, float fromY, float toY, float pointLimit) override;
    // The base merge; the slice marked as x decides the buffer indexes.
    void mergeData(const mathcore::MultiChannelDataRange& first, const mathcore::MultiChannelDataRange& second,
                   mathcore::DataSetDescriptor& descriptor, unsigned flags) override;
    // All rows, with the x and y buffer indexes in the range's channel fields.
    void copyAllData(mathcore::MultiChannelDataRange& range) override;
    // Writes the value at x on the side the channel number names and tells
    // the bound diagrams.
    void setValueAt(int index, int channel, float value, float x) override;
    // x over time, y over time and y over x; the store is emptied afterwards.
    // Failures are dropped: the files made before stay in the vector.
    void createDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files) override;

    // The callbacks the virtual-channel bindings of the display carry. They
    // keep only a weak reference: a filter that has gone receives nothing.
    SourceCallback getXSourceCallback(int channel);
    SourceCallback getYSourceCallback(int channel);
    // (x-source channel, y-source channel), or (0, 1) before either is known.
    BufferIndexes getBufferIndexesFunction();
    int getXSourceChannel() const { return m_xSourceChannel; }
    int getYSourceChannel() const { return m_ySourceChannel; }
    int getXBufferIndex() const { return m_xBufferIndex; }
    int getYBufferIndex() const { return m_yBufferIndex; }

    // Loads a stored pairing (the file's indexes; -1 gives x 1 and y 0).
    // The file must outlive the filter.
    void loadFromDataFile(database::DataPool& file);
    database::DataPool* getDataFile() const { return m_dataFile; }

    // True once the buffer thread was told to end or ended by itself.
    bool bufferThreadEnded();

    void onXSourceRows(mathcore::MultiChannelDataRange& range, int channel);
    void onYSourceRows(mathcore::MultiChannelDataRange& range, int channel);

    // Analyses of the pairs whose x lies strictly inside (from.x, to.x)
    // (XAxisFilterAnalysis.cpp).
    float integral(const IntervalPoint& from, const IntervalPoint& to);
    float average(const IntervalPoint& from, const IntervalPoint& to);
    mathcore::SecantLine secantLine(const IntervalPoint& from, const IntervalPoint& to,
                                    const mathcore::SecantRectangle& rectangle);
    boost::property_tree::ptree curveAnalysis(const IntervalPoint& from, const IntervalPoint& to, float sensitivity);
    mathcore::EquivalenceResult equivalencePoint(const IntervalPoint& from, const IntervalPoint& to, int pointMode);
    boost::property_tree::ptree peakAnalysis(const IntervalPoint& from, const IntervalPoint& to, float sensitivity);
    mathcore::SingleChannelDataRange selectRange(const IntervalPoint& from, const IntervalPoint& to);
    // Fits the formula's parameters to y over x and replaces channel 1 by the
    // fitted curve, the pairs put in ascending x order. Console and throws
    // as CDataContainer::fitFormula.
    std::map<std::string, float> fitFormula(const std::string& formula, int iterationLimit, int modelIndex,
                                            float tolerance, std::ostream* console = nullptr);

    // Longest wait of the buffer thread for new rows before it looks again.
    static constexpr std::chrono::milliseconds kIdleWait{200};

private:
    // Inserts the rows' values of the source channel into a store channel.
    void insertRows(mathcore::MultiChannelDataRange& range, int sourceChannel, int storeChannel);
    // Prepares the store for start and startHold; false when not in state 0.
    bool prepareStore(bool timeBased, int state);
    // Sets the end flag and waits for the buffer thread.
    void endThread();
    void bufferLoop();
    // Waits up to the time-out for new rows or the end; true at the end.
    // Without seen only the end or the time-out ends the wait.
    bool waitForRows(const std::uint64_t* seen, std::chrono::nanoseconds timeout);

    database::DataPool* m_dataFile = nullptr;  // not owned
    std::mutex m_filterMutex;                  // start, stop and the hold operations
    std::atomic<int> m_xSourceChannel{-1};
    std::atomic<int> m_ySourceChannel{-1};
    std::atomic<int> m_xBufferIndex{-1};
    std::atomic<int> m_yBufferIndex{-1};
    std::atomic<float> m_lastXOfX{0.0f};
    std::atomic<float> m_lastXOfY{0.0f};

    std::mutex m_wakeMutex;  // guards m_end and m_rowsArrived for the waits
    std::condition_variable m_wake;
    bool m_end = false;
    std::uint64_t m_rowsArrived = 0;
    std::thread m_thread;
};

}  // namespace core
