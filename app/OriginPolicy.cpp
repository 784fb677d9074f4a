#include "app/OriginPolicy.h"

#include <boost/algorithm/string.hpp>

std::string hostOf(const std::string& authority)
{
    std::string host = authority;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        host = close == std::string::npos ? host : host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return boost::algorithm::to_lower_copy(host);
}

bool isOriginAllowed(const std::string& origin, const std::string& hostHeader,
                     const std::vector<std::string>& extraOrigins)
{
    const std::string trimmed = boost::algorithm::trim_copy(origin);
    if (trimmed.empty() || trimmed == "null")
        return true;
    const std::string lower = boost::algorithm::to_lower_copy(trimmed);
    if (boost::algorithm::starts_with(lower, "file:"))
        return true;
    for (const auto& extra : extraOrigins)
        if (!extra.empty() && boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(extra)) == lower)
            return true;

    std::string authority;
    for (const char* scheme : {"http://", "https://"}) {
        if (boost::algorithm::starts_with(lower, scheme)) {
            authority = lower.substr(std::string(scheme).size());
            break;
        }
    }
    if (authority.empty())
        return false;
    authority = authority.substr(0, authority.find('/'));
    const std::string host = hostOf(authority);
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]")
        return true;
    return !hostHeader.empty() && host == hostOf(boost::algorithm::trim_copy(hostHeader));
}
