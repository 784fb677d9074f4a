#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace testsupport {

// Sets the process's time zone (TZ) for its lifetime and restores the one
// before, or none, at the end.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_saved = old, m_hadZone = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_hadZone)
            setenv("TZ", m_saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::string m_saved;
    bool m_hadZone = false;
};

}  // namespace testsupport
