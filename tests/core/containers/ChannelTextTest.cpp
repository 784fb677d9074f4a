// Per-channel text and point forms of sample rows.
#include "core/containers/ChannelText.h"
#include "core/containers/FrameText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using core::ChannelPoint;
using core::ChannelRows;

namespace {

// Rows of (x, values...).
ChannelRows rows(const std::vector<std::pair<float, std::vector<float>>>& list)
{
    auto result = std::make_shared<std::vector<mathcore::Dataset>>();
    for (const auto& [x, values] : list)
        result->push_back({0, x, values});
    return result;
}

// One channel over x = 0, 1, 2, ...
ChannelRows series(const std::vector<float>& values)
{
    auto result = std::make_shared<std::vector<mathcore::Dataset>>();
    for (std::size_t i = 0; i < values.size(); ++i)
        result->push_back({0, static_cast<float>(i), {values[i]}});
    return result;
}

std::string record(int c, const std::string& x, const std::string& y)
{
    const std::string n = std::to_string(c);
    return "<channel" + n + "><timestamp>" + x + "</timestamp><value>" + y + "</value></channel" + n + ">\n";
}

std::string array(int c, const std::string& items)
{
    const std::string n = std::to_string(c);
    return "<channel" + n + "><array>" + items + "</array></channel" + n + ">\n";
}

using Lines = std::vector<std::string>;
using Points = std::vector<ChannelPoint>;

}  // namespace

TEST(ChannelText, ExtremaRecordsTakeEveryRowAndPutTheEarlierFirst)
{
    // The last row's 9 is the maximum.
    EXPECT_EQ(core::formatChannelExtremaRecords(series({1, 5, 3, 9}), 0),
              (Lines{record(0, "0", "1"), record(0, "3", "9")}));
    // Maximum before minimum; the minimum in the last row.
    EXPECT_EQ(core::formatChannelExtremaRecords(series({4, 7, 2}), 0),
              (Lines{record(0, "1", "7"), record(0, "2", "2")}));
    // Equal x: the minimum first. Ties keep the earlier row.
    EXPECT_EQ(core::formatChannelExtremaRecords(rows({{1, {3}}, {1, {8}}}), 0),
              (Lines{record(0, "1", "3"), record(0, "1", "8")}));
    EXPECT_EQ(core::formatChannelExtremaRecords(rows({{0, {2}}, {1, {2}}}), 0),
              (Lines{record(0, "0", "2"), record(0, "0", "2")}));
    // One row gives one line; numbers keep 9 significant digits.
    EXPECT_EQ(core::formatChannelExtremaRecords(rows({{0.1f, {2.5f}}}), 0), (Lines{record(0, "0.100000001", "2.5")}));
    EXPECT_TRUE(core::formatChannelExtremaRecords(series({}), 0).empty());
    EXPECT_TRUE(core::formatChannelExtremaRecords(nullptr, 0).empty());
}

TEST(ChannelText, RecordsOfEveryChannelInChannelOrder)
{
    const auto twoChannels = rows({{0, {1, 40}}, {1, {6, 30}}, {2, {2, 50}}});
    EXPECT_EQ(core::formatChannelRecords(twoChannels),
              (Lines{record(0, "0", "1"), record(0, "1", "6"), record(1, "1", "30"), record(1, "2", "50")}));
    EXPECT_TRUE(core::formatChannelRecords(nullptr).empty());
}

TEST(ChannelText, ExtremaKeepTheirRowsX)
{
    auto extrema = core::findChannelExtrema(rows({{5, {9}}, {6, {1}}, {7, {3}}}), 0);
    EXPECT_EQ(extrema.max, (ChannelPoint{5, 9}));
    EXPECT_EQ(extrema.min, (ChannelPoint{6, 1}));
    extrema = core::findChannelExtrema(rows({{5, {9}}, {6, {1}}, {7, {-4}}}), 0);
    EXPECT_EQ(extrema.min, (ChannelPoint{7, -4}));
    // A channel no row has: no point.
    extrema = core::findChannelExtrema(rows({{5, {9}}}), 1);
    EXPECT_TRUE(std::isnan(extrema.max.first) && std::isnan(extrema.min.second));
}

TEST(ChannelText, RowsWithoutTheChannelTakeNoPart)
{
    // The second row is short of channel 1; the first row sets the channel count.
    const auto ragged = rows({{0, {1, 10}}, {1, {2}}, {2, {3, 30}}});
    EXPECT_EQ(core::formatChannelExtremaRecords(ragged, 1), (Lines{record(1, "0", "10"), record(1, "2", "30")}));
    EXPECT_EQ(core::formatChannelArrays(ragged, 1), (Lines{array(0, "0;1;1;2;2;3;"), array(1, "0;10;2;30;")}));
    EXPECT_EQ(core::reduceChannelToPoints(ragged, 1, 10), (Points{{0, 10}, {2, 30}}));
    EXPECT_TRUE(core::formatChannelExtremaRecords(ragged, -1).empty());
}

TEST(ChannelText, ArraysOfEveryChannelInChainedGroups)
{
    const auto values = series({1, 5, 3, 9, 2});
    // Group size 1 (and 0): every row, the last one too.
    EXPECT_EQ(core::formatChannelArrays(values, 1), (Lines{array(0, "0;1;1;5;2;3;3;9;4;2;")}));
    EXPECT_EQ(core::formatChannelArrays(values, 0), core::formatChannelArrays(values, 1));
    // Group size 2: rows 0..2 and 2..4, each as maximum and minimum.
    EXPECT_EQ(core::formatChannelArrays(values, 2), (Lines{array(0, "1;5;0;1;3;9;4;2;")}));
    EXPECT_EQ(core::reduceChannelsToPoints(values, 2),
              (std::vector<Points>{{{1, 5}, {0, 1}, {3, 9}, {4, 2}}}));
    // Four rows: the second group is rows 2..3; one row is one group.
    EXPECT_EQ(core::reduceChannelsToPoints(series({1, 5, 3, 9}), 2),
              (std::vector<Points>{{{1, 5}, {0, 1}, {3, 9}, {2, 3}}}));
    EXPECT_EQ(core::reduceChannelsToPoints(series({7}), 3), (std::vector<Points>{{{0, 7}, {0, 7}}}));
    // A group larger than the list is the whole list.
    EXPECT_EQ(core::formatChannelArrays(values, 1000), (Lines{array(0, "3;9;0;1;")}));
    EXPECT_TRUE(core::formatChannelArrays(nullptr, 2).empty());
    EXPECT_TRUE(core::reduceChannelsToPoints(series({}), 2).empty());
}

TEST(ChannelText, OneChannelReducedToAPointLimit)
{
    // 1,000 rows for 100 points: groups of 5 rows, four numbers each. The
    // last row's spike is in the last group.
    std::vector<float> values(1000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i % 7);
    values.back() = 100;
    const std::string text = core::formatChannelArray(series(values), 0, 100);
    EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 800);
    EXPECT_EQ(text.rfind("<channel0><array>4;4;0;0;", 0), 0u) << text.substr(0, 40);
    EXPECT_NE(text.find(";999;100;"), std::string::npos);

    // Few rows: each row's x and value; no rows: an empty array.
    EXPECT_EQ(core::formatChannelArray(series({1, 5, 3}), 0, 100), array(0, "0;1;1;5;2;3;"));
    EXPECT_EQ(core::formatChannelArray(series({4}), 0, 1), array(0, "0;4;"));
    EXPECT_EQ(core::formatChannelArray(nullptr, 2, 10), array(2, ""));
    // A limit of 0 counts as 1: groups of two rows.
    EXPECT_EQ(core::formatChannelArray(series({1, 5, 3}), 0, 0), array(0, "1;5;0;1;2;3;2;3;"));

    // Points: groups of ceil(rows / limit), the last row included.
    EXPECT_EQ(core::reduceChannelToPoints(series({1, 5, 3, 9, 2}), 0, 2),
              (Points{{1, 5}, {0, 1}, {3, 9}, {4, 2}}));
    EXPECT_EQ(core::reduceChannelToPoints(series({1, 5, 3}), 0, 3), (Points{{0, 1}, {1, 5}, {2, 3}}));
    EXPECT_EQ(core::reduceChannelToPoints(series({1, 5, 3}), 0, 0), (Points{{1, 5}, {0, 1}}));
    EXPECT_TRUE(core::reduceChannelToPoints(nullptr, 0, 5).empty());
}

// The live frames' fixed form is printf's "%f" to the digit, null where JSON has no number.
TEST(FrameText, FixedSixIsPrintfsFixedForm)
{
    std::vector<float> values = {0.0f, -0.0f, 0.5f, 1e-7f, -1e-7f, 123456.789f, 3.4028235e38f, -3.4028235e38f,
                                 1.17549435e-38f, 0.0000005f, 0.0000015f, 2.5e-6f};
    std::mt19937 random(11);
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t bits = random();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value))
            values.push_back(value);
        values.push_back(static_cast<float>(random() % 20000000) / 1000.0f - 10000.0f);
    }
    for (const float value : values) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%f", static_cast<double>(value));
        ASSERT_EQ(core::fixed6(value), expected) << value;
    }
    EXPECT_EQ(core::fixed6(std::numeric_limits<float>::quiet_NaN()), "null");
    EXPECT_EQ(core::fixed6(-std::numeric_limits<float>::infinity()), "null");
}
