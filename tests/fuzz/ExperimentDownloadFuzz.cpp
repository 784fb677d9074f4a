// The files answer of an experiment: the input read as the answer's XML and
// its documents built, and as a zip archive whose entries are routed.
#include "net/ExperimentAnswers.h"
#include "net/ExperimentDownload.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        const auto answer = experiments::readAnswerXml(input);
        if (answer.get_child_optional("versucheladenResponse.filecollection")) {
            const auto files = experiments::collectFiles(answer, "P1", "1", -1);
            for (const auto& document : files.documents)
                if (!document)
                    __builtin_trap();
        }
    } catch (const std::exception&) {
        // Refused answers and documents are expected.
    }

    experiment::ArchiveLimits limits;
    limits.maxEntryBytes = 1u << 20;
    limits.maxTotalBytes = 2u << 20;
    std::vector<experiment::ZipEntry> entries;
    experiment::unzipInMemory(input, entries, limits);
    const auto routes = experiments::routeEntries(entries);
    if (routes.size() != entries.size())
        __builtin_trap();
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto& route = routes[i];
        if (route.role == experiments::EntryRole::DataFile && route.values < routes.size() &&
            (route.values == i || routes[route.values].role != experiments::EntryRole::Values))
            __builtin_trap();
    }
    return 0;
}
