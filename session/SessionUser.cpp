// Login and the settings of the session's user account.
#include "net/UpdateChecker.h"
#include "session/FrontendMessage.h"
#include "session/User.h"
#include "session/ZelDIMSessionInfo.h"

#include <stdexcept>
#include <utility>

CUser& CZelDIMSessionInfo::requireUser() const
{
    if (!m_user)
        throw std::runtime_error("no instance of user");
    return *m_user;
}

void CZelDIMSessionInfo::adoptUser(std::unique_ptr<CUser> user)
{
    // The account becomes the session's only once its login is stamped, so a
    // failing database leaves the session as it was.
    user->setState(0);
    m_project.setUserId(user->getId());
    m_project.setAuthor(user->getName());
    m_user = std::move(user);
    m_loggedInUserId = m_user->getId();
}

int CZelDIMSessionInfo::login(const std::string& name, const std::string& password, bool newUser,
                              const std::string& language)
{
    if (m_user)
        return m_user->getId();
    // Throws "user not present" on a wrong password; the session then stays without user.
    adoptUser(std::make_unique<CUser>(name, password, newUser, language));
    return m_user->getId();
}

CUser* CZelDIMSessionInfo::loginLastUser()
{
    if (!m_user)
        return nullptr;
    // The account whose password was checked, reloaded by its id: another
    // session may have changed its row. Never simply the newest row, which
    // would hand this tab someone else's account.
    adoptUser(std::make_unique<CUser>(m_user->getId()));
    // Nothing more when a catalogue build is queued or running already.
    startExperimentTree();
    return m_user.get();
}

bool CZelDIMSessionInfo::isLoggedIn() const
{
    return m_user && m_user->getState() == 0;
}

bool CZelDIMSessionInfo::isLoggedInAs(const std::string& name, const std::string& password) const
{
    return m_user && m_user->hasLogin(name, password);
}

int CZelDIMSessionInfo::getUserId() const
{
    return m_user ? m_user->getId() : -1;
}

std::string CZelDIMSessionInfo::getUserName() const
{
    return requireUser().getName();
}

std::string CZelDIMSessionInfo::getUserLanguage() const
{
    return requireUser().getLanguage();
}

std::string CZelDIMSessionInfo::getUserClassroom() const
{
    return requireUser().getClassroom();
}

void CZelDIMSessionInfo::setUserPassword(std::string password)
{
    requireUser().setPassword(password);
}

void CZelDIMSessionInfo::setUserName(std::string name)
{
    requireUser().setName(name);
}

void CZelDIMSessionInfo::setUserClassroom(std::string classroom)
{
    requireUser().setClassroom(classroom);
}

void CZelDIMSessionInfo::setUserShowHints(std::string showHints)
{
    requireUser().setShowHints(showHints);
}

void CZelDIMSessionInfo::setUserLanguage(std::string language)
{
    CUser& user = requireUser();
    pushToAll(CFrontendMessage::fromAnswer(27, "start"));
    // The catalogue is asked for in the language as given, before the
    // account normalises it.
    const std::string given = language;
    user.setLanguage(std::move(language));
    queueExperimentCatalog(given);
}

void CZelDIMSessionInfo::setUpdateCheck(std::unique_ptr<experiments::UpdateCheck> check)
{
    std::unique_ptr<experiments::UpdateCheck> before;
    {
        std::lock_guard lock(m_updateCheckMutex);
        before = std::exchange(m_updateCheck, std::move(check));
    }
    // Stopped and joined here, outside the lock.
    before.reset();
}

bool CZelDIMSessionInfo::waitUpdateCheck(std::chrono::milliseconds bound)
{
    std::lock_guard lock(m_updateCheckMutex);
    return !m_updateCheck || m_updateCheck->waitDone(bound);
}

bool CZelDIMSessionInfo::hasUpdateCheck() const
{
    std::lock_guard lock(m_updateCheckMutex);
    return m_updateCheck != nullptr;
}
