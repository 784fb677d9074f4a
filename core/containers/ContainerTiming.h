#pragma once

#include <chrono>

namespace core {

// The waits of the containers' threads; tests shorten them.
struct ContainerTiming {
    std::chrono::milliseconds pollInterval{600};       // idle polling of current values
    std::chrono::milliseconds recordingStartDelay{200};  // after the device started
    std::chrono::milliseconds idleRead{1};               // between reads that brought nothing
    std::chrono::milliseconds dataWait{100};             // longest wait for an adapter that signals arrivals
    std::chrono::milliseconds streamPass{10};            // least time between two stream passes
    std::chrono::milliseconds watchdog{11000};           // no data after data had flowed
    std::chrono::milliseconds stopRetry{2000};           // retrying the adapter's stop
    std::chrono::milliseconds stopModePoll{500};         // waiting for the adapter to leave mode 1
    std::chrono::milliseconds stopModeLimit{5000};
    std::chrono::milliseconds recordingEndPoll{100};     // waiting for the recording thread
    int recordingEndPolls = 100;
    std::chrono::milliseconds generatorBatch{50};        // software time base
    std::chrono::milliseconds consumerFeed{200};

    static ContainerTiming& current();
};

}  // namespace core
