#pragma once

#include "net/platform/DnsSd.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The zero-configuration service: register this instance's service, browse
// for the services of a type and hear of each one found, changed or gone.
namespace NBonjour {

// One discovered service, handed to listeners by value.
struct Service {
    std::vector<std::string> addresses;  // the latest address as a list of one
    std::string address;                 // IPv4 address text, empty when none
    std::string name;                    // instance name
    std::int32_t port = 0;
    std::string type;                    // as the browse was asked for, e.g. "_ws._tcp."
    std::string host;
    std::map<std::string, std::string> TXT;
    std::int32_t event = 3;  // 1 found or updated, 2 removed, 3 nothing yet
};

using Listener = std::function<void(Service)>;

class IBonjour {
public:
    virtual ~IBonjour();
    // The instance name registered (empty when refused). The domain and the
    // extra text are not used: the service goes into the default domain.
    virtual std::string registerService(const std::string& type, const std::string& domain, const std::string& extra,
                                        int port, const std::map<std::string, std::string>& txt) = 0;
    // Withdraws the registration of that name (the latest one when the name
    // is unknown); answers 1.
    virtual int unregisterService(const std::string& name) = 0;
    // Browses for the type and keeps the listener under it, replacing an
    // earlier browse of the type; answers 1. The listener runs on the
    // service's own thread.
    virtual int browse(const std::string& type, const std::string& domain, const std::string& extra,
                       Listener listener) = 0;
    // A copy of the listener kept under the type, or one that does nothing.
    virtual Listener getListeners(const std::string& type) = 0;
    // Ends the browse of the type; once it returns, its listener is not
    // running and is never called again. Answers 1.
    virtual int stopBrowse(const std::string& type, const std::string& domain) = 0;

    // The record last built for the instance name (event 3 when none).
    Service service(const std::string& name) const;

protected:
    mutable std::mutex m_tables;  // guards the two tables
    std::map<std::string, Listener> m_listeners;  // by service type
    std::map<std::string, Service> m_services;    // by instance name, kept when removed
};

class CMacBonjour : public virtual IBonjour {
public:
    using LogSink = std::function<void(const std::string&)>;

    // The process-wide service (created once; destroyed at exit): the
    // simulated backend when ONDARA_SIMULATED_DNSSD names a folder, else
    // Avahi; without either it logs "network discovery is unavailable: <why>"
    // once and stays inert.
    static IBonjour& getInstance();

    // A service over the given backend; nullptr gives an inert service
    // (browse answers 1 and reports nothing, register answers "").
    explicit CMacBonjour(std::unique_ptr<dnssd::IBackend> backend, LogSink log = {});
    ~CMacBonjour() override;
    CMacBonjour(const CMacBonjour&) = delete;
    CMacBonjour& operator=(const CMacBonjour&) = delete;

    std::string registerService(const std::string& type, const std::string& domain, const std::string& extra,
                                int port, const std::map<std::string, std::string>& txt) override;
    int unregisterService(const std::string& name) override;
    int browse(const std::string& type, const std::string& domain, const std::string& extra,
               Listener listener) override;
    int stopBrowse(const std::string& type, const std::string& domain) override;
    Listener getListeners(const std::string& type) override;

    // The entries of a TXT record in wire form: "key=value" strings; bytes
    // below 32 and further "=" are dropped, strings without "=" add nothing,
    // a later key wins, an overrunning length ends the record.
    static std::map<std::string, std::string> parseTxtRecord(const std::string& record);

    // Bounds of the listener thread's queue and of the services table.
    static constexpr std::size_t kMaxQueuedEvents = 1024;
    static constexpr std::size_t kMaxServices = 1024;
    static constexpr std::size_t kMaxRegistrations = 16;

private:
    struct Event {
        enum class Kind { kAdded, kRemoved, kResolved } kind;
        std::string type;  // the browse's type as given
        std::uint64_t browse = 0;   // the browse generation the event belongs to
        std::string name;
        std::uint64_t resolve = 0;  // the resolve generation (kResolved)
        dnssd::Resolution resolution;
    };
    struct Browse {
        std::uint64_t generation = 0;
        dnssd::Handle handle = 0;
    };
    struct Resolve {
        std::uint64_t generation = 0;
        dnssd::Handle handle = 0;
        std::string type;
    };

    void post(Event event);
    void handleEvents();
    void onBrowseReply(const Event& event);
    void onResolveReply(const Event& event);
    void onRegisterReply(dnssd::RegisterStatus status, const std::string& name, const std::string& type,
                         const std::string& why);
    void callListener(const std::string& type, std::uint64_t browse, const Service& service);
    bool browseCurrent(const std::string& type, std::uint64_t browse) const;
    void cancelResolve(const std::string& name);

    const std::unique_ptr<dnssd::IBackend> m_backend;
    const LogSink m_log;

    // m_tables also guards these.
    std::map<std::string, Browse> m_browses;    // by type
    std::map<std::string, Resolve> m_resolves;  // by instance name
    std::vector<std::pair<std::string, dnssd::Handle>> m_registrations;  // oldest first
    std::uint64_t m_lastGeneration = 0;

    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::deque<Event> m_queue;
    bool m_stop = false;
    bool m_overflowLogged = false;

    std::mutex m_calling;  // held while a listener runs
    std::mutex m_threadMutex;
    std::thread m_thread;  // the listener thread, started by the first browse
    std::atomic<std::thread::id> m_threadId{};
};

}  // namespace NBonjour
