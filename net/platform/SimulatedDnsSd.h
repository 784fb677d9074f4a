#pragma once

#include "net/platform/DnsSd.h"

#include <chrono>
#include <filesystem>

// The simulated backend: every registration is a file in a shared folder,
// browsing reads the folder every period. Two processes (or two backends)
// over one folder see each other's services; a registration whose process
// has ended counts as removed. Every service resolves to 127.0.0.1.
namespace dnssd {

struct SimulatedOptions {
    std::filesystem::path folder;
    // How often the folder is read (clamped to 1 ms .. 5 s).
    std::chrono::milliseconds period{200};
    // The process id written into registrations; 0: this process's.
    long pid = 0;
    LogSink log;
};

// One registration file, as text lines "key value":
//   ondara-dnssd 1
//   pid <decimal>
//   type <service type>
//   name <instance name>
//   port <decimal>
//   txt <hexadecimal bytes of one TXT string>   (repeated)
struct SimulatedRecord {
    std::string type;  // normal form (no trailing dot)
    std::string name;
    std::uint16_t port = 0;
    long pid = 0;
    std::string txt;  // TXT record in wire form
};

constexpr std::size_t kMaxSimulatedFileBytes = 8192;
constexpr std::size_t kMaxSimulatedFiles = 1024;  // files read per pass

// The file's contents are untrusted: false when they are not a valid record.
bool parseSimulatedRecord(const std::string& text, SimulatedRecord& record);
std::string formatSimulatedRecord(const SimulatedRecord& record);

// Creates the folder when it does not exist; nullptr (and why) when it cannot.
std::unique_ptr<IBackend> openSimulatedBackend(const SimulatedOptions& options, std::string& why);

}  // namespace dnssd
