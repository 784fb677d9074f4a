/*
 * Holds float samples either in a heap array adopted from a unique_ptr (m_bytes 0) or in an
 * anonymous private mapping of whole pages (m_bytes its size), and reset frees each the way it was
 * obtained. reserve maps fresh pages without reserving swap. enlarge grows a mapping with mremap,
 * which may move it, and turns a heap array into a mapping by copying the kept samples.
 */
#include "mathcore/SampleArray.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace mathcore {

namespace {

std::size_t pageRounded(std::size_t bytes)
{
    // The page size is queried once; 4096 is used if sysconf fails.
    static const std::size_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? std::size_t(size) : std::size_t(4096);
    }();
    return (bytes + page - 1) / page * page;
}

std::size_t bytesOf(std::size_t samples)
{
    // Refuses counts whose byte size, plus page rounding, could wrap size_t.
    if (samples > (~std::size_t(0) - 65536) / sizeof(float))
        throw std::bad_alloc();
    // Zero samples still map one float, so one page; 5 bytes round up to 4096.
    return pageRounded(std::max<std::size_t>(samples, 1) * sizeof(float));
}

}  // namespace

SampleArray::SampleArray(std::unique_ptr<float[]> heap) noexcept : m_data(heap.release()) {}

SampleArray::~SampleArray()
{
    reset();
}

SampleArray::SampleArray(SampleArray&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_bytes(std::exchange(other.m_bytes, 0))
{
}

SampleArray& SampleArray::operator=(SampleArray&& other) noexcept
{
    if (this != &other) {
        reset();
        m_data = std::exchange(other.m_data, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

SampleArray SampleArray::reserve(std::size_t samples)
{
    const std::size_t bytes = bytesOf(samples);
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED)
        throw std::bad_alloc();
    SampleArray array;
    array.m_data = static_cast<float*>(data);
    array.m_bytes = bytes;
    return array;
}

void SampleArray::enlarge(std::size_t samples, std::size_t kept)
{
    if (m_bytes != 0 && samples <= room())
        return;
    if (m_bytes != 0) {
        // The pages move with their mapping; nothing is copied.
        const std::size_t bytes = bytesOf(samples);
        // MREMAP_MAYMOVE may change m_data, so pointers taken before enlarge no longer hold.
        void* moved = ::mremap(m_data, m_bytes, bytes, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            throw std::bad_alloc();
        m_data = static_cast<float*>(moved);
        m_bytes = bytes;
        return;
    }
    SampleArray fresh = reserve(samples);
    // Only the kept samples are copied out of the heap array, which is freed by the move
    // assignment.
    if (m_data && kept > 0)
        std::memcpy(fresh.m_data, m_data, kept * sizeof(float));
    *this = std::move(fresh);
}

void SampleArray::reset() noexcept
{
    if (m_bytes != 0)
        ::munmap(m_data, m_bytes);
    else
        delete[] m_data;
    m_data = nullptr;
    m_bytes = 0;
}

}  // namespace mathcore
