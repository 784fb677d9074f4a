#pragma once

// The update check: a HEAD request for the update resource, which is newer
// when its "Last-Modified" date is later than the date of this build.

#include "net/ExperimentHttp.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace experiments {

class CUpdateChecker {
public:
    // The date the resource is compared with.
    static constexpr const char* kDateText = "Fri, 22 Sep 2017 22:00:05 GMT";

    // The update resource's URL ([ExperimentServer] updateurl). Empty, or a
    // URL that is not usable (no http(s), or with credentials): every check
    // is "not newer" and sends nothing.
    explicit CUpdateChecker(const std::string& url = std::string(), HttpLimits limits = {});

    // True when the resource answers with 2xx and a "Last-Modified" date
    // later than kDateText; false on every failure.
    bool isNewer(HttpCancel* cancel = nullptr) const;
    // The URL as configured ("" when not usable).
    std::string getUri() const;
    bool hasUri() const { return m_address.has_value(); }

private:
    std::string m_uri;
    std::optional<ServerAddress> m_address;
    std::int64_t m_storedDate = 0;
    HttpLimits m_limits;
};

// The front end's notice: {"error": {"code": "24", "msg": "Ondara update
// available", "downloadlink": link}} as indented JSON.
std::string updateMessage(const std::string& downloadLink);

// One update check on a thread the object owns. `send` gets the notice (on
// that thread) when the resource is newer. The destructor stops the check and
// joins the thread; a stopped check sends nothing.
class UpdateCheck {
public:
    using Send = std::function<void(const std::string& text)>;
    // Runs first on the check's thread; false ends the check with no request.
    using Admit = std::function<bool()>;

    UpdateCheck(const std::string& url, Send send, HttpLimits limits = {}, Admit admit = {});
    ~UpdateCheck();
    UpdateCheck(const UpdateCheck&) = delete;
    UpdateCheck& operator=(const UpdateCheck&) = delete;

    // Waits (at most `bound`) until the check has ended; true when it has.
    bool waitDone(std::chrono::milliseconds bound);
    // Whether the notice was handed to `send`.
    bool sent() const;

private:
    CUpdateChecker m_checker;
    Send m_send;
    Admit m_admit;
    HttpCancel m_stop;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_sent = false;
    std::thread m_thread;
};

// What the login command starts for a local client: a check when an update
// URL is configured and usable, none otherwise (then nothing is requested).
std::unique_ptr<UpdateCheck> startUpdateCheck(const std::string& updateUrl, UpdateCheck::Send send,
                                              HttpLimits limits = {}, UpdateCheck::Admit admit = {});

}  // namespace experiments

using experiments::CUpdateChecker;
