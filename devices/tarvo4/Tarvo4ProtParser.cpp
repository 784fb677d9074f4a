#include "devices/tarvo4/Tarvo4ProtParser.h"

#include "core/T4ValueCalculator.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace core {

namespace {

// Request codes.
constexpr std::uint8_t kReadChannelValues = 0x01;
constexpr std::uint8_t kWriteParameter = 0x11;
constexpr std::uint8_t kReadParameter = 0x12;
constexpr std::uint8_t kStart = 0x31;
constexpr std::uint8_t kStop = 0x32;
constexpr std::uint8_t kWriteSensorParameter = 0x41;
constexpr std::uint8_t kReadSensorParameters = 0x42;
constexpr std::uint8_t kChannelRange = 0x4C;
constexpr std::uint8_t kIdentify = 0x52;
constexpr std::uint8_t kSensorCommand = 0x63;

// Reply and stream codes.
constexpr std::uint8_t kChannelValues = 0x09;
constexpr std::uint8_t kAck = 0x18;
constexpr std::uint8_t kParameterReply = 0x1A;
constexpr std::uint8_t kEndOfMeasurement = 0x38;
constexpr std::uint8_t kSensorAck = 0x48;
constexpr std::uint8_t kSensorParameterReply = 0x4A;

constexpr std::uint8_t kStart8 = static_cast<std::uint8_t>(CTarvo4ProtParser::kFrameStart);
constexpr std::uint8_t kEnd8 = static_cast<std::uint8_t>(CTarvo4ProtParser::kFrameEnd);
constexpr std::uint8_t kDataFrame8 = 0x08;

// The largest id list whose request still fits the 256-byte buffer callers
// provide for it (k ids make a frame of k + 6 bytes).
constexpr std::size_t kMaxReadIds = 250;

// Writes start byte, length, code and port word; returns the payload offset.
int writeHeader(std::uint8_t* buffer, int length, std::uint8_t code, int port)
{
    buffer[0] = kStart8;
    buffer[1] = static_cast<std::uint8_t>(length);
    buffer[2] = code;
    buffer[3] = static_cast<std::uint8_t>(port & 0xFF);
    buffer[4] = static_cast<std::uint8_t>((port >> 8) & 0xFF);
    return 5;
}

// A frame with an empty payload: 7D 03 code port 7E.
int buildBare(std::uint8_t code, int port, std::uint8_t* buffer)
{
    int at = writeHeader(buffer, 3, code, port);
    buffer[at] = kEnd8;
    return at + 1;
}

// 7D 04 code port id 7E.
int buildIdRequest(std::uint8_t code, int port, int id, std::uint8_t* buffer)
{
    int at = writeHeader(buffer, 4, code, port);
    buffer[at++] = static_cast<std::uint8_t>(id & 0xFF);
    buffer[at] = kEnd8;
    return at + 1;
}

int buildValueWrite(std::uint8_t code, int port, int id, std::uint32_t value, int size, std::uint8_t* buffer)
{
    if (size < 1 || size > 4) {
        return -1;
    }
    int at = writeHeader(buffer, 4 + size, code, port);
    buffer[at++] = static_cast<std::uint8_t>(id & 0xFF);
    for (int i = 0; i < size; ++i) {
        buffer[at++] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
    buffer[at] = kEnd8;
    return at + 1;
}

std::uint32_t readLE(const std::uint8_t* bytes, int size)
{
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// Shared by the interface and sensor-unit parameter replies, which differ in
// their code only. The length byte is not looked at.
std::int64_t parseValueReply(std::uint8_t code, const std::uint8_t* reply, int length, int id, int size)
{
    if (size < 1 || size > 4) {
        return -1;
    }
    // A short reply (the read timed out) must fail rather than be read past.
    if (reply == nullptr || length < size + 7) {
        return -1;
    }
    if (reply[2] != code || reply[size + 6] != kEnd8 || reply[0] != kStart8 || reply[5] != id) {
        return -1;
    }
    return readLE(reply + 6, size);
}

int checkAck(std::uint8_t code, const std::uint8_t* reply, int length)
{
    if (reply == nullptr || length < 6) {
        return -1;
    }
    return reply[0] == kStart8 && reply[1] == 3 && reply[2] == code && reply[5] == kEnd8 ? 1 : -1;
}

// Truncation toward zero that saturates instead of overflowing for rates far
// outside anything an interface takes.
int truncateToInt(float value)
{
    if (!(value > static_cast<float>(INT_MIN))) {
        return value != value ? 0 : INT_MIN;
    }
    if (!(value < static_cast<float>(INT_MAX))) {
        return INT_MAX;
    }
    return static_cast<int>(value);
}

}  // namespace

int CTarvo4ProtParser::buildFrame(int code, int port, std::initializer_list<std::uint8_t> payload,
                                  std::uint8_t* buffer)
{
    int at = writeHeader(buffer, 3 + static_cast<int>(payload.size()), static_cast<std::uint8_t>(code & 0xFF), port);
    for (const std::uint8_t byte : payload) {
        buffer[at++] = byte;
    }
    buffer[at] = kEnd8;
    return at + 1;
}

std::uint32_t CTarvo4ProtParser::readLittleEndian(const std::uint8_t* bytes, int size)
{
    return readLE(bytes, size);
}

std::size_t CTarvo4ProtParser::maxDecodedValues(int length) const
{
    // Each 16-bit sample takes two bytes; one more for the index word.
    return length <= 0 ? 0 : static_cast<std::size_t>(length) / 2 + 2;
}

int CTarvo4ProtParser::buildReadParameter(int port, int id, std::uint8_t* buffer) const
{
    return buildIdRequest(kReadParameter, port, id, buffer);
}

std::int64_t CTarvo4ProtParser::parseParameterReply(const std::uint8_t* reply, int length, int id, int size) const
{
    return parseValueReply(kParameterReply, reply, length, id, size);
}

std::int64_t CTarvo4ProtParser::parseSensorParameterReply(const std::uint8_t* reply, int length, int id,
                                                          int size) const
{
    return parseValueReply(kSensorParameterReply, reply, length, id, size);
}

int CTarvo4ProtParser::parseChannelValuesReply(const std::uint8_t* reply, int length, std::int32_t* values,
                                               int n) const
{
    if (n < 1 || n > 5) {
        return -1;
    }
    if (reply == nullptr || length < 2 * n + 6) {
        return -1;
    }
    if (reply[2] != kChannelValues || reply[1] != 2 * n + 3 || reply[0] != kStart8 || reply[2 * n + 5] != kEnd8) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        values[i] = static_cast<std::int32_t>(readLE(reply + 5 + 2 * i, 2));
    }
    return 1;
}

int CTarvo4ProtParser::buildStart(std::uint8_t* buffer) const
{
    return buildBare(kStart, 0, buffer);
}

int CTarvo4ProtParser::buildStop(std::uint8_t* buffer) const
{
    return buildBare(kStop, 0, buffer);
}

int CTarvo4ProtParser::extractFrames(const std::uint8_t* received, int count, std::uint8_t* out) const
{
    // Walk the frames by their length bytes from the front, so 0x7D and 0x7E
    // inside a payload never cut a frame. A start byte whose frame does not
    // close with 0x7E is not a frame: the walk goes on at the next byte.
    int lastEnd = 0;
    int p = 0;
    while (p + 1 < count) {
        if (received[p] != kStart8) {
            ++p;
            continue;
        }
        const int end = p + received[p + 1] + 2;
        if (end >= count)
            break;  // the frame is still arriving
        if (received[end] != kEnd8) {
            ++p;
            continue;
        }
        lastEnd = end;
        p = end + 1;
    }
    if (lastEnd > 0)
        std::memcpy(out, received, static_cast<std::size_t>(lastEnd) + 1);
    return lastEnd;
}

std::uint32_t CTarvo4ProtParser::decodeDataFrames(const std::uint8_t* frames, int length, std::int32_t* store,
                                                  int& storeCount, int channelCount, int* dropped) const
{
    if (dropped != nullptr) {
        *dropped = 0;
    }
    if (channelCount <= 0 || length <= 0) {
        return 0;
    }
    int endCount = 0;
    int malformed = 0;
    bool indexTaken = false;
    int p = 0;
    while (p < length) {
        if (frames[p] != kStart8) {
            ++p;
            continue;
        }
        if (p + 1 >= length) {
            ++malformed;  // a start byte with nothing after it
            break;
        }
        const int frameLength = frames[p + 1];
        const int end = p + frameLength + 2;
        if (end >= length || frames[end] != kEnd8) {
            // Not a frame after all (a stray 0x7D or a damaged frame): look
            // for the next start right after it instead of giving up on the
            // rest, and never take the damage for an end of measurement.
            ++malformed;
            ++p;
            continue;
        }
        const std::uint8_t code = frames[p + 2];
        if (code == kEndOfMeasurement) {
            if (++endCount == 2) {
                break;
            }
        } else if (code != kDataFrame8) {
            // Replies that arrive late carry no samples.
        } else if (frameLength < 7) {
            // Too short to hold an index word: taking one would read the next
            // frame's bytes as the first set's number.
            ++malformed;
        } else {
            if (!indexTaken) {
                const std::uint32_t index = readLE(frames + p + 5, 4);
                if (index > static_cast<std::uint32_t>(kMaxSetIndex)) {
                    // No set number: the frame is damaged and its samples
                    // go with it; the next data frame numbers the sets.
                    ++malformed;
                    p = end + 1;
                    continue;
                }
                store[storeCount++] = static_cast<std::int32_t>(index);
                indexTaken = true;
            }
            // With L even the last payload byte is half a sample and ignored.
            for (int j = p + 9; j <= p + frameLength; j += 2) {
                store[storeCount++] = static_cast<std::int32_t>(readLE(frames + j, 2));
            }
        }
        p = end + 1;
    }
    if (dropped != nullptr) {
        *dropped = malformed;  // this call's count; the caller keeps any total
    }
    if (endCount == 0) {
        return 0;
    }
    return kEndFlag | (static_cast<std::uint32_t>(endCount) << 8);
}

CTarvo4ProtParser::ParameterList CTarvo4ProtParser::getCalibrationParameterList(int kind) const
{
    if (kind < 1 || kind > 5) {
        return {};
    }
    return {{3 * kind + 15, 4}, {3 * kind + 16, 4}, {3 * kind + 17, 4}, {2 * kind + 31, 4}, {2 * kind + 32, 4}};
}

void CTarvo4ProtParser::computeRateSettings(int channelCount, float rateHz, int& period, int& setsPerBlock,
                                            int& timeUnit) const
{
    const int c = channelCount < 1 ? 1 : channelCount;

    // About 25 blocks a second, at most 50 values a block, at least one set
    // per channel.
    int b = truncateToInt(std::ceil(rateHz / 25.0f)) / c;
    if (static_cast<long long>(b) * c >= 51) {
        b = 50 / c;
    }
    if (b < c) {
        b = c;
    }
    setsPerBlock = b;

    float scale;
    if (rateHz > 1000000.0f) {
        timeUnit = 0;
        scale = 1e9f;
    } else if (rateHz > 1000.0f) {
        timeUnit = 1;
        scale = 1e6f;
    } else if (rateHz > 1.0f) {
        timeUnit = 2;
        scale = 1000.0f;
    } else if (rateHz > 0.0f) {
        timeUnit = 3;
        scale = 1.0f;
    } else {
        // Not a rate; one second rather than a division by zero.
        timeUnit = 3;
        period = 1;
        return;
    }
    period = truncateToInt(scale / rateHz);
}

int CTarvo4ProtParser::buildWriteParameter(int port, int id, std::uint32_t value, int size,
                                           std::uint8_t* buffer) const
{
    return buildValueWrite(kWriteParameter, port, id, value, size, buffer);
}

int CTarvo4ProtParser::checkWriteReply(const std::uint8_t* reply, int length) const
{
    return checkAck(kAck, reply, length);
}

int CTarvo4ProtParser::buildReadSensorParameter(int port, int id, std::uint8_t* buffer) const
{
    return buildIdRequest(kReadSensorParameters, port, id, buffer);
}

std::string CTarvo4ProtParser::parseParameterText(const std::uint8_t* reply, int length, int id, int size) const
{
    if (reply == nullptr || size < 0 || length < size + 7) {
        return "-1";
    }
    if (reply[2] != kParameterReply || reply[size + 6] != kEnd8 || reply[0] != kStart8 ||
        (id >= 0 && reply[5] != id)) {
        return "-1";
    }
    return std::string(reinterpret_cast<const char*>(reply + 6), static_cast<std::size_t>(size));
}

int CTarvo4ProtParser::buildWriteSensorParameter(int port, int id, std::uint32_t value, int size,
                                                 std::uint8_t* buffer) const
{
    return buildValueWrite(kWriteSensorParameter, port, id, value, size, buffer);
}

int CTarvo4ProtParser::checkSensorWriteReply(const std::uint8_t* reply, int length) const
{
    return checkAck(kSensorAck, reply, length);
}

int CTarvo4ProtParser::buildSensorCommand(int port, int command, int parameter, std::uint8_t* buffer) const
{
    int at = writeHeader(buffer, 6, kSensorCommand, port);
    buffer[at++] = static_cast<std::uint8_t>(command & 0xFF);
    buffer[at++] = static_cast<std::uint8_t>(parameter & 0xFF);
    buffer[at++] = static_cast<std::uint8_t>((parameter >> 8) & 0xFF);
    buffer[at] = kEnd8;
    return at + 1;
}

int CTarvo4ProtParser::buildReadSensorParameters(int port, const ParameterList& ids, std::uint8_t* buffer) const
{
    // More ids than the request buffer holds cannot be framed.
    if (ids.size() > kMaxReadIds) {
        return -1;
    }
    const int k = static_cast<int>(ids.size());
    int at = writeHeader(buffer, k + 3, kReadSensorParameters, port);
    for (const auto& entry : ids) {
        buffer[at++] = static_cast<std::uint8_t>(entry.first & 0xFF);
    }
    buffer[at] = kEnd8;
    return at + 1;
}

CTarvo4ProtParser::ParameterValues CTarvo4ProtParser::parseSensorParametersReply(const std::uint8_t* reply,
                                                                                  int length,
                                                                                  const ParameterList& ids,
                                                                                  int totalSize) const
{
    const long long k = static_cast<long long>(ids.size());
    const long long endAt = k + totalSize + 5;
    if (reply == nullptr || endAt < 5 || length <= endAt) {
        return {};
    }
    if (reply[2] != kSensorParameterReply || reply[1] != k + totalSize + 3 || reply[0] != kStart8 ||
        reply[endAt] != kEnd8) {
        return {};
    }
    auto values = std::make_shared<std::vector<std::pair<int, float>>>();
    long long at = 5;
    for (const auto& entry : ids) {
        // Every entry carries a 4-byte value; a total that undercounts them
        // must not lead the reads past the frame's end byte.
        if (at + 4 >= endAt) {
            break;
        }
        if (reply[at] != entry.first) {
            continue;
        }
        float value;
        const std::uint32_t bits = readLE(reply + at + 1, 4);
        std::memcpy(&value, &bits, sizeof value);
        values->emplace_back(entry.first, value);
        at += 5;
    }
    return values;
}

int CTarvo4ProtParser::buildReadChannelValues(int port, std::uint8_t* buffer) const
{
    return buildBare(kReadChannelValues, port, buffer);
}

int CTarvo4ProtParser::buildChannelRange(int port, int channel, int range, std::uint8_t* buffer) const
{
    int at = writeHeader(buffer, 5, kChannelRange, port);
    buffer[at++] = static_cast<std::uint8_t>(channel & 0xFF);
    buffer[at++] = static_cast<std::uint8_t>(range & 0xFF);
    buffer[at] = kEnd8;
    return at + 1;
}

int CTarvo4ProtParser::buildCommand(int code, std::uint8_t* buffer) const
{
    return buildBare(static_cast<std::uint8_t>(code & 0xFF), 0, buffer);
}

int CTarvo4ProtParser::buildIdentify(std::uint8_t* buffer) const
{
    return buildBare(kIdentify, 0, buffer);
}

int CTarvo4ProtParser::takeWholeSets(std::vector<std::int32_t>& store, int& storeCount, int& firstSetIndex,
                                     int channelCount, int capacity, int* values)
{
    int n = std::min(capacity, storeCount);
    n -= n % channelCount;
    std::copy_n(store.begin(), n, values);
    std::copy(store.begin() + n, store.begin() + storeCount, store.begin());
    storeCount -= n;
    // The interface names the first set; the count goes on from it, and
    // from a number near kMaxSetIndex it would run past the int.
    const long long next = static_cast<long long>(firstSetIndex) + n / channelCount;
    firstSetIndex = static_cast<int>(next > kMaxSetIndex ? next - kMaxSetIndex - 1 : next);
    return n;
}

bool CTarvo4ProtParser::calibrationFromValues(const std::vector<std::pair<int, float>>& values, int channelNumber,
                                              CalibrationCoefficients& record)
{
    auto valueOf = [&values](int id, float& out) {
        for (const auto& [gotId, value] : values)
            if (gotId == id) {
                out = value;
                return true;
            }
        return false;
    };
    const int k = channelNumber;
    if (!valueOf(3 * k + 15, record.offset) || !valueOf(3 * k + 16, record.gain) ||
        !valueOf(3 * k + 17, record.thirdFactor) || !valueOf(2 * k + 32, record.calibrationGain) ||
        !valueOf(2 * k + 31, record.calibrationOffset))
        return false;
    record.blockNumber = channelNumber;
    return true;
}

}  // namespace core
