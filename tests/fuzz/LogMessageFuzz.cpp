// A text a writer left in a queue of the log collector's shared memory, read
// as the collector reads it. The input's first line is the queue's name, the
// rest the text. Reading may refuse a module that is no number with the
// number reader's error and nothing else; a record's derived fields agree with
// its texts, and its line of the log file is well-formed XML text.
#include "app/LogCollector.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

// No markup character outside the element's own tags and quotes, every
// "&" an entity, and nothing the escaping must have replaced.
void checkEscaped(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        check(c != '<' && c != '>' && c != '"' && c != '\'', "a markup character is not escaped");
        check(c >= 0x20 || c == '\t' || c == '\n' || c == '\r', "a control character is not replaced");
        if (c == '&') {
            const std::size_t end = text.find(';', i);
            check(end != std::string::npos, "an ampersand is no entity");
            const std::string entity = text.substr(i, end - i + 1);
            check(entity == "&amp;" || entity == "&lt;" || entity == "&gt;" || entity == "&quot;" ||
                      entity == "&apos;",
                  "an ampersand is no entity");
        }
    }
    check(LogCollector::escapeXml(text).size() >= text.size(), "escaping escaped text shrinks it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    const std::string queue = input.substr(0, lineEnd);
    const std::string text = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);

    LogRecord record;
    LogCollector::Message message;
    try {
        message = LogCollector::parseMessage(queue, text, record);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
    if (message != LogCollector::Message::Record) {
        check(record.message.empty() && record.moduleName.empty() && record.time.is_not_a_date_time(),
              "a text that is no record changed the record");
        return 0;
    }
    check(record.moduleName == LogCollector::moduleName(record.moduleNumber), "module name and number disagree");
    check(record.severityLevel == LogCollector::severityLevel(record.severityText), "severity level disagrees");
    check(!record.time.is_special() || record.seconds == 0, "a record without time has seconds");
    check(record.message.size() <= text.size() && record.processIdText.size() <= text.size(),
          "a field is longer than the text");

    const std::string element = LogCollector::recordElement(record);
    const std::string start = "<record ProcessID=\"";
    check(element.compare(0, start.size(), start) == 0, "the element does not start with its tag");
    const std::size_t contentStart = element.find("\" >") + 3;
    const std::string end = "</record>";
    check(element.size() >= contentStart + end.size() &&
              element.compare(element.size() - end.size(), end.size(), end) == 0,
          "the element does not end with its end tag");
    checkEscaped(element.substr(contentStart, element.size() - end.size() - contentStart));
    checkEscaped(LogCollector::escapeXml(record.processIdText));
    checkEscaped(LogCollector::escapeXml(record.severityText));
    return 0;
}
