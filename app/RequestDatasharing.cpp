// Data-sharing commands: the sharing port, this computer's addresses,
// sharing on and off, peers, sending, held messages and the number of tabs.
#include "app/HostAddresses.h"
#include "app/Request.h"
#include "common/ConfigFile.h"
#include "common/InputLimits.h"
#include "common/SharedConstants.h"
#include "common/ptreeExtension.h"
#include "net/Datasharing.h"
#include "session/SessionMap.h"
#include "session/ZelDIMSessionInfo.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

CFrontendMessage answer(bool value)
{
    boost::property_tree::ptree tree;
    // The flag is sent as the text "true" or "false" under "answere", not through fromBool.
    tree.put("answere", value ? "true" : "false");
    return CFrontendMessage::fromTreeDefault(tree);
}

}  // namespace

CFrontendMessage CRequest::setDatasharingSettings(const ptree& context)
{
    if (const auto settings = context.get_child_optional("c.params.settings")) {
        // Only "sharingport" children are used. Each one found overwrites the setting, so the last
        // one wins.
        for (const auto& [key, child] : *settings) {
            if (key != "sharingport")
                continue;
            const auto port = child.get_value_optional<int>();
            // A port value that does not read as an int is stored as -1.
            CConfigFile::getInstance().setInt(zelvo::kDatasharing, zelvo::kUdpPort, port ? *port : -1);
        }
    }
    return CFrontendMessage::fromString("", 5);
}

CFrontendMessage CRequest::getHostAddresses(const ptree&)
{
    return CFrontendMessage::fromString(hostAddressList(), 2);
}

CFrontendMessage CRequest::enableDatasharing(const ptree& context)
{
    return answer(m_session->enableDatasharing(ptreeExtension::getBool(context, "on")));
}

CFrontendMessage CRequest::setSharingServer(const ptree& context)
{
    // Servers are accepted only while sharing is on; otherwise the answer is false and nothing
    // changes.
    if (!m_session->datasharingIsOn())
        return CFrontendMessage::fromBool(false);
    if (const auto servers = context.get_child_optional("servers"))
        for (const auto& [nameid, tree] : *servers)
            m_session->setSharingServer(NDatasharing::Server(nameid, tree));
    return CFrontendMessage::fromBool(true);
}

CFrontendMessage CRequest::shareDataFiles(const ptree& context)
{
    std::vector<int> ids;
    // Ids are taken up to the first negative one. For example, [4,9,-1,7] gives [4,9].
    for (const int id : inputLimits::readIdList(context, "ids", "")) {
        if (id < 0)
            break;
        ids.push_back(id);
    }
    std::vector<std::string> names;
    if (const auto list = context.get_child_optional("names")) {
        // Too many names throws length_error out of this method, and each name must pass checkId.
        if (list->size() > inputLimits::kMaxListEntries)
            throw std::length_error("more than " + std::to_string(inputLimits::kMaxListEntries) + " names");
        for (const auto& entry : *list)
            names.push_back(inputLimits::checkId(entry.second.data()));
    }
    // Names are read before this check, so a bad name throws even when no ids were given.
    if (ids.empty())
        return CFrontendMessage::fromBool(false);
    return CFrontendMessage::fromBool(m_session->shareDataFiles(ids, names));
}

CFrontendMessage CRequest::releaseHeldMessages(const ptree& context)
{
    m_session->releaseHeldMessages(context);
    return CFrontendMessage::fromString("", 5);
}

CFrontendMessage CRequest::askForSessions(const ptree& context)
{
    // Any other action answers true without counting sessions.
    if (ptreeExtension::getString(context, "action") != "askforsessions")
        return CFrontendMessage::fromBool(true);
    const CSessionMap* sessions = m_session->getSessionMap();
    ptree tree;
    // Without a session map the count is 0.
    tree.put("answere.numberofsessions", sessions ? sessions->size() : 0);
    return CFrontendMessage::fromTreeDefault(tree);
}
