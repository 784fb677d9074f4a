#pragma once

#include <string>
#include <vector>

// Whether a WebSocket handshake with this Origin header may open a session:
// no origin, "null", file pages, pages on this computer (localhost,
// 127.0.0.1, [::1]), pages served by the host the client connected to (the
// Host header), and the extra origins listed in the configuration.
bool isOriginAllowed(const std::string& origin, const std::string& hostHeader,
                     const std::vector<std::string>& extraOrigins);

// The host part of "host", "host:port", "[v6]" or "[v6]:port", lower case.
std::string hostOf(const std::string& authority);
