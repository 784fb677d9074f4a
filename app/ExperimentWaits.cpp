/*
 * Keeps two process-wide sets of wait limits behind one mutex. Each set is built from its default
 * function on first use. The getters return a copy taken under the lock, and the setters replace
 * the whole set under it, so a reader never sees a set that is only half replaced.
 */
#include "app/ExperimentWaits.h"

#include <mutex>

namespace experimentWaits {

namespace {

std::mutex g_waitsMutex;

experiments::DownloaderOptions& versionOptions()
{
    // A function-local static, so it is built from the defaults on the first call; callers touch
    // it only while holding g_waitsMutex.
    static experiments::DownloaderOptions options = defaultVersionQuery();
    return options;
}

experiments::HttpLimits& updateLimits()
{
    static experiments::HttpLimits limits = defaultUpdateCheck();
    return limits;
}

}  // namespace

experiments::DownloaderOptions defaultVersionQuery()
{
    using namespace std::chrono_literals;
    experiments::DownloaderOptions options;
    options.probeTimeout = 2s;
    options.firstProbeBound = 3s;
    options.limits.connectTimeout = 2s;
    options.limits.sendTimeout = 2s;
    options.limits.receiveTimeout = 3s;
    options.limits.deadline = 5s;
    // The body limit is 1 MiB here (1024 * 1024 = 1048576 bytes).
    options.limits.maxBodyBytes = 1024 * 1024;
    return options;
}

experiments::HttpLimits defaultUpdateCheck()
{
    using namespace std::chrono_literals;
    experiments::HttpLimits limits;
    limits.connectTimeout = 3s;
    limits.sendTimeout = 3s;
    limits.receiveTimeout = 3s;
    limits.deadline = 5s;
    // 64 KiB, a sixteenth of the version query's body limit.
    limits.maxBodyBytes = 64 * 1024;
    return limits;
}

experiments::DownloaderOptions versionQuery()
{
    std::lock_guard lock(g_waitsMutex);
    // Returned by value, so the copy is made while the lock is still held.
    return versionOptions();
}

void setVersionQuery(experiments::DownloaderOptions options)
{
    std::lock_guard lock(g_waitsMutex);
    versionOptions() = std::move(options);
}

experiments::HttpLimits updateCheck()
{
    std::lock_guard lock(g_waitsMutex);
    return updateLimits();
}

void setUpdateCheck(experiments::HttpLimits limits)
{
    std::lock_guard lock(g_waitsMutex);
    updateLimits() = limits;
}

}  // namespace experimentWaits
