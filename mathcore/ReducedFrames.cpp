#include "mathcore/ReducedFrames.h"

#include "mathcore/JsonText.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace mathcore {
namespace {

// ceil(amount / divisor) in single precision, at least 1.
std::uint32_t bucketStep(double amount, std::int64_t divisor)
{
    const float step = std::ceil(float(amount) / float(divisor));
    return step >= 1.0f ? std::uint32_t(step) : 1u;
}

// Bucket extremes: a later value replaces the maximum only when strictly
// larger, otherwise the minimum only when strictly smaller; NaN never does.
struct Extremes {
    std::size_t min;
    std::size_t max;

    template <typename ValueAt>
    void consider(std::size_t i, const ValueAt& value)
    {
        const float v = value(i);
        if (v > value(max))
            max = i;
        else if (v < value(min))
            min = i;
    }

    // Writes the two points, the one with the smaller x first.
    template <typename XAt, typename Point>
    void write(const XAt& xAt, const Point& point) const
    {
        const bool maxFirst = xAt(min) > xAt(max);
        point(maxFirst ? max : min);
        point(maxFirst ? min : max);
    }
};

// The points of a reduced series of n samples: the first, then every inner
// point when unreduced or else what buckets() writes, then the last.
template <typename Point, typename Buckets>
void writeSeries(std::size_t n, bool unreduced, const Point& point, const Buckets& buckets)
{
    if (n == 0)
        return;
    point(0);
    if (unreduced) {
        for (std::size_t i = 1; i + 1 < n; ++i)
            point(i);
    } else {
        buckets();
    }
    point(n - 1);
}

// Widens [low, high] by value; NaN values are skipped, NaN bounds replaced.
void widen(float& low, float& high, float value)
{
    if (std::isnan(value))
        return;
    if (std::isnan(low) || value < low)
        low = value;
    if (std::isnan(high) || value > high)
        high = value;
}

void writeXmlNumber(TextBuilder& out, float value)
{
    if (std::isnan(value))
        out << "nan";  // never "-nan"
    else
        out << value;
}

// Points of the data and range frames.
class DataPoints {
public:
    DataPoints(TextBuilder& out, const SingleChannelDataRange& slice) : out(out), slice(slice) {}

    float xAt(std::size_t i) const
    {
        return slice.xValues ? slice.x[i] : float(std::uint64_t(slice.first) + i);
    }

    // A point outside the buckets: written only when its value is finite.
    void finite(std::size_t i)
    {
        if (std::isfinite(slice.y[i]))
            write(i);
    }

    // The two points of a bucket, the one with the smaller X first.
    void bucket(const Extremes& extremes)
    {
        extremes.write([this](std::size_t i) { return xAt(i); }, [this](std::size_t i) { write(i); });
    }

    bool any() const { return written; }

private:
    void write(std::size_t i)
    {
        out << '[';
        writeJsonNumber(out, xAt(i)) << ',';
        if (std::isfinite(slice.y[i]))
            out << slice.y[i];
        else
            out << "\"null\"";
        out << "],";
        written = true;
    }

    TextBuilder& out;
    const SingleChannelDataRange& slice;
    bool written = false;
};

std::uint32_t dataSampleCount(const SingleChannelDataRange& slice)
{
    return (slice.y && (slice.x || !slice.xValues)) ? slice.count : 0;
}

// The data and range frames: { "channel": N, "data" : [points]}\n, the
// inner points unreduced or written by buckets(points).
template <typename Buckets>
std::string dataFrame(const SingleChannelDataRange& slice, int channel, int precision, bool unreduced,
                      const Buckets& buckets)
{
    TextBuilder out(precision);
    out << "{ \"channel\": " << channel << ", \"data\" : [";
    DataPoints points(out, slice);
    writeSeries(
        dataSampleCount(slice), unreduced, [&points](std::size_t i) { points.finite(i); },
        [&] { buckets(points); });
    if (points.any())
        out.replaceLast(']');
    else
        out << ']';
    out << "}\n";
    return out.take();
}

}  // namespace

std::string formatChannelJson(const SingleChannelDataRange& slice, unsigned limit, int channel, bool hold)
{
    const std::uint32_t n = (slice.x && slice.y) ? slice.count : 0;
    const std::uint32_t step = (limit != 0 && n > limit) ? bucketStep(n, limit) : 1u;
    const float* x = slice.x;
    const float* y = slice.y;

    TextBuilder out(9);
    out << "{\n\"channel\":" << channel << ",\n";
    if (hold)
        out << "\"hold\":true,\n";
    out << "\"data\":[\n";

    float minX = NAN, maxX = NAN, minY = NAN, maxY = NAN;
    auto point = [&](std::size_t i) {
        out << '[';
        writeJsonNumber(out, x[i]) << ',';
        writeJsonNumber(out, y[i]) << "],";
    };
    auto valueAt = [y](std::size_t i) { return y[i]; };
    writeSeries(n, step == 1, point, [&] {
        // Adjacent buckets share their border sample, which seeds the next.
        std::size_t seed = 1;
        for (std::uint64_t s = 0;;) {
            Extremes bucket{seed, seed};
            const std::uint64_t e = s + step;
            if (s + 1 < n) {
                const std::size_t last = std::size_t(std::min<std::uint64_t>(e + 1, n - 1));
                for (std::size_t i = std::size_t(s) + 1; i <= last; ++i)
                    bucket.consider(i, valueAt);
                seed = last;
            }
            bucket.write([x](std::size_t i) { return x[i]; }, point);
            if (e >= n)
                break;
            s = e;
        }
    });
    if (n > 0) {
        minX = maxX = x[0];
        minY = maxY = y[0];
        for (std::size_t i = 1; i < n; ++i) {
            widen(minX, maxX, x[i]);
            widen(minY, maxY, y[i]);
        }
    }
    out.replaceLast(']');
    out << ',';
    writeBoundaries(out, minX, minY, maxX, maxY) << '}';
    return out.take();
}

std::string formatChannelJsonNotHold(const SingleChannelDataRange& slice, unsigned limit, int channel)
{
    return formatChannelJson(slice, limit, channel, false);
}

std::string formatDataJson(const SingleChannelDataRange& slice, int limit, int channel, int precision)
{
    const std::uint32_t n = dataSampleCount(slice);
    const std::uint32_t step = limit != 0 ? bucketStep(n, std::max(1, limit / 2)) : 1u;
    const float* y = slice.y;

    return dataFrame(slice, channel, precision, step == 1, [&](DataPoints& points) {
        if (!(std::int64_t(n) - step >= 2))
            return;
        // Only whole buckets: they end before n - S; NaN values are skipped
        // and the last value examined seeds the next bucket.
        auto valueAt = [y](std::size_t i) { return y[i]; };
        std::size_t seed = 1;
        std::uint64_t s = 0;
        std::uint64_t e = 1;
        for (;;) {
            Extremes bucket{seed, seed};
            const std::uint64_t bucketEnd = e + step;
            const std::uint64_t last = std::min<std::uint64_t>(bucketEnd, n - 2);
            for (std::size_t i = std::size_t(s) + 1; i <= last; ++i) {
                if (std::isnan(y[i]))
                    continue;
                bucket.consider(i, valueAt);
                seed = i;
            }
            points.bucket(bucket);
            s += step;
            if (bucketEnd >= std::uint64_t(n) - step)
                break;
            e = bucketEnd;
        }
    });
}

std::string formatRangeJson(const SingleChannelDataRange& slice, int limit, int channel, int precision, int c,
                            int d)
{
    const std::uint32_t n = dataSampleCount(slice);
    const std::uint32_t outside = limit != 0 ? bucketStep(n, std::max(1, limit / 4)) : 1u;
    const std::uint32_t inside =
        limit != 0 ? bucketStep(double(std::int64_t(d) - std::int64_t(c)), std::max(1, limit / 2)) : 1u;
    const float* y = slice.y;

    return dataFrame(slice, channel, precision, outside == 1, [&](DataPoints& points) {
        // Disjoint buckets from sample 0 on; a bucket that would reach past
        // the slice is cut at its end.
        for (std::int64_t o = 0;;) {
            const std::int64_t step = (c <= o && o <= d) ? inside : outside;
            const std::int64_t v = o + step;
            const auto extremes = std::minmax_element(y + o, y + std::min<std::int64_t>(v, n));
            points.bucket(Extremes{std::size_t(extremes.first - y), std::size_t(extremes.second - y)});
            if (v >= std::int64_t(n) - step)
                break;
            o = v;
        }
    });
}

std::string formatDatasetsXml(const std::shared_ptr<std::vector<Dataset>>& rows, int limit, int channel,
                              int valueIndex)
{
    const std::size_t n = rows ? rows->size() : 0;
    const std::uint32_t step = limit != 0 ? bucketStep(double(n), std::max(1, limit / 2)) : 1u;

    TextBuilder out(9);
    out << "<channel" << channel << "><array>";
    if (n > 0) {
        const std::vector<Dataset>& list = *rows;
        auto valueAt = [&list, valueIndex](std::size_t r) {
            const std::vector<float>& values = list[r].values;
            return (valueIndex >= 0 && std::size_t(valueIndex) < values.size()) ? values[std::size_t(valueIndex)]
                                                                                 : NAN;
        };
        auto point = [&](std::size_t r) {
            writeXmlNumber(out, list[r].x);
            out << ';';
            writeXmlNumber(out, valueAt(r));
            out << ';';
        };
        writeSeries(n, step == 1, point, [&] {
            // Bucket b covers rows bS + 1 … (b + 1)S + 1 (at most n - 2); its
            // last row seeds the next bucket, the first is seeded by row 0.
            std::size_t seed = 0;
            for (std::uint64_t b = 0;; ++b) {
                Extremes bucket{seed, seed};
                const std::uint64_t first = b * step + 1;
                if (first + 1 < n) {
                    const std::size_t last = std::size_t(std::min<std::uint64_t>((b + 1) * step + 1, n - 2));
                    for (std::size_t r = std::size_t(first); r <= last; ++r)
                        bucket.consider(r, valueAt);
                    seed = last;
                }
                bucket.write([&list](std::size_t r) { return list[r].x; }, point);
                if (n <= 1 + (b + 1) * step)
                    break;
            }
        });
    }
    out << "</array></channel" << channel << ">\n";
    return out.take();
}

}  // namespace mathcore
