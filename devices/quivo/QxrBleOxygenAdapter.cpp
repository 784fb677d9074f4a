/*
 * Adapts the base receive path for the oxygen sensor. onOwnMessage copies each complete B5 reply
 * into a deque. Once the base has returned, onDataReceived empties that deque and lets the unit's
 * callback pick the channel each reply configures. The mode-change mutex makes the idle poll wait
 * while sensorModeChanged talks to the sensor.
 */
#include "devices/quivo/QxrBleOxygenAdapter.h"

#include "core/QxrChannel.h"
#include "devices/quivo/QxrProtocol.h"

#include <chrono>
#include <utility>

namespace core {

CQxrBleOxygenAdapter::~CQxrBleOxygenAdapter() = default;

void CQxrBleOxygenAdapter::setChannelCallback(ChannelCallback callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_channelCallback = std::move(callback);
}

bool CQxrBleOxygenAdapter::onOwnMessage(const qxr::Bytes& message, int& result)
{
    if (message[0] != qxr::kChannelInfoReply)
        return false;
    if (message.size < qxr::kChannelInfoLength) {
        logOnce(kShortMessage, "channel information shorter than 23 bytes, dropped");
        return true;
    }
    // The deque is emptied by every onDataReceived, so the cap counts replies within one transfer:
    // the 65th of one transfer is dropped.
    if (m_heldReplies.size() >= kMaxHeldReplies) {
        logOnce(kBufferFull, "more channel information than held at once, dropped");
        return true;
    }
    m_heldReplies.emplace_back(message.data, message.data + message.size);
    result = 0;
    return true;
}

int CQxrBleOxygenAdapter::onDataReceived(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.empty())
        return -1;
    // One transport thread delivers; the callback lock keeps the replies of
    // one transfer together and in order should another caller nudge.
    std::lock_guard callbackLock(m_callbackMutex);
    dropRestartedMessage(bytes);
    const int result = CQxrBleAdapter::onDataReceived(bytes);
    std::deque<std::vector<std::uint8_t>> replies;
    // Swapping moves the replies to a local deque, leaving the member empty for the next transfer
    // before any callback runs.
    replies.swap(m_heldReplies);
    for (const auto& reply : replies) {
        QxrCalibrationRecord record;
        if (!qxr::decodeChannelInfo(reply, record))
            continue;
        // Byte 3 is the code the callback matches on and byte 2 the one-based channel number; an
        // empty callback or a null channel skips the reply.
        CQxrChannel* channel = m_channelCallback ? m_channelCallback(reply[3], reply[2] - 1) : nullptr;
        if (channel)
            configureChannel(*channel, record);
    }
    return result;
}

int CQxrBleOxygenAdapter::getSingleValues(int port, int count, int* values)
{
    std::lock_guard lock(m_modeChangeMutex);
    return CQxrBleAdapter::getSingleValues(port, count, values);
}

int CQxrBleOxygenAdapter::sensorModeChanged(int, int, int)
{
    std::lock_guard lock(m_modeChangeMutex);
    m_mode = kBusy;
    pause(std::chrono::milliseconds(300));
    send("0A02", true, {kModeChange, 0});
    pause(std::chrono::milliseconds(300));
    // Idle is set whatever mode was in force before the change.
    m_mode = kIdle;
    return 0;
}

}  // namespace core
