#include "mathcore/AmplitudeSpectrum.h"

#include "mathcore/Fft.h"
#include "mathcore/SingleChannelDataRange.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace mathcore {
namespace {

// One FFTW plan, made and destroyed under the process-wide planner lock.
// Estimated plans leave their arrays alone while they are made.
class Plan {
public:
    template <typename Make>
    explicit Plan(Make make)
    {
        std::lock_guard<std::mutex> lock(fftwPlannerMutex());
        plan = make();
        if (!plan)
            throw std::runtime_error("the Fourier transform could not be set up");
    }
    ~Plan()
    {
        std::lock_guard<std::mutex> lock(fftwPlannerMutex());
        fftwf_destroy_plan(plan);
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    void execute() const { fftwf_execute(plan); }
    // On other arrays of the alignment the plan was made for; thread-safe.
    void executeOn(float* input, fftwf_complex* output) const { fftwf_execute_dft_r2c(plan, input, output); }

private:
    fftwf_plan plan = nullptr;
};

fftwf_iodim64 dimension(std::size_t n)
{
    fftwf_iodim64 dim;
    dim.n = static_cast<std::ptrdiff_t>(n);
    dim.is = 1;
    dim.os = 1;
    return dim;
}

// The spectrum's buffer: n samples, then the half + 1 complex values of the
// transform on the next 64-byte boundary. Each thread keeps its buffer
// between calls up to kKeptFloats, so repeated spectra do not fault in
// fresh pages.
class SpectrumBuffer {
public:
    // Enough for spectra of 2^20 samples (the samples and half + 1 complex values).
    static constexpr std::size_t kKeptFloats = (std::size_t(1) << 21) + 64;

    SpectrumBuffer() = default;
    ~SpectrumBuffer() { fftwf_free(values); }
    SpectrumBuffer(const SpectrumBuffer&) = delete;
    SpectrumBuffer& operator=(const SpectrumBuffer&) = delete;

    static std::size_t samplesPart(std::size_t n) { return (n + 15) / 16 * 16; }

    void reserve(std::size_t n)
    {
        const std::size_t needed = samplesPart(n) + 2 * (n / 2 + 1);
        if (needed <= size)
            return;
        release();
        values = static_cast<float*>(fftwf_malloc(needed * sizeof(float)));
        if (!values)
            throw std::bad_alloc();
        size = needed;
    }
    void trim()
    {
        if (size > kKeptFloats)
            release();
    }
    float* samples() const { return values; }
    fftwf_complex* spectrum(std::size_t n) const
    {
        return reinterpret_cast<fftwf_complex*>(values + samplesPart(n));
    }

private:
    void release()
    {
        fftwf_free(values);
        values = nullptr;
        size = 0;
    }

    float* values = nullptr;
    std::size_t size = 0;
};

// Plans of the most recent spectrum sizes: for short series making a plan
// costs more than running it. Shared plans run on each caller's own buffer.
class SpectrumPlans {
public:
    static constexpr std::size_t kKept = 8;

    // Never destroyed, so no plan outlives the planner lock at exit.
    static SpectrumPlans& instance()
    {
        static SpectrumPlans* plans = new SpectrumPlans;
        return *plans;
    }

    std::shared_ptr<const Plan> get(std::size_t n, const SpectrumBuffer& buffer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < recent.size(); ++i) {
            if (recent[i].first == n) {
                std::rotate(recent.begin() + std::ptrdiff_t(i), recent.begin() + std::ptrdiff_t(i) + 1, recent.end());
                return recent.back().second;
            }
        }
        fftwf_iodim64 dim = dimension(n);
        auto plan = std::make_shared<const Plan>([&] {
            return fftwf_plan_guru64_dft_r2c(1, &dim, 0, nullptr, buffer.samples(), buffer.spectrum(n),
                                             FFTW_ESTIMATE);
        });
        if (recent.size() == kKept)
            recent.erase(recent.begin());
        recent.emplace_back(n, plan);
        return plan;
    }

private:
    std::mutex mutex;  // guards recent; taken before the planner lock
    std::vector<std::pair<std::size_t, std::shared_ptr<const Plan>>> recent;  // least recent first
};

// y[i] = |F(i)| from the interleaved parts, in single precision (this file
// is built without errno from sqrt, so the loop vectorises, on AVX2 eight
// at a time where the processor has it); parts whose squares leave the
// float range are rare and go through double.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void magnitudes(const float* __restrict parts, float* __restrict y, std::size_t half)
{
    constexpr float kSquareLimit = 1e18f;
    int large = 0;
    for (std::size_t i = 0; i < half; ++i) {
        const float re = parts[2 * i], im = parts[2 * i + 1];
        large |= int(std::fabs(re) > kSquareLimit) | int(std::fabs(im) > kSquareLimit);
        y[i] = std::sqrt(re * re + im * im);
    }
    if (large) {
        for (std::size_t i = 0; i < half; ++i) {
            const double re = parts[2 * i], im = parts[2 * i + 1];
            y[i] = float(std::sqrt(re * re + im * im));
        }
    }
}

}  // namespace

void fft(std::vector<std::complex<float>>& values)
{
    if (values.size() < 2)
        return;
    auto* data = reinterpret_cast<fftwf_complex*>(values.data());
    fftwf_iodim64 dim = dimension(values.size());
    const Plan plan([&] {
        return fftwf_plan_guru64_dft(1, &dim, 0, nullptr, data, data, FFTW_FORWARD, FFTW_ESTIMATE);
    });
    plan.execute();
}

void amplitudeSpectrum(SingleChannelDataRange& slice, float rate, float offset)
{
    if (slice.count < 2 || !slice.y) {
        slice.count = 0;
        return;
    }
    const std::size_t n = slice.count & ~std::size_t(1);
    const std::size_t half = n / 2;

    thread_local SpectrumBuffer buffer;
    struct TrimAfter {
        SpectrumBuffer& buffer;
        ~TrimAfter() { buffer.trim(); }
    } trimAfter{buffer};
    buffer.reserve(n);
    float* samples = buffer.samples();
    const fftwf_complex* spectrum = buffer.spectrum(n);
    const std::shared_ptr<const Plan> plan = SpectrumPlans::instance().get(n, buffer);
    for (std::size_t k = 0; k < n; ++k)
        samples[k] = slice.y[k] - offset;
    plan->executeOn(samples, buffer.spectrum(n));

    const float step = rate / float(n);
    if (float* __restrict x = slice.x) {
        // half < 2^31: the index converts as a 32-bit int, which vectorises.
        for (std::size_t i = 0; i < half; ++i)
            x[i] = float(std::int32_t(i)) * step;
    }
    magnitudes(&spectrum[0][0], slice.y, half);
    slice.count = static_cast<std::uint32_t>(half);
}

}  // namespace mathcore
