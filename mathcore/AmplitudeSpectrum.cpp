#include "mathcore/AmplitudeSpectrum.h"

#include "mathcore/Fft.h"
#include "mathcore/SingleChannelDataRange.h"

#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>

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

private:
    fftwf_plan plan = nullptr;
};

// FFTW's array, aligned for its vector paths.
template <typename T>
class FftwArray {
public:
    explicit FftwArray(std::size_t size) : values(static_cast<T*>(fftwf_malloc(size * sizeof(T))))
    {
        if (!values && size)
            throw std::bad_alloc();
    }
    ~FftwArray() { fftwf_free(values); }
    FftwArray(const FftwArray&) = delete;
    FftwArray& operator=(const FftwArray&) = delete;

    T* data() const { return values; }
    T& operator[](std::size_t i) const { return values[i]; }

private:
    T* values;
};

fftwf_iodim64 dimension(std::size_t n)
{
    fftwf_iodim64 dim;
    dim.n = static_cast<std::ptrdiff_t>(n);
    dim.is = 1;
    dim.os = 1;
    return dim;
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

    // One allocation: the n samples, then the half + 1 complex values of the
    // transform on the next 64-byte boundary.
    const std::size_t samplesPart = (n + 15) / 16 * 16;
    FftwArray<float> buffer(samplesPart + 2 * (half + 1));
    float* samples = buffer.data();
    auto* spectrum = reinterpret_cast<fftwf_complex*>(buffer.data() + samplesPart);
    fftwf_iodim64 dim = dimension(n);
    const Plan plan([&] {
        return fftwf_plan_guru64_dft_r2c(1, &dim, 0, nullptr, samples, spectrum, FFTW_ESTIMATE);
    });
    for (std::size_t k = 0; k < n; ++k)
        samples[k] = slice.y[k] - offset;
    plan.execute();

    const float step = rate / float(n);
    for (std::size_t i = 0; i < half; ++i) {
        if (slice.x)
            slice.x[i] = float(i) * step;
        // The hypotenuse in double cannot overflow and, unlike hypot, vectorises.
        const double re = spectrum[i][0], im = spectrum[i][1];
        slice.y[i] = float(std::sqrt(re * re + im * im));
    }
    slice.count = static_cast<std::uint32_t>(half);
}

}  // namespace mathcore
