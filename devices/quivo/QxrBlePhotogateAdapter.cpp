/*
 * Runs the photogates on the base adapter. Data frames become sample groups of gate-event ints.
 * Each B5 reply goes to the unit's callback, and the channel it returns takes the reply's
 * calibration, decimals and range. A count of accepted replies decides when a channel-information
 * request is answered, and the idle poll only sends an occasional identification request. The
 * single photogate reuses all of this but polls in every mode and takes the base's rates.
 */
#include "devices/quivo/QxrBlePhotogateAdapter.h"

#include "core/QxrChannel.h"
#include "devices/quivo/QxrGateEvents.h"

#include <cmath>
#include <utility>

namespace core {

using namespace qxr;

CQxrBleDualPhotogateAdapter::CQxrBleDualPhotogateAdapter(int deviceType) : CQxrBleAdapter(deviceType) {}

CQxrBleDualPhotogateAdapter::~CQxrBleDualPhotogateAdapter() = default;

void CQxrBleDualPhotogateAdapter::setChannelCallback(ChannelCallback callback)
{
    std::lock_guard lock(m_gateMutex);
    m_channelCallback = std::move(callback);
}

std::unique_lock<std::recursive_mutex> CQxrBleDualPhotogateAdapter::holdGateReports()
{
    return std::unique_lock(m_gateMutex);
}

int CQxrBleDualPhotogateAdapter::pendingGateReplies()
{
    std::lock_guard lock(m_gateMutex);
    return m_pendingGateReplies;
}

void CQxrBleDualPhotogateAdapter::requestChannelInfo()
{
    std::lock_guard lock(m_gateSendMutex);
    send("a502", true, {kChannelInfo, kChannelInfoReply});
}

int CQxrBleDualPhotogateAdapter::setMeasuringRateInHz(int, float rateHz, int)
{
    // The unit divides by the rate.
    if (!std::isfinite(rateHz) || rateHz <= 0.0f)
        return -1;
    // The rate is only stored; nothing is sent to the sensor.
    m_rate = rateHz;
    return 1;
}

int CQxrBleDualPhotogateAdapter::onDataReceived(const std::vector<std::uint8_t>& bytes)
{
    const int result = CQxrBleAdapter::onDataReceived(bytes);
    // The base reports the code of an identification it handled.
    return result == kIdentifyReply ? 0 : result;
}

std::size_t CQxrBleDualPhotogateAdapter::ownMinimumLength(std::uint8_t code) const
{
    // Three bytes, because handleEvents reads byte 2 of a data frame.
    return code == kData ? 3 : 0;
}

bool CQxrBleDualPhotogateAdapter::onOwnMessage(const Bytes& message, int& result)
{
    switch (message[0]) {
    case kData:
        handleEvents(message);
        result = 0;
        return true;
    case kChannelInfoReply:
        handleGateReport(message, result);
        return true;
    case kIdentifyReply:
        return false;  // the base's
    default:
        // B3 (never asked for) and every other message of the base's
        // protocol: nothing in them is used here.
        result = 0;
        return true;
    }
}

void CQxrBleDualPhotogateAdapter::handleEvents(const Bytes& message)
{
    // m_events is reused across frames, so clearing it keeps only this frame's events in the
    // group.
    m_events.clear();
    decodeGateEvents(message, m_events);
    appendSampleGroup(m_events.data(), m_events.size(), message[2]);
}

void CQxrBleDualPhotogateAdapter::handleGateReport(const Bytes& message, int& result)
{
    std::lock_guard lock(m_gateMutex);
    // A reply under four bytes, or one arriving without a callback, is not counted, so the open
    // request keeps waiting.
    if (message.size >= 4 && m_channelCallback) {
        CQxrChannel* channel = nullptr;
        try {
            // Byte 3 is the presence code and byte 2 the one-based gate number, passed as a
            // zero-based index.
            channel = m_channelCallback(message[3], int(message[2]) - 1);
        } catch (const std::exception&) {
            // The unit's failure leaves the reply unanswered.
            channel = nullptr;
        }
        QxrCalibrationRecord record;
        // A short reply for a returned channel is logged and not counted.
        if (channel && !decodeChannelInfo(message, record)) {
            logOnce(kShortMessage, "gate report shorter than 23 bytes, dropped");
        } else if (channel) {
            channel->setCalibration(record);
            ChannelDescription description = channel->getDescription();
            description.maxDecimalPlaces = record.decimals;
            // Every earlier range is replaced by one range from the record's minimum to its
            // maximum, selected by index 0.
            description.ranges = {ChannelRange{"", -1, static_cast<float>(record.rangeMin),
                                               static_cast<float>(record.rangeMax), -1.0f, 0}};
            description.rangeIndex = 0;
            channel->setDescription(description);
            --m_pendingGateReplies;
        }
    }
    // The first request starts at 5: four accepted replies leave 1 and answer -1, and the fifth
    // reaches 0, answers 0 and resets the count to 3 for the next request.
    if (m_pendingGateReplies > 0) {
        result = -1;
        return;
    }
    m_pendingGateReplies = kGateReplies;
    result = 0;
}

void CQxrBleDualPhotogateAdapter::keepAlive()
{
    // The counter starts at 100: the first call checks 100 and only increments, and the second
    // checks 101 and sends. After the reset to 0, the check reaches 101 again only 102 calls
    // later.
    if (m_identPollCounter++ > 100) {
        send("AD02", false, {kIdentify, kIdentifyReply});
        m_identPollCounter = 0;
    }
}

int CQxrBleDualPhotogateAdapter::getSingleValues(int, int, int*)
{
    std::lock_guard lock(m_gateCommandMutex);
    const int mode = m_mode;
    // Recording or busy skips even the keep-alive, and no values are ever written.
    if (mode != kRecording && mode != kBusy)
        keepAlive();
    return 0;
}

void CQxrBleDualPhotogateAdapter::getSupportedRates(std::vector<float>& rates)
{
    // 1000 Hz always comes first; codes whose rate is not above 0 are left out.
    rates.push_back(kLeadingRate);
    for (int code : getRateCodes())
        if (const float rate = rateFromCode(code); rate > 0.0f)
            rates.push_back(rate);
}

int CQxrBleDualPhotogateAdapter::sensorModeChanged(int, int, int)
{
    send("a502", true, {kChannelInfo, kChannelInfoReply});
    return 0;
}

int CQxrBlePhotogateAdapter::getSingleValues(int, int, int*)
{
    std::lock_guard lock(m_gateCommandMutex);
    // Unlike the dual photogate, the poll runs in every mode and always answers -1.
    keepAlive();
    return -1;
}

void CQxrBlePhotogateAdapter::getSupportedRates(std::vector<float>& rates)
{
    CQxrBleAdapter::getSupportedRates(rates);
}

}  // namespace core
