// Experiment archives from the server: the input read as the Base64 text of
// a zip archive, as the archive itself and as a picture's first bytes.
#include "net/ExperimentArchive.h"

#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    experiment::ArchiveLimits limits;
    limits.maxEntryBytes = 1u << 20;
    limits.maxTotalBytes = 2u << 20;

    std::vector<experiment::ZipEntry> entries;
    experiment::unpackFileData(input, entries, limits);
    const std::size_t fromText = entries.size();
    experiment::unzipInMemory(input, entries, limits);

    std::uint64_t total[2] = {0, 0};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (entry.data.size() != entry.size || entry.size > limits.maxEntryBytes)
            __builtin_trap();
        total[i < fromText ? 0 : 1] += entry.size;
        if (entry.stem.size() > 256 || entry.stem.find("..") != std::string::npos)
            __builtin_trap();
        for (char c : entry.stem + entry.extension)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                __builtin_trap();
        int width = -1;
        int height = -1;
        if (experiment::readImageSize(entry, width, height) && (width < 0 || height < 0))
            __builtin_trap();
    }
    if (total[0] > limits.maxTotalBytes || total[1] > limits.maxTotalBytes)
        __builtin_trap();

    experiment::ZipEntry raw;
    raw.data.assign(input.begin(), input.end());
    raw.size = size;
    int width = -1;
    int height = -1;
    if (experiment::readImageSize(raw, width, height) && (width < 0 || height < 0))
        __builtin_trap();
    return 0;
}
