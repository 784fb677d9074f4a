#pragma once

#include "net/platform/DnsSd.h"

// The Avahi backend: libavahi-client over the system bus, its events on
// Avahi's threaded poll. Browses and resolves IPv4 in the default domain.
namespace dnssd {

// nullptr (and why) when the daemon does not answer.
std::unique_ptr<IBackend> openAvahiBackend(std::string& why, LogSink log = {});

}  // namespace dnssd
