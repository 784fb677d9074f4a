/*
 * Takes an exclusive, non-blocking flock on a file in the given folder and holds it through the
 * open descriptor until destruction. On any failure the constructor stores a message and leaves
 * the descriptor at -1, so callers test isHeld rather than catch.
 */
#include "app/InstanceLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CInstanceLock::CInstanceLock(const std::filesystem::path& folder)
{
    std::error_code ec;
    // Errors are ignored here; a folder that cannot be made shows up as the open failure below.
    std::filesystem::create_directories(folder, ec);
    const auto path = folder / kFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before close can overwrite it.
        const int error = errno;
        ::close(fd);
        m_error = error == EWOULDBLOCK ? "another engine is already running on " + folder.string()
                                       : "cannot lock " + path.string() + ": " + std::strerror(error);
        return;
    }
    // The holder's process id, for whoever looks at the file.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncated first, so a shorter pid leaves no digits of an older, longer one; write errors are
    // dropped.
    if (::ftruncate(fd, 0) == 0 && ::write(fd, pid.data(), pid.size()) < 0) {
        // Only informative.
    }
    m_fd = fd;
}

CInstanceLock::~CInstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);  // releases the lock
}
