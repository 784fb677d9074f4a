// Kept apart so that the Asio headers stay out of the other sources.
#include "app/HostAddresses.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <optional>
#include <sstream>

namespace {

// The resolver's results for this computer's host name; none when it fails.
std::optional<boost::asio::ip::tcp::resolver::results_type> resolveHostName()
{
    // Zero-filled and passed one byte short, so the name stays NUL-terminated even when
    // gethostname truncates it.
    char name[1024] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::nullopt;
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    boost::system::error_code error;
    // The empty service gives port 0 in each endpoint, and address_configured asks only for
    // address families configured on this computer. The error-code overload makes a failed lookup
    // return nullopt instead of throwing.
    auto results = resolver.resolve(name, "", boost::asio::ip::resolver_base::address_configured, error);
    if (error)
        return std::nullopt;
    return results;
}

}  // namespace

std::vector<std::string> hostIpv4Addresses()
{
    std::vector<std::string> addresses;
    const auto results = resolveHostName();
    if (!results)
        return addresses;
    for (const auto& entry : *results) {
        const auto address = entry.endpoint().address();
        // IPv6 entries are skipped; the IPv4 ones keep the resolver's order.
        if (address.is_v4())
            addresses.push_back(address.to_v4().to_string());
    }
    return addresses;
}

std::string hostAddressList()
{
    const auto found = resolveHostName();
    // Failure gives the same "[]" text as a name that resolves to no endpoint.
    if (!found)
        return "[]";
    const auto& results = *found;
    std::ostringstream out;
    out << '[';
    for (const auto& entry : results)
        out << entry.endpoint() << ';';
    out << ']';
    return out.str();
}
