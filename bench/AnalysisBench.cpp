// Analysis kernels over 1 M samples: the running median of window 19 against
// a median taken with std::nth_element per window (x_nth_element: its time
// over the baseline's, measured in the same run), and the peak and curve
// analyses in ms per 1 M samples. Amplitude spectra of N samples against a
// bare FFTW transform of the same size planned beforehand (x_bare_fftw).
#include "mathcore/AmplitudeSpectrum.h"
#include "mathcore/BloodPressure.h"
#include "mathcore/CurveAnalysis.h"
#include "mathcore/Fft.h"
#include "mathcore/SingleChannelDataRange.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <cmath>
#include <random>
#include <vector>

namespace {

// One million samples; every benchmark in this file reads the same arrays, so ratios between them
// compare equal work.
constexpr std::size_t kSamples = 1000000;
// The window is odd, so its middle element at index kWindow / 2 = 9 is the median, with 9 samples
// on each side.
constexpr int kWindow = 19;

// A slow wave with noise, on x in ms.
struct Curve {
    std::vector<float> x;
    std::vector<float> y;
};

const Curve& curve()
{
    // The static local is built once, on the first call, and shared by every benchmark. Seed 1
    // makes the noise the same in each run.
    static const Curve c = [] {
        Curve made;
        std::mt19937 generator(1);
        for (std::size_t i = 0; i < kSamples; ++i) {
            made.x.push_back(float(i) * 0.001f);
            // y = 10·sin(i/1000) plus noise in [0, 0.999]. For i = 0 this gives x = 0 and y equal
            // to the noise term alone.
            made.y.push_back(float(10.0 * std::sin(double(i) * 0.001)) + float(generator() % 1000) / 1000.0f);
        }
        return made;
    }();
    return c;
}

// For each j it gathers samples j-9 … j+9 with indices clamped to [0, n-1], so edge windows repeat
// the end sample. For j = 0 the window holds v[0] ten times, then v[1] … v[9]. For an empty v the
// loop never runs and out is left empty.
void nthElementMedian(const std::vector<float>& v, std::vector<float>& out)
{
    const std::ptrdiff_t n = std::ptrdiff_t(v.size());
    const std::ptrdiff_t h = kWindow / 2;
    std::vector<float> window(kWindow);
    out.resize(v.size());
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        for (std::ptrdiff_t k = 0; k < kWindow; ++k)
            window[std::size_t(k)] = v[std::size_t(std::clamp<std::ptrdiff_t>(j - h + k, 0, n - 1))];
        // nth_element moves the 10th smallest value to index 9 and reorders the rest, which is why
        // the window is refilled for every j.
        std::nth_element(window.begin(), window.begin() + h, window.end());
        out[std::size_t(j)] = window[std::size_t(h)];
    }
}

// Fastest of three full passes, so a single disturbed pass does not inflate the ratio. It is
// computed once per process and reused by every run of BM_RunningMedian19.
double baselineSeconds()
{
    static const double best = [] {
        std::vector<float> out;
        double fastest = 1e30;
        for (int round = 0; round < 3; ++round) {
            const auto start = std::chrono::steady_clock::now();
            nthElementMedian(curve().y, out);
            // Keeps the output observable so the call cannot be optimised away.
            benchmark::DoNotOptimize(out.data());
            fastest = std::min(fastest, benchsupport::seconds(std::chrono::steady_clock::now() - start));
        }
        return fastest;
    }();
    return best;
}

void BM_RunningMedian19(benchmark::State& state)
{
    // Fetched before the clock starts, so the one-time baseline passes and the curve construction
    // stay out of elapsed.
    const double baseline = baselineSeconds();
    mathcore::RunningMedian median(kWindow);
    // The loop is timed on its own clock so the ratio uses the same units as the baseline. For
    // example, 4 ms per pass against a 20 ms baseline gives x_nth_element = 0.2.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(median.apply(curve().y.data(), kSamples).data());
        benchmark::ClobberMemory();
    }
    const double elapsed = benchsupport::seconds(std::chrono::steady_clock::now() - start);
    // Items are samples, so the reported rate is samples per second.
    state.SetItemsProcessed(int64_t(state.iterations() * kSamples));
    state.counters["x_nth_element"] = elapsed / double(state.iterations()) / baseline;
}
BENCHMARK(BM_RunningMedian19)->Unit(benchmark::kMillisecond);

void BM_NthElementMedian19(benchmark::State& state)
{
    std::vector<float> out;
    for (auto _ : state) {
        nthElementMedian(curve().y, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kSamples));
}
BENCHMARK(BM_NthElementMedian19)->Unit(benchmark::kMillisecond);

// The kernels take a slice that borrows the curve's arrays.
template <class Kernel>
void overSlice(benchmark::State& state, Kernel kernel)
{
    // The slice points into the shared curve. const_cast is needed only because the slice fields
    // are non-const float*, and the kernels receive the slice as const.
    mathcore::SingleChannelDataRange slice;
    slice.count = std::uint32_t(kSamples);
    slice.x = const_cast<float*>(curve().x.data());
    slice.y = const_cast<float*>(curve().y.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(kernel(slice));
    // Cleared so the slice holds no pointer into the curve's arrays when it goes out of scope.
    slice.x = slice.y = nullptr;
    state.SetItemsProcessed(int64_t(state.iterations() * kSamples));
}

void BM_PeakAnalysis(benchmark::State& state)
{
    overSlice(state, [](const mathcore::SingleChannelDataRange& s) { return mathcore::peakAnalysis(s, 1.0f).size(); });
}
BENCHMARK(BM_PeakAnalysis)->Unit(benchmark::kMillisecond);

void BM_CurveAnalysis(benchmark::State& state)
{
    overSlice(state, [](const mathcore::SingleChannelDataRange& s) { return mathcore::curveAnalysis(s, 0, 1.0f).size(); });
}
BENCHMARK(BM_CurveAnalysis)->Unit(benchmark::kMillisecond);

// Both sides copy the N input values first: the spectrum into its slice's y
// (x is only written), the baseline into the plan's input array.
double bareFftwSeconds(std::size_t n, const std::vector<float>& values)
{
    // Each size is measured once per process. Later runs with the same n return the stored time.
    static std::map<std::size_t, double> measured;
    if (auto it = measured.find(n); it != measured.end())
        return it->second;
    float* input = fftwf_alloc_real(n);
    fftwf_complex* output = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan;
    {
        // FFTW's planner calls must be serialised, so creation and destruction take the mutex
        // shared with mathcore. Executing an existing plan does not.
        std::lock_guard<std::mutex> lock(mathcore::fftwPlannerMutex());
        // FFTW_ESTIMATE chooses a plan without timing trial runs. A real-to-complex transform of n
        // values yields n/2 + 1 complex bins.
        plan = fftwf_plan_dft_r2c_1d(int(n), input, output, FFTW_ESTIMATE);
    }
    // Each round covers about 2^22 samples. For example, n = 1024 gives 4096 repeats, n = 2^20
    // gives 4, and n = 1000002 gives 4. Sizes above 2^22 still get 1.
    const int repeats = int(std::max<std::size_t>(1, (std::size_t(1) << 22) / n));
    double fastest = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) {
            std::memcpy(input, values.data(), n * sizeof(float));
            fftwf_execute(plan);
            benchmark::DoNotOptimize(output);
        }
        // Per-transform time; the fastest of five rounds is kept.
        fastest = std::min(fastest, benchsupport::seconds(std::chrono::steady_clock::now() - start) / repeats);
    }
    {
        std::lock_guard<std::mutex> lock(mathcore::fftwPlannerMutex());
        fftwf_destroy_plan(plan);
    }
    fftwf_free(input);
    fftwf_free(output);
    return measured[n] = fastest;
}

void BM_AmplitudeSpectrum(benchmark::State& state)
{
    const std::size_t n = std::size_t(state.range(0));
    // Takes the first min(n, 1 M) samples. The resize pads with zeros, for example 48576 zeros for
    // n = 2^20 and 2 for n = 1000002.
    std::vector<float> y(curve().y.begin(), curve().y.begin() + std::ptrdiff_t(std::min(n, kSamples)));
    y.resize(n, 0.0f);
    const double baseline = bareFftwSeconds(n, y);
    mathcore::SingleChannelDataRange slice;
    slice.x = new float[n];
    slice.y = new float[n];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The copy and the count are inside the timed loop, just as the memcpy is inside the
        // baseline's timed loop.
        std::memcpy(slice.y, y.data(), n * sizeof(float));
        slice.count = std::uint32_t(n);
        mathcore::amplitudeSpectrum(slice, 1000.0f, 0.5f);
        benchmark::DoNotOptimize(slice.y);
    }
    const double elapsed = benchsupport::seconds(std::chrono::steady_clock::now() - start);
    state.SetItemsProcessed(int64_t(state.iterations() * n));
    // Per-pass spectrum time over the bare transform time of the same n; values above 1 mean the
    // spectrum is slower.
    state.counters["x_bare_fftw"] = elapsed / double(state.iterations()) / baseline;
}
// Powers of two from 2^10 to 2^20, then even lengths of other factors
// (44100 = 2^2 3^2 5^2 7^2; 1000002 = 2 * 3 * 166667).
BENCHMARK(BM_AmplitudeSpectrum)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Arg(1000)
    ->Arg(44100)
    ->Arg(99990)
    ->Arg(1000002)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
