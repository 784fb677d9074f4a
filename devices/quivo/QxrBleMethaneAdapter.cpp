#include "devices/quivo/QxrBleMethaneAdapter.h"

#include "core/QxrChannel.h"

namespace core {

namespace qxr {

namespace {

constexpr int kMaxPoints = 10;  // words 11 to 20 and 21 to 30

}  // namespace

bool decodePointsChannelInfo(Bytes m, int points, QxrCalibrationRecord& record)
{
    if (points < 1 || points > kMaxPoints || m.size < pointsChannelInfoLength(points) ||
        m[0] != kPointsChannelInfoReply)
        return false;
    QxrCalibrationRecord r;
    r.channelNumber = m[2];
    r.sampleType = m[3];
    r.decimals = m[4];
    r.rawOffset = m[5];
    r.rawPoint1 = m[6];
    // Words 11 on and 21 on are the spare words 0 on and 10 on.
    const std::size_t values = 7 + 2 * static_cast<std::size_t>(points);
    for (int k = 0; k < points; ++k) {
        r.spare[k] = static_cast<std::int32_t>(le16(m, 7 + 2 * static_cast<std::size_t>(k)));
        r.spare[10 + k] = fromOffset24(le24(m, values + 3 * static_cast<std::size_t>(k)));
    }
    record = r;
    return true;
}

}  // namespace qxr

std::size_t CQxrBlePointsAdapter::ownMinimumLength(std::uint8_t code) const
{
    // The length is checked: a shorter F2 is dropped by the dispatcher.
    return code == qxr::kPointsChannelInfoReply ? qxr::pointsChannelInfoLength(m_points) : 0;
}

bool CQxrBlePointsAdapter::onOwnMessage(const qxr::Bytes& message, int& result)
{
    if (message[0] != qxr::kPointsChannelInfoReply)
        return false;
    QxrCalibrationRecord record;
    if (!qxr::decodePointsChannelInfo(message, m_points, record)) {
        logOnce(kShortMessage, "calibration points shorter than their count needs, dropped");
        return true;
    }
    // Range limits of 0: the message has none.
    if (!configurePendingChannel(record)) {
        logOnce(kUnmatchedChannel, "calibration points for a channel that does not wait for them, dropped");
        return true;
    }
    result = 0;
    return true;
}

}  // namespace core
