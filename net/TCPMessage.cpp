/*
 * Builds, serializes and incrementally parses data-sharing messages. A message holds eight texts,
 * a kind name kept in text 5, a follow count and a body; the body is the eight texts laid end to
 * end, followed by an optional payload. The header carries the body length (8 bytes), eight text
 * lengths (4 bytes each) and the follow count (4 bytes), all little-endian, with fields reaching
 * byte 44. Senders fill the texts, call setPayload, then take wire(). CTCPMessageReader is fed
 * bytes, checks the header against its Limits before it accepts any body, and take() returns the
 * parsed message and resets the reader for the next one.
 */
#include "net/TCPMessage.h"

#include "common/InputLimits.h"
#include "common/TextHelpers.h"
#include "common/UnitText.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

// Texts that the builders and the body split clean up (texts 1, 2, 3 and 6).
constexpr bool isCleanedText(int index)
{
    // Indices count from zero.
    return index == 0 || index == 1 || index == 2 || index == 5;
}

// Writes little-endian: the value 0x0102 with width 2 gives at[0]=0x02 and at[1]=0x01.
void putLittle(unsigned char* at, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Reading from the last byte down puts the first byte lowest, the inverse of putLittle.
std::uint64_t getLittle(const unsigned char* at, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

// Header offsets: body length, the eight text lengths, the follow count.
constexpr std::size_t kLengthsOffset = 8;
// 8 + 8 × 4 = 40; the 4-byte follow count ends the header at byte 44.
constexpr std::size_t kFollowOffset = 40;

// The first chunk reserved for a body that is still arriving.
constexpr std::size_t kFirstBodyReserve = 64 * 1024;

std::string xmlText(const boost::property_tree::ptree& tree)
{
    std::ostringstream out;
    // An indent count of 0 writes no indentation, and the declaration names utf-8.
    boost::property_tree::write_xml(out, tree,
                                    boost::property_tree::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return out.str();
}

}  // namespace

std::string convertToUtf8(const std::string& text)
{
    return validUtf8(text);
}

CTCPMessage::CTCPMessage() = default;

CTCPMessage::CTCPMessage(std::string text1, std::string text2, std::string text3, std::string text4,
                         std::string text5, std::string text6, std::string text7, std::string text8)
    : m_texts{std::move(text1), std::move(text2), std::move(text3), std::move(text4),
              std::move(text5), std::move(text6), std::move(text7), std::move(text8)}
{
    // Only texts 1, 2, 3 and 6 are converted; the others are kept byte for byte.
    for (int i = 0; i < kTextCount; ++i)
        if (isCleanedText(i))
            m_texts[i] = convertToUtf8(m_texts[i]);
    // Records each text's length and throws length_error for a text over 4 GB.
    setLengthsFromTexts();
}

CTCPMessage::CTCPMessage(std::string text1, std::string text2, std::string text3, std::string text4, int kind,
                         std::string text6, std::string text7, std::string text8, std::int32_t followCount)
    : CTCPMessage(std::move(text1), std::move(text2), std::move(text3), std::move(text4), kindName(kind),
                  std::move(text6), std::move(text7), std::move(text8))
{
    m_followCount = followCount;
}

CTCPMessage::CTCPMessage(std::string text1, std::string text2, std::string text3, std::uint64_t time, int kind,
                         std::string text6, int unitCode, std::string text8, std::int32_t followCount)
    : CTCPMessage(std::move(text1), std::move(text2), std::move(text3), timeToString(static_cast<std::time_t>(time)),
                  kind, std::move(text6), unitToString(unitCode), std::move(text8), followCount)
{
}

CTCPMessage::CTCPMessage(std::string text1, std::string text2, std::string text3, std::uint64_t time, int kind,
                         std::string text6, std::string text7, std::string text8, std::int32_t followCount)
    : CTCPMessage(std::move(text1), std::move(text2), std::move(text3), timeToString(static_cast<std::time_t>(time)),
                  kind, std::move(text6), std::move(text7), std::move(text8), followCount)
{
}

void CTCPMessage::setLengthsFromTexts()
{
    for (int i = 0; i < kTextCount; ++i) {
        if (m_texts[i].size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("data-sharing text longer than 4 GB");
        m_lengths[i] = static_cast<std::uint32_t>(m_texts[i].size());
    }
}

std::uint32_t CTCPMessage::textsLength() const
{
    std::uint32_t sum = 0;
    for (const std::uint32_t length : m_lengths)
        sum += length;
    return sum;
}

std::uint64_t CTCPMessage::textsLength64() const
{
    std::uint64_t sum = 0;
    for (const std::uint32_t length : m_lengths)
        sum += length;
    return sum;
}

std::uint64_t CTCPMessage::keptBytes() const
{
    // An estimate of heap use: string sizes rather than capacities, plus the body's full capacity.
    std::uint64_t bytes = sizeof(CTCPMessage);
    for (const std::string& text : m_texts)
        bytes += text.size();
    if (m_body)
        bytes += sizeof(std::vector<char>) + m_body->capacity();
    return bytes;
}

std::uint64_t CTCPMessage::largestKeptBytes(std::uint64_t maxBodyLength)
{
    std::uint64_t texts = 0;
    for (const std::uint32_t length : kMaxTextLengths)
        texts += length;
    // Once parsed, the texts lie within the body, so their share is bounded both by the summed
    // text limits and by the body limit.
    return sizeof(CTCPMessage) + sizeof(std::vector<char>) + maxBodyLength + std::min(texts, maxBodyLength);
}

void CTCPMessage::writeTexts()
{
    // The body must already hold at least the summed text lengths; the texts are copied in order
    // with no separators.
    char* at = m_body->data();
    for (const std::string& text : m_texts) {
        if (!text.empty())
            std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
}

void CTCPMessage::setPayload(const void* data, std::size_t n)
{
    // Lengths are recomputed so that texts changed since construction, such as by setXmlTree, are
    // counted.
    setLengthsFromTexts();
    const std::uint64_t texts = textsLength64();
    if (texts > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("data-sharing texts sum to 4 GB or more");
    // Example: texts of 10 and 5 bytes with n=100 give a 115-byte body whose payload starts at
    // offset 15.
    m_bodyLength = texts + n;
    m_body = std::make_shared<std::vector<char>>(static_cast<std::size_t>(m_bodyLength));
    writeTexts();
    if (n > 0)
        std::memcpy(m_body->data() + texts, data, n);
}

const char* CTCPMessage::payload() const
{
    if (!m_body)
        return nullptr;
    // The offset is clamped so that a body shorter than its texts, one still arriving, gives its
    // end instead of a pointer past it.
    const std::uint64_t offset = std::min<std::uint64_t>(textsLength64(), m_body->size());
    return m_body->data() + offset;
}

std::uint64_t CTCPMessage::payloadSize() const
{
    if (!m_body)
        return 0;
    const std::uint64_t texts = textsLength64();
    const std::uint64_t size = std::min<std::uint64_t>(m_bodyLength, m_body->size());
    // The payload size is 0 when the body holds nothing beyond the texts.
    return size > texts ? size - texts : 0;
}

int CTCPMessage::kindFromName(const std::string& name)
{
    // Tries each kind from kTCPMeasurement up to, but not including, kTCPNotSupported; an unknown
    // name yields kTCPNotSupported.
    for (int kind = kTCPMeasurement; kind < kTCPNotSupported; ++kind)
        if (name == kindName(kind))
            return kind;
    return kTCPNotSupported;
}

std::string CTCPMessage::kindName(int kind)
{
    switch (kind) {
    case kTCPMeasurement:
        return "measurement";
    case kTCPPicture:
        return "picture";
    case kTCPVideo:
        return "video";
    case kTCPMessage:
        return "message";
    case kTCPDiagram:
        return "diagram";
    default:
        return "not supported";
    }
}

std::size_t CTCPMessage::prepareHeader()
{
    putLittle(m_header.data(), m_bodyLength, 8);
    for (int i = 0; i < kTextCount; ++i)
        putLittle(m_header.data() + kLengthsOffset + 4 * i, m_lengths[i], 4);
    // A negative follow count is written as its two's-complement bits: -1 becomes FF FF FF FF.
    putLittle(m_header.data() + kFollowOffset, static_cast<std::uint32_t>(m_followCount), 4);
    return kHeaderSize;
}

bool CTCPMessage::applyHeader(std::uint64_t maxBodyLength)
{
    // The fields are decoded into locals, so a refused header changes nothing in the message.
    const std::uint64_t bodyLength = getLittle(m_header.data(), 8);
    std::array<std::uint32_t, kTextCount> lengths{};
    std::uint64_t texts = 0;
    for (int i = 0; i < kTextCount; ++i) {
        lengths[i] = static_cast<std::uint32_t>(getLittle(m_header.data() + kLengthsOffset + 4 * i, 4));
        texts += lengths[i];
    }
    // The text lengths are summed in 64 bits, so eight large lengths cannot wrap. Example: a body
    // length of 100 with texts summing to 120 is refused.
    if (bodyLength > maxBodyLength || texts > bodyLength || texts > std::numeric_limits<std::uint32_t>::max())
        return false;
    m_bodyLength = bodyLength;
    m_lengths = lengths;
    // Going back through uint32 to int32 restores the sign: FF FF FF FF reads as -1.
    m_followCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(getLittle(m_header.data() + kFollowOffset, 4)));
    // A body is allocated only when none exists; the reader installs an empty one first to avoid
    // allocating the announced size.
    if (!m_body)
        m_body = std::make_shared<std::vector<char>>(static_cast<std::size_t>(m_bodyLength));
    return true;
}

bool CTCPMessage::readHeader(const void* data, std::size_t n, std::uint64_t maxBodyLength)
{
    if (n != kHeaderSize)
        return false;
    // The old header is restored on refusal, leaving the message as it was.
    const auto saved = m_header;
    std::memcpy(m_header.data(), data, kHeaderSize);
    if (applyHeader(maxBodyLength))
        return true;
    m_header = saved;
    return false;
}

std::uint64_t CTCPMessage::addReceived(std::int32_t n)
{
    m_transferred += static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    // The count includes the header bytes: the answer is what remains of header plus body, and 0
    // once both are in.
    const std::uint64_t total = m_bodyLength + kHeaderSize;
    return m_transferred < total ? total - m_transferred : 0;
}

char* CTCPMessage::bodyWritePosition()
{
    if (!m_body)
        return nullptr;
    // The body offset is the transferred count minus the header, clamped to the body's size.
    const std::uint64_t offset = m_transferred > kHeaderSize ? m_transferred - kHeaderSize : 0;
    return m_body->data() + std::min<std::uint64_t>(offset, m_body->size());
}

void CTCPMessage::parseBody()
{
    if (!m_body)
        return;
    const std::vector<char>& body = *m_body;
    std::uint64_t at = 0;
    for (int i = 0; i < kTextCount; ++i) {
        // Both ends are clamped to the body, so lengths that run past a short body give shorter
        // texts instead of reads beyond it.
        const std::uint64_t start = std::min<std::uint64_t>(at, body.size());
        const std::uint64_t end = std::min<std::uint64_t>(at + m_lengths[i], body.size());
        m_texts[i].assign(body.data() + start, body.data() + end);
        if (isCleanedText(i))
            m_texts[i] = convertToUtf8(m_texts[i]);
        at += m_lengths[i];
    }
}

std::string CTCPMessage::wire()
{
    prepareHeader();
    // The header is rebuilt from the current fields and followed by at most m_bodyLength body
    // bytes.
    std::string bytes(reinterpret_cast<const char*>(m_header.data()), kHeaderSize);
    if (m_body)
        bytes.append(m_body->data(), std::min<std::uint64_t>(m_bodyLength, m_body->size()));
    return bytes;
}

boost::property_tree::ptree CTCPMessage::getXmlTree() const
{
    return inputLimits::readXml(m_texts[7]);
}

std::map<std::string, std::string> CTCPMessage::getXmlMap() const
{
    std::map<std::string, std::string> map;
    for (const auto& [name, child] : getXmlTree())
        map[name] = child.data();
    return map;
}

void CTCPMessage::setXmlMap(const std::map<std::string, std::string>& map)
{
    boost::property_tree::ptree tree;
    for (const auto& [key, value] : map)
        tree.put(key, value);
    setXmlTree(tree);
}

void CTCPMessage::setXmlTree(const boost::property_tree::ptree& tree)
{
    m_texts[7] = xmlText(tree);
    // Only text 8 and its length change; a body built earlier keeps the old text until setPayload
    // runs again.
    m_lengths[7] = static_cast<std::uint32_t>(m_texts[7].size());
}

CTCPMessageReader::CTCPMessageReader() : CTCPMessageReader(Limits()) {}

CTCPMessageReader::CTCPMessageReader(Limits limits) : m_limits(limits) {}

std::size_t CTCPMessageReader::wanted() const
{
    // Wants nothing after an error, or after a complete message until take() is called.
    if (!m_error.empty() || m_complete)
        return 0;
    if (!m_inBody)
        return CTCPMessage::kHeaderSize - m_headerHave;
    // The body grows as bytes arrive, so this is the count still owed, capped at kMaxRead per
    // read.
    const std::uint64_t missing = m_message.m_bodyLength - m_message.m_body->size();
    return static_cast<std::size_t>(std::min<std::uint64_t>(missing, kMaxRead));
}

bool CTCPMessageReader::checkHeader()
{
    CTCPMessage& m = m_message;
    // applyHeader on a message that already has a body checks the header
    // without allocating one of the announced size.
    m.m_body = std::make_shared<std::vector<char>>();
    if (!m.applyHeader(m_limits.maxBodyLength)) {
        m_error = "refused header: body length above the limit or texts longer than the body";
        return false;
    }
    // Each text is also checked against its own limit.
    for (int i = 0; i < CTCPMessage::kTextCount; ++i)
        if (m.m_lengths[i] > m_limits.maxTextLengths[i]) {
            m_error = "refused header: text " + std::to_string(i + 1) + " longer than " +
                      std::to_string(m_limits.maxTextLengths[i]) + " bytes";
            return false;
        }
    const std::int64_t follow = m.m_followCount;
    // Messages already taken plus those this header announces must not exceed the limit. Example:
    // with a limit of 10 and 8 taken, an announced follow count of 3 is refused.
    if (follow > m_limits.maxFollowCount ||
        follow + static_cast<std::int64_t>(m_completed) > static_cast<std::int64_t>(m_limits.maxFollowCount)) {
        m_error = "refused header: more messages announced than a connection may carry";
        return false;
    }
    // At most 64 KiB is reserved up front, so a header announcing a large body commits no more
    // memory before the bytes actually arrive.
    m.m_body->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(m.m_bodyLength, kFirstBodyReserve)));
    // The transferred count starts past the header, keeping addReceived and bodyWritePosition
    // consistent with the reader.
    m.m_transferred = CTCPMessage::kHeaderSize;
    return true;
}

std::size_t CTCPMessageReader::feed(const char* data, std::size_t n, Status& status)
{
    std::size_t used = 0;
    status = Status::NeedMore;
    // An error is sticky: every later feed consumes nothing and reports Invalid.
    if (!m_error.empty()) {
        status = Status::Invalid;
        return 0;
    }
    if (!m_inBody && !m_complete) {
        // The header may arrive split over several calls, for example 30 bytes and then 14.
        const std::size_t take = std::min(n, CTCPMessage::kHeaderSize - m_headerHave);
        if (take > 0)
            std::memcpy(m_message.m_header.data() + m_headerHave, data, take);
        m_headerHave += take;
        used += take;
        if (m_headerHave < CTCPMessage::kHeaderSize)
            return used;
        if (!checkHeader()) {
            status = Status::Invalid;
            return used;
        }
        m_inBody = true;
    }
    if (m_inBody && !m_complete) {
        std::vector<char>& body = *m_message.m_body;
        const std::uint64_t missing = m_message.m_bodyLength - body.size();
        // Only the body's missing bytes are taken. Example: 20 missing and 50 offered takes 20;
        // the caller feeds the remaining 30, starting at the returned count, into the next
        // message.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(missing, n - used));
        if (body.size() + take > body.capacity()) {
            // Grow by doubling, never past the announced length.
            const std::uint64_t grown = std::max<std::uint64_t>(body.capacity() * 2, body.size() + take);
            // Example: capacity 64 KiB, full, with 1 KiB arriving: doubling asks for 128 KiB, but
            // a 100 KiB body caps the reservation at 100 KiB.
            body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, m_message.m_bodyLength)));
        }
        body.insert(body.end(), data + used, data + used + take);
        m_message.m_transferred += take;
        used += take;
        // A zero-length body completes as soon as its header does.
        if (body.size() == m_message.m_bodyLength)
            m_complete = true;
    }
    if (m_complete)
        status = Status::Complete;
    return used;
}

std::size_t CTCPMessageReader::bufferedCapacity() const
{
    return m_message.m_body ? m_message.m_body->capacity() : 0;
}

CTCPMessage CTCPMessageReader::take()
{
    // The message is moved out and its texts are split from the body; the reader restarts at a
    // fresh header, and m_completed counts toward the follow limit.
    CTCPMessage message = std::move(m_message);
    message.parseBody();
    m_message = CTCPMessage();
    m_headerHave = 0;
    m_inBody = false;
    m_complete = false;
    ++m_completed;
    return message;
}
