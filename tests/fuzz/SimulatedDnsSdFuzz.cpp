// Registration files of the simulated DNS-SD as another process wrote them:
// a record that parses formats back to a text that parses to the same record.
#include "net/platform/SimulatedDnsSd.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    dnssd::SimulatedRecord record;
    if (!dnssd::parseSimulatedRecord(text, record))
        return 0;
    dnssd::SimulatedRecord again;
    if (record.txt.size() > dnssd::kMaxTxtBytes || record.name.size() > dnssd::kMaxNameBytes ||
        !dnssd::parseSimulatedRecord(dnssd::formatSimulatedRecord(record), again) || again.name != record.name ||
        again.type != record.type || again.port != record.port || again.pid != record.pid || again.txt != record.txt) {
        std::fprintf(stderr, "SimulatedDnsSdFuzz: the record does not survive formatting\n");
        std::abort();
    }
    return 0;
}
