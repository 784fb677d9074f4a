#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace mathcore {

// Held while any FFTW plan of this process is made or destroyed (FFTW's
// planner is not thread-safe); executing a plan needs no lock.
std::mutex& fftwPlannerMutex();

// size floats aligned for the vector paths of the transform, zero-filled.
class AlignedFloatBuffer {
public:
    static constexpr std::size_t kAlignment = 64;

    AlignedFloatBuffer() = default;
    explicit AlignedFloatBuffer(std::size_t size);
    ~AlignedFloatBuffer();
    AlignedFloatBuffer(AlignedFloatBuffer&& other) noexcept;
    AlignedFloatBuffer& operator=(AlignedFloatBuffer&& other) noexcept;
    AlignedFloatBuffer(const AlignedFloatBuffer&) = delete;
    AlignedFloatBuffer& operator=(const AlignedFloatBuffer&) = delete;

    float* data() { return values; }
    const float* data() const { return values; }
    std::size_t size() const { return count; }
    float& operator[](std::size_t i) { return values[i]; }
    float operator[](std::size_t i) const { return values[i]; }

private:
    void release();

    float* values = nullptr;
    std::size_t count = 0;
};

// Forward FFT of real single-precision input for one size.
//
// Valid sizes are kMinSize · 2^a · 3^b · 5^c; create() refuses any other.
// Setting up and destroying transforms is serialised process-wide (the
// planner underneath is not thread-safe); forward() may run on any number of
// threads at once, also on the same object.
class Fft {
public:
    static constexpr int kMinSize = 32;

    // Smallest size a transform can be set up for.
    static int minSize() { return kMinSize; }
    static bool isValidSize(int size);
    // The valid size nearest to n at or above it (higher) or at or below it;
    // never below kMinSize. n is taken as at most 2^30.
    static int nearestValidSize(int n, bool higher = true);
    // Smallest power of two not below n (1 for n up to 1); n at most 2^30.
    static int nextPowerOfTwo(int n);

    // nullptr when size is not valid or the setup fails.
    static std::unique_ptr<Fft> create(int size);
    ~Fft();
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

    int size() const { return n; }

    // Unscaled forward transform F(k) = sum_j input[j] · e^(-2πi·jk/N) of
    // size() floats into size() floats, ordered as
    //   output[0] = F(0), output[1] = F(N/2) (both real),
    //   output[2k] = Re F(k), output[2k + 1] = Im F(k) for k = 1 … N/2 - 1.
    // input and output may be the same array. work, when given, holds size()
    // floats and must not overlap input or output; without it a buffer is
    // allocated for the call.
    void forward(const float* input, float* output, float* work = nullptr) const;

private:
    struct Plans;

    Fft(int size, std::unique_ptr<Plans> plans);

    int n;
    std::unique_ptr<Plans> plans;
};

}  // namespace mathcore
