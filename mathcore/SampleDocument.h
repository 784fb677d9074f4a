#pragma once

#include <cstddef>
#include <vector>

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
    // The payload as floats (x run, then values); throws std::invalid_argument
    // "Datapool source nullptr" when there is none.
    virtual std::vector<float> copyData() = 0;
};

}  // namespace mathcore
