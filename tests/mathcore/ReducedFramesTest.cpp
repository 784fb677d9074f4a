/*
 * Tests ReducedFrames' text formatters: channel JSON with boundaries, data and range JSON, and the
 * semicolon-separated XML of datasets. Each case fills a SingleChannelDataRange through fillSlice,
 * or builds Dataset rows, formats it with a sample limit, and compares the whole text. A limit of
 * 0 writes every sample, while a limit reduces the samples into buckets of step S, written as
 * pairs of x and value. The comments above the reduced cases give S and the bucket bounds.
 */
#include "mathcore/ReducedFrames.h"
#include "tests/mathcore/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace mathcore;
using namespace mathcore::testing;

namespace {

struct ChannelCase {
    const char* name;
    std::vector<float> x;
    std::vector<float> y;
    unsigned limit;
    // When true, the expected text carries "hold":true after the channel number.
    bool hold;
    std::string expected;
};

// The channel text writes non-finite values as null, leaves NaN out of the boundaries, and prints
// nine significant digits, so 0.1f appears as 0.100000001. With no finite values, all four
// boundaries are null.
const std::vector<ChannelCase> kChannelCases = {
    {"empty", {}, {}, 4, false,
     "{\n\"channel\":1,\n\"data\":[],\"boundaries\": {\"maxX\":null,\"minX\":null,\"maxY\":null,\"minY\":null}}"},
    {"empty, hold", {}, {}, 0, true,
     "{\n\"channel\":1,\n\"hold\":true,\n\"data\":[],"
     "\"boundaries\": {\"maxX\":null,\"minX\":null,\"maxY\":null,\"minY\":null}}"},
    {"one sample written twice", {1.5f}, {-2}, 4, false,
     "{\n\"channel\":1,\n\"data\":[\n[1.5,-2],[1.5,-2]],"
     "\"boundaries\": {\"maxX\":1.5,\"minX\":1.5,\"maxY\":-2,\"minY\":-2}}"},
    {"unreduced", {0, 1, 2}, {5, 7, 6}, 0, false,
     "{\n\"channel\":1,\n\"data\":[\n[0,5],[1,7],[2,6]],"
     "\"boundaries\": {\"maxX\":2,\"minX\":0,\"maxY\":7,\"minY\":5}}"},
    // S = 2: bucket 1-2 (maximum first), then a bucket at n - 1 made of its seed.
    {"reduced, same boundaries", {0, 1, 2}, {5, 7, 6}, 2, false,
     "{\n\"channel\":1,\n\"data\":[\n[0,5],[1,7],[2,6],[2,6],[2,6],[2,6]],"
     "\"boundaries\": {\"maxX\":2,\"minX\":0,\"maxY\":7,\"minY\":5}}"},
    // S = 3: sample 0, buckets 1-4, 4-7, 7-9, sample 9 twice, sample 9.
    {"ten samples, limit four", indexes(10), {0, 5, 1, 9, 2, 8, -3, 4, 6, 7}, 4, true,
     "{\n\"channel\":1,\n\"hold\":true,\n\"data\":[\n"
     "[0,0],[2,1],[3,9],[5,8],[6,-3],[7,4],[9,7],[9,7],[9,7],[9,7]],"
     "\"boundaries\": {\"maxX\":9,\"minX\":0,\"maxY\":9,\"minY\":-3}}"},
    {"NaN skipped by the boundaries, non-finite values as null, nine digits", {kNaN, 1, 2}, {kNaN, 0.1f, kInf}, 0,
     false,
     "{\n\"channel\":1,\n\"data\":[\n[null,null],[1,0.100000001],[2,null]],"
     "\"boundaries\": {\"maxX\":2,\"minX\":1,\"maxY\":null,\"minY\":0.100000001}}"},
};

TEST(ChannelFrame, Texts)
{
    for (const ChannelCase& c : kChannelCases) {
        SingleChannelDataRange slice;
        fillSlice(slice, c.x, c.y);
        EXPECT_EQ(formatChannelJson(slice, c.limit, 1, c.hold), c.expected) << c.name;
        // The not-hold formatter is checked only on cases without hold and must give the same
        // text.
        if (!c.hold) {
            EXPECT_EQ(formatChannelJsonNotHold(slice, c.limit, 1), c.expected) << c.name;
        }
    }
}

// One slice to reduce: its x (empty: no x array) and y, whether x holds values
// or store positions from `first`, and the limit.
struct SliceCase {
    const char* name;
    std::vector<float> x;
    std::vector<float> y;
    // When false, x is written as store positions first, first + 1, …, as in the case where first
    // is 100 and the output reads 100, 101, 102.
    bool xValues;
    std::uint32_t first;
    int limit;
};

struct DataCase : SliceCase {
    // Digits written per value: precision 3 turns 1234.5 into 1.23e+03 and 3.14159 into 3.14.
    int precision;
    std::string data;  // between "[" and "]"
};

// Unlike the channel text, these data texts drop non-finite samples outright. However, an infinite
// minimum chosen inside a bucket is written as the quoted string "null".
const std::vector<DataCase> kDataCases = {
    {"empty", {}, {}, true, 0, 10, 7, ""},
    {"one sample", {2}, {5}, true, 0, 10, 7, "[2,5],[2,5]"},
    {"non-finite values left out", indexes(5), {kNaN, 1, kInf, 3, 4}, true, 0, 0, 7, "[1,1],[3,3],[4,4]"},
    {"nothing finite", {0, 1}, {kNaN, -kInf}, true, 0, 0, 7, ""},
    {"precision argument", {1234.5f, 2}, {3.14159f, 2}, true, 0, 0, 3, "[1.23e+03,3.14],[2,2]"},
    {"store positions for x", {}, {1, 2, 3}, false, 100, 0, 7, "[100,1],[101,2],[102,3]"},
    {"one step covers all: first and last", indexes(4), {1, 2, 3, 4}, true, 0, 2, 7, "[0,1],[3,4]"},
    // S = 5: one bucket over samples 1-6, maximum first, infinite minimum as "null";
    // samples 7 and 8 fall behind the last whole bucket.
    {"one bucket", indexes(10), {0, 4, 2, 9, kNaN, -kInf, 3, 8, 8, 7}, true, 0, 4, 7,
     R"([0,0],[3,9],[5,"null"],[9,7])"},
    // S = 3: buckets 1-4, 4-7, 7-10; the NaN at 4 is skipped and sample 3 seeds the second bucket.
    {"NaN on a bucket border", indexes(12), {0, 1, 3, 2, kNaN, 5, 4, 6, 7, -1, 2, 9}, true, 0, 8, 7,
     "[0,0],[1,1],[2,3],[3,2],[7,6],[8,7],[9,-1],[11,9]"},
};

TEST(DataFrame, Texts)
{
    for (const DataCase& c : kDataCases) {
        SingleChannelDataRange slice;
        fillSlice(slice, c.x, c.y, c.first, c.xValues);
        // The data sits inside fixed framing naming channel 0.
        EXPECT_EQ(formatDataJson(slice, c.limit, 0, c.precision), "{ \"channel\": 0, \"data\" : [" + c.data + "]}\n")
            << c.name;
    }
}

struct RangeCase : SliceCase {
    int c;
    int d;
    std::string data;
};

const std::vector<RangeCase> kRangeCases = {
    {"empty", {}, {}, true, 0, 16, 0, 5, ""},
    {"outside step 1: unreduced whatever the inside step", indexes(5), {1, kNaN, 3, 4, 5}, true, 0, 40, 1, 2,
     "[0,1],[2,3],[3,4],[4,5]"},
    // Outside step 5, inside step 1 over [5, 9]: bucket 0-4 (first smallest, last
    // largest), single samples 5 … 9, bucket 10-14; 15-18 fall behind it.
    {"finer inside the window", indexes(20), {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4}, true, 0,
     16, 5, 9,
     "[0,3],[1,1],[4,5],[5,9],[5,9],[6,2],[6,2],[7,6],[7,6],[8,5],[8,5],[9,3],[9,3],[10,5],[14,9],[19,4]"},
    // Inside step 3 over [0, 12], outside step 10: the bucket from 15 is cut at the end.
    {"positions, maximum first, infinite minimum, bucket cut at the end", {},
     {0, 1, 2, 5, 4, 3, 6, 6, 6, 7, -kInf, 8, 2, 3, 0, 9, 1, 1, 1, -9}, false, 100, 8, 0, 12,
     R"([100,0],[100,0],[102,2],[103,5],[105,3],[106,6],[108,6],[110,"null"],[111,8],[113,3],[114,0],)"
     R"([115,9],[119,-9],[119,-9])"},
    {"window wider than the slice", indexes(10), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true, 0, 8, -5, 100,
     "[0,0],[0,0],[9,9],[9,9]"},
};

TEST(RangeFrame, Texts)
{
    for (const RangeCase& c : kRangeCases) {
        SingleChannelDataRange slice;
        fillSlice(slice, c.x, c.y, c.first, c.xValues);
        // Formatted with channel 2 and the case's two window arguments, and compared with the same
        // framing as the data text.
        EXPECT_EQ(formatRangeJson(slice, c.limit, 2, 7, c.c, c.d), "{ \"channel\": 2, \"data\" : [" + c.data + "]}\n")
            << c.name;
    }
}

struct DatasetsCase {
    const char* name;
    std::vector<Dataset> rows;
    int limit;
    int valueIndex;
    std::string array;
};

// Builds one single-valued Dataset per value, with x equal to its index.
std::vector<Dataset> rowsOf(const std::vector<float>& values)
{
    std::vector<Dataset> rows;
    for (std::size_t r = 0; r < values.size(); ++r)
        rows.push_back({0, float(r), {values[r]}});
    return rows;
}

// Each row is written as x;value;. A row lacking the requested value index writes nan, and the
// empty row is written as -1;nan;.
const std::vector<DatasetsCase> kDatasetsCases = {
    {"empty", {}, 4, 0, ""},
    {"one row written twice", {{0, 0.5f, {2}}}, 4, 0, "0.5;2;0.5;2;"},
    {"unreduced, special values", rowsOf({1, kNaN, kInf}), 0, 0, "0;1;1;nan;2;inf;"},
    {"value index; a row without it gives nan", {{0, 0, {1, 10}}, {0, 1, {2}}, {}}, 0, 1, "0;10;1;nan;-1;nan;"},
    // S = 5: rows 1-6 (maximum first), rows 6-8, then the last row.
    {"reduced", rowsOf({0, 4, 2, 9, 1, -3, 3, 8, 5, 0.1f}), 4, 0, "0;0;3;9;5;-3;6;3;7;8;9;0.100000001;"},
    {"first bucket at n - 1 writes its seed twice", rowsOf({1, 2}), 2, 0, "0;1;0;1;0;1;1;2;"},
};

TEST(DatasetsFrame, Texts)
{
    for (const DatasetsCase& c : kDatasetsCases) {
        auto rows = std::make_shared<std::vector<Dataset>>(c.rows);
        EXPECT_EQ(formatDatasetsXml(rows, c.limit, 3, c.valueIndex),
                  "<channel3><array>" + c.array + "</array></channel3>\n")
            << c.name;
    }
    // A null rows pointer gives an empty array.
    EXPECT_EQ(formatDatasetsXml(nullptr, 4, 0, 0), "<channel0><array></array></channel0>\n");
}

}  // namespace
