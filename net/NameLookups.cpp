/*
 * Resolves host names on pool threads so that a caller can stop waiting at its deadline or on
 * cancel, while a resolver that hangs keeps only its own thread busy. resolve hands a shared
 * Lookup record to a worker started on m_lookups and then waits on that record's condition
 * variable. The worker fills in an address or an error and sets done; the cancel callback sets
 * cancelled. Whoever leaves first, the shared_ptr keeps the record alive for the other side.
 */
#include "net/NameLookups.h"

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/IPAddress.h>

#include <condition_variable>
#include <memory>
#include <system_error>

namespace experiments {

// Shared by the waiting caller, the worker thread and the cancel callback. The worker writes it at
// most once; either done or cancelled ends the wait.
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
    // This call can block for as long as the system resolver's own time-outs allow, which is why
    // it only ever runs on a pool thread.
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
    // A function-local static is built on the first call, and C++ makes that first construction
    // thread-safe.
    static NameLookups lookups;
    return lookups;
}

void NameLookups::setResolver(Resolver resolver)
{
    std::lock_guard lock(m_mutex);
    m_resolver = std::move(resolver);
}

std::size_t NameLookups::running()
{
    return m_lookups.running();
}

std::string NameLookups::resolve(const std::string& host, std::chrono::steady_clock::time_point deadline,
                                 HttpCancel* cancel)
{
    Poco::Net::IPAddress numeric;
    // IPv4 and IPv6 literals come back unchanged, without taking a thread.
    if (Poco::Net::IPAddress::tryParse(host, numeric))
        return host;
    // Checked before a thread is started, so a stopped exchange does not take a pool slot.
    if (cancel && cancel->load())
        throw HttpAnswerError("stopped");
    auto lookup = std::make_shared<Lookup>();
    {
        std::lock_guard lock(m_mutex);
        // The count and the start happen under one lock, so two callers cannot both see 3 and
        // start a fifth lookup. The count includes lookups already given up on, so a silent name
        // server can refuse new lookups until those threads end.
        if (m_lookups.running() >= kMaxRunning)
            throw HttpSendError("looking up " + host + ": " + std::to_string(kMaxRunning) +
                                " lookups already wait for the resolver");
        // The worker gets its own copy, so a later setResolver leaves running lookups alone.
        const Resolver resolver = m_resolver ? m_resolver : Resolver(systemResolve);
        try {
            m_lookups.start([lookup, resolver, host] {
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
                    // An empty answer that was not thrown still becomes an error, so resolve never
                    // returns an empty address.
                    if (error.empty() && address.empty())
                        error = "no address for " + host;
                    lookup->address = std::move(address);
                    lookup->error = std::move(error);
                    lookup->done = true;
                }
                // Notified after the lock is released, so a woken waiter does not block straight
                // away on it.
                lookup->changed.notify_all();
            });
        } catch (const std::system_error& e) {
            // A thread that cannot be created is reported like any other send failure.
            throw HttpSendError("looking up " + host + ": " + e.what());
        }
    }
    const void* key = lookup.get();
    // The record's address is the key that unwatch uses later. When watch answers false, the call
    // stops just as a cancel would.
    if (cancel && !cancel->watch(key, [lookup] {
            {
                std::lock_guard state(lookup->mutex);
                lookup->cancelled = true;
            }
            lookup->changed.notify_all();
        }))
        throw HttpAnswerError("stopped");
    std::unique_lock state(lookup->mutex);
    // The predicate guards against spurious wake-ups. At the deadline the wait returns even though
    // the worker may still be running.
    lookup->changed.wait_until(state, deadline, [&] { return lookup->done || lookup->cancelled; });
    // The results are copied under the lock because the worker may still be writing them.
    const bool done = lookup->done;
    const bool cancelled = lookup->cancelled;
    const std::string address = lookup->address;
    const std::string error = lookup->error;
    state.unlock();
    // The watch is removed before any throw, so the cancel holds no callback for this call once it
    // returns.
    if (cancel)
        cancel->unwatch(key);
    // A cancel wins over a result that arrived at the same moment.
    if (cancelled)
        throw HttpAnswerError("stopped");
    if (!done)
        throw HttpSendError("looking up " + host + " took longer than the exchange may");
    if (!error.empty())
        throw HttpSendError(error);
    return address;
}

}  // namespace experiments
