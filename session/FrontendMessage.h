#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <sstream>
#include <string>

// One message to the front end: a reply to a request or a push. Its frame is
// a 12-byte header of three little-endian int32 words (kind, code, callbackId
// length), the callbackId bytes and the payload bytes.
class CFrontendMessage {
public:
    // Default message: kind 5, code -1, no payload, no frame yet.
    CFrontendMessage() = default;
    // Copies the fields and serialises a new frame from them.
    CFrontendMessage(const CFrontendMessage& other);
    // Copies the fields and the frame as they are.
    CFrontendMessage& operator=(const CFrontendMessage& other) = default;
    CFrontendMessage(CFrontendMessage&& other) noexcept = default;
    CFrontendMessage& operator=(CFrontendMessage&& other) noexcept = default;
    ~CFrontendMessage() = default;

    static CFrontendMessage fromTree(const boost::property_tree::ptree& tree, int code);
    static CFrontendMessage fromTreeDefault(const boost::property_tree::ptree& tree);
    static CFrontendMessage fromError(int code, const std::string& reason);
    static CFrontendMessage fromAnswer(int code, const std::string& reason);
    static CFrontendMessage fromAnswerTree(int code, const boost::property_tree::ptree& reason);
    static CFrontendMessage fromStream(const std::ostringstream& stream, int kind, int code);
    static CFrontendMessage fromStream(const std::ostringstream& stream, int kind);
    static CFrontendMessage fromText(const std::string& text, int code, int kind);
    static CFrontendMessage fromText(std::string&& text, int code, int kind);
    static CFrontendMessage fromString(const std::string& text, int kind);
    static CFrontendMessage fromBytes(const void* bytes, std::size_t length, int kind);
    static CFrontendMessage fromBool(bool value);

    // Stores the callbackId; the frame is rebuilt only by the next copy.
    void setCallbackId(const std::string& callbackId);
    // The frame bytes, or the empty text when there is no frame.
    std::string serialized() const { return m_frame; }
    const std::string& frame() const { return m_frame; }
    bool isEmpty() const { return m_frame.empty(); }

    std::int32_t getKind() const { return m_kind; }
    std::int32_t getCode() const { return m_code; }
    const std::string& getCallbackId() const { return m_callbackId; }
    const std::string& getPayload() const { return m_payload; }

private:
    CFrontendMessage(std::int32_t kind, std::int32_t code, std::string payload);
    void serialize();

    std::int32_t m_kind = 5;
    std::int32_t m_code = -1;
    std::string m_callbackId;
    std::string m_frame;
    std::string m_payload;
};

// Writes a property tree the way every tree payload is sent: indented JSON
// with every value a string.
std::string treeToJson(const boost::property_tree::ptree& tree);
