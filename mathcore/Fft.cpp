/*
 * Wraps FFTW single-precision real-to-half-complex plans in a transform object of one fixed size.
 * create checks the size and, under the process-wide planner mutex, builds an aligned and an
 * unaligned plan on scratch aligned buffers; the Plans destructor takes the same mutex to destroy
 * them. forward chooses the plan by the alignment of the arrays it is given, runs it into a
 * half-complex scratch array and reorders the result into interleaved real and imaginary pairs.
 * AlignedFloatBuffer owns the 64-byte aligned storage used for these scratch arrays.
 */
#include "mathcore/Fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace mathcore {
namespace {

// 2^30 caps size arguments so that rounding up and doubling stay within int range.
constexpr int kMaxSizeArgument = 1 << 30;

std::mutex& plannerMutex()
{
    return fftwPlannerMutex();
}

}  // namespace

std::mutex& fftwPlannerMutex()
{
    // A function-local static is initialised once, and thread-safely, on first use, so every
    // caller locks the same mutex.
    static std::mutex mutex;
    return mutex;
}

// Size 0 allocates nothing and the fill covers an empty range; the aligned operator new throws
// std::bad_alloc on failure.
AlignedFloatBuffer::AlignedFloatBuffer(std::size_t size)
    : values(size ? static_cast<float*>(::operator new[](size * sizeof(float), std::align_val_t(kAlignment)))
                  : nullptr),
      count(size)
{
    std::fill(values, values + size, 0.0f);
}

AlignedFloatBuffer::~AlignedFloatBuffer()
{
    release();
}

// The source is left empty, so its destructor frees nothing.
AlignedFloatBuffer::AlignedFloatBuffer(AlignedFloatBuffer&& other) noexcept
    : values(std::exchange(other.values, nullptr)), count(std::exchange(other.count, 0))
{
}

AlignedFloatBuffer& AlignedFloatBuffer::operator=(AlignedFloatBuffer&& other) noexcept
{
    // Without this guard a self-move would free the storage before taking it over.
    if (this != &other) {
        release();
        values = std::exchange(other.values, nullptr);
        count = std::exchange(other.count, 0);
    }
    return *this;
}

void AlignedFloatBuffer::release()
{
    // Storage must be freed with the same alignment it was allocated with.
    if (values)
        ::operator delete[](values, std::align_val_t(kAlignment));
    values = nullptr;
    count = 0;
}

// Two plans of the same half-complex transform: one for SIMD-aligned arrays
// and one that accepts any alignment.
struct Fft::Plans {
    fftwf_plan aligned = nullptr;
    fftwf_plan unaligned = nullptr;

    ~Plans()
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        if (aligned)
            fftwf_destroy_plan(aligned);
        if (unaligned)
            fftwf_destroy_plan(unaligned);
    }
};

bool Fft::isValidSize(int size)
{
    if (size < kMinSize || size % kMinSize != 0)
        return false;
    int rest = size / kMinSize;
    for (const int factor : {2, 3, 5}) {
        // For example, 96 = 32 · 3 leaves rest 1 and is valid; 224 = 32 · 7 leaves 7 and is not;
        // 48 fails the multiple-of-32 test.
        while (rest % factor == 0)
            rest /= factor;
    }
    return rest == 1;
}

int Fft::nearestValidSize(int n, bool higher)
{
    // For n = 200 going higher: 200 rounds up to 224, which is invalid, and one step gives 256.
    // Going lower, 200 rounds down to 192 = 32 · 6. A downward walk always stops by 32, which is
    // valid.
    int size = std::clamp(n, kMinSize, kMaxSizeArgument);
    // Round to a multiple of kMinSize in the search direction, then step.
    size = higher ? (size + kMinSize - 1) / kMinSize * kMinSize : size / kMinSize * kMinSize;
    const int step = higher ? kMinSize : -kMinSize;
    while (!isValidSize(size))
        size += step;
    return size;
}

int Fft::nextPowerOfTwo(int n)
{
    int power = 1;
    // n = 5 gives 8; n of 1 or below gives 1.
    while (power < n && power < kMaxSizeArgument)
        power *= 2;
    return power;
}

std::unique_ptr<Fft> Fft::create(int size)
{
    if (!isValidSize(size))
        return nullptr;
    auto plans = std::make_unique<Plans>();
    {
        // Estimated plans leave the arrays alone; they only fix the layout.
        AlignedFloatBuffer in(static_cast<std::size_t>(size));
        AlignedFloatBuffer out(static_cast<std::size_t>(size));
        // forward casts away const from its input, which relies on FFTW_PRESERVE_INPUT leaving the
        // input untouched.
        const unsigned flags = FFTW_ESTIMATE | FFTW_PRESERVE_INPUT;
        std::lock_guard<std::mutex> lock(plannerMutex());
        plans->aligned = fftwf_plan_r2r_1d(size, in.data(), out.data(), FFTW_R2HC, flags);
        // The unaligned plan may run on arrays whose SIMD alignment differs from that of the
        // planning arrays.
        plans->unaligned = fftwf_plan_r2r_1d(size, in.data(), out.data(), FFTW_R2HC, flags | FFTW_UNALIGNED);
    }
    // When only one plan was made, destroying plans here still frees that one.
    if (!plans->aligned || !plans->unaligned)
        return nullptr;
    return std::unique_ptr<Fft>(new Fft(size, std::move(plans)));
}

Fft::Fft(int size, std::unique_ptr<Plans> plans) : n(size), plans(std::move(plans)) {}

Fft::~Fft() = default;

void Fft::forward(const float* input, float* output, float* work) const
{
    AlignedFloatBuffer own;
    float* halfComplex = work;
    // The transform writes the whole scratch array before the reorder reads it, so scratch that
    // shares memory with input or output would corrupt the result.
    if (!halfComplex || halfComplex == input || halfComplex == output) {
        own = AlignedFloatBuffer(static_cast<std::size_t>(n));
        halfComplex = own.data();
    }
    // The plans preserve their input; FFTW's signature is not const.
    float* in = const_cast<float*>(input);
    // An alignment of 0 matches the 64-byte aligned arrays the aligned plan was made on; any other
    // array needs the unaligned plan.
    const bool aligned = fftwf_alignment_of(in) == 0 && fftwf_alignment_of(halfComplex) == 0;
    fftwf_execute_r2r(aligned ? plans->aligned : plans->unaligned, in, halfComplex);

    // Half-complex r0 r1 … r(N/2) i(N/2-1) … i1 into r0 r(N/2) r1 i1 r2 i2 …
    const int half = n / 2;
    // For N = 32, output[1] = hc[16], output[2] = hc[1] and output[3] = hc[31]. Writing output is
    // safe even when it is the input, because the input was fully read by then.
    output[0] = halfComplex[0];
    output[1] = halfComplex[half];
    for (int k = 1; k < half; ++k) {
        output[2 * k] = halfComplex[k];
        output[2 * k + 1] = halfComplex[n - k];
    }
}

}  // namespace mathcore
