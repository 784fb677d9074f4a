#pragma once

#include "mathcore/Dataset.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Per-channel text and point forms of sample rows. Long series are reduced by
// taking, per group of rows, the samples with the largest and the smallest
// value of a channel, so that their peaks survive. Every form takes all rows
// into account, the last one included.
//
// The channel count is the number of values of the first row. A row without
// a value for the channel in question takes no part; a null or empty row
// list yields no lines, no entries and no points (formatChannelArray an empty
// array). Numbers are written with up to 9 significant digits.
namespace core {

using ChannelRows = std::shared_ptr<std::vector<mathcore::Dataset>>;
// (x, value)
using ChannelPoint = std::pair<float, float>;

struct ChannelExtrema {
    ChannelPoint max;
    ChannelPoint min;
};

// The largest and the smallest value of the channel over all rows with their
// x; ties keep the earlier row. Both NaN when no row has the channel.
ChannelExtrema findChannelExtrema(const ChannelRows& rows, int channel);

// "<channelC><timestamp>x</timestamp><value>y</value></channelC>\n" for the
// channel's minimum and maximum, the one with the smaller x first (the
// minimum when both x are equal); one line when there is one row.
std::vector<std::string> formatChannelExtremaRecords(const ChannelRows& rows, int channel);
// The extrema lines of every channel, channel 0 first.
std::vector<std::string> formatChannelRecords(const ChannelRows& rows);

// "<channelC><array>items</array></channelC>\n" per channel, each number of
// the items followed by ";". Group size 1 (0 counts as 1): x and value of
// every row. Group size g >= 2: rows i .. i + g (cut at the end), i = 0, g,
// 2g, ..., each giving its maximum's x, maximum, minimum's x and minimum.
std::vector<std::string> formatChannelArrays(const ChannelRows& rows, std::size_t groupSize);
// The array text of one channel reduced to about pointLimit points: groups of
// ceil(rows / (2 * pointLimit)) consecutive rows (0 counts as a limit of 1),
// each written as above.
std::string formatChannelArray(const ChannelRows& rows, int channel, std::size_t pointLimit);

// As formatChannelArrays, as points: every row's point with group size 1,
// else each group's maximum point and then its minimum point.
std::vector<std::vector<ChannelPoint>> reduceChannelsToPoints(const ChannelRows& rows, std::size_t groupSize);
// One channel in groups of ceil(rows / pointLimit) consecutive rows (0
// counts as a limit of 1): every row's point, or each group's maximum point
// and then its minimum point.
std::vector<ChannelPoint> reduceChannelToPoints(const ChannelRows& rows, int channel, std::size_t pointLimit);

}  // namespace core
