// Request texts as a tab sends them, run through the request dispatcher of a
// logged-in session. One input holds up to kMaxRequests texts, one a line,
// run in order in one session, so that sequences such as "open project, then
// create an element" are reached. The configuration and the project database
// live in a temporary folder of their own.
#include "common/ConfigFile.h"
#include "app/Request.h"
#include "session/SessionMap.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/PasswordHash.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr int kMaxRequests = 16;
const char* const kUser = "fuzz";
const char* const kPassword = "fuzz-pw";

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "RequestFuzz: %s\n", what);
    std::abort();
}

struct Environment {
    testsupport::TempDir folder;
    CSessionMap sessions;

    Environment()
    {
        // Before anything asks for the configuration.
        setenv("ONDARA_APP_SUPPORT", folder.path().c_str(), 1);
        // The project export writes below the home folder.
        setenv("HOME", folder.path().c_str(), 1);
        // Data sharing announces and browses in a folder, never on the network.
        const auto discovery = folder.path() / "dnssd";
        std::filesystem::create_directories(discovery);
        setenv("ONDARA_SIMULATED_DNSSD", discovery.c_str(), 1);
        if (CConfigFile::getInstance().getFilePath().parent_path() != folder.path())
            fail("the configuration is not in the temporary folder");
        SQLiteDatabase& db = SQLiteDatabase::getInstance();
        db.setPasswordCost(database::PasswordHash::cheapest());
        if (!db.open(CConfigFile::getInstance().getDatabasePath()))
            fail("the project database did not open");
        db.exec("pragma synchronous = off;");
        CZelDIMSessionInfo::setShutdownDelay(std::chrono::hours(1));
        CZelDIMSessionInfo::setPushPacing(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
        CZelDIMSessionInfo first(&sessions);
        if (first.login(kUser, kPassword, true, "en") <= 0)
            fail("the fuzzing account was not created");
    }
    ~Environment() { CZelDIMSessionInfo::stopShutdownTimer(); }
};

Environment& environment()
{
    static Environment instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Environment& env = environment();
    auto session = std::make_shared<CZelDIMSessionInfo>(&env.sessions);
    session->login(kUser, kPassword, false, "en");

    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t begin = 0;
    for (int n = 0; n < kMaxRequests && begin < input.size(); ++n) {
        std::size_t end = input.find('\n', begin);
        if (end == std::string::npos)
            end = input.size();
        CRequest request;
        request.setSession(session);
        // Every request gets exactly one well-formed reply frame.
        if (!testsupport::decodeFrame(request.dispatch(input.substr(begin, end - begin)).serialized()))
            fail("a reply is not a frame");
        begin = end + 1;
    }
    return 0;
}
