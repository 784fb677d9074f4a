#pragma once

#include <string>
#include <vector>

// The network addresses of this computer's host name, as the resolver lists
// them: "[", each endpoint's text (the address, an IPv6 one in brackets, a
// colon and port 0) followed by ";", then "]". "[]" when the name cannot be
// resolved.
std::string hostAddressList();
// The IPv4 addresses (dotted text) this computer's host name resolves to, in
// the resolver's order; empty when the name cannot be resolved. May block on
// the name service.
std::vector<std::string> hostIpv4Addresses();
