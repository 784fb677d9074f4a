#pragma once

#include "core/containers/AnalysisTypes.h"
#include "core/containers/Container.h"
#include "mathcore/AnalysisKernels.h"
#include "mathcore/CurveAnalysis.h"
#include "mathcore/DataBoundaries.h"
#include "mathcore/SingleChannelDataRange.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace database {
class DBFile;
class DataPool;
}  // namespace database

namespace core {

// The container over one stored data set of the open project: the data
// pool's series loaded as channel 0 of the sample store. Visual elements bind
// to it like to any container; edits of channel 0 are written back into the
// data pool's payload (the caller saves the project). It never records:
// start, stop and the hold operations do nothing.
//
// Its name is kNamePrefix + the data set's id; the session drops every
// container of this kind when the open project changes.
//
// A data pool whose stored series comes with its summary is not read when
// the container is made: the diagram windows over x are read from the store
// in ranges, and the series is loaded whole when anything else first needs
// the sample store.
class CDataContainer : public CPassiveContainer {
public:
    static constexpr const char* kNamePrefix = "dataset";

    // "dataset" + the data set's id in decimal.
    static std::string nameFor(int fileId);
    static bool isDataContainer(const CContainer* container);

    // Throws the C string "cannot cast dbfile" when file is not a data pool.
    // The container shares ownership of the data pool, so that edits never
    // reach a document that has gone.
    CDataContainer(const std::string& name, std::shared_ptr<database::DBFile> file);
    ~CDataContainer() override;

    void setRate(float) override {}
    // The frame of one bound element over the x window [fromX, toX];
    // pointLimit is the element's width in points. A mode whose low byte is
    // set reduces to that limit. Empty for kinds other than diagram, table
    // and oscilloscope.
    std::string getDataSlice(int mode, const std::shared_ptr<database::CVisualElement>& element, float fromX,
                             float toX, float a, float b, float pointLimit) override;
    // Joins the store's rows with a one-channel series on x; the series
    // becomes the last channel, its descriptor's sensor channel index that
    // channel's position.
    void importChannel(const mathcore::SingleChannelDataRange& slice,
                       const mathcore::DataSetDescriptor& descriptor) override;
    // The data pool's payload to the listener, once per channel binding of
    // every bound element.
    void sendData() override;

    // Reloads the store from the data pool.
    void loadFromDataPool();
    // Whether the series is still read in ranges from the store (not loaded).
    bool readsInRanges() const { return m_inRanges.load(); }
    void onMeasurementStart() {}

    // Removes the sample at x from channel 0 and writes the file back; always true.
    bool removeValueAt(int, float x);
    // Overwrites or inserts the sample at x in channel 0, writes the file back
    // and tells the bound elements. False when the store cannot take it.
    using CContainer::setValueAt;
    bool setValueAt(int, float value, float x);
    // Channel 0 of each source, merged in order as channels 1, 2, ...
    void importChannels(const std::vector<std::shared_ptr<CContainer>>& sources);
    // Imports the sources, then replaces channel 0 by the formula's value at
    // every row and writes it into the data file. A variable whose name,
    // without its last five characters, is the id of an imported data set
    // reads that channel; "time" reads the row's x and "index" its number;
    // any other variable reads 0. variableNames, the names the front end
    // listed, take no part: the formula's own names decide. Throws
    // std::invalid_argument for a formula that cannot be read.
    void convertChannel(const std::vector<std::string>& variableNames, const std::string& formula,
                        const std::vector<std::shared_ptr<CContainer>>& sources);

    std::shared_ptr<database::DataPool> getDataPool() const { return m_dataPool; }

    // Analyses of channel 0 over the x interval [from, to); a NaN end x
    // means the newest sample (DataContainerAnalysis.cpp).
    std::pair<std::uint32_t, std::uint32_t> intervalIndexes(const IntervalPoint& from, const IntervalPoint& to);
    float integral(const IntervalPoint& from, const IntervalPoint& to);
    float average(const IntervalPoint& from, const IntervalPoint& to);
    mathcore::SecantLine secantLine(const IntervalPoint& from, const IntervalPoint& to,
                                    const mathcore::SecantRectangle& rectangle);
    // Rows {"no", "id", "kind", "time", "vals"}.
    boost::property_tree::ptree curveAnalysis(const IntervalPoint& from, const IntervalPoint& to, float sensitivity);
    mathcore::EquivalenceResult equivalencePoint(const IntervalPoint& from, const IntervalPoint& to, int pointMode);
    // Rows {"no", "id", "begin", "end", "max", "beginY", "endY", "maxY", "height", "area"}.
    boost::property_tree::ptree peakAnalysis(const IntervalPoint& from, const IntervalPoint& to, float sensitivity);
    mathcore::SingleChannelDataRange selectRange(const IntervalPoint& from, const IntervalPoint& to);
    // Smooths channel 0 over the interval (unless skip is set) and writes it into the data file.
    void smooth(const IntervalPoint& from, const IntervalPoint& to, int skip, int level);
    // The amplitude spectrum of the interval's values less offset.
    mathcore::SingleChannelDataRange amplitudeSpectrum(const IntervalPoint& from, const IntervalPoint& to,
                                                       float offset);
    // Replaces channel 0 by a ramp of (max - min) / count steps, writes the file and returns the step.
    float fillLinear(float min, float max);
    // Fits the formula's parameters (every variable but "x") to channel 0
    // over time, replaces channel 0 by the fitted curve and writes the file.
    // A search that uses up its limit says so on console when given. Throws
    // std::invalid_argument for a formula that cannot be read or a negative
    // (missing) iteration limit.
    std::map<std::string, float> fitFormula(const std::string& formula, int iterationLimit, int modelIndex,
                                            float tolerance, std::ostream* console = nullptr);

protected:
    void completeStore() const override;

private:
    void loadSamples();
    // The diagram window over x read from the stored series: the bounding
    // samples of [fromX, toX] as the store's index search finds them.
    // False when the store cannot read it.
    bool readWindow(float fromX, float toX, mathcore::SingleChannelDataRange& slice);
    // The samples read last around a window, so that scrolling near it reads
    // the store no more: [first, first + x.size()) of the stored series
    // while its block generation is still `generation`.
    struct ReadSpan {
        std::uint64_t generation = 0;
        std::uint32_t first = 0;
        std::vector<float> x;
        std::vector<float> y;
        // The first x and the one before the last, which the search needs.
        float x0 = 0.0f;
        float xm = 0.0f;
        bool ends = false;
    };
    // The most samples a read span holds.
    static constexpr std::uint32_t kReadSpanLimit = 1u << 16;
    // Moves the interval's sample indexes onto its exact ends (ascending x only).
    void exactEnds(float from, float end, std::uint32_t& first, std::uint32_t& last);
    // Replaces the data pool's payload with x and channel 0.
    void writeChannelToFile();

    std::shared_ptr<database::DataPool> m_dataPool;
    // Set while the store is empty and the series is read in ranges, with
    // the summary of the stored series; cleared under m_loadMutex once loaded.
    mutable std::atomic<bool> m_inRanges{false};
    mathcore::DataBoundaries m_summary;
    bool m_xOrdered = false;
    mutable std::mutex m_loadMutex;
    mutable std::mutex m_spanMutex;
    mutable ReadSpan m_span;  // guarded by m_spanMutex
};

}  // namespace core
