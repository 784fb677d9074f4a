#pragma once

// The Quivo sensors' byte protocol as pure functions over byte ranges: the
// hex text of commands, the rate codes, the signed wire values, and the
// decoding of data frames (B2, D3), idle values (B3) and channel information
// (B5). Every read is checked against the range it is given; nothing here
// throws on bad input.
#include "core/QxrCalibrationRecord.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace core::qxr {

// A read-only view of bytes.
struct Bytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    Bytes() = default;
    Bytes(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    Bytes(const std::vector<std::uint8_t>& v) : data(v.data()), size(v.size()) {}  // NOLINT: implicit on purpose
    std::uint8_t operator[](std::size_t i) const { return data[i]; }
    Bytes sub(std::size_t from, std::size_t count) const
    {
        if (from > size)
            return {};
        return {data + from, count < size - from ? count : size - from};
    }
};

// Message codes.
enum Code : std::uint8_t {
    kEvent = 0xA0,
    kStart = 0xA2,
    kIdle = 0xA3,
    kStop = 0xA4,
    kChannelInfo = 0xA5,
    kParameters = 0xA6,
    kOffset = 0xA7,
    kRate = 0xA8,
    kIdentify = 0xAD,
    kClock = 0xAE,
    kData = 0xB2,
    kIdleReply = 0xB3,
    kChannelInfoReply = 0xB5,
    kIdentifyReply = 0xBD,
    kOfflineEntry = 0xD2,
    kOfflineData = 0xD3,
    kOfflineInfo = 0xD4,
    kOfflineInfoShort = 0xD5,
    kOfflineCreated = 0xDA,
    kOfflineDeleted = 0xDE,
};

constexpr std::size_t kChannelInfoLength = 23;  // a B5 message is at least this long
constexpr std::size_t kIdentifyMinLength = 22;  // a BD message up to its rate codes
constexpr int kMaxChannelId = 20;               // data-frame channel ids run 0 to 20
constexpr int kMaxBlocks = kMaxChannelId + 1;   // so a frame has at most 21 distinct blocks

// Two hex digits per byte, most significant first, in the case asked for.
// Little-endian words of a message (the caller checks the bounds).
inline std::uint32_t le16(Bytes b, std::size_t at)
{
    return b[at] | (std::uint32_t(b[at + 1]) << 8);
}
inline std::uint32_t le24(Bytes b, std::size_t at)
{
    return le16(b, at) | (std::uint32_t(b[at + 2]) << 16);
}
inline std::uint32_t le32(Bytes b, std::size_t at)
{
    return le24(b, at) | (std::uint32_t(b[at + 3]) << 24);
}

std::string toHex(Bytes bytes, bool upper);
std::string hexByte(int value, bool upper);
// Hex text (either digit case) to bytes; false for an odd length or a
// character that is not a hex digit.
bool fromHex(const std::string& text, std::vector<std::uint8_t>& bytes);

// Rate code -> Hz; -1 for codes without a rate.
float rateFromCode(int code);
// Hz -> the code of the highest rate the request reaches; 0 below all.
int codeFromRate(float hz);
// The code of a rate below 0.5 Hz (0 when below every code).
int slowCodeFromRate(float hz);

// 16-bit sign-magnitude (bit 15 set = negative).
int fromSignMagnitude16(std::uint16_t raw);
std::uint16_t toSignMagnitude16(int value);
// 24-bit offset coding: magnitude in the low 23 bits, positive when bit 23
// is set; zero is 0x800000.
int fromOffset24(std::uint32_t raw);
std::uint32_t toOffset24(int value);
// The offset field of a B5 reply: below 0x7FFF as it is, else 0x8000 - v.
int fromChannelInfoOffset(std::uint16_t raw);

// B5: the channel configuration record; false (record untouched) when the
// message is shorter than 23 bytes or is not a B5.
bool decodeChannelInfo(Bytes message, QxrCalibrationRecord& record);
// A6 17: the 23 bytes that write a record back to the sensor.
std::vector<std::uint8_t> encodeChannelParameters(const QxrCalibrationRecord& record);

// B3: sets values[channel number - 1] for every entry whose channel number
// lies in 1..capacity (channel 0 and larger numbers are skipped). The number
// of values set, or -1 when the message is not a B3 or its entries run past
// it (the values set before stay set).
int decodeIdleValues(Bytes message, int* values, int capacity);

// BD identification.
struct Identification {
    std::string softwareInfo;  // 8 upper-case hex digits
    int battery = 0;
    int memory = 0;
    std::vector<int> rateCodes;
};
bool decodeIdentification(Bytes message, Identification& out);

// One offline experiment as the sensor describes it (D2; D4 and D5 once
// the fields they lack are put in).
struct OfflineEntry {
    int index = 0;
    int year = 0;  // full year
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int durationHours = 0;
    int durationMinutes = 0;
    int durationSeconds = 0;
    float rate = 0.0f;  // Hz; -1 for an unknown rate code
};
constexpr std::size_t kOfflineEntryLength = 13;
// Byte 2 index, 3 year - 2000, 4..8 month to second, 9..11 duration, 12 rate
// code. A message shorter than 13 bytes gives a record of zeros.
OfflineEntry decodeOfflineEntry(Bytes message);
// Whether the start and duration fields can be a date, a time and a duration.
bool isPlausibleOfflineEntry(const OfflineEntry& entry);
// {"index" :3,"frequency":10,"date":"5/5/2026","time": "14:5:0","duration": "1:0:0"}
std::ostream& writeOfflineEntryJson(std::ostream& out, const OfflineEntry& entry);

// Bytes per sample of a block's sample type in the base protocol.
inline int baseSampleWidth(int sampleType)
{
    return sampleType == 0xBA ? 6 : 2;
}

// The samples of consecutive data frames (B2 or D3), gathered into the group
// the sensor unit reads: k sample counts (k: the channel count of the last
// frame), then the samples of each of the k channels in turn. Channel lists
// are indexed by the block position at which a channel id first appeared in
// the batch, so the frames of one batch are expected to carry the same
// channels in the same order.
class FrameBatch {
public:
    using WidthOf = int (*)(int sampleType, const void* context);

    FrameBatch() { reset(); }
    // Starts a batch.
    void reset();
    // Decodes one whole frame (exactly its L bytes). Returns the samples per
    // channel of its last block (byte count / 2), or -1 when the frame is
    // refused (too short, more than 21 blocks, an id above 20, a block past
    // the frame); a refused frame leaves the batch as it was.
    int addFrame(Bytes frame, WidthOf widthOf = nullptr, const void* context = nullptr);
    // Channel count of the last frame taken; 0 before any.
    int channelCount() const { return m_channelCount; }
    int frames() const { return m_frames; }
    // Ints appendGroup would append.
    std::size_t groupSize() const;
    // Appends k counts then the k lists (k = channelCount()).
    void appendGroup(std::vector<std::int32_t>& out) const;

private:
    std::array<std::vector<std::int32_t>, kMaxBlocks> m_lists;
    std::array<int, kMaxChannelId + 1> m_map{};
    int m_channelCount = 0;
    int m_frames = 0;
};

}  // namespace core::qxr
