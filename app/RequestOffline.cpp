// Memory-card files of data loggers: listing, loading, aborting a load and
// checking the card.
#include "app/Request.h"
#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/Device.h"
#include "core/SdCardAdapter.h"
#include "mathcore/JsonText.h"
#include "session/ZelDIMSessionInfo.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace pt = boost::property_tree;

namespace {

// "[{"name":"…","size":n},…]"; the names are escaped.
std::string fileListText(const std::vector<core::SdCardFile>& files)
{
    std::string text = "[";
    for (const auto& file : files)
        text += "{\"name\":\"" + mathcore::jsonEscape(file.name) + "\",\"size\":" + std::to_string(file.size) + "},";
    text.back() = ']';
    return text;
}

// The file name without the part after its last dot.
std::string withoutExtension(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Hands a loaded file to the exchange-table import of the open project.
// That import is not part of this engine yet: the file is only counted.
void importCardFile(const std::string& dataSetName, const std::string& text, const std::string&)
{
    std::cout << "Card file " << dataSetName << " loaded (" << text.size()
              << " bytes); no exchange-table import available" << std::endl;
}

}  // namespace

CFrontendMessage CRequest::offlineExperiments(const ptree& context)
{
    const int sensor = ptreeExtension::getIntWithDefault(context, "sensor", -1);
    const std::string serial = inputLimits::readId(context, "serial");
    const std::string action = inputLimits::readId(context, "action");
    const auto device = findChannelContainer(sensor, serial);
    if (!device)
        return {};
    const std::shared_ptr<core::CAdapter> adapter = device->getAdapter();
    auto* card = dynamic_cast<core::ISdCardAdapter*>(adapter.get());
    // Offline experiments of other families are not offered by these adapters.
    if (!card)
        return {};

    if (action == "loadfilenames") {
        const auto files = card->getFileNames();
        if (files.empty())
            return {};
        return CFrontendMessage::fromString(fileListText(files), 2);
    }
    if (action == "checksdcard")
        return CFrontendMessage::fromBool(card->checkSdCard() != 0);
    if (action == "abortloadfiles") {
        card->abortLoadFiles();
        return {};
    }
    if (action == "loadfiles") {
        const auto files = context.get_child_optional("files");
        if (!files)
            return {};
        if (files->size() > inputLimits::kMaxListEntries)
            throw std::length_error("too many files");
        for (const auto& [key, file] : *files) {
            const std::string name = inputLimits::readId(file, "name");
            const int size = ptreeExtension::getIntWithDefault(file, "size", -1);
            const std::string progressId = inputLimits::readId(file, "id_progressbar");
            const std::string text = card->loadFile(name, size, progressId);
            if (text == "abort")
                break;
            importCardFile(withoutExtension(name), text, progressId);
        }
        return {};
    }
    return {};
}
