#pragma once

// The tests that run real daemons (avahi-daemon in a network namespace, the
// BlueZ stand-in on a private dbus-daemon) skip, saying why, where those
// daemons cannot be made. scripts/test.sh sets ONDARA_REQUIRE_REAL_DAEMONS=1,
// which makes that a failure instead, so that their coverage cannot vanish
// with the run still green; ONDARA_NO_REAL_DAEMONS=1 says this machine cannot
// run them, and they skip again, naming it (which the script's check of the
// skips allows).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace testsupport {

// Set to anything but "" or "0".
inline bool environmentFlag(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value && std::strcmp(value, "0") != 0;
}

inline bool realDaemonsRequired()
{
    return environmentFlag("ONDARA_REQUIRE_REAL_DAEMONS") && !environmentFlag("ONDARA_NO_REAL_DAEMONS");
}

}  // namespace testsupport

// Ends the test (or its SetUp) because its daemons cannot be made: a skip
// with the reason, or a failure with it when real daemons are required.
#define ONDARA_REAL_DAEMONS_UNAVAILABLE(why)                                                                     \
    do {                                                                                                         \
        const std::string ondaraUnavailable_ = (why);                                                            \
        if (::testsupport::realDaemonsRequired())                                                                \
            GTEST_FAIL() << ondaraUnavailable_                                                                   \
                         << "\n(ONDARA_REQUIRE_REAL_DAEMONS is set; ONDARA_NO_REAL_DAEMONS=1 says this machine " \
                            "cannot run these tests and lets them skip)";                                        \
        GTEST_SKIP() << ondaraUnavailable_                                                                       \
                     << (::testsupport::environmentFlag("ONDARA_NO_REAL_DAEMONS")                                \
                             ? " (ONDARA_NO_REAL_DAEMONS is set)"                                                \
                             : "");                                                                              \
    } while (false)
