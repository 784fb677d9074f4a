/*
 * Reads the Hall-effect unit's channel values through the base adapter's transact and parser, and
 * follows its "no sample" answers: the third reply byte flips m_samplePresent, which
 * startRecording then checks. Calibration reads a gain and an offset as raw 32-bit floats, and on
 * the first call also reads the unit's memory flag. Device type and device info are fixed and
 * never asked of the unit. Events go to the listener under sensor id 252.
 */
#include "devices/tarvo4/USBT4HallEffectUnitAdapter.h"

#include "core/DataListener.h"
#include "core/T4Channel.h"
#include "devices/tarvo4/InterfaceParsers.h"

#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

namespace core {

CT4USBHallEffectUnitAdapter::CT4USBHallEffectUnitAdapter() : CT4USBHallEffectUnitAdapter(createFTDIWrapper()) {}

CT4USBHallEffectUnitAdapter::CT4USBHallEffectUnitAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing)
    : CUSBT4Adapter(std::move(transport), std::move(timing))
{
    setParser(std::make_unique<CT4HallEffectUnitProtParser>());
}

CT4USBHallEffectUnitAdapter::~CT4USBHallEffectUnitAdapter() = default;

bool CT4USBHallEffectUnitAdapter::hasListener() const
{
    std::lock_guard lock(m_adapterMutex);
    return m_listener != nullptr;
}

void CT4USBHallEffectUnitAdapter::notifyError(const std::string& reason, int code)
{
    notifyUnitEvent(kSensorId, reason, code);
}

// The flag is cleared only by getChannelsValue, and only while a listener is set.
int CT4USBHallEffectUnitAdapter::startRecording()
{
    if (!m_samplePresent)
        return -1;
    return CUSBT4Adapter::startRecording();
}

int CT4USBHallEffectUnitAdapter::getChannelsValue(int port, int* values, int n)
{
    std::uint8_t request[16];
    const int length = parser().buildReadChannelValues(port, request);
    // The reply holds two bytes per value plus six, so n = 4 expects 14 bytes; the buffer never
    // has fewer than 16.
    const int replyLength = 2 * n + 6;
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(std::max(16, replyLength)));
    const int got = transact(request, length, reply.data(), replyLength);
    // Only -1 is reported as a failure; other negative results return quietly.
    if (got == -1) {
        notifyError("getChannelsValue", kFailureEvent);
        return -1;
    }
    if (got < 0)
        return -1;
    const bool noSample = got >= 3 && reply[2] == kNoSampleCode;
    if (got >= 3 && hasListener()) {
        // exchange makes each change notify once: the first no-sample reply after a good one sends
        // 21, repeats send nothing, and the next good reply sends 22. Without a listener the flag
        // stays as it is.
        if (noSample && m_samplePresent.exchange(false))
            notifyError("NOSAMPLE", kNoSampleEvent);
        else if (!noSample && !m_samplePresent.exchange(true))
            notifyError("NOSAMPLE", kSampleBackEvent);
    }
    if (noSample)
        return -1;
    std::int32_t read[5] = {};
    // n must be 1 to 5 because read holds five values; values then gets exactly n.
    if (n < 1 || n > 5 || parser().parseChannelValuesReply(reply.data(), got, read, n) != 1) {
        // Logged at most once per adapter.
        if (got > 0 && !m_badReplyLogged.exchange(true))
            std::cout << "Hall-effect unit " << getSerial() << ": unreadable channel-values reply" << std::endl;
        return -1;
    }
    std::copy_n(read, n, values);
    return 1;
}

void CT4USBHallEffectUnitAdapter::getSensorCalibrationParameters(CT4Channel* channel, int port, int channelNumber)
{
    // The memory flag is read once, even when channel is null, and counts as valid only when
    // parameter (0, 0, 1) reads 1.
    if (!m_eepromChecked.exchange(true))
        m_eepromValid = readSensorParameter(0, 0, 1) == 1;
    if (!channel)
        return;
    const CTarvo4ProtParser::ParameterList ids = parser().getCalibrationParameterList(channelNumber);
    if (ids.size() < 2)
        return;
    float read[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::int64_t value = readSensorParameter(port, ids[i].first, ids[i].second);
        // A failed read leaves the channel as it was, uncalibrated.
        if (value < 0)
            return;
        // The parameter's low 32 bits are reinterpreted as a float; the first id gives the gain
        // and the second the offset.
        const auto bits = static_cast<std::uint32_t>(value);
        std::memcpy(&read[i], &bits, sizeof bits);
    }
    // Two NaNs mean an unwritten block and leave the channel alone; a single NaN is still applied.
    if (std::isnan(read[0]) && std::isnan(read[1]))
        return;
    CalibrationCoefficients record;
    record.offset = read[1];
    record.gain = read[0];
    record.thirdFactor = 0.0f;
    record.calibrationGain = 1.0f;
    record.calibrationOffset = 0.0f;
    record.blockNumber = channelNumber;
    channel->setValueCalculator(record);
}

std::optional<DeviceInfo> CT4USBHallEffectUnitAdapter::getDeviceInfo()
{
    return builtInUnitInfo(kSensorId);
}

int CT4USBHallEffectUnitAdapter::determineDeviceType()
{
    // Sets both this class's and CAdapter's device type, then marks the hardware code as read
    // without any exchange.
    m_deviceType = kDeviceType;
    CAdapter::m_deviceType = kDeviceType;
    setHardwareCodeRead(true);
    return kDeviceType;
}

void CT4USBHallEffectUnitAdapter::identify()
{
    std::uint8_t request[16];
    const int length = parser().buildIdentify(request);
    // No reply buffer; a result of 1 counts as sent.
    if (transact(request, length, nullptr, 0) != 1)
        std::cout << "Hall-effect unit " << getSerial() << ": identify not sent" << std::endl;
}

CT4USBHallEffectUnit::CT4USBHallEffectUnit(std::shared_ptr<CAdapter> adapter) : CDeviceWithT4Sensor(std::move(adapter)) {}

CT4USBHallEffectUnit::~CT4USBHallEffectUnit() = default;

}  // namespace core
