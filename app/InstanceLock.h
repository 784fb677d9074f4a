#pragma once

#include <filesystem>
#include <string>

// Keeps a second engine from running on the same application-support folder:
// an exclusive lock on the file "ondara.lock" in that folder, held for the
// life of the object. The lock goes with the process, so the file that a
// crashed engine left behind blocks nobody.
class CInstanceLock {
public:
    explicit CInstanceLock(const std::filesystem::path& folder);
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    bool isHeld() const { return m_fd >= 0; }
    // Why the lock is not held; empty while it is.
    const std::string& getError() const { return m_error; }

    static constexpr const char* kFileName = "ondara.lock";

private:
    int m_fd = -1;
    std::string m_error;
};
