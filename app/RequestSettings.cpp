// The settings command: named settings of the configuration file and of the
// open project's settings document, and the program version with the one
// the experiment server offers.
#include "app/ExperimentWaits.h"
#include "app/Request.h"
#include "common/ConfigFile.h"
#include "common/InputLimits.h"
#include "common/SharedConstants.h"
#include "database/ProjectSettings.h"
#include "net/ExperimentDownloader.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// The newest program version the experiment server offers ("version",
// "date", "os", "filename"); empty without a configured server, when it
// cannot be reached or gives none. Waits at most as long as the version
// query's limits allow.
boost::property_tree::ptree offeredVersion()
{
    const std::string url = experiments::ServerSettings::fromConfig(CConfigFile::getInstance()).url;
    if (url.empty())
        return {};
    try {
        CExperimentDownloader downloader(SQLiteDatabase::getInstance(), url, experimentWaits::versionQuery());
        auto version = downloader.getCurrentVersion();
        if (version.get<std::string>("version", "").empty())
            return {};
        return version;
    } catch (const std::exception& e) {
        std::cout << "settings: no program version from the experiment server: " << e.what() << std::endl;
        return {};
    }
}

}  // namespace

CFrontendMessage CRequest::getSettings(const ptree& context)
{
    // Nothing to report is the empty text in quotes, not an empty object.
    const CFrontendMessage nothing = CFrontendMessage::fromText("\"\"\n", -1, 2);
    ptree answer;
    const auto names = context.get_child_optional("settings");
    if (!names)
        return nothing;
    if (names->size() > inputLimits::kMaxListEntries)
        throw std::length_error("more than " + std::to_string(inputLimits::kMaxListEntries) + " settings");

    // The server is asked once, however often "version" is named.
    std::optional<ptree> offered;
    for (const auto& entry : *names) {
        // An element that is no text names nothing.
        const std::string name = entry.second.empty() ? entry.second.data() : std::string();
        const auto settings = m_session->getProjectSettings();
        if (name == "sharingport") {
            answer.put("sharingport", CConfigFile::getInstance().getInt(zelvo::kDatasharing, zelvo::kUdpPort));
        } else if (name == "rateinhz") {
            answer.put("rateinhz", settings->getRateInHz());
            answer.put("single", settings->isSingle() ? "true" : "false");
        } else if (name == "language") {
            answer.put("language", settings->getLanguage());
        } else if (name == "version") {
            answer.put("version", CConfigFile::getVersionText());
            if (!offered)
                offered = offeredVersion();
            if (!offered->empty())
                answer.put_child("newversion", *offered);
        } else if (name == "devices") {
            answer.put_child("dev", settings->getDevicesTree(false));
        } else if (name == "trigger") {
            answer.add_child("trigger", settings->getTriggerSettings());
        } else if (name == "virtualchannel") {
            answer.add_child("virtualchannel", settings->getVirtualChannels());
        }
    }
    return answer.empty() ? nothing : CFrontendMessage::fromTreeDefault(answer);
}
