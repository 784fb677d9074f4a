#pragma once

#include <cstdint>
#include <memory>

namespace core {

class CAdapter;

// Reads the pending samples of `perSample` raw words each from a Tarvo4
// interface into `raw` (room for `capacity` words). Returns the count of whole
// samples read (a trailing part of a sample is none), or the read's negative
// answer, -1 without a Tarvo4 interface or with no words per sample.
// firstSampleIndex receives the running number of the first sample.
int readT4Samples(const std::shared_ptr<CAdapter>& adapter, int perSample, std::int32_t* raw, int capacity,
                  int& firstSampleIndex);

}  // namespace core
