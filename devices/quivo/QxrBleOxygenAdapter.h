#pragma once

#include "devices/quivo/QxrBleAdapter.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace core {

// The adapter of the oxygen sensor (type id 10015). Channel information (B5)
// goes to the unit's channel callback, which picks the channel it configures
// from the code byte (the sensor's mode) and the channel's position; a
// change of the unit's sensor mode tells the sensor (0A 02) while the
// adapter is busy, and the idle poll waits for such a change to finish.
class CQxrBleOxygenAdapter final : public CQxrBleAdapter {
public:
    // (byte 3 of a B5 reply, its channel number - 1) -> the channel it
    // configures, or null to drop it.
    using ChannelCallback = std::function<CQxrChannel*(int, int)>;

    // B5 replies held for the callback at most, per transfer.
    static constexpr std::size_t kMaxHeldReplies = 64;
    static constexpr std::uint8_t kModeChange = 0x0A;

    using CQxrBleAdapter::CQxrBleAdapter;
    ~CQxrBleOxygenAdapter() override;

    void setChannelCallback(ChannelCallback callback);

    // A chunk that starts a message anew drops a buffered incomplete start of
    // it; then the base's receive path. The B5 replies it took are handed to
    // the callback after that, outside the receive lock. -1 for an empty chunk.
    int onDataReceived(const std::vector<std::uint8_t>& bytes) override;
    // Waits for a running mode change.
    int getSingleValues(int port, int count, int* values) override;
    // Busy (mode 4) for 300 ms, 0A 02 to the sensor, 300 ms more, then idle
    // whatever the mode was. 0.
    int sensorModeChanged(int, int, int) override;

protected:
    bool onOwnMessage(const qxr::Bytes& message, int& result) override;

private:
    std::mutex m_modeChangeMutex;
    // Guards the callback and the held replies and serialises the receive
    // path, so the replies reach the callback in order.
    std::mutex m_callbackMutex;
    ChannelCallback m_channelCallback;
    std::deque<std::vector<std::uint8_t>> m_heldReplies;
};

}  // namespace core
