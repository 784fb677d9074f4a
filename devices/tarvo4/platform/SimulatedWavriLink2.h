#pragma once

// A simulated Wavri-Link 2 on the network: the WebSocket tunnel server
// (subprotocol "zelvo-tunnel") on 127.0.0.1 in front of a byte-level
// simulated Tarvo4 interface, and the small "wali-config" server that
// answers the firmware query. The WebSocket library stays in the .cpp.
#include "devices/tarvo4/platform/SimulatedTarvo4.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sim {

// One request as the adapter wraps it: "<id>", the id, "</id><data>", the
// frame bytes, "</data><expect>", the expected reply length, "</expect>".
struct TunnelEnvelope {
    int requestId = 0;
    std::string frame;
    long long expected = 0;
};
// None when the bytes are no such envelope (ids 0 to 255, expect 0 to 65535).
std::optional<TunnelEnvelope> parseTunnelEnvelope(const std::string& bytes);

struct WavriLink2Setup {
    std::string instanceName;  // also the simulated interface's serial
    int sensorId = 255;
};

struct WavriLink2Options {
    int tunnelPort = 0;  // 0: a free port
    // The clock the simulated interface streams by; the steady clock when empty.
    std::function<Clock::time_point()> clock;
};

// The tunnel server and the simulated interface behind it. Replies carry the
// request id in byte 1 (for requests that expect one, id above 0); data and
// end frames, single-value frames (while a 0x53 stream runs, at its interval)
// and status frames carry their true length byte. Threads: the server's I/O
// thread and a streaming thread, both joined by the destructor.
class CSimulatedWavriLink2 {
public:
    explicit CSimulatedWavriLink2(WavriLink2Setup setup, WavriLink2Options options = {});
    ~CSimulatedWavriLink2();
    CSimulatedWavriLink2(const CSimulatedWavriLink2&) = delete;
    CSimulatedWavriLink2& operator=(const CSimulatedWavriLink2&) = delete;

    const WavriLink2Setup& setup() const;
    // The port the tunnel server listens on (127.0.0.1).
    int tunnelPort() const;
    // Plugs another unit (255: none) and tells every tunnel with a status
    // frame: event 1, or 0 for 255.
    void setSensorId(int sensorId);
    // The start button: starts or stops the measurement and tells every
    // tunnel with status event 2.
    void toggleMeasurement();
    // The peer closes every tunnel.
    void dropConnections();
    // Accepts connections and frames but answers nothing and streams nothing.
    void setSilent(bool silent);
    bool isMeasuring() const;
    // Sample sets put into data frames since the last start.
    long long setsStreamed() const;
    // Envelopes received on all tunnels.
    long long requestCount() const;
    // Single-value frames sent.
    long long singleValueFramesSent() const;
    int openTunnels() const;
    // Waits, at most limit, until openTunnels() equals count.
    bool waitForTunnels(int count, std::chrono::milliseconds limit) const;
    // Waits, at most limit, until requestCount() reaches count.
    bool waitForRequests(long long count, std::chrono::milliseconds limit) const;
    // The simulated interface (its writes, its unit).
    std::shared_ptr<CSimulatedTarvo4> unit() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The "wali-config" service: answers "<c cbts='stats'><n>4</n></c>" with an
// XML reply that holds reply.softwareversion.
class CSimulatedWaliConfig {
public:
    explicit CSimulatedWaliConfig(std::string softwareVersion = "1.7", int port = 0);
    ~CSimulatedWaliConfig();
    CSimulatedWaliConfig(const CSimulatedWaliConfig&) = delete;
    CSimulatedWaliConfig& operator=(const CSimulatedWaliConfig&) = delete;

    int port() const;
    // Accepts the connection and the request but answers nothing.
    void setSilent(bool silent);
    long long requestCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim
