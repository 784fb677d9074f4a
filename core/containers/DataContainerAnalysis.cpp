// The analyses of a data container: channel 0 over the x interval.
#include "core/containers/DataContainer.h"

#include "mathcore/AmplitudeSpectrum.h"
#include "mathcore/CurveFit.h"
#include "mathcore/DataSetDescriptor.h"
#include "mathcore/MathCore.h"
#include "mathcore/MultiChannelDataBuffer.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace core {

namespace {

// The first descriptor's x-buffer index; -1 (the store's own x) without one.
int xBufferIndexOf(const mathcore::MultiChannelDataBuffer& store)
{
    const auto descriptors = store.getDataSetDescriptors();
    return descriptors.empty() || !descriptors[0] ? -1 : descriptors[0]->getXBufferIndex();
}

int nameTextIdOf(const mathcore::MultiChannelDataBuffer& store)
{
    const auto descriptors = store.getDataSetDescriptors();
    return descriptors.empty() || !descriptors[0] ? 0 : descriptors[0]->getNameTextId();
}

// The interval's samples of channel 0 over the buffer's x, copied; the
// sample at the end index is not part of it.
mathcore::SingleChannelDataRange channel0Slice(mathcore::MultiChannelDataBuffer& store,
                                               const std::pair<std::uint32_t, std::uint32_t>& indexes)
{
    mathcore::SingleChannelDataRange slice;
    store.getChannelSlice(indexes.first, indexes.second, 0, slice, true, false);
    slice.xValues = true;
    return slice;
}

// The interval through the XY reader, which honours the x-buffer index.
mathcore::SingleChannelDataRange xySlice(mathcore::MultiChannelDataBuffer& store,
                                         const std::pair<std::uint32_t, std::uint32_t>& indexes)
{
    mathcore::SingleChannelDataRange slice;
    store.getXYSlice(indexes.first, indexes.second, 0, slice, true, false);
    return slice;
}

// Writes the slice's values back over channel 0 from its first index on.
void storeChannel0(mathcore::MultiChannelDataBuffer& store, const mathcore::SingleChannelDataRange& slice)
{
    if (slice.y && slice.count > 0)
        store.replaceValues(slice.first, slice.count, {{0, slice.y}});
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> CDataContainer::intervalIndexes(const IntervalPoint& from,
                                                                         const IntervalPoint& to)
{
    const int xIndex = xBufferIndexOf(store());
    float end = to.first;
    if (std::isnan(end)) {
        const auto newest = store().getLastRow();
        if (xIndex == -1)
            end = newest.x;
        else if (xIndex >= 0 && static_cast<std::size_t>(xIndex) < newest.values.size())
            end = newest.values[static_cast<std::size_t>(xIndex)];
    }
    const auto range = store().findRangeInChannel(from.first, end, xIndex);
    if (range.first < 0 || range.second < 0)
        return {0, 0};
    std::uint32_t first = static_cast<std::uint32_t>(range.first);
    std::uint32_t last = static_cast<std::uint32_t>(range.second);
    if (xIndex == -1 && last > first)
        exactEnds(from.first, end, first, last);
    return {first, last};
}

// The store's index search answers an index near each end, which can lie a
// sample or two past it, so that an interval took samples beyond its end.
// Over ascending x both ends lie between the indexes it found; there they
// become exact: the last sample not after from, and the first sample not
// before the end (which the interval leaves out).
void CDataContainer::exactEnds(float from, float end, std::uint32_t& first, std::uint32_t& last)
{
    mathcore::SingleChannelDataRange xs;
    store().getChannelSlice(first, last + 1, 0, xs, true, false);
    if (!xs.x || xs.count == 0)
        return;
    const float* begin = xs.x;
    const float* finish = xs.x + xs.count;
    if (std::any_of(begin, finish, [](float v) { return std::isnan(v); }) || !std::is_sorted(begin, finish))
        return;
    const std::uint32_t base = first;
    if (!std::isnan(from)) {
        const float* after = std::upper_bound(begin, finish, from);
        if (after != begin)
            first = base + static_cast<std::uint32_t>(after - begin - 1);
    }
    if (!std::isnan(end)) {
        const float* notBefore = std::lower_bound(begin + (first - base), finish, end);
        if (notBefore != finish)
            last = base + static_cast<std::uint32_t>(notBefore - begin);
    }
}

float CDataContainer::integral(const IntervalPoint& from, const IntervalPoint& to)
{
    return mathcore::integral(channel0Slice(store(), intervalIndexes(from, to)));
}

float CDataContainer::average(const IntervalPoint& from, const IntervalPoint& to)
{
    return mathcore::average(channel0Slice(store(), intervalIndexes(from, to)));
}

mathcore::SecantLine CDataContainer::secantLine(const IntervalPoint& from, const IntervalPoint& to,
                                                const mathcore::SecantRectangle& rectangle)
{
    return mathcore::secantLine(channel0Slice(store(), intervalIndexes(from, to)), rectangle);
}

mathcore::SingleChannelDataRange CDataContainer::selectRange(const IntervalPoint& from, const IntervalPoint& to)
{
    return channel0Slice(store(), intervalIndexes(from, to));
}

mathcore::SingleChannelDataRange CDataContainer::amplitudeSpectrum(const IntervalPoint& from, const IntervalPoint& to,
                                                                   float offset)
{
    auto slice = channel0Slice(store(), intervalIndexes(from, to));
    if (slice.x && slice.count > 1)
        mathcore::amplitudeSpectrum(slice, mathcore::slopeOf(1.0f, slice.x[1] - slice.x[0]), offset);
    return slice;
}

boost::property_tree::ptree CDataContainer::curveAnalysis(const IntervalPoint& from, const IntervalPoint& to,
                                                          float sensitivity)
{
    const auto indexes = intervalIndexes(from, to);
    const auto slice = xySlice(store(), indexes);
    const auto points = mathcore::curveAnalysis(slice, static_cast<std::int32_t>(indexes.first), sensitivity);
    mathcore::MultiChannelDataRange all;
    copyAllData(all);
    const float* values = all.y && all.channelCount > 0 ? all.y[0] : nullptr;
    return curvePointRows(points, all.x, values, all.count, 1, nameTextIdOf(store()));
}

mathcore::EquivalenceResult CDataContainer::equivalencePoint(const IntervalPoint& from, const IntervalPoint& to,
                                                             int pointMode)
{
    const auto slice = xySlice(store(), intervalIndexes(from, to));
    auto result = mathcore::equivalencePoints(slice, pointMode);
    completeEquivalence(result, slice, pointMode);
    return result;
}

boost::property_tree::ptree CDataContainer::peakAnalysis(const IntervalPoint& from, const IntervalPoint& to,
                                                         float sensitivity)
{
    const auto slice = xySlice(store(), intervalIndexes(from, to));
    auto peaks = mathcore::peakAnalysis(slice, sensitivity);
    mathcore::MultiChannelDataRange all;
    copyAllData(all);
    const float* values = all.y && all.channelCount > 0 ? all.y[0] : nullptr;
    return peakRows(peaks, all.x, values, all.count, nameTextIdOf(store()));
}

// The edits below work on a copy and write it back under the store's lock,
// as the arrays may move when the store grows; the file follows once.

void CDataContainer::smooth(const IntervalPoint& from, const IntervalPoint& to, int skip, int level)
{
    if (skip == 0) {
        auto slice = channel0Slice(store(), intervalIndexes(from, to));
        mathcore::smooth(slice, static_cast<std::uint32_t>(std::max(level, 0)));
        storeChannel0(store(), slice);
    }
    writeChannelToFile();
}

float CDataContainer::fillLinear(float min, float max)
{
    auto slice = channel0Slice(store(), {0, store().getCount()});
    const float step = mathcore::fillLinear(slice, min, max);
    storeChannel0(store(), slice);
    writeChannelToFile();
    return step;
}

std::map<std::string, float> CDataContainer::fitFormula(const std::string& formula, int iterationLimit,
                                                        int modelIndex, float tolerance, std::ostream* console)
{
    const auto slice = channel0Slice(store(), {0, store().getCount()});
    const std::size_t m = slice.x && slice.y ? slice.count : 0;
    const std::vector<float> x(slice.x, slice.x + m);
    const std::vector<float> y(slice.y, slice.y + m);

    mathcore::CMathCore engine;
    const auto fit = fitFormulaToSamples(engine, formula, iterationLimit, modelIndex, tolerance, x, y,
                                         mathcore::FitArithmetic::Mixed, console);
    if (fit.hasX && !fit.curve.empty())
        store().replaceValues(0, static_cast<std::uint32_t>(fit.curve.size()), {{0, fit.curve.data()}});
    writeChannelToFile();
    return fit.parameters;
}

}  // namespace core
