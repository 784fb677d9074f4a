#include "net/platform/DnsSd.h"

#include "net/platform/AvahiDnsSd.h"
#include "net/platform/SimulatedDnsSd.h"

#include <cstdlib>

namespace dnssd {

std::string normalType(const std::string& type)
{
    std::string t = type;
    if (!t.empty() && t.back() == '.')
        t.pop_back();
    if (t.empty() || t.size() > kMaxTypeBytes || t[0] != '_')
        return {};
    const std::size_t dot = t.find('.');
    if (dot == std::string::npos || dot < 2)
        return {};
    const std::string protocol = t.substr(dot + 1);
    if (protocol != "_tcp" && protocol != "_udp")
        return {};
    for (std::size_t i = 1; i < dot; ++i) {
        const char c = t[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return {};
    }
    return t;
}

bool validName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameBytes)
        return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            return false;
    return true;
}

bool makeTxtRecord(const TxtMap& txt, std::size_t maxBytes, std::string& record)
{
    record.clear();
    if (txt.size() > kMaxTxtStrings)
        return false;
    for (const auto& [key, value] : txt) {
        if (key.empty() || key.find('=') != std::string::npos)
            return false;
        const std::string entry = key + "=" + value;
        if (entry.size() > 255 || record.size() + 1 + entry.size() > maxBytes)
            return false;
        record.push_back(static_cast<char>(entry.size()));
        record += entry;
    }
    if (record.empty())
        record.push_back('\0');
    return true;
}

std::string boundTxtRecord(const std::string& record)
{
    std::string out;
    std::size_t at = 0;
    std::size_t strings = 0;
    while (at < record.size() && strings < kMaxTxtStrings) {
        const std::size_t length = static_cast<unsigned char>(record[at]);
        if (at + 1 + length > record.size() || out.size() + 1 + length > kMaxTxtBytes)
            break;
        out.append(record, at, 1 + length);
        at += 1 + length;
        ++strings;
    }
    return out;
}

std::unique_ptr<IBackend> openDefaultBackend(std::string& why, LogSink log)
{
    if (const char* folder = std::getenv(kSimulatedEnvironment); folder && *folder) {
        SimulatedOptions options;
        options.folder = folder;
        options.log = log;
        return openSimulatedBackend(options, why);
    }
    return openAvahiBackend(why, log);
}

}  // namespace dnssd
