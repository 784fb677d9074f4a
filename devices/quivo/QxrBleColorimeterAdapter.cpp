#include "devices/quivo/QxrBleColorimeterAdapter.h"

#include <string>

namespace core {

using namespace qxr;

CQxrBleColorimeterAdapter::~CQxrBleColorimeterAdapter() = default;

int CQxrBleColorimeterAdapter::sensorModeChanged(int, int, int mode)
{
    // The selections are upper-case, and the sensor sends no reply to them.
    if (mode >= 0 && mode <= 1) {
        send("0B030" + std::to_string(mode + 1), true, {0, 0});
        send("0A0301", true, {0, 0});
    } else if (mode == 2) {
        send("0A0307", true, {0, 0});
        send("0B0307", true, {0, 0});
    }
    send("A502", true, {kChannelInfo, kChannelInfoReply});
    return 0;
}

bool CQxrBleColorimeterAdapter::onOwnMessage(const Bytes& message, int& result)
{
    switch (message[0]) {
    case kChannelInfoReply:
        handleChannelInfo(message);
        return true;
    case kIdentifyReply:
        if (!handleIdentification(message))
            return false;  // the base logs it
        result = kIdentifyReply;
        return true;
    default:
        return false;
    }
}

void CQxrBleColorimeterAdapter::handleChannelInfo(const Bytes& message)
{
    QxrCalibrationRecord record;
    if (!decodeChannelInfo(message, record)) {
        logOnce(kShortMessage, "channel information shorter than 23 bytes, dropped");
        return;
    }
    const int id = message[3];
    // Applied outside the receive lock: the unit may hold its channel lock
    // while it waits for the sensor.
    afterReceive([this, record, id, index = message[2] - 1](int& result) {
        if (m_callback.run(id, index, [&](CQxrChannel& channel) { configureChannel(channel, record); }))
            --m_pendingReplies;
        else
            logOnce(kUnmatchedChannel, "channel information for a channel the unit does not know, dropped");
        if (id == kTurbidityIdA || id == kTurbidityIdB || m_pendingReplies <= 0) {
            m_pendingReplies = kRepliesPerBurst;
            result = kChannelInfoReply;
        }
    });
}

bool CQxrBleColorimeterAdapter::handleIdentification(const Bytes& message)
{
    Identification id;
    if (!decodeIdentification(message, id))
        return false;
    setSoftwareInfo(id.softwareInfo);
    setBattery(id.battery);
    setMemory(id.memory);
    // Rates up to 1 Hz only; a code without a rate (-1) stays.
    std::vector<int> codes;
    for (int code : id.rateCodes)
        if (rateFromCode(code) <= 1.0f)
            codes.push_back(code);
    setRateCodes(std::move(codes));
    return true;
}

}  // namespace core
