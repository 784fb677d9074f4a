#pragma once

#include <cstdlib>
#include <string>

namespace testsupport {

// Sets an environment variable for its lifetime and restores the value
// before, or none, at the end. Set it before the threads that read it start.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_saved = old, m_hadValue = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (m_hadValue)
            setenv(m_name.c_str(), m_saved.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::string m_saved;
    bool m_hadValue = false;
};

}  // namespace testsupport
