/*
 * Turns sample rows into per-channel text lines and point lists, shrinking long series to each row
 * group's maximum and minimum. Every public function resolves its rows through rowsOf, so a null
 * list acts as an empty one. The reducing forms share one path: groupSizeFor picks a group size,
 * forEachGroup walks the groups, groupExtrema finds each group's extremes, and channelPoints
 * collects them for arrayText or the caller. The record forms skip grouping and take the extremes
 * over all rows at once.
 */
#include "core/containers/ChannelText.h"

#include <limits>
#include <sstream>

namespace core {

namespace {

using Rows = std::vector<mathcore::Dataset>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const Rows& rowsOf(const ChannelRows& rows)
{
    // One shared empty list, so callers need no separate null case.
    static const Rows none;
    return rows ? *rows : none;
}

bool valueOf(const mathcore::Dataset& row, int channel, float& value)
{
    // A row too short for the channel counts as lacking it, so rows of different widths are
    // skipped rather than read out of range.
    if (channel < 0 || static_cast<std::size_t>(channel) >= row.values.size())
        return false;
    value = row.values[static_cast<std::size_t>(channel)];
    return true;
}

int channelCount(const Rows& rows)
{
    // Channels that only later, wider rows have are not counted.
    return rows.empty() ? 0 : static_cast<int>(rows.front().values.size());
}

// The extremes of the channel over rows [first, last]; false when no row there has the channel.
bool groupExtrema(const Rows& rows, int channel, std::size_t first, std::size_t last, ChannelExtrema& out)
{
    bool found = false;
    for (std::size_t i = first; i <= last; ++i) {
        float value = 0.0f;
        if (!valueOf(rows[i], channel, value))
            continue;
        const ChannelPoint point{rows[i].x, value};
        // The first row with the channel seeds both extremes; the strict comparisons after it keep
        // the earlier row on ties.
        if (!found) {
            out.max = out.min = point;
            found = true;
        } else if (value > out.max.second) {
            out.max = point;
        } else if (value < out.min.second) {
            out.min = point;
        }
    }
    return found;
}

// Calls visit(first, last) for each group of rows. Chained groups span
// groupSize + 1 rows and share their last row with the next group; plain
// groups are groupSize consecutive rows. Either way the last row is in the last group.
template <class Visit>
void forEachGroup(std::size_t count, std::size_t groupSize, bool chained, Visit visit)
{
    // A chained group ends on the first row of the next group, so it is one row longer than a
    // plain one.
    const std::size_t span = chained ? groupSize : groupSize - 1;
    for (std::size_t start = 0; start < count; start += groupSize) {
        // Compares against the remaining distance rather than start + span so the sum cannot
        // overflow; 10 rows in groups of 4 give 0..4, 4..8, 8..9 chained and 0..3, 4..7, 8..9
        // plain.
        const std::size_t last = span >= count - 1 - start ? count - 1 : start + span;
        visit(start, last);
        // Without this stop, 9 rows chained in groups of 4 (0..4, 4..8) would add a third group
        // holding only row 8, which is already covered.
        if (last == count - 1)
            break;
    }
}

// Group size that reduces count rows to about `points` entries of two samples each.
std::size_t groupSizeFor(std::size_t count, std::size_t points)
{
    if (points == 0)
        points = 1;
    if (points >= count)
        return 1;
    // Rounds up so the groups never outnumber `points`: 1000 rows and 300 points give a size of 4,
    // so 250 groups.
    return (count + points - 1) / points;
}

void writeNumber(std::ostream& out, float value)
{
    // Nine significant digits in default notation; the setting stays on the stream.
    out.precision(9);
    out << value;
}

// The points of one channel: each row's with group size 1, else each group's maximum and minimum.
std::vector<ChannelPoint> channelPoints(const Rows& rows, int channel, std::size_t groupSize, bool chained)
{
    std::vector<ChannelPoint> points;
    if (groupSize == 0)
        groupSize = 1;
    // With a group size of 1, chaining would pair each row with the next, so it applies only to
    // groups of two or more rows.
    forEachGroup(rows.size(), groupSize, chained && groupSize > 1, [&](std::size_t first, std::size_t last) {
        ChannelExtrema extrema;
        // A group in which no row has the channel adds nothing, not a placeholder.
        if (!groupExtrema(rows, channel, first, last, extrema))
            return;
        points.push_back(extrema.max);
        if (groupSize > 1)
            points.push_back(extrema.min);
    });
    return points;
}

std::string arrayText(int channel, const std::vector<ChannelPoint>& points)
{
    std::ostringstream out;
    out << "<channel" << channel << "><array>";
    for (const auto& [x, y] : points) {
        writeNumber(out, x);
        out << ';';
        writeNumber(out, y);
        out << ';';
    }
    out << "</array></channel" << channel << ">\n";
    return out.str();
}

std::string recordLine(int channel, const ChannelPoint& point)
{
    std::ostringstream out;
    out << "<channel" << channel << "><timestamp>";
    writeNumber(out, point.first);
    out << "</timestamp><value>";
    writeNumber(out, point.second);
    out << "</value></channel" << channel << ">\n";
    return out.str();
}

}  // namespace

ChannelExtrema findChannelExtrema(const ChannelRows& rows, int channel)
{
    const Rows& all = rowsOf(rows);
    ChannelExtrema extrema{{kNaN, kNaN}, {kNaN, kNaN}};
    // groupExtrema writes only once it finds the channel, so the NaN pair remains when no row has
    // it.
    if (!all.empty())
        groupExtrema(all, channel, 0, all.size() - 1, extrema);
    return extrema;
}

std::vector<std::string> formatChannelExtremaRecords(const ChannelRows& rows, int channel)
{
    const Rows& all = rowsOf(rows);
    std::vector<std::string> lines;
    ChannelExtrema extrema;
    if (all.empty() || !groupExtrema(all, channel, 0, all.size() - 1, extrema))
        return lines;
    // A single row's maximum and minimum are the same point, so it is written once. Two rows of
    // which only one has the channel still give two identical lines.
    if (all.size() < 2) {
        lines.push_back(recordLine(channel, extrema.max));
        return lines;
    }
    // With equal x the comparison fails, so the minimum is written first.
    const bool maxFirst = extrema.max.first < extrema.min.first;
    lines.push_back(recordLine(channel, maxFirst ? extrema.max : extrema.min));
    lines.push_back(recordLine(channel, maxFirst ? extrema.min : extrema.max));
    return lines;
}

std::vector<std::string> formatChannelRecords(const ChannelRows& rows)
{
    std::vector<std::string> lines;
    for (int c = 0; c < channelCount(rowsOf(rows)); ++c)
        for (auto& line : formatChannelExtremaRecords(rows, c))
            lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> formatChannelArrays(const ChannelRows& rows, std::size_t groupSize)
{
    const Rows& all = rowsOf(rows);
    std::vector<std::string> arrays;
    for (int c = 0; c < channelCount(all); ++c)
        arrays.push_back(arrayText(c, channelPoints(all, c, groupSize, true)));
    return arrays;
}

std::string formatChannelArray(const ChannelRows& rows, int channel, std::size_t pointLimit)
{
    const Rows& all = rowsOf(rows);
    // Each group writes two samples, so the groups are half as many as the points.
    const std::size_t limit = pointLimit == 0 ? 1 : pointLimit;
    // 1000 rows with a limit of 100 ask for 200 points: groups of 5, 200 groups, each writing its
    // maximum and minimum. 150 rows with a limit of 100 give a size of 1, so each row is written
    // once.
    const std::size_t groupSize = groupSizeFor(all.size(), limit >= all.size() ? limit : 2 * limit);
    return arrayText(channel, channelPoints(all, channel, groupSize, false));
}

std::vector<std::vector<ChannelPoint>> reduceChannelsToPoints(const ChannelRows& rows, std::size_t groupSize)
{
    const Rows& all = rowsOf(rows);
    std::vector<std::vector<ChannelPoint>> lists;
    for (int c = 0; c < channelCount(all); ++c)
        lists.push_back(channelPoints(all, c, groupSize, true));
    return lists;
}

std::vector<ChannelPoint> reduceChannelToPoints(const ChannelRows& rows, int channel, std::size_t pointLimit)
{
    const Rows& all = rowsOf(rows);
    // Plain groups that share no rows: 1000 rows with a limit of 100 give groups of 10 and 200
    // points.
    return channelPoints(all, channel, groupSizeFor(all.size(), pointLimit), false);
}

}  // namespace core
