#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Kinds of data-sharing message, carried as a name in text 5.
enum ETCPMessageKind : int {
    kTCPMeasurement = 0,
    kTCPPicture = 1,
    kTCPVideo = 2,
    kTCPMessage = 3,
    kTCPDiagram = 4,
    kTCPNotSupported = 5,
};

// One data-sharing message: eight texts, a kind (the name in text 5) and a
// payload. On the wire a 44-byte little-endian header (body length, the eight
// text lengths, the follow count) is followed by the body: the eight texts
// back to back, then the payload. Copies share the body, which is never
// changed once filled.
class CTCPMessage {
public:
    static constexpr std::size_t kHeaderSize = 44;
    static constexpr int kTextCount = 8;
    // The body length accepted from a peer unless told otherwise (64 MB).
    static constexpr std::uint64_t kDefaultMaxBodyLength = std::uint64_t{64} << 20;
    // The longest text 1 to 8 accepted from a peer. This engine's own texts
    // are units, a quantity symbol, a time, a kind name and a rate of a few
    // dozen bytes, names of at most 256 bytes and a header of a few hundred;
    // the builders cut longer ones to these bounds.
    static constexpr std::array<std::uint32_t, kTextCount> kMaxTextLengths{
        1024,       // y unit
        1024,       // quantity symbol
        4096,       // document name
        256,        // time
        256,        // kind name
        4096,       // user name or creator
        1024,       // x unit or rate
        16 * 1024,  // XML header
    };

    CTCPMessage();
    CTCPMessage(std::string text1, std::string text2, std::string text3, std::string text4, std::string text5,
                std::string text6, std::string text7, std::string text8);
    // Text 5 is kindName(kind).
    CTCPMessage(std::string text1, std::string text2, std::string text3, std::string text4, int kind,
                std::string text6, std::string text7, std::string text8, std::int32_t followCount);
    // Measurement form: text 4 is timeToString(time), text 7 unitToString(unitCode).
    CTCPMessage(std::string text1, std::string text2, std::string text3, std::uint64_t time, int kind,
                std::string text6, int unitCode, std::string text8, std::int32_t followCount);
    // Document form: text 4 is timeToString(time).
    CTCPMessage(std::string text1, std::string text2, std::string text3, std::uint64_t time, int kind,
                std::string text6, std::string text7, std::string text8, std::int32_t followCount);

    // Text 1 to 8 as stored (texts 1, 2, 3 and 6 cleaned up to valid UTF-8).
    const std::string& text(int number) const { return m_texts.at(number - 1); }
    // The length field of text 1 to 8: the wire length for a received message.
    std::uint32_t textLength(int number) const { return m_lengths.at(number - 1); }
    std::uint64_t bodyLength() const { return m_bodyLength; }
    std::int32_t followCount() const { return m_followCount; }
    void setFollowCount(std::int32_t count) { m_followCount = count; }
    bool hasBody() const { return m_body != nullptr; }
    // The body's bytes (texts, then payload); nullptr without a body.
    const char* bodyData() const { return m_body ? m_body->data() : nullptr; }
    // The memory a copy keeps: the object, its eight texts and the body,
    // which the texts were copied out of.
    std::uint64_t keptBytes() const;
    // keptBytes of the largest message a reader with the default text
    // bounds and that body cap completes.
    static std::uint64_t largestKeptBytes(std::uint64_t maxBodyLength);

    // Builds the body: the eight texts, then n payload bytes. Replaces an
    // earlier body. std::length_error when the texts sum to 2^32 or more.
    void setPayload(const void* data, std::size_t n);
    // Sum of the eight length fields modulo 2^32.
    std::uint32_t textsLength() const;
    // Sum of the eight length fields without wrapping.
    std::uint64_t textsLength64() const;
    // The payload: the body after the eight texts (nullptr without a body).
    const char* payload() const;
    std::uint64_t payloadSize() const;

    int kind() const { return kindFromName(m_texts[4]); }
    static int kindFromName(const std::string& name);
    // The name of kinds 0 to 4; "not supported" for any other number.
    static std::string kindName(int kind);

    // Fills the wire header from the fields; answers 44.
    std::size_t prepareHeader();
    unsigned char* headerBuffer() { return m_header.data(); }
    const unsigned char* headerBuffer() const { return m_header.data(); }
    static constexpr std::size_t headerSize() { return kHeaderSize; }
    // Takes the fields from the wire header. A header that describes no valid
    // message (body length above maxBodyLength, text lengths summing to more
    // than the body) answers false and changes nothing. Otherwise a message
    // without a body gets one of body-length bytes; an existing one is kept.
    bool applyHeader(std::uint64_t maxBodyLength = kDefaultMaxBodyLength);
    // When n is 44: the bytes become the wire header and applyHeader follows.
    // Any other n leaves the message unchanged and answers false.
    bool readHeader(const void* data, std::size_t n, std::uint64_t maxBodyLength = kDefaultMaxBodyLength);
    // Counts n more bytes transferred; answers the bytes still missing
    // (header included), 0 once the whole message is through.
    std::uint64_t addReceived(std::int32_t n);
    // Where the next body bytes go or come from (nullptr without a body).
    char* bodyWritePosition();
    // Splits the body into the eight texts at the offsets of the length
    // fields; texts 1, 2, 3 and 6 are cleaned up, the length fields stay.
    void parseBody();

    // The whole message as it goes on the wire: the header, then the body.
    std::string wire();

    // Text 8 read as XML. The reader's error propagates.
    boost::property_tree::ptree getXmlTree() const;
    // Name to text content of each top-level element of text 8.
    std::map<std::string, std::string> getXmlMap() const;
    // Text 8 written as XML; used before setPayload.
    void setXmlMap(const std::map<std::string, std::string>& map);
    void setXmlTree(const boost::property_tree::ptree& tree);

private:
    friend class CTCPMessageReader;
    void setLengthsFromTexts();
    void writeTexts();

    std::uint64_t m_transferred = 0;
    std::uint64_t m_bodyLength = 0;
    std::array<std::uint32_t, kTextCount> m_lengths{};
    std::int32_t m_followCount = 0;
    std::array<std::string, kTextCount> m_texts;
    std::shared_ptr<std::vector<char>> m_body;
    std::array<unsigned char, kHeaderSize> m_header{};
};

// Reads messages from the bytes of one connection, checking each header
// before anything is allocated for its body: the body length is capped, each
// text length is bounded and the texts must fit the body, and the follow
// counts bound how many messages the connection may carry. The body grows as
// its bytes arrive, so memory follows what the peer actually sent.
class CTCPMessageReader {
public:
    struct Limits {
        std::uint64_t maxBodyLength = CTCPMessage::kDefaultMaxBodyLength;
        // Highest follow count accepted; a connection carries at most this
        // many messages plus one.
        std::int32_t maxFollowCount = 4096;
        // Longest text 1 to 8; a longer one is refused with its header.
        std::array<std::uint32_t, CTCPMessage::kTextCount> maxTextLengths = CTCPMessage::kMaxTextLengths;
    };
    enum class Status { NeedMore, Complete, Invalid };
    // Largest read a connection makes.
    static constexpr std::size_t kMaxRead = 1000;

    CTCPMessageReader();
    explicit CTCPMessageReader(Limits limits);

    // How many bytes to read next: the rest of the header, or the rest of
    // the body up to kMaxRead. Never past the current message.
    std::size_t wanted() const;
    // Takes up to n bytes, never past the end of the current message, and
    // answers how many it took. status becomes Complete when a message is
    // whole (take() hands it out), Invalid when the header broke a limit
    // (the reader then takes nothing more).
    std::size_t feed(const char* data, std::size_t n, Status& status);
    // The complete message, its texts split; the reader then waits for the
    // next header.
    CTCPMessage take();
    // Why the input was refused (empty while valid).
    const std::string& error() const { return m_error; }
    // Messages completed so far.
    std::uint64_t completed() const { return m_completed; }
    // Bytes held for the body being received.
    std::size_t bufferedCapacity() const;
    // A header is whole and its body is still arriving.
    bool inBody() const { return m_inBody && !m_complete; }
    // The body length of the message being received (0 before its header).
    std::uint64_t bodyLength() const { return m_inBody ? m_message.bodyLength() : 0; }

private:
    bool checkHeader();

    Limits m_limits;
    CTCPMessage m_message;
    std::size_t m_headerHave = 0;
    bool m_inBody = false;
    bool m_complete = false;
    std::uint64_t m_completed = 0;
    std::string m_error;
};

// The text read as UTF-8 and written again, every invalid sequence dropped.
std::string convertToUtf8(const std::string& text);
