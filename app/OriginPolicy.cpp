#include "app/OriginPolicy.h"

#include <boost/algorithm/string.hpp>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace ip = boost::asio::ip;

namespace {

// IPv4-mapped IPv6 addresses as IPv4, IPv6 without its scope.
ip::address normalised(const ip::address& address)
{
    if (!address.is_v6())
        return address;
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, v6);
    return ip::address_v6(v6.to_bytes());
}

// The address a host text spells, brackets removed; none for a name.
std::optional<ip::address> ipLiteral(const std::string& host)
{
    std::string text = host;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    boost::system::error_code ec;
    const ip::address address = ip::make_address(text, ec);
    if (ec)
        return std::nullopt;
    return normalised(address);
}

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost")
        return true;
    const auto address = ipLiteral(host);
    return address && address->is_loopback();
}

bool sameHost(const std::string& a, const std::string& b)
{
    const auto first = ipLiteral(a);
    const auto second = ipLiteral(b);
    if (first && second)
        return *first == *second;
    return a == b;
}

// Whether the Host header names this computer: localhost, or one of its IP addresses.
bool namesThisComputer(const std::string& host, const std::vector<ip::address>& localAddresses)
{
    if (isLoopbackHost(host))
        return true;
    const auto address = ipLiteral(host);
    return address && std::any_of(localAddresses.begin(), localAddresses.end(),
                                  [&address](const ip::address& own) { return normalised(own) == *address; });
}

}  // namespace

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

bool isOriginAllowed(const OriginRequest& request, const OriginRules& rules)
{
    const std::string lower = boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(request.origin));
    if (lower.empty())
        return true;
    // Sandboxed frames of any site send "null": only a client on this computer may.
    if (lower == "null")
        return rules.allowNullFromLoopback && normalised(request.peer).is_loopback();
    if (boost::algorithm::starts_with(lower, "file:"))
        return true;
    for (const auto& extra : rules.extraOrigins)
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
    const std::string host = hostOf(authority.substr(0, authority.find('/')));
    if (isLoopbackHost(host))
        return true;
    // A page served by the host the client connected to, but only when the
    // client reached this computer by address: a foreign name that resolves
    // here (DNS rebinding) sends its own name in both headers.
    const std::string served = hostOf(boost::algorithm::trim_copy(request.host));
    return !served.empty() && sameHost(host, served) && namesThisComputer(served, rules.localAddresses);
}

std::vector<ip::address> interfaceAddresses()
{
    std::vector<ip::address> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            addresses.push_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
            addresses.push_back(ip::address_v6(bytes));
        }
    }
    freeifaddrs(list);
    return addresses;
}
