#pragma once

#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrChannelCallback.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace core {

// The adapter of the Quivo drop counter: decodes the sensor's own data frames
// (drop blocks and 16-bit blocks, one group per frame), hands every channel
// information reply to the unit's channel callback, and sends the sensor's
// mode and detector commands. Offline experiments, events and
// acknowledgements the sensor does not have: such messages are consumed.
class CQxrBleDropCounterAdapter : public CQxrBleAdapter {
public:
    // Given a reply's channel code and zero-based index; the channel to
    // configure, or null.
    using ChannelCallback = QxrChannelCallback::Callback;

    static constexpr int kTypeId = 11036;
    // Channel replies that answer one request.
    static constexpr int kRepliesPerBurst = 3;
    static constexpr std::uint8_t kModeCommand = 0xCB;
    static constexpr std::uint8_t kModeReply = 0xDB;
    static constexpr std::uint8_t kDetectorCommand = 0xC7;

    explicit CQxrBleDropCounterAdapter(int deviceType) : CQxrBleAdapter(deviceType) {}
    ~CQxrBleDropCounterAdapter() override;

    // A data frame while idle is discarded and the sensor asked, once until
    // the next start, to stop (A4 02), after the receive lock is released.
    int onDataReceived(const std::vector<std::uint8_t>& bytes) override;
    int startRecording() override;
    // Asks for the channel information again (A5 02, waiting); 0.
    int sensorModeChanged(int, int, int) override;

    // Replaces the callback; an empty one detaches it. Waits for a running
    // call of the previous one.
    void setChannelCallback(ChannelCallback callback) { m_callback.set(std::move(callback)); }
    // Keeps replies from reaching the unit's channels while held.
    std::unique_lock<std::mutex> holdChannelCallback() { return m_callback.hold(); }
    // CB 04 a b (waiting only for a = 3); the DB reply's bytes 2 and 3, (1, -1)
    // without one. Values outside a byte send nothing.
    std::pair<int, int> sendModeCommand(int a, int b);
    // C7 03 value, half a second after the call, without waiting.
    void sendDetectorSetting(int value);
    int pendingChannelReplies() const { return m_pendingReplies; }
    // The stamp of the last frame without a drop block.
    std::uint32_t frameStamp();

protected:
    std::size_t ownMinimumLength(std::uint8_t code) const override;
    bool onOwnMessage(const qxr::Bytes& message, int& result) override;

private:
    void handleFrame(const qxr::Bytes& message, int& result);
    void handleChannelInfo(const qxr::Bytes& message);

    QxrChannelCallback m_callback;
    std::atomic<int> m_pendingReplies{kRepliesPerBurst};
    std::mutex m_modeMutex;
    std::pair<int, int> m_modeReply{1, -1};
    std::mutex m_stampMutex;
    std::uint32_t m_frameStamp = 0;
    std::atomic<bool> m_strayFrame{false};
    std::atomic<bool> m_stopAsked{false};
};

}  // namespace core
