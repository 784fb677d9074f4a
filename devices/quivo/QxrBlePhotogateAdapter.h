#pragma once

#include "devices/quivo/QxrBleAdapter.h"

#include <functional>
#include <mutex>
#include <vector>

namespace core {

class CQxrChannel;

// The adapter of the Quivo dual photogate (type id 10043), on Bluetooth LE
// and USB. The sensor sends gate events instead of sample blocks: each event
// (gate, state, time) goes into the sample buffer as three ints for the
// unit's evaluation. Every channel-information reply (B5) reports one gate
// socket and is handed to the unit through the channel callback, which
// makes, keeps or removes the gate's channel; the reply configures the
// channel the unit returns. No idle values: the idle poll only keeps the
// link alive. Any rate is taken, and nothing is sent for it.
//
// Locks: the receive path holds the base's receive lock, then the gate lock
// while the callback runs and the reply configures the returned channel; the
// unit's channel lock is taken inside the callback. A unit that deletes its
// channels from another thread holds the gate lock first (holdGateReports),
// so that no reply is configuring one of them meanwhile.
class CQxrBleDualPhotogateAdapter : public CQxrBleAdapter {
public:
    // (presence code, zero-based gate index) -> the unit's channel for that
    // gate, or null.
    using ChannelCallback = std::function<CQxrChannel*(int, int)>;

    static constexpr int kGatePresent = 150;
    // Accepted replies that answer the first request, and every later one.
    static constexpr int kFirstGateReplies = 5;
    static constexpr int kGateReplies = 3;
    static constexpr float kLeadingRate = 1000.0f;

    explicit CQxrBleDualPhotogateAdapter(int deviceType);
    ~CQxrBleDualPhotogateAdapter() override;

    // Replaces the callback; an empty one drops the replies from then on.
    // Waits for a reply being handled.
    void setChannelCallback(ChannelCallback callback);
    // Keeps the gate replies away while held.
    std::unique_lock<std::recursive_mutex> holdGateReports();
    // Accepted replies the open request still waits for.
    int pendingGateReplies();

    // Asks the sensor to report its gate sockets (a502, waiting for B5).
    void requestChannelInfo() override;
    // Stores the rate and sends nothing: 1; -1 for a rate that is not
    // above 0.
    int setMeasuringRateInHz(int port, float rateHz, int activeChannels) override;
    // 0 once a message has been taken (a gate-report request only when its
    // last awaited reply came), -1 while a message is still arriving or the
    // request stays open.
    int onDataReceived(const std::vector<std::uint8_t>& bytes) override;
    // Keeps the link alive outside recordings: the identification request
    // AD02 on the second call and every 102nd call after it. No values; 0.
    int getSingleValues(int port, int count, int* values) override;
    // 1000 Hz, then the rates of the sensor's last identification (codes
    // without a rate left out), without waiting for one.
    void getSupportedRates(std::vector<float>& rates) override;
    // The gates are reported again after a mode change of the unit: a502; 0.
    int sensorModeChanged(int, int, int) override;

protected:
    std::size_t ownMinimumLength(std::uint8_t code) const override;
    bool onOwnMessage(const qxr::Bytes& message, int& result) override;
    // The identification request every 102nd call; command lock held.
    void keepAlive();

    std::mutex m_gateCommandMutex;  // the idle poll's command lock
    std::mutex m_gateSendMutex;     // a request that waits for the gate reports
    int m_identPollCounter = 100;   // m_gateCommandMutex, except in the photogate's poll

private:
    void handleEvents(const qxr::Bytes& message);
    void handleGateReport(const qxr::Bytes& message, int& result);

    std::recursive_mutex m_gateMutex;  // guards the callback and the count of awaited replies
    ChannelCallback m_channelCallback;
    int m_pendingGateReplies = kFirstGateReplies;
    std::vector<std::int32_t> m_events;  // receive lock: the ints of one frame
};

// The adapter of the Quivo photogate (type id 10021), on Bluetooth LE and USB: the
// dual photogate's adapter, but its idle poll sends the identification
// request every 102nd call whatever the mode and answers -1, and its
// supported rates are the base's (waiting for the identification).
class CQxrBlePhotogateAdapter : public CQxrBleDualPhotogateAdapter {
public:
    using CQxrBleDualPhotogateAdapter::CQxrBleDualPhotogateAdapter;

    int getSingleValues(int port, int count, int* values) override;
    void getSupportedRates(std::vector<float>& rates) override;
};

}  // namespace core
