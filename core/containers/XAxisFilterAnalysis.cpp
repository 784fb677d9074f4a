// The analyses of an x-axis filter: y over x for the pairs whose x lies
// strictly inside the interval.
#include "core/containers/XAxisFilter.h"

#include "database/VisualElement.h"
#include "mathcore/CurveFit.h"
#include "mathcore/DataSetDescriptor.h"
#include "mathcore/MathCore.h"
#include "mathcore/MultiChannelDataBuffer.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace core {

namespace {

// The store channel serving as x: the first descriptor's x-buffer index, or
// channel 0, where the filter keeps the x source, when that names neither
// channel of the pair.
int xChannelOf(const mathcore::MultiChannelDataBuffer& store)
{
    const auto descriptors = store.getDataSetDescriptors();
    const int index = descriptors.empty() || !descriptors[0] ? -1 : descriptors[0]->getXBufferIndex();
    return index == 1 ? 1 : 0;
}

// The selected pairs in store order: x from the x channel, y from the other one.
struct Pairs {
    std::vector<float> x;
    std::vector<float> y;

    mathcore::SingleChannelDataRange slice() const { return ownedSlice(x, y); }
};

Pairs selectPairs(mathcore::MultiChannelDataBuffer& store, int xChannel, const IntervalPoint& from,
                  const IntervalPoint& to)
{
    mathcore::MultiChannelDataRange range;
    store.selectByValueRange(xChannel, range, from.first, to.first);
    Pairs pairs;
    if (range.y && range.channelCount >= 2 && range.y[0] && range.y[1]) {
        const float* xs = range.y[xChannel];
        const float* ys = range.y[1 - xChannel];
        pairs.x.assign(xs, xs + range.count);
        pairs.y.assign(ys, ys + range.count);
    }
    return pairs;
}

// Ascending, a NaN after every number, so that the order stays strict.
bool ascending(float a, float b)
{
    return !std::isnan(a) && (std::isnan(b) || a < b);
}

// Indexes 0 … n - 1 in ascending order of their keys; equal keys keep their order.
std::vector<std::size_t> orderBy(const std::vector<float>& keys)
{
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::size_t a, std::size_t b) { return ascending(keys[a], keys[b]); });
    return order;
}

}  // namespace

float CXAxisFilter::integral(const IntervalPoint& from, const IntervalPoint& to)
{
    const int xChannel = xChannelOf(*m_store);
    std::shared_ptr<database::CVisualElement> scope;
    for (const auto& element : liveVisualElements()) {
        if (element->getType() == database::kElementScope) {
            scope = element;
            break;
        }
    }
    if (!scope)
        return mathcore::integral(selectPairs(*m_store, xChannel, from, to).slice());

    // A scope shows a closed curve: the area it encloses inside the rectangle.
    float minX = from.first, maxX = to.first, minY = from.second, maxY = to.second;
    mathcore::MultiChannelDataRange selection;
    m_store->selectInRectangle(0, 1, minX, maxX, minY, maxY, scope->getStartTimestamp(),
                               static_cast<float>(scope->getMaxPoints()), selection);
    return mathcore::loopArea(selection, xChannel);
}

float CXAxisFilter::average(const IntervalPoint& from, const IntervalPoint& to)
{
    const Pairs pairs = selectPairs(*m_store, xChannelOf(*m_store), from, to);
    Pairs sorted;
    for (const std::size_t i : orderBy(pairs.x)) {
        sorted.x.push_back(pairs.x[i]);
        sorted.y.push_back(pairs.y[i]);
    }
    return mathcore::average(sorted.slice());
}

mathcore::SecantLine CXAxisFilter::secantLine(const IntervalPoint& from, const IntervalPoint& to,
                                              const mathcore::SecantRectangle& rectangle)
{
    return mathcore::secantLine(selectPairs(*m_store, xChannelOf(*m_store), from, to).slice(), rectangle);
}

boost::property_tree::ptree CXAxisFilter::curveAnalysis(const IntervalPoint& from, const IntervalPoint& to,
                                                        float sensitivity)
{
    const Pairs pairs = selectPairs(*m_store, xChannelOf(*m_store), from, to);
    const auto points = mathcore::curveAnalysis(pairs.slice(), 0, sensitivity);
    return curvePointRows(points, pairs.x.data(), pairs.y.data(), pairs.x.size(), 0, m_ySourceChannel);
}

mathcore::EquivalenceResult CXAxisFilter::equivalencePoint(const IntervalPoint& from, const IntervalPoint& to,
                                                           int pointMode)
{
    const auto slice = selectPairs(*m_store, xChannelOf(*m_store), from, to).slice();
    auto result = mathcore::equivalencePoints(slice, pointMode);
    completeEquivalence(result, slice, pointMode);
    return result;
}

boost::property_tree::ptree CXAxisFilter::peakAnalysis(const IntervalPoint& from, const IntervalPoint& to,
                                                       float sensitivity)
{
    const Pairs pairs = selectPairs(*m_store, xChannelOf(*m_store), from, to);
    auto peaks = mathcore::peakAnalysis(pairs.slice(), sensitivity);
    return peakRows(peaks, pairs.x.data(), pairs.y.data(), pairs.x.size(), m_ySourceChannel);
}

mathcore::SingleChannelDataRange CXAxisFilter::selectRange(const IntervalPoint& from, const IntervalPoint& to)
{
    return selectPairs(*m_store, xChannelOf(*m_store), from, to).slice();
}

std::map<std::string, float> CXAxisFilter::fitFormula(const std::string& formula, int iterationLimit, int modelIndex,
                                                      float tolerance, std::ostream* console)
{
    // Copies of the sample x, the x source (channel 0) and the y source (channel 1).
    mathcore::MultiChannelDataRange rows;
    m_store->copyRange(0, m_store->getCount(), rows);
    std::vector<float> time, x, y;
    if (rows.x && rows.y && rows.channelCount >= 2 && rows.y[0] && rows.y[1]) {
        time.assign(rows.x, rows.x + rows.count);
        x.assign(rows.y[0], rows.y[0] + rows.count);
        y.assign(rows.y[1], rows.y[1] + rows.count);
    }

    mathcore::CMathCore engine;
    const auto fit = fitFormulaToSamples(engine, formula, iterationLimit, modelIndex, tolerance, x, y,
                                         mathcore::FitArithmetic::Single, console);
    if (fit.hasX && !x.empty()) {
        // The pairs in ascending order of their sample x, channel 1 the curve.
        std::vector<float> sortedTime, sortedX, curve;
        for (const std::size_t j : orderBy(time)) {
            sortedTime.push_back(time[j]);
            sortedX.push_back(x[j]);
            curve.push_back(fit.curve[j]);
        }
        m_store->replaceValues(0, static_cast<std::uint32_t>(curve.size()),
                               {{-1, sortedTime.data()}, {0, sortedX.data()}, {1, curve.data()}});
    }
    return fit.parameters;
}

}  // namespace core
