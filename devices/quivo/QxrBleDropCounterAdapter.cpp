#include "devices/quivo/QxrBleDropCounterAdapter.h"

#include "devices/quivo/QxrDropFrame.h"

namespace core {

using namespace qxr;

CQxrBleDropCounterAdapter::~CQxrBleDropCounterAdapter() = default;

int CQxrBleDropCounterAdapter::onDataReceived(const std::vector<std::uint8_t>& bytes)
{
    const int result = CQxrBleAdapter::onDataReceived(bytes);
    // The stop goes out after the receive lock: a transport may answer it at once.
    if (m_strayFrame.exchange(false) && !m_stopAsked.exchange(true))
        send("a402", false, {kStop, 0});
    return result;
}

int CQxrBleDropCounterAdapter::startRecording()
{
    m_stopAsked = false;
    return CQxrBleAdapter::startRecording();
}

int CQxrBleDropCounterAdapter::sensorModeChanged(int, int, int)
{
    send("a502", true, {kChannelInfo, kChannelInfoReply});
    return 0;
}

std::pair<int, int> CQxrBleDropCounterAdapter::sendModeCommand(int a, int b)
{
    {
        std::lock_guard lock(m_modeMutex);
        m_modeReply = {1, -1};
    }
    if (a < 0 || a > 255 || b < 0 || b > 255)
        return {1, -1};
    send("cb04" + hexByte(a, false) + hexByte(b, false), a == 3, {kModeCommand, kModeReply});
    std::lock_guard lock(m_modeMutex);
    return m_modeReply;
}

void CQxrBleDropCounterAdapter::sendDetectorSetting(int value)
{
    pause(std::chrono::milliseconds(500));
    if (value < 0 || value > 255)
        return;
    send("c703" + hexByte(value, false), false, {kDetectorCommand, 0});
}

std::uint32_t CQxrBleDropCounterAdapter::frameStamp()
{
    std::lock_guard lock(m_stampMutex);
    return m_frameStamp;
}

std::size_t CQxrBleDropCounterAdapter::ownMinimumLength(std::uint8_t code) const
{
    return code == kModeReply ? 4 : 0;
}

bool CQxrBleDropCounterAdapter::onOwnMessage(const Bytes& message, int& result)
{
    switch (message[0]) {
    case kData:
        handleFrame(message, result);
        return true;
    case kIdleReply:      // kept for the idle poll
    case kIdentifyReply:  // battery, memory, software and rates as any sensor's
        return false;
    case kChannelInfoReply:
        handleChannelInfo(message);
        return true;
    case kModeReply: {
        std::lock_guard lock(m_modeMutex);
        m_modeReply = {message[2], message[3]};
        result = kModeReply;
        return true;
    }
    default:
        // Offline experiments, events and acknowledgements: none on this sensor.
        return true;
    }
}

void CQxrBleDropCounterAdapter::handleFrame(const Bytes& message, int& result)
{
    if (getMode() == kIdle) {
        m_strayFrame = true;
        return;
    }
    DropFrame frame;
    if (!decodeDropFrame(message, frame)) {
        logOnce(kBadFrame, "data frame that does not hold together, dropped");
        return;
    }
    // The group's status is the stamp before this frame: the batch value of
    // the hand-off that starts with it.
    std::lock_guard lock(m_stampMutex);
    appendRecordedGroup(frame.ints, frame.blocks, static_cast<int>(m_frameStamp));
    if (!frame.hasDrop)
        m_frameStamp = frame.stamp;
    result = kData;
}

void CQxrBleDropCounterAdapter::handleChannelInfo(const Bytes& message)
{
    QxrCalibrationRecord record;
    if (!decodeChannelInfo(message, record)) {
        logOnce(kShortMessage, "channel information shorter than 23 bytes, dropped");
        return;
    }
    // Applied outside the receive lock: the unit may hold its channel lock
    // while it waits for the sensor.
    afterReceive([this, record, code = message[3], index = message[2] - 1](int& result) {
        if (!m_callback.run(code, index, [&](CQxrChannel& channel) { configureChannel(channel, record); })) {
            logOnce(kUnmatchedChannel, "channel information for a channel the unit does not know, dropped");
            return;
        }
        if (--m_pendingReplies <= 0) {
            m_pendingReplies = kRepliesPerBurst;
            result = kChannelInfoReply;
        }
    });
}

}  // namespace core
