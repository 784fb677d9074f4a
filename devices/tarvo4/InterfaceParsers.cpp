/*
 * Holds the device-specific parsers built on CTarvo4ProtParser. Their shared decoder walks
 * start/length/end framed bytes and takes the set index, sample width and wide mask from the first
 * good data frame. It then reads each sample as 2 or s + 1 bytes by its position and packs the end
 * frames it counted into a flag word. The Alvex-Link parser also gives the decoder its meter
 * status byte and data length. extractFrames cuts a receive buffer after its last whole frame, and
 * the reply parsers check framing before reading little-endian values. The builders wrap the
 * common frame builders with device codes; Wavri-Link 2 wraps each frame in a text envelope that
 * states the reply length to expect.
 */
#include "devices/tarvo4/InterfaceParsers.h"

#include <algorithm>
#include <cstring>
#include <cmath>

namespace core {

namespace {

// Byte-typed copies, so comparisons with received bytes need no casts.
constexpr std::uint8_t kStart8 = static_cast<std::uint8_t>(CTarvo4ProtParser::kFrameStart);
constexpr std::uint8_t kEnd8 = static_cast<std::uint8_t>(CTarvo4ProtParser::kFrameEnd);

constexpr std::uint8_t kChannelValues24 = 0x0B;
constexpr std::uint8_t kEndOfMeasurement = 0x38;
constexpr std::uint8_t kStatusFrame = 0x40;
// An end frame followed by one byte outside the frame that holds a length; walks step over that
// byte.
constexpr std::uint8_t kEndWithLength = 0x48;

// Thin alias for the base class's little-endian reader, for use in this namespace.
std::uint32_t readLE(const std::uint8_t* bytes, int size)
{
    return CTarvo4ProtParser::readLittleEndian(bytes, size);
}

// Values are read into 32 bits, so a wide sample has at most 4 bytes.
constexpr int kMaxSampleBytes = 4;
// Bytes of a data frame before its first sample: start, length, code, port
// word, size code, wide mask and index word.
constexpr int kSamplesAt = 11;

// Where the meter's own frames leave what they carry; none for the generator.
struct MeterFields {
    // References into the parser, which the decoder writes as it goes.
    std::atomic<int>& statusByte;
    std::atomic<int>& dataLength;
};

// Data frames whose samples at positions marked in the wide mask are s + 1
// bytes wide, the others 2 bytes. Damaged frames are skipped and counted, as
// in the common decoder; only whole frames count as ends.
std::uint32_t decodeMixedWidthFrames(const std::uint8_t* frames, int length, std::int32_t* store, int& storeCount,
                                     int channelCount, int* dropped, MeterFields* meter)
{
    // Both outputs are reset first, so they describe only this call; store must have room for
    // maxDecodedValues(length) values past storeCount.
    if (dropped != nullptr) {
        *dropped = 0;
    }
    if (meter != nullptr) {
        meter->dataLength = -1;
    }
    // Nothing is stored and storeCount is unchanged.
    if (channelCount <= 0 || length <= 0) {
        return 0;
    }
    int endCount = 0;
    int malformed = 0;
    // Only the first accepted data frame of a call supplies index, width and mask; later frames in
    // the call reuse them.
    bool headerTaken = false;
    int wideBytes = 2;
    int wideMask = 0;
    int position = 0;  // of the next sample in its set, across the frames of this call
    int dataLength = -1;
    int p = 0;
    while (p < length) {
        if (frames[p] != kStart8) {
            ++p;
            continue;
        }
        // A start byte as the very last byte counts as damaged and ends the walk.
        if (p + 1 >= length) {
            ++malformed;
            break;
        }
        const int frameLength = frames[p + 1];
        // Example: frames[p + 1] == 9 puts the end byte at p + 11. If it is missing, only one byte
        // is skipped, so a start byte inside a payload can add to the damaged count.
        const int end = p + frameLength + 2;
        if (end >= length || frames[end] != kEnd8) {
            ++malformed;
            ++p;
            continue;
        }
        const std::uint8_t code = frames[p + 2];
        if (code == kEndOfMeasurement) {
            // A second end of measurement stops the walk; bytes after it are not decoded.
            if (++endCount == 2) {
                break;
            }
        } else if (meter != nullptr && code == kStatusFrame) {
            // Four payload bytes are needed for frames[p + 5] to lie inside the frame.
            if (frameLength >= 4) {
                meter->statusByte = frames[p + 5];
            } else {
                ++malformed;
            }
        } else if (meter != nullptr && code == kEndWithLength) {
            // Capped at 255 so the count fits bits 8 to 15 of the result; these increments never
            // trigger the stop at two.
            endCount = std::min(endCount + 1, 0xFF);
            p = end + 2;  // past the length byte, whatever its value
            continue;
        } else {
            // A data frame. An end frame right after it, with the byte that
            // follows that frame, tells how much of the frame is valid.
            const int next = end + 1;
            // Looks for a 5-byte end frame right after this one, with its end byte at next + 4 and
            // its length byte at next + 5. A length byte of 20 gives dataLength 22, which stays in
            // force for later data frames in this call.
            if (meter != nullptr && next + 5 < length && frames[next] == kStart8 &&
                frames[next + 2] == kEndWithLength && frames[next + 4] == kEnd8) {
                dataLength = frames[next + 5] + 2;
                meter->dataLength = dataLength;
            }
            if (!headerTaken) {
                // The index word ends at p + 10, which needs a frame length of at least 9.
                if (frameLength < kSamplesAt - 2) {
                    ++malformed;  // too short for size code, mask and index word
                    p = end + 1;
                    continue;
                }
                const std::uint32_t index = readLE(frames + p + 7, 4);
                if (index > static_cast<std::uint32_t>(CTarvo4ProtParser::kMaxSetIndex)) {
                    ++malformed;  // no set number: damaged, the next data frame's header is taken
                    p = end + 1;
                    continue;
                }
                // Example: size code 2 makes wide samples 3 bytes.
                wideBytes = frames[p + 5] + 1;
                wideMask = frames[p + 6];
                // The index goes into store once per call, ahead of the samples.
                store[storeCount++] = static_cast<std::int32_t>(index);
                headerTaken = true;
            }
            // Never past the frame's own payload, whatever length the end
            // frame gave.
            const int effective = dataLength >= 0 ? std::min(dataLength, frameLength) : frameLength;
            // Once an accepted header gives a width above 4, every data frame in this call counts
            // as damaged, because the header is not taken again.
            if (wideBytes > kMaxSampleBytes) {
                ++malformed;
            } else if (effective >= kSamplesAt) {
                // Example: frame length 15, mask 1, width 3 and two channels. The limit is p + 17,
                // so a 3-byte and then a 2-byte sample are read, and the next wide one would
                // overrun, so the leftover byte is dropped.
                const int limit = p + effective + 2;  // one past the last byte a sample may use
                for (int j = p + kSamplesAt;;) {
                    // The mask has 8 bits, so positions 8 and above are always 2 bytes.
                    const bool wide = position < 8 && ((wideMask >> position) & 1) != 0;
                    const int bytes = wide ? wideBytes : 2;
                    if (j + bytes > limit) {
                        break;
                    }
                    store[storeCount++] = static_cast<std::int32_t>(readLE(frames + j, bytes));
                    j += bytes;
                    position = position + 1 == channelCount ? 0 : position + 1;
                }
            }
        }
        p = end + 1;
    }
    if (dropped != nullptr) {
        *dropped = malformed;
    }
    // Samples decoded without an end frame still give 0.
    if (endCount == 0) {
        return 0;
    }
    // Example: two end frames give kEndFlag | 0x200.
    return CTarvo4ProtParser::kEndFlag | (static_cast<std::uint32_t>(endCount) << 8);
}

// One value per byte at most (1-byte wide samples), and the index word.
std::size_t mixedWidthValuesBound(int length)
{
    return length <= 0 ? 0 : static_cast<std::size_t>(length) + 2;
}

}  // namespace

// ---------------------------------------------------------------- Alvex-Link

int CT4AlvexLinkProtParser::extractFrames(const std::uint8_t* received, int count, std::uint8_t* out) const
{
    // The result is the index of the last byte of the last whole frame, and out gets bytes 0 to
    // that index. 0 means nothing was copied.
    int lastEnd = 0;
    int beforeData = 0;  // where the whole frames before the last data frame end
    bool lastWasData = false;
    int p = 0;
    while (p + 1 < count) {
        if (received[p] != kStart8) {
            ++p;
            continue;
        }
        const int end = p + received[p + 1] + 2;
        // lastEnd stays at the previous whole frame, so the partial one is left for the next call.
        if (end >= count)
            break;  // the frame is still arriving
        if (received[end] != kEnd8) {
            ++p;
            continue;
        }
        const std::uint8_t code = received[p + 2];
        if (code == kEndWithLength) {
            if (end + 1 >= count) {
                // Its length byte is still to come: keep it, and the data
                // frame it cuts, for the next call.
                lastEnd = lastWasData ? beforeData : lastEnd;
                break;
            }
            // The frame's following length byte belongs to it, so the cut goes after that byte.
            lastEnd = end + 1;
            p = end + 2;
            lastWasData = false;
            continue;
        }
        // Any code other than these two counts as data, the same way the decoder treats it.
        const bool data = code != kEndOfMeasurement && code != kStatusFrame;
        // Records the cut before this data frame, in case an end-with-length frame after it is
        // still incomplete.
        if (data)
            beforeData = lastEnd;
        lastWasData = data;
        lastEnd = end;
        p = end + 1;
    }
    if (lastEnd > 0)
        std::memcpy(out, received, static_cast<std::size_t>(lastEnd) + 1);
    return lastEnd;
}

int CT4AlvexLinkProtParser::parseChannelValuesReply(const std::uint8_t* reply, int length, std::int32_t* values,
                                                    int selection) const
{
    // selection is a four-bit mask of inputs; values needs room for one value per set bit, up to
    // four.
    if (selection < 1 || selection > 15 || reply == nullptr || values == nullptr) {
        return -1;
    }
    // Inputs 1 and 2 send 3 bytes, inputs 3 and 4 two, from byte 7 on.
    int endAt = 7;
    for (int input = 0; input < 4; ++input) {
        if ((selection >> input) & 1) {
            endAt += input < 2 ? 3 : 2;
        }
    }
    if (length <= endAt || reply[2] != kChannelValues24 || reply[0] != kStart8 || reply[endAt] != kEnd8) {
        return -1;
    }
    int at = 7;
    for (int input = 0; input < 4; ++input) {
        if ((selection >> input) & 1) {
            const int bytes = input < 2 ? 3 : 2;
            *values++ = static_cast<std::int32_t>(readLittleEndian(reply + at, bytes));
            at += bytes;
        }
    }
    return 1;
}

std::uint32_t CT4AlvexLinkProtParser::decodeDataFrames(const std::uint8_t* frames, int length, std::int32_t* store,
                                                       int& storeCount, int channelCount, int* dropped) const
{
    // Passing the meter fields makes status and end-with-length frames be handled, not decoded as
    // data.
    MeterFields meter{m_statusByte, m_dataLength};
    return decodeMixedWidthFrames(frames, length, store, storeCount, channelCount, dropped, &meter);
}

CTarvo4ProtParser::ParameterList CT4AlvexLinkProtParser::getCalibrationParameterList(int kind) const
{
    // Gain and offset ids of the five ranges, interleaved. The two last kinds
    // share their gains with kinds 1 and 2.
    static const int kIds[6][10] = {
        {18, 19, 20, 21, 22, 23, 24, 25, 26, 27}, {28, 29, 30, 31, 32, 33, 34, 35, 36, 37},
        {38, 39, 40, 41, 42, 43, 44, 45, 46, 47}, {48, 49, 50, 51, 52, 53, 54, 55, 56, 57},
        {18, 59, 20, 61, 22, 63, 24, 65, 26, 67}, {28, 69, 30, 71, 32, 73, 34, 75, 36, 77},
    };
    if (kind < 1 || kind > 6) {
        return {};
    }
    ParameterList list;
    for (const int id : kIds[kind - 1]) {
        // Every id is read as 4 bytes.
        list.emplace_back(id, 4);
    }
    return list;
}

std::size_t CT4AlvexLinkProtParser::maxDecodedValues(int length) const
{
    return mixedWidthValuesBound(length);
}

// The sets per block from the rate settings are not used here. packetSize is the largest multiple
// of one set's bytes up to 246, e.g. 3 + 2 + 2 = 7 gives 245, and no input selected gives 0.
void CT4AlvexLinkProtParser::computePacketSettings(int& period, int& packetSize, int& timeUnit, int channelCount,
                                                   int selection, float rateHz) const
{
    int setsPerBlock = 0;
    computeRateSettings(channelCount, rateHz, period, setsPerBlock, timeUnit);
    const auto selected = [selection](int input) { return (selection >> input) & 1; };
    const int setBytes = 3 * (selected(0) + selected(1)) + 2 * (selected(2) + selected(3));
    packetSize = setBytes == 0 ? 0 : setBytes * (246 / setBytes);
}

int CT4AlvexLinkProtParser::buildReadCalibrationBlock(int port, int value, std::uint8_t* buffer) const
{
    // Only the low byte of value is sent.
    return buildFrame(0x43, port, {static_cast<std::uint8_t>(value & 0xFF)}, buffer);
}

int CT4AlvexLinkProtParser::buildSetCoupling(int position, int value, std::uint8_t* buffer) const
{
    return buildFrame(0x4D, 0,
                      {static_cast<std::uint8_t>(position & 0xFF), static_cast<std::uint8_t>(value & 0xFF)}, buffer);
}

int CT4AlvexLinkProtParser::buildReadRanges(std::uint8_t* buffer) const
{
    return buildCommand(0x4C, buffer);
}

int CT4AlvexLinkProtParser::buildReadCoupling(std::uint8_t* buffer) const
{
    return buildCommand(0x4D, buffer);
}

int CT4AlvexLinkProtParser::buildResetSettings(std::uint8_t* buffer) const
{
    return buildCommand(0x51, buffer);
}

int CT4AlvexLinkProtParser::buildReadSampleTypes(std::uint8_t* buffer) const
{
    return buildCommand(0x63, buffer);
}

// ---------------------------------------------------------------- Trekko-Link

void CTrekkoLink2ProtParser::computeRateSettings(int channelCount, float rateHz, int& period, int& setsPerBlock,
                                                 int& timeUnit) const
{
    // Up to 2000 Hz the common settings never pick nanoseconds.
    CTarvo4ProtParser::computeRateSettings(channelCount, rateHz > 2000.0f ? 2000.0f : rateHz, period, setsPerBlock,
                                           timeUnit);
}

// ---------------------------------------------------------------- Hall-effect unit

CTarvo4ProtParser::ParameterList CT4HallEffectUnitProtParser::getCalibrationParameterList(int kind) const
{
    // Example: kind 1 gives ids 18 and 19, kind 5 gives 26 and 27; other kinds give an empty list.
    if (kind < 1 || kind > 5) {
        return {};
    }
    return {{2 * kind + 16, 4}, {2 * kind + 17, 4}};
}

// ---------------------------------------------------------------- Wavri-Link 2

std::string CWavriLink2ProtParser::envelope(int requestId, const std::uint8_t* frame, int length, long long expected)
{
    // A negative length yields an empty string rather than an envelope.
    if (length < 0) {
        return {};
    }
    // Example: id 7 and expected 0 give "<id>7</id><data>" + raw frame bytes +
    // "</data><expect>0</expect>"; the bytes go in unescaped.
    std::string text = "<id>" + std::to_string(requestId) + "</id><data>";
    text.append(reinterpret_cast<const char*>(frame), static_cast<std::size_t>(length));
    text += "</data><expect>" + std::to_string(expected) + "</expect>";
    return text;
}

std::string CWavriLink2ProtParser::buildIdentifyRequest() const
{
    std::uint8_t frame[16];
    // The identify request always carries id 0.
    return envelope(0, frame, buildIdentify(frame), 0);
}

std::string CWavriLink2ProtParser::buildStartRequest(int requestId) const
{
    std::uint8_t frame[16];
    return envelope(requestId, frame, buildStart(frame), 0);
}

std::string CWavriLink2ProtParser::buildStopRequest(int requestId) const
{
    std::uint8_t frame[16];
    return envelope(requestId, frame, buildStop(frame), 0);
}

std::string CWavriLink2ProtParser::buildStartStreamRequest(int count, int interval, int requestId) const
{
    // No port word: count and interval follow the code.
    const std::uint8_t frame[] = {kStart8,
                                  0x04,
                                  0x53,
                                  static_cast<std::uint8_t>(count & 0xFF),
                                  static_cast<std::uint8_t>(interval & 0xFF),
                                  static_cast<std::uint8_t>((interval >> 8) & 0xFF),
                                  kEnd8};
    // interval goes out little-endian, e.g. 1000 as 0xE8 then 0x03; only the low byte of count is
    // sent.
    return envelope(requestId, frame, static_cast<int>(sizeof frame), 0);
}

std::string CWavriLink2ProtParser::buildStopStreamRequest(int requestId) const
{
    std::uint8_t frame[16];
    return envelope(requestId, frame, buildCommand(0x54, frame), 0);
}

std::string CWavriLink2ProtParser::buildReadSensorParameterRequest(int id, int size, int requestId) const
{
    std::uint8_t frame[16];
    // Example: a 4-byte parameter expects an 11-byte reply.
    return envelope(requestId, frame, buildReadSensorParameter(1, id, frame), static_cast<long long>(size) + 7);
}

std::string CWavriLink2ProtParser::buildReadSensorParametersRequest(const ParameterList& ids, int requestId) const
{
    std::uint8_t frame[256];
    // Example: two 4-byte ids expect 6 + 5 + 5 = 16 bytes.
    long long expected = 6;
    for (const auto& entry : ids) {
        expected += 1 + static_cast<long long>(entry.second);
    }
    return envelope(requestId, frame, buildReadSensorParameters(1, ids, frame), expected);
}

std::string CWavriLink2ProtParser::buildWriteParameterRequest(int id, int size, std::uint32_t value,
                                                              int requestId) const
{
    std::uint8_t frame[16];
    // Write, range and sensor-command requests expect a fixed 6-byte reply.
    return envelope(requestId, frame, buildWriteParameter(1, id, value, size, frame), 6);
}

std::string CWavriLink2ProtParser::buildChannelRangeRequest(int channel, int range, int requestId) const
{
    std::uint8_t frame[16];
    return envelope(requestId, frame, buildChannelRange(1, channel, range, frame), 6);
}

std::string CWavriLink2ProtParser::buildSensorCommandRequest(int command, int parameter, int requestId) const
{
    std::uint8_t frame[16];
    return envelope(requestId, frame, buildSensorCommand(1, command, parameter, frame), 6);
}

std::string CWavriLink2ProtParser::buildWriteSensorParameterRequest(int id, int size, std::uint32_t value,
                                                                    int requestId) const
{
    std::uint8_t frame[16];
    return envelope(requestId, frame, buildWriteSensorParameter(1, id, value, size, frame), 6);
}

// ---------------------------------------------------------------- function generator

std::int64_t CDigiFGProtParser::parseSensorParameterReply(const std::uint8_t* reply, int length, int id,
                                                          int size) const
{
    // A mismatch is -1 like every failed read, never a value of 0.
    return parseParameterReply(reply, length, id, size);
}

int CDigiFGProtParser::parseChannelValuesReply(const std::uint8_t* reply, int length, std::int32_t* values,
                                               int /*n*/) const
{
    constexpr int kEndAt = 10;
    if (reply == nullptr || values == nullptr || length <= kEndAt) {
        return -1;
    }
    if (reply[2] != kChannelValues24 || reply[0] != kStart8 || reply[kEndAt] != kEnd8) {
        return -1;
    }
    // Only one 3-byte value is read, from bytes 7 to 9; the count argument is ignored.
    values[0] = static_cast<std::int32_t>(readLittleEndian(reply + 7, 3));
    return 1;
}

int CDigiFGProtParser::buildStart(std::uint8_t* buffer) const
{
    return buildGeneratorCommand(0x31, buffer);
}

int CDigiFGProtParser::buildStop(std::uint8_t* buffer) const
{
    return buildGeneratorCommand(0x32, buffer);
}

std::uint32_t CDigiFGProtParser::decodeDataFrames(const std::uint8_t* frames, int length, std::int32_t* store,
                                                  int& storeCount, int channelCount, int* dropped) const
{
    // Without meter fields, status and end-with-length frames fall through to the data-frame
    // branch.
    return decodeMixedWidthFrames(frames, length, store, storeCount, channelCount, dropped, nullptr);
}

void CDigiFGProtParser::computeRateSettings(int channelCount, float rateHz, int& period, int& setsPerBlock,
                                            int& timeUnit) const
{
    const float rate = rateHz > 1000.0f ? 1000.0f : rateHz;
    // Period and unit as the common settings, which at 1000 Hz or less
    // never pick micro- or nanoseconds.
    CTarvo4ProtParser::computeRateSettings(channelCount, rate, period, setsPerBlock, timeUnit);
    // A channel count below 1 is treated as 1, so the division below never divides by zero.
    const int c = channelCount < 1 ? 1 : channelCount;
    // Example: 600 Hz and 4 channels give ceil(24) / 4 = 6 sets per block; a rate of 0 or below
    // gives 0.
    int b = rate > 0.0f ? static_cast<int>(std::ceil(rate / 25.0f)) / c : 0;
    if (b * c > 50) {
        b = 50 / c;
    }
    setsPerBlock = b;
}

std::size_t CDigiFGProtParser::maxDecodedValues(int length) const
{
    return mixedWidthValuesBound(length);
}

int CDigiFGProtParser::buildGeneratorCommand(int code, std::uint8_t* buffer) const
{
    // Generator commands go to kGeneratorPort with no payload.
    return buildFrame(code, kGeneratorPort, {}, buffer);
}

int CDigiFGProtParser::checkGeneratorReply(const std::uint8_t* reply, int length, int code) const
{
    // Only the start byte and the reply code are checked, not the length byte or the end byte.
    if (reply == nullptr || length < 3 || reply[0] != kStart8) {
        return -1;
    }
    switch (code) {
    case 0x51:
    case 0x52:
        // 0x38 is the same value as kEndOfMeasurement.
        return reply[2] == 0x38 ? 1 : -1;
    case 0x4D:
    case 0x4F:
    case 0x50:
    case 0x53:
    case 0x54:
    case 0x55:
        return reply[2] == 0x1B ? 1 : -1;
    // Codes outside the two groups above are always refused.
    default:
        return -1;
    }
}

}  // namespace core
