#pragma once

#include "mathcore/MultiChannelDataRange.h"
#include "mathcore/SingleChannelDataRange.h"

#include <string>
#include <vector>

namespace mathcore {

// Live frames of the streaming threads. They read only their arguments, so
// any thread holding the slice may call them. NaN and infinite numbers are
// written as null.

// The new samples of one channel condensed to their extremes:
// {"channel":N,"data":[[X,Y]]} for one sample,
// {"channel":N,"timestamp":"  ","data":[[X1,Y1],[X2,Y2]]} for more (the
// minimum and maximum point in x order), numbers as printf "%9f". The list
// is empty for a slice without samples and holds one frame otherwise.
// The unsigned argument is not used.
std::vector<std::string> formatStreamFrame(const SingleChannelDataRange& slice, unsigned, int channel);

// The pairs (channel h, channel v) of an XY slice, h being the other one of
// channels 0 and 1, with their boundaries and the slice's x span; the
// frame's channel number is slice.channel. Pairs with a NaN are left out.
// Empty when no pair is usable, when verticalChannel is not 0 or 1 or when
// the slice lacks the arrays.
std::string formatXYFrame(const MultiChannelDataRange& slice, int verticalChannel, bool hold);

}  // namespace mathcore
