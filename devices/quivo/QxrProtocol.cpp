/*
 * Implements the Quivo byte codec as stateless functions: hex text, the two-way mapping between
 * rate codes and Hz, the sign-magnitude and offset wire codings, and decoders. Each decoder checks
 * a message's code and length before it reads fixed offsets. The rate mapping uses one table of
 * rates per code for code to Hz, and two ordered threshold lists for Hz to code. FrameBatch is the
 * only stateful type: reset() empties it, each addFrame checks a whole frame before appending its
 * samples to per-channel lists, and appendGroup writes the counts followed by those lists.
 */
#include "devices/quivo/QxrProtocol.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

namespace core::qxr {

namespace {

// Hz of the codes 0 to 32 (-1: none).
constexpr float kRates[33] = {-1.0f,        -1.0f,          200.0f,         100.0f,          50.0f,
                              20.0f,        10.0f,          5.0f,           2.0f,            1.0f,
                              0.5f,         0.2f,           0.1f,           0.05f,           1.0f / 60.0f,
                              1.0f / 120.0f, 1.0f / 300.0f,  1.0f / 600.0f,  1.0f / 1200.0f,  1.0f / 3600.0f,
                              1000.0f,      2000.0f,        -1.0f,          -1.0f,           5000.0f,
                              500.0f,       10000.0f,       20000.0f,       50000.0f,        100000.0f,
                              8000.0f,      16000.0f,       32000.0f};

// A lower bound in Hz and the code chosen for any rate at or above it.
struct Threshold {
    double hz;
    int code;
};
// Ordered by falling Hz, so the first bound a rate reaches gives the fastest code it can serve.
// For example, 150 Hz stops at 100 and gets code 3; rates below 0.5 Hz go on to kSlow.
constexpr Threshold kFast[] = {{100000, 29}, {50000, 28}, {32000, 32}, {20000, 27}, {16000, 31}, {10000, 26},
                               {8000, 30},   {5000, 24},  {2000, 21},  {1000, 20},  {500, 25},   {200, 2},
                               {100, 3},     {50, 4},     {20, 5},     {10, 6},     {5, 7},      {2, 8},
                               {1, 9},       {0.5, 10}};
// Some bounds lie just below the exact rate of their code and some just above, which is why
// slowCodeFromRate matches exact rates before it uses these.
constexpr Threshold kSlow[] = {{0.2, 11},     {0.1, 12},     {0.05, 13},     {0.0167, 14},   {0.0083, 15},
                               {0.0033, 16},  {0.00167, 17}, {0.000833, 18}, {0.00027, 19}};

}  // namespace

std::string hexByte(int value, bool upper)
{
    char text[3];
    // The value is masked to one byte, so two digits and the terminator always fit in three chars;
    // 300 prints as 2c.
    std::snprintf(text, sizeof text, upper ? "%02X" : "%02x", value & 0xFF);
    return text;
}

std::string toHex(Bytes bytes, bool upper)
{
    std::string text;
    text.reserve(bytes.size * 2);
    for (std::size_t i = 0; i < bytes.size; ++i)
        text += hexByte(bytes[i], upper);
    return text;
}

bool fromHex(const std::string& text, std::vector<std::uint8_t>& bytes)
{
    if (text.size() % 2)
        return false;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    // Assigned only after every pair has parsed, so a failure leaves `bytes` as it was. Empty text
    // succeeds with no bytes.
    bytes = std::move(out);
    return true;
}

float rateFromCode(int code)
{
    return code >= 0 && code <= 32 ? kRates[code] : -1.0f;
}

int codeFromRate(float hz)
{
    // NaN is unequal to itself and gets 0. Infinity reaches the first bound and gets 29, and
    // negative rates end at 0 in slowCodeFromRate.
    if (!(hz == hz))
        return 0;
    for (const Threshold& t : kFast)
        if (hz >= static_cast<float>(t.hz))
            return t.code;
    return slowCodeFromRate(hz);
}

int slowCodeFromRate(float hz)
{
    const double wide = hz;
    // A rate the sensor names is its own code, as written or rounded to a
    // few digits: the thresholds of 1/60 and 1/600 lie above them.
    for (const Threshold& t : kSlow) {
        const double exact = kRates[t.code];
        // The tolerance is 0.1% of the exact rate. 0.01667 Hz lies within 3.3e-6 of 1/60 and gets
        // 14, although it is below the 0.0167 bound, where the second loop alone would give 15.
        if (std::fabs(wide - exact) <= exact * 1e-3)
            return t.code;
    }
    // The first bound reached wins, so any rate of at least 0.2 Hz that is no exact match gets 11.
    for (const Threshold& t : kSlow)
        if (wide >= t.hz)
            return t.code;
    return 0;
}

int fromSignMagnitude16(std::uint16_t raw)
{
    const int magnitude = raw & 0x7FFF;
    return raw & 0x8000 ? -magnitude : magnitude;
}

std::uint16_t toSignMagnitude16(int value)
{
    // A value that is not negative keeps only its low 15 bits: 5 gives 0x0005, and 40000 gives
    // 7232.
    if (value >= 0)
        return static_cast<std::uint16_t>(value & 0x7FFF);
    // The value is negated in unsigned arithmetic so that INT_MIN has a magnitude too; -5 gives
    // 0x8005.
    const unsigned magnitude = 0u - static_cast<unsigned>(value);
    return static_cast<std::uint16_t>((magnitude & 0x7FFF) | 0x8000);
}

int fromOffset24(std::uint32_t raw)
{
    const int magnitude = static_cast<int>(raw & 0x7FFFFF);
    // 0x800005 gives 5 and 0x000005 gives -5; bits above 23 are ignored.
    return raw & 0x800000 ? magnitude : -magnitude;
}

std::uint32_t toOffset24(int value)
{
    if (value >= 0)
        return (static_cast<std::uint32_t>(value) + 0x800000u) & 0xFFFFFFu;
    // For -5 the unsigned value is 0xFFFFFFFB. 0x1000000 minus it wraps to 0x1000005, and the mask
    // leaves 5, which fromOffset24 reads back as -5.
    return (0x1000000u - static_cast<std::uint32_t>(value)) & 0xFFFFFFu;
}

int fromChannelInfoOffset(std::uint16_t raw)
{
    // For example, 0x8005 gives -5 and 0xFFFF gives -32767.
    return raw < 0x7FFF ? static_cast<int>(raw) : 0x8000 - static_cast<int>(raw);
}

bool decodeChannelInfo(Bytes m, QxrCalibrationRecord& record)
{
    // Byte 1 is not checked. The fields end at byte 22, exactly the 23 bytes the length check asks
    // for.
    if (m.size < kChannelInfoLength || m[0] != kChannelInfoReply)
        return false;
    QxrCalibrationRecord r;
    r.channelNumber = m[2];
    r.sampleType = m[3];
    r.decimals = m[4];
    r.rawOffset = fromChannelInfoOffset(static_cast<std::uint16_t>(le16(m, 5)));
    // Raw points are read as unsigned 16-bit values, 0 to 65535.
    r.rawPoint1 = static_cast<std::int32_t>(le16(m, 7));
    r.rawPoint2 = static_cast<std::int32_t>(le16(m, 9));
    r.valuePoint1 = fromOffset24(le24(m, 11));
    r.valuePoint2 = fromOffset24(le24(m, 14));
    r.rangeMin = fromOffset24(le24(m, 17));
    r.rangeMax = fromOffset24(le24(m, 20));
    record = r;
    return true;
}

std::vector<std::uint8_t> encodeChannelParameters(const QxrCalibrationRecord& r)
{
    // Five header bytes, three 16-bit fields and four 24-bit fields make the 23 bytes that 0x17
    // announces.
    std::vector<std::uint8_t> m{kParameters, 0x17, static_cast<std::uint8_t>(r.channelNumber),
                                static_cast<std::uint8_t>(r.sampleType), static_cast<std::uint8_t>(r.decimals)};
    // These are written as their low 16 bits in two's complement, low byte first, so a rawOffset
    // of -5 goes out as FB FF.
    for (std::int32_t v : {r.rawOffset, r.rawPoint1, r.rawPoint2}) {
        m.push_back(static_cast<std::uint8_t>(v));
        m.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    for (std::int32_t v : {r.valuePoint1, r.valuePoint2, r.rangeMin, r.rangeMax}) {
        const std::uint32_t coded = toOffset24(v);
        m.push_back(static_cast<std::uint8_t>(coded));
        m.push_back(static_cast<std::uint8_t>(coded >> 8));
        m.push_back(static_cast<std::uint8_t>(coded >> 16));
    }
    return m;
}

int decodeIdleValues(Bytes m, int* values, int capacity)
{
    if (m.size < 3 || m[0] != kIdleReply)
        return -1;
    // Layout: n channel numbers from byte 3, then n entries. Each entry is an unread byte, a
    // length c and c value bytes, and the k-th entry belongs to the k-th channel number.
    const std::size_t n = m[2];
    if (3 + n > m.size)
        return -1;
    std::size_t i = 3 + n;
    int set = 0;
    // Marks which slots were already counted. A negative capacity makes it empty, and then every
    // channel is skipped.
    std::vector<bool> seen(static_cast<std::size_t>(std::max(capacity, 0)), false);
    for (std::size_t k = 0; k < n; ++k) {
        if (i + 2 > m.size)
            return -1;
        const std::size_t c = m[i + 1];
        if (i + 2 + c > m.size)
            return -1;
        const Bytes value = m.sub(i + 2, c);
        bool known = true;
        std::int32_t v = 0;
        // A six-byte value keeps only its first four bytes. An entry of any other length is
        // stepped over but sets nothing.
        if (c == 2)
            v = static_cast<std::int32_t>(le16(value, 0));
        else if (c == 3)
            v = static_cast<std::int32_t>(le24(value, 0));
        else if (c == 4 || c == 6)
            v = static_cast<std::int32_t>(le32(value, 0));
        else
            known = false;
        const int channel = m[3 + k];
        // For example, n = 1, channel 2 and entry x 02 34 12 set values[1] to 0x1234, and the call
        // returns 1.
        if (known && channel >= 1 && channel <= capacity) {
            // A channel named twice is set once more, not counted twice.
            if (!seen[static_cast<std::size_t>(channel - 1)]) {
                seen[static_cast<std::size_t>(channel - 1)] = true;
                ++set;
            }
            values[channel - 1] = v;
        }
        i += c + 2;
    }
    return set;
}

bool decodeIdentification(Bytes m, Identification& out)
{
    if (m.size < kIdentifyMinLength || m[0] != kIdentifyReply)
        return false;
    Identification id;
    id.softwareInfo = toHex(m.sub(16, 4), true);
    id.battery = m[20];
    id.memory = m[21];
    // Every byte after byte 21 is a rate code, so a 22-byte reply gives none.
    for (std::size_t i = kIdentifyMinLength; i < m.size; ++i)
        id.rateCodes.push_back(m[i]);
    out = std::move(id);
    return true;
}

void FrameBatch::reset()
{
    for (auto& list : m_lists)
        list.clear();
    // -1 marks a channel id that no frame of the batch has named yet.
    m_map.fill(-1);
    m_channelCount = 0;
    m_frames = 0;
}

int FrameBatch::addFrame(Bytes f, WidthOf widthOf, const void* context)
{
    if (f.size < 3)
        return -1;
    const std::size_t n = f[2];
    // Bounding n keeps the block position j, which indexes m_lists, below 21.
    if (n > static_cast<std::size_t>(kMaxBlocks) || 3 + n > f.size)
        return -1;
    // First pass: the whole frame must hold together before anything is kept.
    std::size_t i = 3 + n;
    std::size_t lastCount = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (f[3 + j] > kMaxChannelId || i + 2 > f.size)
            return -1;
        const int w = widthOf ? widthOf(f[i], context) : baseSampleWidth(f[i]);
        if (w != 2 && w != 3 && w != 6)
            return -1;
        const std::size_t c = f[i + 1];
        i += 2;
        // Whole samples are read while fewer than c bytes have been read, so a count that is not a
        // multiple of the width is rounded up: c = 3 with w = 2 reads two samples, four bytes.
        for (std::size_t read = 0; read < c; read += w, i += w)
            if (i + w > f.size)
                return -1;
        lastCount = c;
    }
    // Second pass: append.
    i = 3 + n;
    for (std::size_t j = 0; j < n; ++j) {
        const int id = f[3 + j];
        const int w = widthOf ? widthOf(f[i], context) : baseSampleWidth(f[i]);
        // A list belongs to the block position at which its id was first seen in the batch, and
        // later frames append to it whatever position the id has there.
        if (m_map[id] < 0)
            m_map[id] = static_cast<int>(j);
        std::vector<std::int32_t>& list = m_lists[m_map[id]];
        const std::size_t c = f[i + 1];
        i += 2;
        for (std::size_t read = 0; read < c; read += w, i += w) {
            if (w == 2) {
                list.push_back(static_cast<std::int32_t>(le16(f, i)));
            } else if (w == 3) {
                list.push_back(static_cast<std::int32_t>(le24(f, i)));
            } else {
                // A six-byte sample yields two ints: the 32-bit word and the 16-bit word after it.
                list.push_back(static_cast<std::int32_t>(le32(f, i)));
                list.push_back(static_cast<std::int32_t>(le16(f, i + 4)));
            }
        }
    }
    m_channelCount = static_cast<int>(n);
    ++m_frames;
    return static_cast<int>(lastCount / 2);
}

std::size_t FrameBatch::groupSize() const
{
    // One count per channel plus every int of the first k lists. For example, two channels of 5
    // and 3 ints give 10.
    std::size_t size = m_channelCount;
    for (int j = 0; j < m_channelCount; ++j)
        size += m_lists[j].size();
    return size;
}

void FrameBatch::appendGroup(std::vector<std::int32_t>& out) const
{
    for (int j = 0; j < m_channelCount; ++j)
        out.push_back(static_cast<std::int32_t>(m_lists[j].size()));
    for (int j = 0; j < m_channelCount; ++j)
        out.insert(out.end(), m_lists[j].begin(), m_lists[j].end());
}

OfflineEntry decodeOfflineEntry(Bytes message)
{
    OfflineEntry entry;
    if (message.size < kOfflineEntryLength)
        return entry;
    entry.index = message[2];
    entry.year = 2000 + message[3];
    entry.month = message[4];
    entry.day = message[5];
    entry.hour = message[6];
    entry.minute = message[7];
    entry.second = message[8];
    entry.durationHours = message[9];
    entry.durationMinutes = message[10];
    entry.durationSeconds = message[11];
    entry.rate = rateFromCode(message[12]);
    return entry;
}

bool isPlausibleOfflineEntry(const OfflineEntry& e)
{
    // Only field ranges are checked: day 31 passes for every month, and the year and the duration
    // hours have no bounds.
    return e.month >= 1 && e.month <= 12 && e.day >= 1 && e.day <= 31 && e.hour < 24 && e.minute < 60 &&
           e.second < 60 && e.durationMinutes < 60 && e.durationSeconds < 60;
}

std::ostream& writeOfflineEntryJson(std::ostream& out, const OfflineEntry& e)
{
    // Numbers are written without padding and the rate in the stream's default float format, so a
    // 0.5 Hz entry shows 0.5 and an unknown code shows -1.
    out << "{\"index\" :" << e.index << ",\"frequency\":" << e.rate << ",\"date\":\"" << e.month << '/' << e.day << '/'
        << e.year << "\",\"time\": \"" << e.hour << ':' << e.minute << ':' << e.second << "\",\"duration\": \""
        << e.durationHours << ':' << e.durationMinutes << ':' << e.durationSeconds << "\"}";
    return out;
}

}  // namespace core::qxr
