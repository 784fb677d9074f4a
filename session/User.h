#pragma once

#include <boost/property_tree/ptree.hpp>

#include <ctime>
#include <string>
#include <unordered_map>

// The account of the person logged in to a front-end session: one row of the
// project database's user table. Every change is written straight to the row.
class CUser {
public:
    // Logs in by name and password. A name not yet in the table becomes a new
    // account with that password and language (the flag is not read); a known
    // name with another password throws std::runtime_error "user not present".
    CUser(const std::string& name, const std::string& password, bool newUser, const std::string& language);
    // The most recently created account; the tag is not read.
    explicit CUser(const std::string& lastUserTag);
    // The account with this row id.
    explicit CUser(int id);

    std::string getName() const { return m_name; }
    int getId() const;
    std::string getLanguage() const { return m_lang; }
    std::string getClassroom() const { return m_classroom; }
    int getState() const { return m_state; }
    std::time_t getLastLogin() const;
    std::time_t getLastPasswordChange() const;

    // True when the name is ours and the password is the account's password.
    bool hasLogin(const std::string& name, const std::string& password) const;
    bool hasId(int id) const { return m_id == id; }
    // Id of the account with that name whatever its password, -1 when none.
    static int findIdByName(const std::string& name);
    // user.userID, user.userName, user.userClassroom and user.showHints.
    boost::property_tree::ptree toPtree() const;

    // Each writes the row first and then the member, and returns 0.
    int setPassword(const std::string& password);
    int setName(const std::string& name);
    int setClassroom(const std::string& classroom);
    // "false" stores "0", anything else "1".
    int setShowHints(const std::string& showHints);
    // Longer texts are reduced to the first of "de", "en", "fr", "sp" they contain.
    int setLanguage(const std::string& language);
    // 0 (logged in) stamps the last login.
    int setState(int state);
    [[noreturn]] void setLastProject(const std::string& project);
    [[noreturn]] std::string getLastProject() const;

    // Seconds since the epoch of a "year-month-day hour:minute:second" text
    // that SQLite wrote in UTC; fields that cannot be read count as 0.
    static std::time_t timeFromUtcString(const std::string& text);

private:
    using Row = std::unordered_map<std::string, std::string>;
    void fill(const Row& row);
    void requireLoggedIn() const;

    std::string m_name;
    std::string m_passwd;  // the stored hash
    int m_id = -1;
    std::string m_SSId;
    std::time_t m_lastLogin = 0;
    std::time_t m_lastPasswdChange = 0;
    std::string m_lang;
    std::string m_lastProject;
    int m_state = 0;
    std::string m_classroom;
    std::string m_showHints;
};
