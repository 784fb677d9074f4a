#include "net/NameLookups.h"

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/IPAddress.h>

#include <condition_variable>
#include <system_error>

namespace experiments {

struct NameLookups::Lookup {
    std::mutex mutex;  // guards the members below
    std::condition_variable changed;
    bool done = false;
    bool cancelled = false;
    std::string address;
    std::string error;
};

namespace {

// The first IPv4 address of the host, else its first address.
std::string systemResolve(const std::string& host)
{
    const auto entry = Poco::Net::DNS::hostByName(host);
    const auto& addresses = entry.addresses();
    if (addresses.empty())
        throw HttpSendError("no address for " + host);
    for (const auto& address : addresses)
        if (address.family() == Poco::Net::IPAddress::IPv4)
            return address.toString();
    return addresses.front().toString();
}

}  // namespace

NameLookups& NameLookups::instance()
{
    static NameLookups lookups;
    return lookups;
}

NameLookups::~NameLookups()
{
    std::list<Running> running;
    {
        std::lock_guard lock(m_mutex);
        running.swap(m_running);
    }
    for (auto& entry : running)
        entry.thread.join();
}

void NameLookups::setResolver(Resolver resolver)
{
    std::lock_guard lock(m_mutex);
    m_resolver = std::move(resolver);
}

void NameLookups::reap()
{
    std::list<Running> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_running.begin(); it != m_running.end();) {
            const auto next = std::next(it);
            std::lock_guard state(it->lookup->mutex);
            if (it->lookup->done)
                finished.splice(finished.end(), m_running, it);
            it = next;
        }
    }
    for (auto& entry : finished)
        entry.thread.join();
}

std::size_t NameLookups::running()
{
    reap();
    std::lock_guard lock(m_mutex);
    return m_running.size();
}

std::string NameLookups::resolve(const std::string& host, std::chrono::steady_clock::time_point deadline,
                                 HttpCancel* cancel)
{
    Poco::Net::IPAddress numeric;
    if (Poco::Net::IPAddress::tryParse(host, numeric))
        return host;
    if (cancel && cancel->load())
        throw HttpAnswerError("stopped");
    reap();
    auto lookup = std::make_shared<Lookup>();
    {
        std::lock_guard lock(m_mutex);
        if (m_running.size() >= kMaxRunning)
            throw HttpSendError("looking up " + host + ": " + std::to_string(kMaxRunning) +
                                " lookups already wait for the resolver");
        const Resolver resolver = m_resolver ? m_resolver : Resolver(systemResolve);
        try {
            m_running.push_back({std::thread([lookup, resolver, host] {
                                     std::string address, error;
                                     try {
                                         address = resolver(host);
                                     } catch (const Poco::Exception& e) {
                                         error = e.displayText();
                                     } catch (const std::exception& e) {
                                         error = e.what();
                                     }
                                     {
                                         std::lock_guard state(lookup->mutex);
                                         lookup->address = std::move(address);
                                         lookup->error = error.empty() && lookup->address.empty()
                                                             ? "no address for " + host
                                                             : std::move(error);
                                         lookup->done = true;
                                     }
                                     lookup->changed.notify_all();
                                 }),
                                 lookup});
        } catch (const std::system_error& e) {
            throw HttpSendError("looking up " + host + ": " + e.what());
        }
    }
    const void* key = lookup.get();
    if (cancel && !cancel->watch(key, [lookup] {
            {
                std::lock_guard state(lookup->mutex);
                lookup->cancelled = true;
            }
            lookup->changed.notify_all();
        }))
        throw HttpAnswerError("stopped");
    std::unique_lock state(lookup->mutex);
    lookup->changed.wait_until(state, deadline, [&] { return lookup->done || lookup->cancelled; });
    const bool done = lookup->done;
    const bool cancelled = lookup->cancelled;
    const std::string address = lookup->address;
    const std::string error = lookup->error;
    state.unlock();
    if (cancel)
        cancel->unwatch(key);
    if (cancelled)
        throw HttpAnswerError("stopped");
    if (!done)
        throw HttpSendError("looking up " + host + " took longer than the exchange may");
    if (!error.empty())
        throw HttpSendError(error);
    return address;
}

}  // namespace experiments
