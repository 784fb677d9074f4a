#pragma once

#include <string>

// The network addresses of this computer's host name, as the resolver lists
// them: "[", each endpoint's text (the address, an IPv6 one in brackets, a
// colon and port 0) followed by ";", then "]". "[]" when the name cannot be
// resolved.
std::string hostAddressList();
