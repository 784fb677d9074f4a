#pragma once

#include "mathcore/Dataset.h"
#include "mathcore/SingleChannelDataRange.h"

#include <memory>
#include <string>
#include <vector>

namespace mathcore {

// Frames of bounded size for long series of one channel: the series is cut
// into buckets of S samples and each bucket contributes its smallest and its
// largest point in x order, so peaks survive the reduction. They read only
// their arguments, so any thread holding the slice or the rows may call them.
//
// In the JSON frames a NaN or infinite number is written as null, except the
// bucket values of the data and range frames, which are written as "null"
// (a quoted text).

// {\n"channel":N,\n["hold":true,\n]"data":[\n[x,y],…],"boundaries": {…}}
// with S = ceil(count / limit) when limit is not 0 and count > limit, else
// 1; the boundaries cover every sample. Numbers with 9 significant digits.
std::string formatChannelJson(const SingleChannelDataRange& slice, unsigned limit, int channel, bool hold);
// formatChannelJson with hold false.
std::string formatChannelJsonNotHold(const SingleChannelDataRange& slice, unsigned limit, int channel);

// { "channel": N, "data" : [[X,y],…]}\n with S = ceil(count / max(1, limit
// / 2)) when limit is not 0, else 1. X is x[i] when slice.xValues is set,
// else the store position first + i. Numbers with precision significant
// digits; the first, last and unreduced points are written only when their
// value is finite.
std::string formatDataJson(const SingleChannelDataRange& slice, int limit, int channel, int precision);

// The data frame with a finer step inside the window of sample indexes
// [c, d]: ceil(count / max(1, limit / 4)) outside, ceil((d - c) / max(1,
// limit / 2)) inside (both 1 when limit is 0).
std::string formatRangeJson(const SingleChannelDataRange& slice, int limit, int channel, int precision, int c,
                            int d);

// <channelN><array>x;v;…</array></channelN>\n over the rows' x and their
// value at valueIndex (NaN where a row has none), S = ceil(rows / max(1,
// limit / 2)) when limit is not 0, else 1. Numbers with 9 significant
// digits; NaN as nan, infinities as inf and -inf.
std::string formatDatasetsXml(const std::shared_ptr<std::vector<Dataset>>& rows, int limit, int channel,
                              int valueIndex);

}  // namespace mathcore
