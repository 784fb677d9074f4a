/*
 * Builds a CUser from a user-table row that SQLiteDatabase returns, then keeps the members in step
 * with that row. Each setter writes through the database before updating the member, and some
 * setters reread the row for values the database sets itself. Row values arrive as text. A missing
 * column reads as "NULL", and dates become epoch seconds, or 0 when they cannot be read.
 */
#include "session/User.h"

#include "store/PasswordHash.h"
#include "store/SQLiteDatabase.h"

#include <cstdio>
#include <stdexcept>

namespace {

// A column absent from the row yields the text "NULL", the same as a SQL NULL reads, so isUnset()
// treats both alike.
const std::string& field(const std::unordered_map<std::string, std::string>& row, const char* column)
{
    static const std::string kMissing = "NULL";
    auto found = row.find(column);
    return found == row.end() ? kMissing : found->second;
}

bool isUnset(const std::string& text)
{
    return text.empty() || text == "NULL";
}

// Texts shorter than three characters pass unchanged. Longer ones take the first code, in list
// order, that appears anywhere in them: "en-US" gives "en", and "fr-de" gives "de" because "de" is
// tried first. A text containing none of the codes is kept as given.
std::string normalisedLanguage(const std::string& language)
{
    if (language.size() < 3)
        return language;
    for (const char* code : {"de", "en", "fr", "sp"})
        if (language.find(code) != std::string::npos)
            return code;
    return language;
}

}  // namespace

CUser::CUser(const std::string& name, const std::string& password, bool /*newUser*/, const std::string& language)
{
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    db.createUser(name, password, language);
    // The row loaded is the row whose password was just checked, even where an
    // older database holds the name twice.
    const int id = db.checkLogin(name, password);
    Row row;
    if (id <= 0 || !db.getUserById(id, row))
        throw std::runtime_error("user not present");
    fill(row);
    // A row without a language gets the one passed in, normalised and written back to the row.
    if (isUnset(m_lang))
        setLanguage(language);
}

CUser::CUser(const std::string& /*lastUserTag*/)
{
    Row row;
    if (!SQLiteDatabase::getInstance().getLastUser(row))
        throw std::runtime_error("user not present");
    fill(row);
    // Here the fallback language is "de".
    if (isUnset(m_lang))
        setLanguage("de");
}

CUser::CUser(int id)
{
    Row row;
    if (!SQLiteDatabase::getInstance().getUserById(id, row))
        throw std::runtime_error("user not present");
    fill(row);
}

void CUser::fill(const Row& row)
{
    m_name = field(row, "name");
    m_passwd = field(row, "passwd");
    // A row without an id reads as "NULL", and std::stoi throws std::invalid_argument on it.
    m_id = std::stoi(field(row, "id"));
    m_SSId = field(row, "SSId");
    m_lastLogin = timeFromUtcString(field(row, "last_login"));
    m_lastPasswdChange = timeFromUtcString(field(row, "last_passwd_change"));
    m_lang = field(row, "lang");
    m_lastProject = field(row, "last_project");
    m_classroom = field(row, "classroom");
    m_showHints = field(row, "show_hints");
}

void CUser::requireLoggedIn() const
{
    // Only state 1 counts as logged out; any other value passes, including the default 0.
    if (m_state == 1)
        throw std::runtime_error("not logged in");
}

int CUser::getId() const
{
    requireLoggedIn();
    return m_id;
}

std::time_t CUser::getLastLogin() const
{
    requireLoggedIn();
    return m_lastLogin;
}

std::time_t CUser::getLastPasswordChange() const
{
    requireLoggedIn();
    return m_lastPasswdChange;
}

bool CUser::hasLogin(const std::string& name, const std::string& password) const
{
    // Both checks run, so the time taken does not tell which one failed.
    const bool passwordMatches = database::PasswordHash::verify(password, m_passwd);
    return name == m_name && passwordMatches;
}

int CUser::findIdByName(const std::string& name)
{
    return SQLiteDatabase::getInstance().getUserIdByName(name);
}

boost::property_tree::ptree CUser::toPtree() const
{
    boost::property_tree::ptree tree;
    tree.put("user.userID", std::to_string(m_id));
    tree.put("user.userName", m_name);
    tree.put("user.userClassroom", m_classroom);
    // This matches setShowHints(), which stores "1" or "0"; any other stored text reads as
    // "false".
    tree.put("user.showHints", m_showHints == "1" ? "true" : "false");
    return tree;
}

int CUser::setPassword(const std::string& password)
{
    requireLoggedIn();
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    db.setUserPassword(m_id, password);
    Row row;
    // The members take what the database wrote, not the argument. If the row cannot be read, they
    // keep their old values.
    if (db.getUserById(m_id, row)) {
        m_passwd = field(row, "passwd");
        m_lastPasswdChange = timeFromUtcString(field(row, "last_passwd_change"));
    }
    return 0;
}

int CUser::setName(const std::string& name)
{
    SQLiteDatabase::getInstance().updateUser(m_id, "name", name);
    m_name = name;
    return 0;
}

int CUser::setClassroom(const std::string& classroom)
{
    SQLiteDatabase::getInstance().updateUser(m_id, "classroom", classroom);
    m_classroom = classroom;
    return 0;
}

int CUser::setShowHints(const std::string& showHints)
{
    const std::string stored = showHints == "false" ? "0" : "1";
    SQLiteDatabase::getInstance().updateUser(m_id, "show_hints", stored);
    m_showHints = stored;
    return 0;
}

int CUser::setLanguage(const std::string& language)
{
    requireLoggedIn();
    const std::string lang = normalisedLanguage(language);
    SQLiteDatabase::getInstance().updateUser(m_id, "lang", lang);
    m_lang = lang;
    return 0;
}

int CUser::setState(int state)
{
    if (state == 0) {
        SQLiteDatabase& db = SQLiteDatabase::getInstance();
        // The database sets the stamp, so the row is reread to give m_lastLogin the same value.
        db.stampUser(m_id, "last_login");
        Row row;
        if (db.getUserById(m_id, row))
            m_lastLogin = timeFromUtcString(field(row, "last_login"));
    }
    m_state = state;
    return 0;
}

void CUser::setLastProject(const std::string& /*project*/)
{
    throw std::runtime_error("setLastProject is not implemented");
}

std::string CUser::getLastProject() const
{
    throw std::runtime_error("getLastProject is not implemented");
}

std::time_t CUser::timeFromUtcString(const std::string& text)
{
    return SQLiteDatabase::utcTime(text, 1).value_or(0);  // 0: NULL or no time at all
}
