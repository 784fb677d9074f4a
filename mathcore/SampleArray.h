#pragma once

#include <cstddef>
#include <memory>

namespace mathcore {

// A float array of a sample store. Either anonymous memory reserved for a
// number of samples, whose pages the system commits only as they are first
// written, so that an array grows by the pages its writer touches and a
// larger reservation moves the pages instead of copying them; or a heap
// array the store took over, which becomes a reservation once it has to grow.
class SampleArray {
public:
    SampleArray() = default;
    // Takes over a heap array (implicitly, as the store installs the arrays
    // it is given); its size is what the store says it is.
    SampleArray(std::unique_ptr<float[]> heap) noexcept;  // NOLINT(google-explicit-constructor)
    ~SampleArray();
    SampleArray(SampleArray&& other) noexcept;
    SampleArray& operator=(SampleArray&& other) noexcept;
    SampleArray(const SampleArray&) = delete;
    SampleArray& operator=(const SampleArray&) = delete;

    // Room for `samples` samples, none of them committed yet. Throws
    // std::bad_alloc when the system refuses the reservation.
    static SampleArray reserve(std::size_t samples);

    float* get() const noexcept { return m_data; }
    float& operator[](std::size_t i) const noexcept { return m_data[i]; }
    explicit operator bool() const noexcept { return m_data != nullptr; }
    // The samples reserved; 0 for a heap array or no array.
    std::size_t room() const noexcept { return m_bytes / sizeof(float); }

    // Makes room for at least `samples` samples and keeps the first `kept`;
    // the array may move. Throws std::bad_alloc, the array unchanged, when
    // the system refuses.
    void enlarge(std::size_t samples, std::size_t kept);
    void reset() noexcept;

private:
    float* m_data = nullptr;
    std::size_t m_bytes = 0;  // of the reservation; 0 for a heap array
};

}  // namespace mathcore
