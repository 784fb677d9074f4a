// TXT records as they arrive from the network: cut to the layer's bounds and
// parsed into entries.
#include "net/Bonjour.h"
#include "net/platform/DnsSd.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string record(reinterpret_cast<const char*>(data), size);
    const std::string bounded = dnssd::boundTxtRecord(record);
    if (bounded.size() > dnssd::kMaxTxtBytes || record.compare(0, bounded.size(), bounded) != 0) {
        std::fprintf(stderr, "DnsSdTxtFuzz: the bounded record is not a bounded prefix\n");
        std::abort();
    }
    for (const auto& [key, value] : NBonjour::CMacBonjour::parseTxtRecord(bounded)) {
        for (const char c : key + value)
            if (static_cast<unsigned char>(c) < 32) {
                std::fprintf(stderr, "DnsSdTxtFuzz: a control byte was kept\n");
                std::abort();
            }
        if (value.find('=') != std::string::npos) {
            std::fprintf(stderr, "DnsSdTxtFuzz: a value holds '='\n");
            std::abort();
        }
    }
    return 0;
}
