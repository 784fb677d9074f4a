/*
 * Asks the Tarvo4 interface for its pending raw words and turns the number of words read into a
 * number of whole samples.
 */
#include "sensors/tarvo4/T4SampleRead.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"

#include <algorithm>

namespace core {

int readT4Samples(const std::shared_ptr<CAdapter>& adapter, int perSample, std::int32_t* raw, int capacity,
                  int& firstSampleIndex)
{
    firstSampleIndex = -1;
    auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get());
    if (!tarvo4 || perSample <= 0)
        return -1;
    int count = capacity;
    int valuesPerSample = perSample;
    const int answer = tarvo4->readMeasuredValues(&firstSampleIndex, &valuesPerSample, raw, &count);
    if (answer < 0)
        return answer;
    // The count is clamped to the buffer before dividing, e.g. capacity 20, a reported 23 and
    // perSample 3 give 20 / 3 = 6 samples; the divisor is perSample, not the value the interface
    // may have written back.
    return std::clamp(count, 0, capacity) / perSample;
}

}  // namespace core
