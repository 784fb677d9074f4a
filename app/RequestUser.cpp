// User commands: login of a tab and the settings of the logged-in user.
#include "session/Connection.h"
#include "app/ExperimentWaits.h"
#include "app/HostAddresses.h"
#include "common/ConfigFile.h"
#include "common/InputLimits.h"
#include "app/Request.h"
#include "net/UpdateChecker.h"
#include "common/ptreeExtension.h"
#include "mathcore/JsonText.h"
#include "session/SessionMap.h"
#include "session/User.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>

namespace {

// The computer's name as the operating system reports it; empty when it cannot.
std::string hostName()
{
    char buffer[1024] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    return buffer;
}

const std::string& column(const SQLiteDatabase::Row& row, const char* name)
{
    static const std::string kNull = "NULL";
    auto found = row.find(name);
    return found == row.end() ? kNull : found->second;
}

// The user record the front end reads as JSON text. The texts are escaped so
// that a quote in a name cannot break or extend the record; show_hints stands
// bare, as the front end reads it as a number.
std::string userRecordText(const SQLiteDatabase::Row& row)
{
    using mathcore::jsonEscape;
    return "{ \"userName\":\"" + jsonEscape(column(row, "name")) + "\", \"userClassroom\":\"" +
           jsonEscape(column(row, "classroom")) + "\", \"language\":\"" + jsonEscape(column(row, "lang")) +
           "\", \"showHints\":" + column(row, "show_hints") + "}";
}

}  // namespace

CFrontendMessage CRequest::login(const ptree& context)
{
    CZelDIMSessionInfo& session = *m_session;
    if (session.isLoggedIn())
        return CFrontendMessage::fromError(2, "Already Logged In");

    std::string name = inputLimits::readId(context, "name");
    const std::string password = ptreeExtension::getString(context, "passwd");
    const std::string language = inputLimits::readId(context, "lang");
    const bool defaultUser = name == "default";
    if (defaultUser)
        name = hostName();
    if (name.empty() || password.empty())
        return CFrontendMessage::fromError(13, "loginwrong");

    CUser* user = nullptr;
    try {
        session.login(name, password, false, language);
        user = session.loginLastUser();
    } catch (const std::exception&) {
        return CFrontendMessage::fromError(13, "username");
    }
    if (!user || user->getId() == -1)
        return CFrontendMessage::fromError(13, "wrong");

    const ptree record = user->toPtree();
    const bool joined = joinSessionOfUser(user->getId());
    if (defaultUser)
        startUpdateCheck();
    if (joined)
        return CFrontendMessage::fromAnswer(0, "Ok");
    return CFrontendMessage::fromTreeDefault(record);
}

void CRequest::startUpdateCheck()
{
    if (!m_endpoint)
        return;
    const std::string url = experiments::ServerSettings::fromConfig(CConfigFile::getInstance()).updateUrl;
    if (url.empty())
        return;
    // Only a tab on this computer: one that reached the engine as localhost
    // or under an IPv4 address of this computer's name. The name is resolved
    // on the check's thread, never on the request worker.
    const std::string host = m_endpoint->requestHost(m_handle);
    if (host.empty())
        return;
    experiments::UpdateCheck::Admit onThisComputer;
    if (host != "localhost")
        onThisComputer = [host] {
            const auto addresses = hostIpv4Addresses();
            return std::find(addresses.begin(), addresses.end(), host) != addresses.end();
        };
    // The session that serves the tab now (another one after a join) owns the check.
    std::shared_ptr<CZelDIMSessionInfo> serving = m_session;
    if (CSessionMap* sessions = m_session->getSessionMap())
        if (auto found = sessions->find(m_handle))
            serving = std::move(found);
    auto connection = std::make_shared<CConnection>(m_handle, m_endpoint);
    serving->setUpdateCheck(experiments::startUpdateCheck(
        url, [connection](const std::string& text) { connection->sendText(text); }, experimentWaits::updateCheck(),
        std::move(onThisComputer)));
}

bool CRequest::joinSessionOfUser(int userId)
{
    CSessionMap* sessions = m_session->getSessionMap();
    if (!sessions)
        return false;
    for (const auto& [handle, other] : sessions->entries()) {
        // The id is compared, not name and password: the tab joins only a
        // session of the very account it has just proved the password of.
        if (!other || other == m_session || !other->isLoggedInAsUser(userId))
            continue;
        // The close handler cannot take this handle meanwhile: it waits for
        // our command mutex.
        auto own = sessions->take(m_handle);
        if (own != m_session) {
            if (own)
                sessions->set(m_handle, std::move(own));
            return false;  // the tab has closed or is not ours
        }
        m_session->removeConnection(m_handle);
        other->addConnection(std::make_shared<CConnection>(m_handle, m_endpoint));
        sessions->set(m_handle, other);
        return true;
    }
    return false;
}

CFrontendMessage CRequest::userSettings(const ptree& context)
{
    const int action = ptreeExtension::getInt(context, "action");
    if (action < 0 || action > 6)
        return CFrontendMessage::fromBool(false);
    // Every action concerns the account logged in to this session and no other.
    CZelDIMSessionInfo& session = *m_session;

    switch (action) {
    case 0: {
        // Login refuses empty passwords: an empty one would lock the account out.
        const std::string password = ptreeExtension::getString(context, "passwd");
        if (password.empty())
            return CFrontendMessage::fromBool(false);
        session.setUserPassword(password);
        break;
    }
    case 1:
        session.setUserLanguage(inputLimits::readId(context, "lang"));
        break;
    case 2:
        session.setUserName(inputLimits::readId(context, "user"));
        break;
    case 3:
        return CFrontendMessage::fromString(session.getUserLanguage(), 5);
    case 4:
        session.setUserClassroom(inputLimits::readId(context, "classroom"));
        break;
    case 5:
        session.setUserShowHints(ptreeExtension::getString(context, "show_hints"));
        break;
    case 6: {
        SQLiteDatabase::Row row;
        if (!SQLiteDatabase::getInstance().getUserById(session.getUserId(), row))
            return CFrontendMessage::fromBool(false);
        return CFrontendMessage::fromString(userRecordText(row), 2);
    }
    }
    return CFrontendMessage::fromBool(true);
}
