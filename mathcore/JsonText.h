#pragma once

#include <charconv>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace mathcore {

// Escapes text for a JSON string literal: quote, backslash and the control
// characters U+0000 … U+001F. Other bytes, UTF-8 sequences included, pass
// unchanged.
std::string jsonEscape(const std::string& text);

// Writes value in the stream's current formatting, or null when it is NaN
// or infinite (JSON has no literal for them).
std::ostream& writeJsonNumber(std::ostream& out, float value);

// Text built by appending, without iostreams: a float is written as an
// ostream in the classic locale with the given precision writes it (printf
// "%.*g"), integers in decimal. For the frames written many times a second.
class TextBuilder {
public:
    explicit TextBuilder(int precision = 6, std::size_t reserve = 256) : m_precision(precision)
    {
        m_text.reserve(reserve);
    }

    TextBuilder& operator<<(char c)
    {
        m_text += c;
        return *this;
    }
    TextBuilder& operator<<(const char* text)
    {
        m_text += text;
        return *this;
    }
    TextBuilder& operator<<(std::string_view text)
    {
        m_text += text;
        return *this;
    }
    TextBuilder& operator<<(float value);
    template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer>>>
    TextBuilder& operator<<(Integer value)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        m_text.append(digits, end);
        return *this;
    }

    // Overwrites the last character; appends it when the text is empty.
    void replaceLast(char c)
    {
        if (m_text.empty())
            m_text += c;
        else
            m_text.back() = c;
    }
    const std::string& text() const { return m_text; }
    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
    int m_precision;
};

// writeJsonNumber for a TextBuilder.
TextBuilder& writeJsonNumber(TextBuilder& out, float value);

}  // namespace mathcore

// Writes "boundaries": {"maxX":…,"minX":…,"maxY":…,"minY":…} with the
// numbers in the stream's current formatting; a NaN or infinite boundary is
// written as null. Shared by the frame formatters and the containers.
std::ostream& writeBoundaries(std::ostream& out, float minX, float minY, float maxX, float maxY);
mathcore::TextBuilder& writeBoundaries(mathcore::TextBuilder& out, float minX, float minY, float maxX, float maxY);
