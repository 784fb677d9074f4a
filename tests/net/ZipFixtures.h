/*
 * Builds zip archives in memory byte by byte, letting each entry declare sizes, a method and flags
 * that need not match its real content, and builds the opening bytes of PNG, GIF and JPEG images
 * with chosen dimensions, plus a base64 encoder. Callers describe entries as Items, adjust them
 * with the chainable declare and encrypted, and pass the list to build. build writes each local
 * header and its data, collects the matching central directory records in a second buffer, then
 * appends that buffer and the end record. Zip fields go through the little-endian put helpers; the
 * PNG and JPEG helpers use the big-endian ones.
 */
#pragma once
// Zip archives written byte by byte, so that tests can declare sizes,
// methods and flags that no honest writer would, and small pictures whose
// headers carry a given size.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zipfixtures {

// One archive entry. Name and content are written as given; deflate switches the entry to method 8
// with compressed data instead of stored bytes.
struct Item {
    Item(std::string name_, std::string content_, bool deflate_ = false)
        : name(std::move(name_)), content(std::move(content_)), deflate(deflate_)
    {
    }
    // The uncompressed size the directories declare, in place of the real one;
    // with wide, in a Zip64 extra field (needed for 4 GiB and more).
    Item& declare(std::uint64_t size, bool wide = false)
    {
        // Only the uncompressed size field changes. The compressed size stays the real data length
        // and the CRC is still taken over the real content: Item("a", "abc").declare(5000) writes
        // 5000 as the size but three bytes of data.
        declaredSize = size;
        zip64 = wide;
        return *this;
    }
    Item& encrypted()
    {
        // Only the flag bit changes. build writes the content unchanged, so a reader sees an entry
        // marked encrypted whose data is plain.
        flags |= 1;
        return *this;
    }

    std::string name;
    std::string content;
    bool deflate = false;
    // When empty, build declares the real content length.
    std::optional<std::uint64_t> declaredSize;
    bool zip64 = false;
    // General-purpose flags; bit 0 marks the entry encrypted.
    std::uint16_t flags = 0;
};

// Little-endian: 0x1234 gives the byte 0x34, then 0x12. The masks drop any bits above 16.
inline void put16(std::string& out, std::uint32_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8 & 0xFF);
}

inline void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// The low 32 bits go first, keeping the whole value little-endian.
inline void put64(std::string& out, std::uint64_t value)
{
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

// Raw deflate (no zlib header), as zip entries hold it.
inline std::string deflateRaw(const std::string& content)
{
    z_stream stream{};
    // A windowBits of -15 makes zlib produce raw deflate with no zlib header or trailer, which is
    // the form zip entries hold.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound sizes the buffer so that one deflate call with Z_FINISH can finish the stream.
    // The string is then trimmed to total_out.
    std::string out(deflateBound(&stream, content.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // deflateEnd runs before this check, so the stream's memory is released even when the function
    // throws.
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

inline std::string build(const std::vector<Item>& items)
{
    std::string out;
    std::string directory;
    for (const Item& item : items) {
        const std::string data = item.deflate ? deflateRaw(item.content) : item.content;
        // The CRC always covers the uncompressed content, as zip requires, whether or not the
        // entry is deflated.
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(item.content.data()), static_cast<uInt>(item.content.size())));
        const std::uint64_t size = item.declaredSize.value_or(item.content.size());
        // With zip64, both 32-bit size fields hold 0xFFFFFFFF, which tells readers to take the
        // sizes from the extra field instead.
        const std::uint32_t size32 = item.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
        const std::uint32_t compressed32 = item.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data.size());
        std::string extra;
        // Zip64 extended information: header ID 1 and a data size of 16, then the uncompressed and
        // the compressed size as 64-bit values, in that order. The same extra field is written
        // into the local header and into the directory record.
        if (item.zip64) {
            put16(extra, 0x0001);
            put16(extra, 16);
            put64(extra, size);
            put64(extra, data.size());
        }
        // Version needed to extract: 4.5 when Zip64 is used, 2.0 otherwise.
        const std::uint16_t version = item.zip64 ? 45 : 20;
        const std::uint16_t method = item.deflate ? 8 : 0;
        // Offset of this entry's local header. It is read before any of the entry is written, and
        // the directory record stores it so readers can find the entry.
        const auto offset = static_cast<std::uint32_t>(out.size());

        put32(out, 0x04034b50);
        put16(out, version);
        put16(out, item.flags);
        put16(out, method);
        put16(out, 0);       // time
        put16(out, 0x21);    // date: 1980-01-01
        put32(out, crc);
        put32(out, compressed32);
        put32(out, size32);
        put16(out, static_cast<std::uint32_t>(item.name.size()));
        put16(out, static_cast<std::uint32_t>(extra.size()));
        out += item.name;
        out += extra;
        out += data;

        // The central directory record repeats the local header's fields. Both the version made by
        // and the version needed are set to version.
        put32(directory, 0x02014b50);
        put16(directory, version);
        put16(directory, version);
        put16(directory, item.flags);
        put16(directory, method);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc);
        put32(directory, compressed32);
        put32(directory, size32);
        put16(directory, static_cast<std::uint32_t>(item.name.size()));
        put16(directory, static_cast<std::uint32_t>(extra.size()));
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, offset);
        directory += item.name;
        directory += extra;
    }
    // The end-of-directory record holds two disk numbers of zero, the entry count for this disk
    // and in total, the directory's size and offset, and a zero comment length. Two items give the
    // count 2 in both count fields.
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(items.size()));
    put16(out, static_cast<std::uint32_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

// Standard base64 with padding. Every 3 input bytes become 4 characters. A final group of one byte
// gives two characters and "==", and a final group of two bytes gives three characters and "=".
inline std::string base64(const std::string& bytes)
{
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        if (at + 1 < bytes.size())
            group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        if (at + 2 < bytes.size())
            group |= static_cast<unsigned char>(bytes[at + 2]);
        out += kAlphabet[group >> 18 & 63];
        out += kAlphabet[group >> 12 & 63];
        out += at + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
        out += at + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
        // A CRLF follows every 76 characters. Each finished line occupies 78 characters including
        // its break, so the check fires at sizes 76, 154, 232 and so on. Because 76 is a multiple
        // of 4, a group always ends exactly there. The output can end with a break if the last
        // group completes a line.
        if (out.size() % 78 == 76)
            out += "\r\n";
    }
    return out;
}

inline std::string bigEndian16(unsigned value)
{
    // High byte first: 0x1234 gives 0x12, then 0x34.
    return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

inline std::string bigEndian32(std::uint32_t value)
{
    return bigEndian16(value >> 16) + bigEndian16(value & 0xFFFF);
}

// PNG signature and IHDR chunk (with a dummy checksum).
inline std::string png(std::uint32_t width, std::uint32_t height)
{
    // The chunk length 13 counts IHDR's body: four bytes of width, four of height and the five
    // bytes that follow.
    return std::string("\x89PNG\r\n\x1A\n", 8) + bigEndian32(13) + "IHDR" + bigEndian32(width) + bigEndian32(height) +
           std::string("\x08\x02\0\0\0", 5) + bigEndian32(0);
}

inline std::string gif(unsigned width, unsigned height)
{
    // Width and then height are stored as 16-bit little-endian values right after the six-byte
    // signature, followed by three zero bytes.
    return std::string("GIF89a") + static_cast<char>(width & 0xFF) + static_cast<char>(width >> 8) +
           static_cast<char>(height & 0xFF) + static_cast<char>(height >> 8) + std::string("\0\0\0", 3);
}

// A JPEG segment: FF, the marker, the length (counting itself) and the body.
inline std::string segment(unsigned char marker, const std::string& body)
{
    // The length field counts its own two bytes, so a 14-byte body is given the length 16.
    return std::string("\xFF", 1) + static_cast<char>(marker) + bigEndian16(static_cast<unsigned>(body.size() + 2)) +
           body;
}

// Start of image, the JFIF application segment, a quantisation table and a
// baseline frame header.
inline std::string jpeg(unsigned width, unsigned height, unsigned char frameMarker = 0xC0)
{
    // The frame segment's body is one byte, then the height and the width (height first, both
    // big-endian), then four bytes. frameMarker lets a test replace the baseline frame marker with
    // another.
    return std::string("\xFF\xD8", 2) + segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)) +
           segment(0xDB, std::string(65, '\x01')) +
           segment(frameMarker, std::string("\x08", 1) + bigEndian16(height) + bigEndian16(width) +
                                    std::string("\x01\x01\x11\0", 4));
}

}  // namespace zipfixtures
