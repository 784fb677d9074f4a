// Exchange texts from uploads: the upload body, the sections and the
// documents built from them.
#include "database/DBFile.h"
#include "store/KvxExchange.h"

#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string name;
    std::string text;
    if (!kvx::splitUpload(body, name, text))
        text = body;
    const kvx::Content content = kvx::readText(text);
    if (content.documents.size() + content.skipped.size() > kvx::splitSections(text).size())
        __builtin_trap();
    for (const auto& document : content.documents) {
        if (document.name.empty())
            __builtin_trap();
        try {
            auto file = kvx::makeDocument(document);
            // What was made is written again and reads back whole, as one
            // document of the same name.
            std::string again;
            kvx::appendDocument(again, *file);
            const kvx::Content back = kvx::readText(again);
            if (back.documents.size() != 1 || !back.skipped.empty() || back.documents[0].name != document.name ||
                back.documents[0].fileType != document.fileType)
                __builtin_trap();
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
