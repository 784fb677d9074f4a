#pragma once

#include "devices/quivo/QxrBleAdapter.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace core {

class CQxrChannel;

// The adapter of the Quivo sound sensor (type id 10039). Its one channel
// works as the sound level (channel code 0xA4: samples and idle values) or
// as the sound signal (0xA1: IMA ADPCM blocks, no idle values); 0A 02
// toggles between them and the sensor announces the configuration in force
// with a B5 reply. Every B5 reply goes to the unit's channel callback, which
// answers the channel object of that configuration; the reply configures it.
// After a switch the unit has the adapter read the identification again and
// report a changed rate list to the front end (code 200).
//
// Locks: the mode-switch lock before the base's command and send locks; on
// the receive path the unit's channel lock, then the callback lock. The rate
// report runs on one thread the adapter owns and joins.
class CQxrBleSoundAdapter : public CQxrBleAdapter {
public:
    using ChannelCallback = std::function<CQxrChannel*(int code, int index)>;

    static constexpr std::uint8_t kSwitchCommand = 0x0A;
    static constexpr int kLevelCode = 0xA4;
    static constexpr int kSignalCode = 0xA1;
    static constexpr int kRatesReportCode = 200;

    explicit CQxrBleSoundAdapter(int deviceType);
    ~CQxrBleSoundAdapter() override;

    // Replaces the unit's callback; waits for a running call of the previous one.
    void setChannelCallback(ChannelCallback callback);
    // Asks for a rate report (below) and returns at once. Requests that come
    // while one waits are served by that one.
    void publishSampleRatesAsync();
    // Reports finished since construction; waits at most `bound` for `count`.
    bool waitForRateReports(std::size_t count, std::chrono::milliseconds bound);
    std::size_t rateReportsFinished();
    // Rate reports asked for since construction.
    std::size_t rateReportRequests();

    // Switches the sensor's configuration: busy for 300 ms, 0A 02 (waiting
    // for the B5 announcement), signal streaming taken as `mode`, 300 ms,
    // then idle. The first two arguments are not used; 0.
    int sensorModeChanged(int, int, int mode) override;
    // No idle exchange while the signal streams (-1); else the base's poll.
    int getSingleValues(int port, int count, int* values) override;
    // B5 replies never wait in the pending list here: always true.
    bool channelInfoComplete() override { return true; }
    bool isSignalStreaming() const { return m_signalStreaming != 0; }

protected:
    bool onOwnMessage(const qxr::Bytes& message, int& result) override;

private:
    void reportLoop();
    // Reads the identification again and reports the rates when their codes
    // changed; false when the adapter stopped it.
    void reportRates();

    std::mutex m_modeSwitchMutex;
    std::atomic<int> m_signalStreaming{0};

    std::mutex m_callbackMutex;  // held while the callback and the configuration run
    ChannelCallback m_channelCallback;

    std::mutex m_reportMutex;  // guards the members down to the thread
    std::condition_variable m_reportWake;
    bool m_reportRequested = false;
    bool m_reportStop = false;
    std::size_t m_reportsFinished = 0;
    std::size_t m_reportRequests = 0;
    std::thread m_reportThread;
};

}  // namespace core
