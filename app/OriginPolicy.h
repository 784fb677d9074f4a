#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

// What the WebSocket handshake check looks at.
struct OriginRequest {
    std::string origin;                // the Origin header; empty when absent
    std::string host;                  // the Host header
    boost::asio::ip::address peer;     // the client's address
};

struct OriginRules {
    // Further web origins allowed, as configured.
    std::vector<std::string> extraOrigins;
    // "null" (sandboxed frames, some file pages) from a client on this computer.
    bool allowNullFromLoopback = true;
    // The addresses of this computer's interfaces.
    std::vector<boost::asio::ip::address> localAddresses;
};

// Whether a WebSocket handshake may open a session. Accepted: no Origin (not
// a browser page), file pages, pages on localhost, the configured origins,
// "null" only from this computer (and only while allowed), and pages whose
// host equals the Host header when that header names this computer by one of
// its IP addresses or as localhost: a page of another name that resolves to
// this computer (DNS rebinding) is refused.
bool isOriginAllowed(const OriginRequest& request, const OriginRules& rules);

// The host part of "host", "host:port", "[v6]" or "[v6]:port", lower case.
std::string hostOf(const std::string& authority);

// The addresses of this computer's network interfaces (getifaddrs).
std::vector<boost::asio::ip::address> interfaceAddresses();
