#pragma once

#include <complex>
#include <vector>

namespace mathcore {

struct SingleChannelDataRange;

// The N-point discrete Fourier transform F(k) = sum_j v[j] · e^(-2πi·jk/N)
// of values, in place, for any N (unscaled).
void fft(std::vector<std::complex<float>>& values);

// Replaces the slice by the amplitude spectrum of its first N samples, N
// being its count rounded down to even: entry i of N / 2 gets x = i · (rate
// / N) and y = |F(i)| of the samples less offset (unscaled, so entry 0 is
// their sum). A slice of fewer than two samples becomes empty. Throws
// std::runtime_error when the transform cannot be set up. Any number of
// threads may compute spectra at once.
void amplitudeSpectrum(SingleChannelDataRange& slice, float rate, float offset);

}  // namespace mathcore
