// Kept apart so that the Asio headers stay out of the other sources.
#include "app/HostAddresses.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <sstream>

std::string hostAddressList()
{
    char name[1024] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "[]";
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    boost::system::error_code error;
    const auto results =
        resolver.resolve(name, "", boost::asio::ip::resolver_base::address_configured, error);
    if (error)
        return "[]";
    std::ostringstream out;
    out << '[';
    for (const auto& entry : results)
        out << entry.endpoint() << ';';
    out << ']';
    return out.str();
}
