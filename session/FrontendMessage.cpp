/*
 * Builds front-end messages and their wire frames. Every factory ends in the private constructor,
 * which stores kind, code and payload and serialises the frame at once. The copy constructor
 * serialises again from the fields, so a callbackId set after construction reaches the frame only
 * through a copy. Tree factories write indented JSON as kind 2, and error and answer replies wrap
 * a reason in a two-key tree. Text, stream and byte factories carry their bytes unchanged, with
 * code -1 where none is given.
 */
#include "session/FrontendMessage.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace pt = boost::property_tree;

namespace {

void appendInt32(std::string& out, std::uint32_t value)
{
    // The byte order is fixed by the shifts, not by the host: 258 becomes the bytes 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string treeToJson(const pt::ptree& tree)
{
    std::ostringstream out;
    pt::write_json(out, tree, true);
    return out.str();
}

CFrontendMessage::CFrontendMessage(std::int32_t kind, std::int32_t code, std::string payload)
    : m_kind(kind), m_code(code), m_payload(std::move(payload))
{
    serialize();
}

CFrontendMessage::CFrontendMessage(const CFrontendMessage& other)
    : m_kind(other.m_kind), m_code(other.m_code), m_callbackId(other.m_callbackId),
      m_payload(other.m_payload)
{
    serialize();
}

void CFrontendMessage::serialize()
{
    m_frame.clear();
    // 12 bytes of header: three four-byte words before the callbackId and the payload.
    m_frame.reserve(12 + m_callbackId.size() + m_payload.size());
    appendInt32(m_frame, static_cast<std::uint32_t>(m_kind));
    appendInt32(m_frame, static_cast<std::uint32_t>(m_code));
    // Only the callbackId has a length word; the payload is whatever follows it to the end of the
    // frame.
    appendInt32(m_frame, static_cast<std::uint32_t>(m_callbackId.size()));
    m_frame += m_callbackId;
    m_frame += m_payload;
}

void CFrontendMessage::setCallbackId(const std::string& callbackId)
{
    m_callbackId = callbackId;
}

CFrontendMessage CFrontendMessage::fromTree(const pt::ptree& tree, int code)
{
    return CFrontendMessage(2, code, treeToJson(tree));
}

CFrontendMessage CFrontendMessage::fromTreeDefault(const pt::ptree& tree)
{
    return fromTree(tree, -1);
}

CFrontendMessage CFrontendMessage::fromError(int code, const std::string& reason)
{
    pt::ptree tree;
    tree.put("error", "true");
    tree.put("reason", reason);
    return fromTree(tree, code);
}

CFrontendMessage CFrontendMessage::fromAnswer(int code, const std::string& reason)
{
    pt::ptree tree;
    tree.put("answere", "true");
    tree.put("reason", reason);
    return fromTree(tree, code);
}

CFrontendMessage CFrontendMessage::fromAnswerTree(int code, const pt::ptree& reason)
{
    pt::ptree tree;
    tree.put("answere", "true");
    tree.add_child("reason", reason);
    return fromTree(tree, code);
}

CFrontendMessage CFrontendMessage::fromStream(const std::ostringstream& stream, int kind, int code)
{
    return CFrontendMessage(kind, code, stream.str());
}

CFrontendMessage CFrontendMessage::fromStream(const std::ostringstream& stream, int kind)
{
    return fromStream(stream, kind, -1);
}

CFrontendMessage CFrontendMessage::fromText(const std::string& text, int code, int kind)
{
    return CFrontendMessage(kind, code, text);
}

CFrontendMessage CFrontendMessage::fromText(std::string&& text, int code, int kind)
{
    return CFrontendMessage(kind, code, std::move(text));
}

CFrontendMessage CFrontendMessage::fromString(const std::string& text, int kind)
{
    return CFrontendMessage(kind, -1, text);
}

CFrontendMessage CFrontendMessage::fromBytes(const void* bytes, std::size_t length, int kind)
{
    return CFrontendMessage(kind, -1, std::string(static_cast<const char*>(bytes), length));
}

CFrontendMessage CFrontendMessage::fromBool(bool value)
{
    // Kind 4 with the bare words true or false as payload, not a JSON tree.
    return CFrontendMessage(4, -1, value ? "true" : "false");
}
