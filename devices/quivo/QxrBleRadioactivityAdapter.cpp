#include "devices/quivo/QxrBleRadioactivityAdapter.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <iterator>
#include <sstream>

namespace core {

using namespace qxr;

namespace {

constexpr std::uint8_t kGateStart = 0xC1;    // start or stop a recording with a gate time
constexpr std::uint8_t kGateCount = 0xC9;    // one count over the gate time
constexpr std::uint8_t kBuzzer = 0xCC;
constexpr std::uint8_t kGateData = 0xD1;     // data frame of a recording with a gate time
constexpr std::uint8_t kGateReply = 0xD9;    // the count over a gate time, laid out as B3
constexpr std::uint8_t kBuzzerReply = 0xDC;
constexpr int kMaxIdleChannels = 20;

std::string idleReport(const boost::property_tree::ptree& reason, const std::string& serial)
{
    boost::property_tree::ptree report;
    report.put_child("msg.reason", reason);
    report.put("msg.serial", serial);
    std::ostringstream text;
    boost::property_tree::write_json(text, report, true);
    return text.str();
}

}  // namespace

CQxrBleRadioactivityAdapter::CQxrBleRadioactivityAdapter(int deviceType) : CQxrBleAdapter(deviceType) {}

int CQxrBleRadioactivityAdapter::selectGateTime(int index)
{
    if (index < 0 || index > 6)
        return -1;
    m_gateCode = kGateCodes[index];
    return kGateSeconds[index];
}

int CQxrBleRadioactivityAdapter::gateSeconds() const
{
    const int code = m_gateCode;
    for (std::size_t index = 1; index < std::size(kGateCodes); ++index)
        if (kGateCodes[index] == code)
            return kGateSeconds[index];
    return 0;
}

std::string CQxrBleRadioactivityAdapter::startCommand(const std::set<int>& active)
{
    const int gate = m_gateCode;
    if (gate == 0)
        return CQxrBleAdapter::startCommand(active);
    return "c103" + hexByte(gate, false);
}

std::string CQxrBleRadioactivityAdapter::stopCommand()
{
    return m_gateCode == 0 ? "a402" : "c10300";
}

// ---------------------------------------------------------------- receive

std::size_t CQxrBleRadioactivityAdapter::ownMinimumLength(std::uint8_t code) const
{
    switch (code) {
    case kGateData:
    case kGateReply:
    case kBuzzerReply:
        return 3;
    default:
        return 0;
    }
}

bool CQxrBleRadioactivityAdapter::onOwnMessage(const Bytes& message, int& result)
{
    switch (message[0]) {
    case kGateData:
        takeDataFrame(message);
        result = 0;
        return true;
    case kIdleReply:
    case kGateReply: {
        const int mode = m_mode;
        if (mode == kRecording) {
            result = 0;
            return true;
        }
        if (mode == kBusy)
            m_mode = kIdle;
        std::lock_guard lock(m_keptMutex);
        m_idleReply.assign(message.data, message.data + message.size);
        result = 0;
        return true;
    }
    case kBuzzerReply:
        m_buzzerState = message[2];
        result = 0;
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- idle poll

int CQxrBleRadioactivityAdapter::getSingleValues(int, int count, int* values)
{
    std::lock_guard commandLock(this->commandLock());
    std::unique_lock sendLock(this->sendLock(), std::try_to_lock);
    if (!sendLock.owns_lock()) {
        // A start or a channel request is talking to the sensor: one pause,
        // then the poll is skipped when it still does.
        pause(std::chrono::milliseconds(500));
        if (!sendLock.try_lock())
            return -1;
    }
    const int gate = m_gateCode;
    const int mode = m_mode;
    if (gate != 0) {
        if (mode == kRecording || mode == kBusy)
            return -1;  // a count over the gate time is under way, or a recording runs
    } else {
        if (!m_gateCountingOff || mode == kBusy) {
            send("C90300", true, {kGateCount, 0});
            m_gateCountingOff = true;
            m_mode = kIdle;
            pause(std::chrono::milliseconds(500));
            return -1;
        }
        if (mode == kRecording)
            return -1;
    }

    m_mode = kBusy;
    std::string text;
    if (gate != 0) {
        text = "C903" + hexByte(gate, true);
        m_gateCountingOff = false;
    } else {
        const int n = std::clamp(count, 0, kMaxIdleChannels);
        text = "A3" + hexByte(n + 2, true);
        for (int number = 1; number <= n; ++number)
            text += hexByte(number, true);
    }
    if (m_idleSuspend > 0) {
        --m_idleSuspend;
        return -1;
    }
    if (gate == 0) {
        // A gate count answers a period later: the one kept is the last
        // period's, read below.
        std::lock_guard lock(m_keptMutex);
        m_idleReply.clear();
    }
    const int sent = send(text, true, gate != 0 ? std::pair<int, int>{kGateCount, kGateReply}
                                                : std::pair<int, int>{kIdle, kIdleReply});
    std::vector<std::uint8_t> reply;
    {
        std::lock_guard lock(m_keptMutex);
        reply.swap(m_idleReply);
    }
    if (gate == 0) {
        if (sent < 0) {
            boost::property_tree::ptree reason;
            reason.put_value(sent);
            notify(idleReport(reason, getSerial()), kIdleFailureCode);
        }
        if (reply.empty())
            notify(idleReport(boost::property_tree::ptree("no data in idle Value"), getSerial()), kIdleFailureCode);
    }
    pause(std::chrono::milliseconds(500));
    sendLock.unlock();
    {
        // A reply that came during the pause counts as well.
        std::lock_guard lock(m_keptMutex);
        if (reply.empty())
            reply.swap(m_idleReply);
        m_idleReply.clear();
    }
    if (!reply.empty() && values && count > 0) {
        reply[0] = kIdleReply;  // D9 is laid out as B3
        decodeIdleValues(reply, values, count);
    }
    if (m_identPollCounter++ > 100) {
        send("AD02", false, {kIdentify, kIdentifyReply});
        m_identPollCounter = 0;
    }
    return 0;
}

// ---------------------------------------------------------------- buzzer

int CQxrBleRadioactivityAdapter::setBuzzer(bool on)
{
    return buzzerCommand(on ? "cc0301" : "cc0302");
}

int CQxrBleRadioactivityAdapter::queryBuzzer()
{
    return buzzerCommand("cc0303");
}

int CQxrBleRadioactivityAdapter::buzzerCommand(const char* text)
{
    std::lock_guard commandLock(this->commandLock());
    const int found = m_mode;
    if (found != kBusy) {
        m_mode = kBusy;
        // Lets a reply of the last exchange settle.
        const auto start = now();
        for (int i = 0; i < 60 && now() - start < std::chrono::milliseconds(300); ++i)
            pause(std::chrono::milliseconds(10));
        m_mode = kBusy;
    }
    send(text, true, {kBuzzer, kBuzzerReply});
    // Without a gate time the next poll brings the mode back with C9 03 00;
    // with one nothing would, and the gate polls would stay silent.
    if (m_gateCode != 0 && found != kRecording)
        m_mode = found;
    return m_buzzerState;
}

}  // namespace core
