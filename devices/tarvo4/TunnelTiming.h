#pragma once

#include <chrono>

namespace core {

// How long the adapter waits; replaceable in tests. Every wait of the
// adapter is bounded by one of these.
struct TunnelTiming {
    std::chrono::milliseconds connectWait{2000};  // connect: until the tunnel is open
    std::chrono::milliseconds replyWait{1500};    // a request: until its reply
    std::chrono::milliseconds endWait{5000};      // stopRecording: until the end of the measurement
    std::chrono::milliseconds closeWait{1000};    // disconnect: until the peer agreed to the close
    std::chrono::milliseconds configWait{2000};   // getSoftwareInfo: the whole "wali-config" exchange
    std::chrono::milliseconds drainWait{2000};    // stopRecording: until the reader took the last sets
};

}  // namespace core
