// Memory-card files of data loggers: listing, loading, aborting a load and
// checking the card.
#include "app/Request.h"
#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/Device.h"
#include "core/SdCardAdapter.h"
#include "mathcore/JsonText.h"
#include "session/Connection.h"
#include "session/ZelDIMSessionInfo.h"

#include <stdexcept>
#include <string>
#include <vector>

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

struct CardFileLoad {
    std::string name;
    int size = -1;
    std::string progressId;
};

// The file name without the part after its last dot.
std::string withoutExtension(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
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
        std::vector<CardFileLoad> loads;
        for (const auto& [key, file] : *files)
            loads.push_back({inputLimits::readId(file, "name"), ptreeExtension::getIntWithDefault(file, "size", -1),
                             inputLimits::readId(file, "id_progressbar")});
        // The transfer runs on the session's task thread, so this tab's
        // other commands (an abort among them) are not held up; the reply
        // goes out when the last file is in. An abort that comes after this
        // request ends the whole load, also between two files.
        CZelDIMSessionInfo* session = m_session.get();
        const core::ISdCardAdapter::LoadTicket ticket = card->beginLoadFiles();
        const bool started = session->backgroundJob().start(
            [adapter, card, session, ticket, loads = std::move(loads), handle = m_handle, callbackId = m_callbackId] {
                CFrontendMessage reply;
                for (const auto& load : loads) {
                    const std::string text = card->loadFile(load.name, load.size, load.progressId, ticket);
                    if (text == "abort")
                        break;
                    if (text.empty())
                        continue;  // the card or the name was not usable; the adapter said so
                    std::string failure;
                    const bool imported = session->runAsCommand([&] {
                        try {
                            session->importKviFile(withoutExtension(load.name), text, load.progressId);
                        } catch (const std::exception& e) {
                            failure = e.what();
                        }
                    });
                    if (!failure.empty())
                        reply = CFrontendMessage::fromError(-1, failure);
                    if (!imported || !failure.empty())
                        break;
                }
                if (auto connection = session->findConnection(handle))
                    connection->sendMessage(framed(reply, callbackId));
            },
            [adapter, card] { card->abortLoadFiles(); });
        if (!started)
            return CFrontendMessage::fromError(-1, "card files are still loading");
        m_replyDeferred = true;
        return {};
    }
    return {};
}
