/*
 * Table-driven checks of the two frame formatters. Each case is put into a slice or range with
 * fillSlice or fillRange, then formatted and compared whole against the expected JSON text. The
 * case name is streamed with each check, so a failure names its case. The stream cases show that
 * one sample gives a single pair with no timestamp key, and that more samples give the first
 * minimum and the first maximum as two pairs in time order. The XY cases pin down the boundaries,
 * the time span and the inputs that give an empty string.
 */
#include "mathcore/StreamFrames.h"
#include "tests/mathcore/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mathcore;
using namespace mathcore::testing;

namespace {

// One input to formatStreamFrame and the list of texts it must return; an empty list means the
// slice yields no frame.
struct StreamCase {
    const char* name;
    std::vector<float> x;
    std::vector<float> y;
    int channel;
    std::vector<std::string> expected;
};

// Values print with six decimals and are padded to nine characters when shorter: 0.5 becomes "
// 0.500000", while -1234.5 runs wider as "-1234.500000". In "maximum before minimum", y = 3, 1, 2
// gives (0, 3) and then (1, 1), so the two extremes are ordered by position, not by kind. NaN and
// infinite values print as null.
const std::vector<StreamCase> kStreamCases = {
    {"empty", {}, {}, 1, {}},
    {"one sample", {0.5f}, {12.25f}, 2, {R"({"channel":2,"data":[[ 0.500000,12.250000]]})"}},
    {"maximum before minimum",
     {0, 1, 2},
     {3, 1, 2},
     0,
     {R"({"channel":0,"timestamp":"  ","data":[[ 0.000000, 3.000000],[ 1.000000, 1.000000]]})"}},
    {"two samples, both considered",
     {0, 1},
     {1, 5},
     4,
     {R"({"channel":4,"timestamp":"  ","data":[[ 0.000000, 1.000000],[ 1.000000, 5.000000]]})"}},
    {"first of equal extremes, negative values fill the width",
     {10, 11, 12, 13},
     {-1234.5f, 7, -1234.5f, 7},
     1,
     {R"({"channel":1,"timestamp":"  ","data":[[10.000000,-1234.500000],[11.000000, 7.000000]]})"}},
    {"all equal: the first sample twice",
     {1, 2, 3},
     {4, 4, 4},
     1,
     {R"({"channel":1,"timestamp":"  ","data":[[ 1.000000, 4.000000],[ 1.000000, 4.000000]]})"}},
    {"NaN in between never replaces",
     {0, 1, 2, 3},
     {2, kNaN, 1, 3},
     1,
     {R"({"channel":1,"timestamp":"  ","data":[[ 2.000000, 1.000000],[ 3.000000, 3.000000]]})"}},
    {"all NaN: the first sample twice, as null",
     {0, 1, 2},
     {kNaN, kNaN, kNaN},
     1,
     {R"({"channel":1,"timestamp":"  ","data":[[ 0.000000,null],[ 0.000000,null]]})"}},
    {"one NaN sample", {kNaN}, {kNaN}, 3, {R"({"channel":3,"data":[[null,null]]})"}},
    {"infinite maximum as null",
     {0, 1},
     {1, kInf},
     1,
     {R"({"channel":1,"timestamp":"  ","data":[[ 0.000000, 1.000000],[ 1.000000,null]]})"}},
};

TEST(StreamFrame, Texts)
{
    for (const StreamCase& c : kStreamCases) {
        SingleChannelDataRange slice;
        fillSlice(slice, c.x, c.y);
        EXPECT_EQ(formatStreamFrame(slice, 99u, c.channel), c.expected) << c.name;
    }
}

struct XYCase {
    const char* name;
    std::vector<float> x;
    std::vector<float> channel0;
    std::vector<float> channel1;
    int vertical;
    bool hold;
    std::string expected;
};

// The channel key is 3 because fillRange receives 3 below. With vertical 1, channel 0 gives X and
// channel 1 gives Y, so the full frame has X in 1…2 and Y in 10…20; vertical 0 swaps the two.
// Numbers keep six significant digits (1234567 prints as 1.23457e+06). Pairs holding a NaN are
// dropped, but the time span still covers every x. Hold leaves out the nothold key.
const std::vector<XYCase> kXYCases = {
    {"full frame",
     {0, 0.1f},
     {1, 2},
     {10, 20},
     1,
     false,
     R"({"channel":3,"nothold":true,"boundaries": {"maxX":2,"minX":1,"maxY":20,"minY":10},"time":{ "min":0,"max":0.1},"data":[[1,10],[2,20]]})"},
    {"hold: no nothold key",
     {0, 0.1f},
     {1, 2},
     {10, 20},
     1,
     true,
     R"({"channel":3,"boundaries": {"maxX":2,"minX":1,"maxY":20,"minY":10},"time":{ "min":0,"max":0.1},"data":[[1,10],[2,20]]})"},
    {"channel 0 vertical",
     {0, 0.1f},
     {1, 2},
     {10, 20},
     0,
     true,
     R"({"channel":3,"boundaries": {"maxX":20,"minX":10,"maxY":2,"minY":1},"time":{ "min":0,"max":0.1},"data":[[10,1],[20,2]]})"},
    {"six significant digits; pairs with NaN skipped, time from the whole slice",
     {-1, 5, 7},
     {kNaN, 1234567, 0.1f},
     {3, -2.5f, kNaN},
     1,
     true,
     R"({"channel":3,"boundaries": {"maxX":1.23457e+06,"minX":1.23457e+06,"maxY":-2.5,"minY":-2.5},"time":{ "min":-1,"max":7},"data":[[1.23457e+06,-2.5]]})"},
    {"infinite value and NaN time as null",
     {kNaN, 1},
     {kInf, 1},
     {1, 2},
     1,
     true,
     R"({"channel":3,"boundaries": {"maxX":null,"minX":1,"maxY":2,"minY":1},"time":{ "min":null,"max":1},"data":[[null,1],[1,2]]})"},
    {"one channel all NaN", {0, 1}, {1, 2}, {kNaN, kNaN}, 1, false, ""},
    {"empty", {}, {}, {}, 1, false, ""},
    {"vertical channel outside 0 and 1", {0}, {1}, {2}, 2, false, ""},
};

TEST(XYFrame, Texts)
{
    for (const XYCase& c : kXYCases) {
        MultiChannelDataRange range;
        fillRange(range, c.x, c.channel0, c.channel1, 3);
        EXPECT_EQ(formatXYFrame(range, c.vertical, c.hold), c.expected) << c.name;
    }
}

// Channel 1's array is freed by hand and channelCount is lowered, so the range holds channel 0
// only; neither vertical choice may then produce a frame.
TEST(XYFrame, RangeWithOneChannelGivesNothing)
{
    MultiChannelDataRange range;
    fillRange(range, {0, 1}, {1, 2}, {3, 4}, 0);
    delete[] range.y[1];
    range.channelCount = 1;
    EXPECT_EQ(formatXYFrame(range, 1, false), "");
    EXPECT_EQ(formatXYFrame(range, 0, false), "");
}

}  // namespace
