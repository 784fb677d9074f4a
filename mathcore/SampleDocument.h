#pragma once

#include <cstddef>
#include <memory>

namespace mathcore {

// A stored document that carries one series as its payload: n 32-bit floats
// of x followed by n floats of values.
class ISampleDocument {
public:
    virtual ~ISampleDocument() = default;
    // Copies n = bytes / 4 floats from each run into the payload.
    virtual void setDataArrays(const float* x, const float* values, std::size_t bytes) = 0;
    // Payload length in bytes.
    virtual std::size_t getDataSize() = 0;
    // New copies of the payload's two runs; returns n (payload bytes / 8).
    // Throws std::invalid_argument "Datapool source nullptr" without payload.
    virtual std::size_t copyData(std::unique_ptr<float[]>& x, std::unique_ptr<float[]>& values) = 0;
};

}  // namespace mathcore
