/*
 * Drives a four-input USB meter whose first two inputs measure current and last two voltage. Most
 * settings live in a parameter cache where -1 means unknown. The cache is seeded at construction
 * and reset on open. Getters read an unknown value from interface parameters on port 0, and
 * setters update the cache only after the interface acknowledges. Sample types, ranges, coupling
 * and calibration come in fixed-length block frames checked by start, length and end byte.
 * Failures become error events of the built-in sensor unit through reportError.
 */
#include "devices/tarvo4/USBT4AlvexLinkAdapter.h"

#include "core/DataListener.h"
#include "core/T4Channel.h"
#include "devices/tarvo4/InterfaceParsers.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace core {

// One cached setting backed by an interface parameter (port 0).
struct AlvexCachedParameter {
    // Index into the adapter's parameter cache; id and size are the interface parameter number and
    // its width in bytes.
    int position;  // in the parameter cache
    int id;
    int size;
    const char* failure;  // reported when the read fails
};

namespace {

using Cache = IAlvexLinkAdapter;
using Parameter = AlvexCachedParameter;

// Positions 0 to 3 index the inputs throughout.
constexpr int kInputs = 4;
constexpr int kFirstVoltagePosition = 2;  // inputs 1 and 2 measure current, 3 and 4 voltage
// Records beyond the six calibrated kinds only repeat the last one.
constexpr int kMaxCalibrationRecord = 63;

// Reply lengths of the meter's own exchanges.
constexpr int kChannelValuesReply = 18;
// The calibration floats fill bytes 6 to 245, and byte 246 (kFloatsEnd) must be the end byte. That
// leaves room for 60 four-byte floats.
constexpr int kCalibrationReply = 247;
constexpr int kRangesReply = 10;
constexpr int kCouplingReply = 8;
constexpr int kResetReply = 8;
constexpr int kSampleTypesReply = 14;
constexpr int kAckReply = 6;
constexpr int kFloatsAt = 6;  // first float of the calibration block
constexpr int kFloatsEnd = kCalibrationReply - 1;

constexpr int kPeriodId = 9;
constexpr int kTimeUnitId = 20;
constexpr int kChannelMaskId = 28;
constexpr int kRelayId = 32;
constexpr int kEepromStatusId = 0;
constexpr int kSensorIdId = 1;

// The cached settings read and written as interface parameters.
namespace settings {

// Each entry lists the cache position, the parameter id, its byte width and the failure text.
// Pairs are indexed by trigger unit 1 and 2 through ofTrigger.
constexpr Parameter kTriggerMode{Cache::kTriggerMode, 10, 1, "253 getTriggerMode"};
constexpr Parameter kTriggerFunction[2] = {{Cache::kTriggerFunction, 11, 1, "253 getTriggerFunction"},
                                           {Cache::kTriggerFunction + 1, 12, 1, "253 getTriggerFunction"}};
constexpr Parameter kTriggerSource[2] = {{Cache::kTriggerSource, 13, 1, "253 getTriggerSource"},
                                         {Cache::kTriggerSource + 1, 14, 1, "253 getTriggerSource"}};
constexpr Parameter kTriggerFlank[2] = {{Cache::kTriggerFlank, 15, 1, "253 getTriggerFlank"},
                                        {Cache::kTriggerFlank + 1, 16, 1, "253 getTriggerFlank"}};
constexpr Parameter kThreshold{Cache::kTriggerThreshold, 17, 2, "253 getTriggerThresold"};
constexpr Parameter kTriggerDelay[2] = {{Cache::kTriggerDelay, 18, 4, "253 getTriggerDelay"},
                                        {Cache::kTriggerDelay + 1, 19, 4, "253 getTriggerDelay"}};
constexpr Parameter kTimeUnit{Cache::kTimeUnit, kTimeUnitId, 1, "253 getTimeUnit"};
constexpr Parameter kFilter{Cache::kFilter, 22, 1, "253 getFilter"};
constexpr Parameter kPretrigger{Cache::kPretriggerBasis, 24, 4, "253 getPretriggerbasis"};
constexpr Parameter kTriggerAverage{Cache::kTriggerAverage, 25, 1, "253 getTriggerAverage"};
constexpr Parameter kPacketSize{Cache::kPacketSize, 26, 1, "253 getPacketSize"};
constexpr Parameter kAverage[kInputs] = {{Cache::kChannelAverage, 40, 2, "253 getAverage"},
                                         {Cache::kChannelAverage + 1, 41, 2, "253 getAverage"},
                                         {Cache::kChannelAverage + 2, 42, 2, "253 getAverage"},
                                         {Cache::kChannelAverage + 3, 43, 2, "253 getAverage"}};

}  // namespace settings

// The parameter of trigger unit 1 or 2; null for any other.
const Parameter* ofTrigger(const Parameter (&pair)[2], int trigger)
{
    return trigger == 1 || trigger == 2 ? &pair[trigger - 1] : nullptr;
}

const IAlvexLinkAdapter::ParameterCache& constructionDefaults()
{
    // A -1 entry makes the first getter call read that value from the interface. Built once, on
    // first use.
    static const IAlvexLinkAdapter::ParameterCache defaults = {
        -1, -1, -1, -1,  // sample types
        1,  1,  1,  1,   // ranges: automatic
        0,               // failed channel-value reads in a row
        0,               // trigger mode
        3,  3,           // trigger functions
        0,  1,           // trigger sources
        0,  0,           // trigger flanks
        0,               // threshold
        0,  0,           // trigger delays
        -1, -1, -1, -1,  // averaging
        1,               // time unit
        0,               // filter
        0,               // pretrigger basis
        0,               // trigger averaging
        0,               // packet size
    };
    return defaults;
}

// What the reset frame puts the interface's settings to.
const IAlvexLinkAdapter::ParameterCache& resetDefaults()
{
    // Same as the construction values except that sample types and averaging become 1, so after a
    // reset they are not read back from the interface.
    static const IAlvexLinkAdapter::ParameterCache defaults = [] {
        auto values = constructionDefaults();
        for (int p = 0; p < kInputs; ++p) {
            values[static_cast<std::size_t>(Cache::kSampleType + p)] = 1;
            values[static_cast<std::size_t>(Cache::kChannelAverage + p)] = 1;
        }
        return values;
    }();
    return defaults;
}

// Used wherever a calibration record cannot be read, either whole or in part.
constexpr AlvexCalibrationRecord kDefaultRecord = {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f};

bool validPosition(int position) { return position >= 0 && position < kInputs; }

float floatAt(const std::uint8_t* bytes)
{
    // The four bytes are read little-endian and their bits reused as a float. For example, bytes
    // 00 00 80 3F give 1.0f.
    const std::uint32_t bits = CTarvo4ProtParser::readLittleEndian(bytes, 4);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

// Delegates with a new FTDI wrapper and the default timing.
CT4USBAlvexLinkAdapter::CT4USBAlvexLinkAdapter() : CT4USBAlvexLinkAdapter(createFTDIWrapper()) {}

CT4USBAlvexLinkAdapter::CT4USBAlvexLinkAdapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing)
    : CUSBT4Adapter(std::move(transport), std::move(timing))
{
    auto parser = std::make_unique<CT4AlvexLinkProtParser>();
    // The raw pointer is kept for the meter's own frame builders before the base takes ownership
    // through setParser.
    m_alvexParser = parser.get();
    setParser(std::move(parser));
    const auto& defaults = constructionDefaults();
    for (int p = 0; p < kParameterCacheSize; ++p)
        setCacheAt(p, defaults[static_cast<std::size_t>(p)]);
}

CT4USBAlvexLinkAdapter::~CT4USBAlvexLinkAdapter() = default;

void CT4USBAlvexLinkAdapter::open()
{
    CUSBT4Adapter::open();
    // Settings are reset only on an interface that identified itself. The wait that follows gives
    // it time after the reset frame.
    if (!isIdentified())
        return;
    resetSettings();
    sleepFor(1000);
}

int CT4USBAlvexLinkAdapter::determineDeviceType()
{
    // The hardware code only shows that the interface answers: the type
    // comes from the product name.
    CUSBT4Adapter::determineDeviceType();
    // The base call's result is dropped. Both this class's m_deviceType and CAdapter's are set to
    // the fixed type.
    m_deviceType = kDeviceType;
    CAdapter::m_deviceType = kDeviceType;
    return kDeviceType;
}

bool CT4USBAlvexLinkAdapter::resetSettings()
{
    const auto& defaults = resetDefaults();
    // The cache and the coupling values take the reset values before the frame is sent, so they
    // show them even when the exchange fails.
    for (int p = 0; p < kParameterCacheSize; ++p)
        setCacheAt(p, defaults[static_cast<std::size_t>(p)]);
    m_acdc[0] = 0;
    m_acdc[1] = 0;
    std::uint8_t request[16];
    const int length = alvexParser().buildResetSettings(request);
    std::uint8_t reply[16] = {};
    if (exchange(request, length, reply, kResetReply) < 0) {
        reportError("253 resetSettings", kErrorEvent);
        return false;
    }
    return true;
}

void CT4USBAlvexLinkAdapter::logBadReply(const char* what)
{
    // exchange makes the message appear only once per adapter, whatever later replies bring.
    if (!m_badReplyLogged.exchange(true))
        std::cout << "Alvex-Link " << getSerial() << ": unexpected reply to " << what << ", ignored" << std::endl;
}

int CT4USBAlvexLinkAdapter::replyCodeOf(const std::uint8_t* request, int length) const
{
    // A request without payload has the length byte 3.
    const bool read = length > 1 && request[1] == 3;
    // Maps the request code to the code its reply carries. 0x01 is answered with 0x0B; 0x43 and
    // 0x51 with their own code. 0x4C, 0x4D and 0x63 answer with their own code when read and with
    // 0x18 when written. Any other code is left to the base adapter.
    switch (request[2]) {
    case 0x01: return 0x0B;
    case 0x43:
    case 0x51: return request[2];
    case 0x4C:
    case 0x4D:
    case 0x63: return read ? request[2] : 0x18;
    default: return CUSBT4Adapter::replyCodeOf(request, length);
    }
}

int CT4USBAlvexLinkAdapter::exchange(const std::uint8_t* request, int length, std::uint8_t* reply, int replyLength)
{
    const int got = transact(request, length, reply, replyLength);
    // A reply cut short (the interface stopped answering) is no reply.
    return got < replyLength ? -1 : got;
}

bool CT4USBAlvexLinkAdapter::readFrame(const std::uint8_t* request, int length, std::uint8_t* reply, int replyLength)
{
    if (exchange(request, length, reply, replyLength) < 0)
        return false;
    // The length byte must equal the frame length minus 3. The 10-byte range reply, for example,
    // must carry 7.
    if (reply[0] != CTarvo4ProtParser::kFrameStart || reply[1] != replyLength - 3 ||
        reply[replyLength - 1] != CTarvo4ProtParser::kFrameEnd) {
        logBadReply("a settings read");
        return false;
    }
    return true;
}

void CT4USBAlvexLinkAdapter::reportError(const std::string& text, int)
{
    // The int argument is ignored; every error goes out as kErrorEvent of the built-in unit.
    notifyUnitEvent(kSensorId, text, kErrorEvent);
}

// ---------------------------------------------------------------- cached settings

IAlvexLinkAdapter::ParameterCache CT4USBAlvexLinkAdapter::getParameterCache() const
{
    // Returns a copy, so later cache changes do not show in it.
    ParameterCache copy{};
    for (int p = 0; p < kParameterCacheSize; ++p)
        copy[static_cast<std::size_t>(p)] = cacheAt(p);
    return copy;
}

int CT4USBAlvexLinkAdapter::cached(const AlvexCachedParameter& parameter)
{
    const int value = cacheAt(parameter.position);
    // For trigger mode and packet size, any negative value counts as unknown; for other positions,
    // only -1 does.
    const bool anyNegativeUnset = parameter.position == kTriggerMode || parameter.position == kPacketSize;
    if (value != -1 && !(anyNegativeUnset && value < 0))
        return value;
    const auto read = static_cast<int>(readParameter(0, parameter.id, parameter.size));
    // A failed read stores -1, so the next call asks the interface again.
    setCacheAt(parameter.position, read);
    if (read == -1)
        reportError(parameter.failure, kErrorEvent);
    return read;
}

bool CT4USBAlvexLinkAdapter::writeCached(const AlvexCachedParameter& parameter, int value)
{
    // The cache changes only when the write returns exactly 1.
    if (writeParameter(0, parameter.id, parameter.size, static_cast<std::uint32_t>(value)) != 1)
        return false;
    setCacheAt(parameter.position, value);
    return true;
}

bool CT4USBAlvexLinkAdapter::changeCached(const AlvexCachedParameter& parameter, int value)
{
    // A value equal to the cached one is not sent and counts as success.
    return value == cacheAt(parameter.position) || writeCached(parameter, value);
}

int CT4USBAlvexLinkAdapter::getTriggerMode() { return cached(settings::kTriggerMode); }

int CT4USBAlvexLinkAdapter::getTriggerFunction(int trigger)
{
    const Parameter* parameter = ofTrigger(settings::kTriggerFunction, trigger);
    // Triggers other than 1 and 2 give -1 without any read.
    return parameter ? cached(*parameter) : -1;
}

int CT4USBAlvexLinkAdapter::getTriggerSource(int trigger)
{
    const Parameter* parameter = ofTrigger(settings::kTriggerSource, trigger);
    return parameter ? cached(*parameter) : -1;
}

int CT4USBAlvexLinkAdapter::getTriggerFlank(int trigger)
{
    const Parameter* parameter = ofTrigger(settings::kTriggerFlank, trigger);
    return parameter ? cached(*parameter) : -1;
}

int CT4USBAlvexLinkAdapter::getTriggerDelay(int trigger)
{
    const Parameter* parameter = ofTrigger(settings::kTriggerDelay, trigger);
    return parameter ? cached(*parameter) : -1;
}

int CT4USBAlvexLinkAdapter::getTriggerThresold() { return cached(settings::kThreshold); }
int CT4USBAlvexLinkAdapter::getTimeUnit() { return cached(settings::kTimeUnit); }
int CT4USBAlvexLinkAdapter::getFilter() { return cached(settings::kFilter); }
int CT4USBAlvexLinkAdapter::getPretriggerbasis() { return cached(settings::kPretrigger); }
int CT4USBAlvexLinkAdapter::getTriggerAverage() { return cached(settings::kTriggerAverage); }
int CT4USBAlvexLinkAdapter::getPacketSize() { return cached(settings::kPacketSize); }

int CT4USBAlvexLinkAdapter::getChannelAverage(int position)
{
    return validPosition(position) ? cached(settings::kAverage[position]) : -1;
}

bool CT4USBAlvexLinkAdapter::setTriggerMode(int mode) { return changeCached(settings::kTriggerMode, mode); }

int CT4USBAlvexLinkAdapter::setTriggerFunction(int trigger, int value)
{
    const Parameter* parameter = ofTrigger(settings::kTriggerFunction, trigger);
    // Unlike the bool setters, this returns 0 on success and -1 otherwise.
    return parameter && changeCached(*parameter, value) ? 0 : -1;
}

bool CT4USBAlvexLinkAdapter::setTriggerFlank(int trigger, int value)
{
    const Parameter* parameter = ofTrigger(settings::kTriggerFlank, trigger);
    return parameter && changeCached(*parameter, value);
}

// Always written, even when the cache already holds the value.
bool CT4USBAlvexLinkAdapter::setPretriggerbasis(int value) { return writeCached(settings::kPretrigger, value); }

bool CT4USBAlvexLinkAdapter::setChannelAverage(int position, int value)
{
    // Values above kMaxAverage are refused without a report. A bad position is reported. Values
    // below 1 are sent as 1, so 0 becomes 1.
    if (value > kMaxAverage)
        return false;
    if (!validPosition(position)) {
        reportError("253 setAverage", kErrorEvent);
        return false;
    }
    return writeCached(settings::kAverage[position], std::max(value, 1));
}

int CT4USBAlvexLinkAdapter::getSensorChannelMask()
{
    // Kept apart from the parameter cache, with -1 meaning unknown.
    const int mask = m_channelMaskCache;
    if (mask != -1)
        return mask;
    const auto read = static_cast<int>(readParameter(0, kChannelMaskId, 1));
    m_channelMaskCache = read;
    if (read == -1)
        reportError("253 getSensorChannelmask", kErrorEvent);
    return read;
}

int CT4USBAlvexLinkAdapter::setSensorChannelMask(int, int mask)
{
    // The port argument is ignored; the mask always goes to port 0. Both mask fields change only
    // on success.
    const int result = writeParameter(0, kChannelMaskId, 1, static_cast<std::uint32_t>(mask));
    if (result == 1) {
        m_channelMaskCache = mask;
        m_channelMask = mask;
    }
    return result;
}

bool CT4USBAlvexLinkAdapter::getIsEEPROMvalid()
{
    int status = m_eepromStatus;
    if (status == -1) {
        // A failed read leaves -1, so it is read again on the next call.
        status = static_cast<int>(readSensorParameter(0, kEepromStatusId, 1));
        m_eepromStatus = status;
        if (status == -1)
            reportError("253 getIsEEPROMvalid", kErrorEvent);
    }
    // Only status 1 or 208 counts as valid.
    return status == 1 || status == 208;
}

int CT4USBAlvexLinkAdapter::getSensorId(int port)
{
    // Not cached; each call reads the interface.
    const auto id = static_cast<int>(readSensorParameter(port, kSensorIdId, 1));
    if (id == -1)
        reportError("253 getSensorId", kErrorEvent);
    return id;
}

// ---------------------------------------------------------------- block reads and writes

int CT4USBAlvexLinkAdapter::getOperatingMode(int position)
{
    if (!validPosition(position))
        return -1;
    // All four sample types are fetched together when the first one is unknown. Each is 2 bytes
    // little-endian at 5 + 2p, so bytes 5 to 12 are used. On failure, the cache keeps what it
    // held.
    if (cacheAt(kSampleType) == -1) {
        std::uint8_t request[16];
        const int length = alvexParser().buildReadSampleTypes(request);
        std::uint8_t reply[kSampleTypesReply] = {};
        if (readFrame(request, length, reply, kSampleTypesReply)) {
            for (int p = 0; p < kInputs; ++p)
                setCacheAt(kSampleType + p, static_cast<int>(CTarvo4ProtParser::readLittleEndian(reply + 5 + 2 * p, 2)));
        } else {
            reportError("253 getOperatingMode", kErrorEvent);
        }
    }
    return cacheAt(kSampleType + position);
}

bool CT4USBAlvexLinkAdapter::setOperatingMode(int position, int sampleType)
{
    // The sensor command number is the input number from 1 to 4, sent on port 0.
    if (!validPosition(position) || setSensorCommand(0, position + 1, sampleType) != 1) {
        reportError("253 setOperatingMode", kErrorEvent);
        return false;
    }
    setCacheAt(kSampleType + position, sampleType);
    return true;
}

int CT4USBAlvexLinkAdapter::getRange(int, int position)
{
    if (!validPosition(position))
        return -1;
    bool known = true;
    for (int p = 0; p < kInputs; ++p)
        known = known && cacheAt(kRange + p) != -1;
    // All four ranges are read when any is unknown, one byte each from offset 5. A failed read is
    // not reported, and the cache keeps what it held.
    if (!known) {
        std::uint8_t request[16];
        const int length = alvexParser().buildReadRanges(request);
        std::uint8_t reply[kRangesReply] = {};
        if (readFrame(request, length, reply, kRangesReply))
            for (int p = 0; p < kInputs; ++p)
                setCacheAt(kRange + p, reply[5 + p]);
    }
    return cacheAt(kRange + position);
}

int CT4USBAlvexLinkAdapter::setSensorChannelRange(int, int position, int range)
{
    if (!validPosition(position))
        return -1;
    std::uint8_t request[16];
    // The interface numbers inputs from 1, so position 0 is sent as channel 1.
    const int length = parser().buildChannelRange(0, position + 1, range, request);
    std::uint8_t reply[16] = {};
    if (exchange(request, length, reply, kAckReply) < 0)
        return -1;
    const int check = parser().checkWriteReply(reply, kAckReply);
    if (check == 1)
        setCacheAt(kRange + position, range);
    return check;
}

int CT4USBAlvexLinkAdapter::getACDC(int position)
{
    // Only positions 2 and 3 have a coupling, kept in m_acdc[0] and m_acdc[1].
    if (position < kFirstVoltagePosition || position >= kInputs)
        return -1;
    if (m_acdc[0] == -1 || m_acdc[1] == -1) {
        std::uint8_t request[16];
        const int length = alvexParser().buildReadCoupling(request);
        std::uint8_t reply[kCouplingReply] = {};
        // Both couplings come in one frame, at bytes 5 and 6.
        if (readFrame(request, length, reply, kCouplingReply)) {
            m_acdc[0] = reply[5];
            m_acdc[1] = reply[6];
        }
    }
    return m_acdc[static_cast<std::size_t>(position - kFirstVoltagePosition)];
}

int CT4USBAlvexLinkAdapter::setACDC(int position, int value)
{
    // Only the voltage inputs have a coupling.
    if (position < kFirstVoltagePosition || position >= kInputs)
        return -1;
    std::uint8_t request[16];
    const int length = alvexParser().buildSetCoupling(position + 1, value, request);
    std::uint8_t reply[16] = {};
    if (exchange(request, length, reply, kAckReply) < 0)
        return -1;
    const int check = parser().checkWriteReply(reply, kAckReply);
    if (check == 1)
        m_acdc[static_cast<std::size_t>(position - kFirstVoltagePosition)] = value;
    return check;
}

bool CT4USBAlvexLinkAdapter::setRelayState(int state)
{
    std::uint8_t request[16];
    const int length = parser().buildWriteParameter(0, kRelayId, static_cast<std::uint32_t>(state), 1, request);
    // No reply is read; success means the transport returned exactly 1.
    if (transact(request, length, nullptr, 0) != 1) {
        reportError("253 setRelayState", kErrorEvent);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- values and rate

int CT4USBAlvexLinkAdapter::getChannelsValue(int, int* values, int n)
{
    std::uint8_t request[16];
    const int length = parser().buildReadChannelValues(0, request);
    std::uint8_t reply[kChannelValuesReply] = {};
    if (exchange(request, length, reply, kChannelValuesReply) < 0) {
        // The failure count before incrementing is compared, so the first failure stays silent.
        // Every later one in a row is reported until a success resets the count.
        const int failures = m_cache[kValueReadFailures]++;
        if (failures > 0)
            reportError("253 getChannelsValue", kErrorEvent);
        return -1;
    }
    setCacheAt(kValueReadFailures, 0);
    std::int32_t read[kInputs] = {};
    if (alvexParser().parseChannelValuesReply(reply, kChannelValuesReply, read, 0x0F) != 1) {
        logBadReply("a channel-values read");
        return -1;
    }
    if (values)
        std::copy_n(read, std::clamp(n, 0, kInputs), values);
    return 1;
}

int CT4USBAlvexLinkAdapter::getSingleValues(int port, int count, int* values)
{
    return getChannelsValue(port, values, count);
}

int CT4USBAlvexLinkAdapter::setMeasuringRateInHz(int port, float rateHz, int channelCount)
{
    if (!(rateHz > 0.0f))
        return -1;
    // A repeat of the last accepted channel count and rate sends nothing and returns 0.
    if (channelCount == m_rateChannelCount && rateHz == m_rateAsked)
        return 0;
    int period = 0;
    int setsPerBlock = 0;
    int timeUnit = 0;
    alvexParser().computeRateSettings(channelCount, rateHz, period, setsPerBlock, timeUnit);
    m_rate = rateHz;
    m_samplingPeriod = period;
    // Period (4 bytes) and time unit (1 byte) are written to the given port as it stands. m_rate
    // and m_samplingPeriod change before either write.
    if (writeParameter(port, kPeriodId, 4, static_cast<std::uint32_t>(period)) == -1) {
        reportError("253 setMeasuringRateInHz", kErrorEvent);
        return -1;
    }
    const int result = writeParameter(port, kTimeUnitId, 1, static_cast<std::uint32_t>(timeUnit));
    // Asked again after a failure, the rate is sent again.
    if (result == 1) {
        m_rateChannelCount = channelCount;
        m_rateAsked = rateHz;
    }
    return result;
}

// ---------------------------------------------------------------- calibration

void CT4USBAlvexLinkAdapter::readCalibrationBlock(int lastRecord, std::vector<AlvexCalibrationRecord>& records)
{
    std::uint8_t request[16];
    const int length = alvexParser().buildReadCalibrationBlock(0, 1, request);
    std::vector<std::uint8_t> reply(kCalibrationReply);
    bool gotBlock = false;
    int attempts = 0;
    int silentInRow = 0;
    // Retries until a well-framed block arrives or attempts run out. Two negative results in a row
    // stop early. A full-length reply with bad framing is logged and retried.
    while (attempts < kCalibrationAttempts && !gotBlock) {
        ++attempts;
        std::fill(reply.begin(), reply.end(), 0);
        const int got = exchange(request, length, reply.data(), kCalibrationReply);
        gotBlock = got == kCalibrationReply && reply[0] == CTarvo4ProtParser::kFrameStart &&
                   reply[1] == kCalibrationReply - 3 && reply[kFloatsEnd] == CTarvo4ProtParser::kFrameEnd;
        if (got == kCalibrationReply && !gotBlock)
            logBadReply("the calibration block read");
        // An interface that has gone is not asked thirty times.
        silentInRow = got < 0 ? silentInRow + 1 : 0;
        if (silentInRow >= 2)
            break;
    }
    if (!gotBlock)
        reportError("253 SensorCallibration", kErrorEvent);
    // Only a block that came before the last attempt is taken.
    const bool useBlock = gotBlock && attempts < kCalibrationAttempts;
    AlvexCalibrationRecord previous = kDefaultRecord;
    // Floats are taken in order from byte 6, four bytes each. If kind 0 has five ids, for example,
    // it reads offsets 6 to 22 and kind 1 starts at 26.
    int at = kFloatsAt;
    for (int j = 0; j <= std::min(lastRecord, kMaxCalibrationRecord); ++j) {
        // With a usable block, each record starts as a copy of the previous one, so ids a kind
        // lacks keep the earlier values. Without a block, every record is the default.
        AlvexCalibrationRecord record = useBlock ? previous : kDefaultRecord;
        const auto ids = alvexParser().getCalibrationParameterList(j);
        if (useBlock && !ids.empty()) {
            for (std::size_t k = 0; k < ids.size() && k < record.size() && at + 4 <= kFloatsEnd; ++k, at += 4)
                record[k] = floatAt(reply.data() + at);
        }
        // Records are appended to what records already holds. A negative lastRecord appends none.
        records.push_back(record);
        previous = record;
    }
}

void CT4USBAlvexLinkAdapter::getSensorCalibrationParameters(CT4Channel* channel, int port, int kind)
{
    // Channels without the meter's calibration interface are left untouched.
    auto* target = dynamic_cast<IAlvexCalibratedChannel*>(channel);
    if (!target)
        return;
    const auto ids = alvexParser().getCalibrationParameterList(kind);
    AlvexCalibrationRecord record = kDefaultRecord;
    bool complete = !ids.empty();
    // Reads one id per request. If any read fails, or the list is empty, the whole default record
    // is set instead of a partial one.
    for (std::size_t k = 0; k < ids.size() && k < record.size() && complete; ++k) {
        const auto values = readSensorParameters(port, {ids[k]});
        complete = values && !values->empty();
        if (complete)
            record[k] = values->front().second;
    }
    target->setCalibration(complete ? record : kDefaultRecord);
}

// ---------------------------------------------------------------- triggers and identity

void CT4USBAlvexLinkAdapter::getTriggerInputs(std::vector<TriggerInput>& inputs)
{
    // (trigger unit, slope, type); T1 is index 5, T2 index 6 of the unit's settings.
    static constexpr int kEntries[16][3] = {{1, 1, 3}, {2, 1, 3}, {1, 2, 3}, {2, 2, 3}, {1, 1, 4}, {2, 1, 4},
                                            {1, 2, 4}, {2, 2, 4}, {1, 1, 5}, {1, 2, 5}, {1, 1, 6}, {2, 1, 6},
                                            {1, 2, 6}, {2, 2, 6}, {1, 1, 7}, {1, 2, 7}};
    // Sixteen fixed entries are appended on each call; inputs is not cleared first.
    for (const auto& entry : kEntries) {
        TriggerInput input;
        input.channel = entry[0] == 1 ? "T1" : "T2";
        input.index = entry[0] == 1 ? 5 : 6;
        input.slope = entry[1];
        input.type = entry[2];
        input.unit = 0;
        // Written unquoted into the listing: an empty JSON string.
        input.triggerdfrom = "\"\"";
        inputs.push_back(input);
    }
}

std::string CT4USBAlvexLinkAdapter::getTriggerSettings()
{
    // Builds the object by hand from the getters, each of which may read the interface when its
    // cached value is unknown. The result looks like {"mode":0,"t1function":3,...}.
    const auto field = [](const char* key, int value) { return std::string("\"") + key + "\":" + std::to_string(value); };
    return "{" + field("mode", getTriggerMode()) + "," + field("t1function", getTriggerFunction(1)) + "," +
           field("t2function", getTriggerFunction(2)) + "," + field("t1source", getTriggerSource(1)) + "," +
           field("t2source", getTriggerSource(2)) + "," + field("t1flank", getTriggerFlank(1)) + "," +
           field("t2flank", getTriggerFlank(2)) + "," + field("threshold", getTriggerThresold()) + "," +
           field("t1delay", getTriggerDelay(1)) + "," + field("t2delay", getTriggerDelay(2)) + "," +
           field("timeunit", getTimeUnit()) + "," + field("filter", getFilter()) + "," +
           field("pretrigger", getPretriggerbasis()) + "," + field("average", getTriggerAverage()) + "," +
           field("packgesize", getPacketSize()) + "," + field("bitmask", getSensorChannelMask()) + "}";
}

std::optional<DeviceInfo> CT4USBAlvexLinkAdapter::getDeviceInfo()
{
    // Reports the built-in unit's information under kSensorId.
    return builtInUnitInfo(kSensorId);
}

void CT4USBAlvexLinkAdapter::identify()
{
    std::uint8_t request[16];
    const int length = parser().buildIdentify(request);
    // No reply buffer is given and the result is ignored.
    transact(request, length, nullptr, 0);
}

// ---------------------------------------------------------------- device

CT4USBAlvexLink::CT4USBAlvexLink(std::shared_ptr<CAdapter> adapter) : CDeviceWithT4Sensor(std::move(adapter)) {}

CT4USBAlvexLink::~CT4USBAlvexLink() = default;

}  // namespace core
