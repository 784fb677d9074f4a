#include "devices/quivo/USBQXRStirlingEngineAdapter.h"

#include "core/DataListener.h"
#include "core/QxrChannel.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace core {

using namespace qxr;

namespace {

constexpr std::uint8_t kCalibration = 0xEE;
constexpr std::uint8_t kCalibrationReply = 0xFE;
constexpr std::uint8_t kAngleMark = 3;
constexpr std::size_t kCalibrationReplyLength = 5;

// The sign-magnitude field of a command: the value truncated, bit 15 set
// for a negative value (also for one between -1 and 0); low byte first,
// upper-case.
std::string signMagnitudeText(float value)
{
    if (!std::isfinite(value))
        value = 0.0f;
    value = std::clamp(value, -32767.0f, 32767.0f);
    const int magnitude = std::abs(static_cast<int>(value));
    const std::uint16_t field =
        static_cast<std::uint16_t>(value >= 0.0f ? magnitude : (magnitude | 0x8000));
    return hexByte(field & 0xFF, true) + hexByte(field >> 8, true);
}

std::string jsonOf(const boost::property_tree::ptree& tree)
{
    std::ostringstream text;
    boost::property_tree::write_json(text, tree, true);
    return text.str();
}

}  // namespace

const char* const CUSBQXRStirlingEngineAdapter::kConfiguration[4] = {
    "a917015f0164026402460a0000802c0180d00700e02e80",
    "a917025f0163026302460a0000802c0180d00700e02e80",
    "a917031801870a00000c0f0000800f0e800000800f0e80",
    "a917040101cc03cc032d0ff503808c0f80000080a00f80",
};

CUSBQXRStirlingEngineAdapter::CUSBQXRStirlingEngineAdapter(int deviceType) : CQxrBleAdapter(deviceType) {}

void CUSBQXRStirlingEngineAdapter::close()
{
    {
        std::lock_guard lock(m_calibrationMutex);
        m_calibrationChannel = nullptr;
    }
    CQxrBleAdapter::close();
}

// ---------------------------------------------------------------- configuration and calibration

void CUSBQXRStirlingEngineAdapter::writeConfiguration(const std::vector<CQxrChannel*>& channels)
{
    for (const char* text : kConfiguration)
        send(text, true, {0xA9, 0});
    std::lock_guard commandLock(this->commandLock());
    std::lock_guard sendLock(this->sendLock());
    setChannelList(channels);
    send("a502", true, {kChannelInfo, kChannelInfoReply});
    // Channels the sensor did not answer by now keep what they have.
    CQxrBleAdapter::close();
}

int CUSBQXRStirlingEngineAdapter::setAngleOffset(const std::vector<CQxrChannel*>& channels, float offset)
{
    setMode(kBusy);
    setChannelList(channels);
    const std::string text = "A70503" + signMagnitudeText(offset);
    // Lets the idle poll skip a few rounds; at most 3 s.
    m_idleSuspend = 10;
    const auto start = now();
    while (m_idleSuspend > 4 && now() - start < std::chrono::milliseconds(3000))
        pause(std::chrono::milliseconds(10));
    const int sent = send(text, true, {kOffset, 0});
    setMode(kIdle);
    return sent;
}

int CUSBQXRStirlingEngineAdapter::resetCalibration(int channelNumber)
{
    if (channelNumber != 1 && channelNumber != 2)
        return -1;
    {
        // The sensor's reply names no channel: it must not reach the channel
        // of an earlier request.
        std::lock_guard lock(m_calibrationMutex);
        m_calibrationChannel = nullptr;
    }
    send("EE060" + std::to_string(channelNumber) + "000000", true, {kCalibration, kCalibrationReply});
    return 0;
}

void CUSBQXRStirlingEngineAdapter::setCalibrationValue(CQxrChannel* channel, float value)
{
    if (!channel)
        return;
    const int number = channel->getChannelNumber();
    if (number < 0 || number > 255)
        return;
    std::lock_guard commandLock(this->commandLock());
    setMode(kBusy);
    {
        std::lock_guard lock(m_calibrationMutex);
        m_calibrationChannel = channel;
    }
    send("EE06" + hexByte(number, true) + "00" + signMagnitudeText(value), true, {kCalibration, kCalibrationReply});
    setMode(kIdle);
}

void CUSBQXRStirlingEngineAdapter::requestCalibration(CQxrChannel* channel)
{
    if (!channel)
        return;
    const int number = channel->getChannelNumber();
    if (number < 0 || number > 255)
        return;
    std::lock_guard commandLock(this->commandLock());
    {
        std::lock_guard lock(m_calibrationMutex);
        m_calibrationChannel = channel;
    }
    setMode(kBusy);
    // The mode stays busy until the FE reply.
    send("EE06" + hexByte(number, true) + "010000", true, {kCalibration, kCalibrationReply});
}

// ---------------------------------------------------------------- recording

std::string CUSBQXRStirlingEngineAdapter::startCommand(const std::set<int>&)
{
    // The unit's seven channels: the temperature difference (bit 6) needs
    // channels 1 and 2, the volume (bit 5) the angle.
    const int m = m_measureMode;
    const bool wanted[5] = {(m & 0x41) != 0, (m & 0x42) != 0, (m & 0x24) != 0, (m & 0x08) != 0, (m & 0x10) != 0};
    std::string list;
    int k = 0;
    for (int i = 0; i < 5; ++i) {
        if (wanted[i]) {
            list += hexByte(i + 1, false);
            ++k;
        }
    }
    return "a2" + hexByte(k + 2, false) + list;
}

// ---------------------------------------------------------------- receive

std::size_t CUSBQXRStirlingEngineAdapter::ownMinimumLength(std::uint8_t code) const
{
    return code == kCalibrationReply ? 3 : 0;
}

bool CUSBQXRStirlingEngineAdapter::onOwnMessage(const Bytes& message, int& result)
{
    if (message[0] == kIdleReply) {
        // Kept for the idle poll; a recording has no use for it.
        if (m_mode != kRecording) {
            std::lock_guard lock(m_keptMutex);
            m_idleReply.assign(message.data, message.data + message.size);
        }
        result = kIdleReply;
        return true;
    }
    if (message[0] != kCalibrationReply)
        return false;
    switch (message[2]) {
    case kAngleMark:
        m_mode = kIdle;
        reportAngleMark();
        break;
    case 0:
    case 1:
    case 2:
        onCalibrationReply(message);
        m_mode = kIdle;
        break;
    default:
        logOnce(kGarbage, "FE message of an unknown kind, dropped");
        break;
    }
    result = 0;
    return true;
}

void CUSBQXRStirlingEngineAdapter::onCalibrationReply(const Bytes& message)
{
    if (message.size < kCalibrationReplyLength) {
        logOnce(kShortMessage, "calibration reply shorter than 5 bytes, dropped");
        return;
    }
    const int raw = message[3] | message[4] << 8;
    const int value = raw < 0x7FFF ? raw : -(raw - 32768);
    // Held while the channel is used: the unit forgets its channels here
    // (close) before it deletes them.
    std::lock_guard lock(m_calibrationMutex);
    if (!m_calibrationChannel)
        return;
    QxrCalibrationRecord record = m_calibrationChannel->getCalibration();
    // The word after the channel code: the temperature channels add it.
    record.tareValue = static_cast<float>(value) / 10.0f;
    m_calibrationChannel->setCalibration(record);
}

void CUSBQXRStirlingEngineAdapter::reportAngleMark()
{
    boost::property_tree::ptree tree;
    tree.put("reason", "angleDemarcation");
    tree.put("serial", getSerial());
    const std::string text = jsonOf(tree);
    // Straight to the listener, not held for a later one.
    std::lock_guard lock(m_listenerMutex);
    if (!m_listener)
        return;
    try {
        m_listener->onError(kAngleMarkCode, text);
    } catch (const std::exception&) {
        // The receive path goes on; the session's connection is gone.
    }
}

// ---------------------------------------------------------------- idle poll

int CUSBQXRStirlingEngineAdapter::getSingleValues(int, int count, int* values)
{
    std::lock_guard commandLock(this->commandLock());
    std::unique_lock sendLock(this->sendLock());
    const int mode = m_mode;
    if (mode == kRecording || mode == kBusy)
        return -1;
    // The sensor's five channels, whatever the unit asks for.
    const std::string text = "A3070102030405";
    if (m_idleSuspend > 0) {
        --m_idleSuspend;
        return -1;
    }
    {
        std::lock_guard lock(m_keptMutex);
        m_idleReply.clear();
    }
    const int sent = send(text, true, {kIdle, kIdleReply});
    std::vector<std::uint8_t> reply;
    {
        std::lock_guard lock(m_keptMutex);
        reply.swap(m_idleReply);
    }
    if (sent < 0 || reply.empty()) {
        boost::property_tree::ptree report;
        if (sent < 0)
            report.put("msg.reason", sent);
        else
            report.put("msg.reason", "no data in idle Value");
        report.put("msg.serial", getSerial());
        notify(jsonOf(report), kIdleFailureCode);
        return -1;
    }
    pause(std::chrono::milliseconds(500));
    sendLock.unlock();
    if (values && count > 0)
        decodeIdleValues(reply, values, count);
    return 0;
}

}  // namespace core
