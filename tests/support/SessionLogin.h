#pragma once

#include "session/ZelDIMSessionInfo.h"
#include "tests/store/TestDatabase.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace testsupport {

// Logs an in-process session in under a fresh account of the process-wide
// test database (opened on first use), as command 2 would; the account's id.
inline int logInSession(CZelDIMSessionInfo& session, const std::string& stem = "tester")
{
    if (!teststore::openProcessDatabase())
        throw std::runtime_error("the test database could not be opened");
    static std::atomic<int> counter{0};
    return session.login(stem + "-" + std::to_string(++counter), "pw", true, "de");
}

}  // namespace testsupport
