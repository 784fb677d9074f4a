#pragma once

#include <cstdint>

namespace mathcore {

// Smallest and largest x and value of a store or slice and the number of
// samples they were computed over. The initial values are the record that
// empty or unusable input yields.
struct DataBoundaries {
    float minX = 0.0f;
    float maxX = 0.01f;
    float minY = 0.0f;
    float maxY = 0.01f;
    std::uint32_t count = 0;
};

// The boundaries of n samples as a store computes them over x and its first
// channel: seeded with the first x and the last value that are not NaN, NaN
// skipped; the initial record with count n when n is 0 or an array is missing.
DataBoundaries seriesBoundaries(const float* x, const float* values, std::uint32_t n);
// Whether x holds no NaN and never decreases over n samples (false without x).
bool isOrderedX(const float* x, std::uint32_t n);

// The first step of the index search for value over n >= 3 samples whose x
// runs from x0 to xm (the next-to-last sample): the answer when value lies
// outside or the span is too small to search (settled), else a guess by
// linear interpolation that the search corrects. NaN guesses 0.
struct IndexGuess {
    std::uint32_t index = 0;
    bool settled = false;
};
IndexGuess guessIndex(float value, float x0, float xm, std::uint32_t n);

}  // namespace mathcore
