/*
 * Runs zero-configuration discovery over a dnssd backend. It registers services under random
 * names, browses for types, resolves each service found and reports it to the listener kept under
 * its type. Backend callbacks only post events into a bounded queue. One listener thread, started
 * by the first browse, drains that queue and updates the tables under m_tables. Every browse and
 * resolve gets a fresh generation number that its events carry, so events of a replaced or stopped
 * operation are dropped. Backend handles are always cancelled after m_tables is released.
 */
#include "net/Bonjour.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>

namespace NBonjour {

namespace {

// How long the listener thread sleeps at most before it looks at the stop flag.
constexpr std::chrono::seconds kPass{3};

// A random version-4 UUID in its 36-character lower-case text form.
std::string randomUuid()
{
    // Fills the 16 bytes from four draws, taking the low four bytes of each draw, lowest byte
    // first.
    std::random_device random;
    unsigned char bytes[16];
    for (std::size_t i = 0; i < sizeof bytes; i += 4) {
        const unsigned value = random();
        for (std::size_t k = 0; k < 4; ++k)
            bytes[i + k] = static_cast<unsigned char>(value >> (8 * k));
    }
    // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

IBonjour::~IBonjour() = default;

Service IBonjour::service(const std::string& name) const
{
    // Returns a copy, so the caller holds no lock; an unknown name gives a default record with
    // event 3.
    std::lock_guard<std::mutex> lock(m_tables);
    const auto found = m_services.find(name);
    return found == m_services.end() ? Service() : found->second;
}

IBonjour& CMacBonjour::getInstance()
{
    static std::once_flag once;
    static std::unique_ptr<CMacBonjour> instance;
    // call_once creates the instance once even when threads race. A missing backend still yields
    // an inert instance, which lives in the function static until exit.
    std::call_once(once, [] {
        std::string why;
        auto backend = dnssd::openDefaultBackend(why);
        if (!backend)
            std::cout << "network discovery is unavailable: " << why << std::endl;
        instance = std::make_unique<CMacBonjour>(std::move(backend));
    });
    return *instance;
}

// Without a log sink, lines go to standard output.
CMacBonjour::CMacBonjour(std::unique_ptr<dnssd::IBackend> backend, LogSink log)
    : m_backend(std::move(backend)),
      m_log(log ? std::move(log) : [](const std::string& text) { std::cout << text << std::endl; })
{
}

CMacBonjour::~CMacBonjour()
{
    // Once the backend's operations are cancelled nothing is posted any more.
    std::vector<dnssd::Handle> handles;
    {
        // Handles are collected and the tables cleared under m_tables, then cancelled outside it,
        // so the backend is never called with that lock held.
        std::lock_guard<std::mutex> lock(m_tables);
        for (const auto& [type, browse] : m_browses)
            handles.push_back(browse.handle);
        for (const auto& [name, resolve] : m_resolves)
            handles.push_back(resolve.handle);
        for (const auto& [name, handle] : m_registrations)
            handles.push_back(handle);
        m_browses.clear();
        m_resolves.clear();
        m_registrations.clear();
        m_listeners.clear();
    }
    if (m_backend)
        for (const dnssd::Handle handle : handles)
            if (handle)
                m_backend->cancel(handle);
    {
        // Setting m_stop under the queue mutex makes post drop later events, and the notify makes
        // handleEvents return.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_stop = true;
    }
    m_queueChanged.notify_all();
    std::thread thread;
    {
        // The thread is moved out under m_threadMutex and joined after that mutex is released.
        std::lock_guard<std::mutex> lock(m_threadMutex);
        thread = std::move(m_thread);
    }
    if (thread.joinable())
        thread.join();
}

std::string CMacBonjour::registerService(const std::string& type, const std::string& domain,
                                         const std::string& extra, int port,
                                         const std::map<std::string, std::string>& txt)
{
    // An inert service registers nothing and answers an empty name.
    if (!m_backend)
        return {};
    if (port < 0 || port > 65535) {
        m_log("cannot register " + type + ": port " + std::to_string(port) + " is out of range");
        return {};
    }
    const std::string name = randomUuid();
    const dnssd::Handle handle = m_backend->registerService(
        type, name, static_cast<std::uint16_t>(port), txt,
        [this, name, type](dnssd::RegisterStatus status, const std::string& now, const std::string& why) {
            // On a rename, the stored registration takes the new name, so unregisterService finds
            // it by the name the service now has.
            if (status == dnssd::RegisterStatus::kRenamed) {
                std::lock_guard<std::mutex> lock(m_tables);
                for (auto& registration : m_registrations)
                    if (registration.first == name)
                        registration.first = now;
            }
            onRegisterReply(status, now, type, why);
        });
    if (!handle) {
        m_log("cannot register " + type + ": the type, the TXT record or the service refused it");
        return {};
    }
    dnssd::Handle oldest = 0;
    {
        std::lock_guard<std::mutex> lock(m_tables);
        m_registrations.emplace_back(name, handle);
        // Keeps at most kMaxRegistrations. The 17th registration evicts the oldest, whose handle
        // is cancelled once the lock is released.
        if (m_registrations.size() > kMaxRegistrations) {
            oldest = m_registrations.front().second;
            m_registrations.erase(m_registrations.begin());
        }
    }
    if (oldest)
        m_backend->cancel(oldest);
    return name;
}

void CMacBonjour::onRegisterReply(dnssd::RegisterStatus status, const std::string& name, const std::string& type,
                                  const std::string& why)
{
    // The type is expected to end with a dot: name "abc" and type "_ws._tcp." give
    // "abc._ws._tcp.local.: ".
    std::string line = "Got a reply for service " + name + "." + type + "local.: ";
    switch (status) {
    case dnssd::RegisterStatus::kRegistered:
        line += "Name now registered and active";
        break;
    case dnssd::RegisterStatus::kRenamed:
        line += "Name in use, please choose another; now registered as " + name;
        break;
    case dnssd::RegisterStatus::kFailed:
        line += "Error " + why;
        break;
    }
    m_log(line);
}

int CMacBonjour::unregisterService(const std::string& name)
{
    dnssd::Handle handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_tables);
        auto found = std::find_if(m_registrations.begin(), m_registrations.end(),
                                  [&](const auto& registration) { return registration.first == name; });
        // An unknown name falls back to the latest registration. With no registrations nothing is
        // cancelled, yet the answer is still 1.
        if (found == m_registrations.end() && !m_registrations.empty())
            found = std::prev(m_registrations.end());
        if (found != m_registrations.end()) {
            handle = found->second;
            m_registrations.erase(found);
        }
    }
    if (handle && m_backend)
        m_backend->cancel(handle);
    return 1;
}

int CMacBonjour::browse(const std::string& type, const std::string& domain, const std::string& extra,
                        Listener listener)
{
    std::uint64_t generation = 0;
    std::vector<dnssd::Handle> replaced;
    {
        std::lock_guard<std::mutex> lock(m_tables);
        // The listener is stored even by an inert service, so getListeners returns it although no
        // event will ever arrive.
        m_listeners[type] = std::move(listener);
        if (!m_backend)
            return 1;
        const auto old = m_browses.find(type);
        if (old != m_browses.end())
            replaced.push_back(old->second.handle);
        // Resolves started under the old browse are cancelled as well; their events would carry
        // the old browse generation and be dropped anyway.
        for (auto it = m_resolves.begin(); it != m_resolves.end();) {
            if (it->second.type == type) {
                replaced.push_back(it->second.handle);
                it = m_resolves.erase(it);
            } else {
                ++it;
            }
        }
        generation = ++m_lastGeneration;
        // The entry is made with handle 0 before the backend call, so events posted while that
        // call runs already find their generation current.
        m_browses[type] = Browse{generation, 0};
    }
    for (const dnssd::Handle handle : replaced)
        if (handle)
            m_backend->cancel(handle);
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        // Started lazily by the first browse; m_threadMutex keeps two concurrent browses from both
        // starting it.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { handleEvents(); });
    }
    const dnssd::Handle handle = m_backend->browse(type, [this, type, generation](bool added, const std::string& name) {
        Event event;
        event.kind = added ? Event::Kind::kAdded : Event::Kind::kRemoved;
        event.type = type;
        event.browse = generation;
        event.name = name;
        post(std::move(event));
    });
    // A refused browse is logged, but its entry stays with handle 0; cancels skip that handle and
    // no events arrive.
    if (!handle)
        m_log("cannot browse " + type);
    bool stale = false;
    {
        std::lock_guard<std::mutex> lock(m_tables);
        const auto found = m_browses.find(type);
        // Stores the handle only if no other browse or stopBrowse of the type ran meanwhile.
        // Otherwise nothing refers to the new browse, so it is cancelled here.
        if (found != m_browses.end() && found->second.generation == generation)
            found->second.handle = handle;
        else
            stale = true;
    }
    if (stale && handle)
        m_backend->cancel(handle);
    return 1;
}

int CMacBonjour::stopBrowse(const std::string& type, const std::string& domain)
{
    std::vector<dnssd::Handle> handles;
    {
        std::lock_guard<std::mutex> lock(m_tables);
        m_listeners.erase(type);
        const auto found = m_browses.find(type);
        if (found != m_browses.end()) {
            handles.push_back(found->second.handle);
            m_browses.erase(found);
        }
        for (auto it = m_resolves.begin(); it != m_resolves.end();) {
            if (it->second.type == type) {
                handles.push_back(it->second.handle);
                it = m_resolves.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (m_backend)
        for (const dnssd::Handle handle : handles)
            if (handle)
                m_backend->cancel(handle);
    // A listener call that began before the erase ends before we return
    // (unless the listener itself stops its browse).
    if (std::this_thread::get_id() != m_threadId) {
        std::lock_guard<std::mutex> calling(m_calling);
    }
    return 1;
}

Listener CMacBonjour::getListeners(const std::string& type)
{
    std::lock_guard<std::mutex> lock(m_tables);
    const auto found = m_listeners.find(type);
    // A missing or empty listener comes back as a no-op, so callers can invoke the result without
    // checking it.
    if (found == m_listeners.end() || !found->second)
        return [](Service) {};
    return found->second;
}

void CMacBonjour::post(Event event)
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Once stopped, events are dropped, because the listener thread no longer drains the
        // queue.
        if (m_stop)
            return;
        // While the queue holds kMaxQueuedEvents, new events are dropped. Only the first overflow
        // is logged, since the flag is never cleared.
        if (m_queue.size() >= kMaxQueuedEvents) {
            if (!m_overflowLogged)
                m_log("network discovery: too many service events, some are dropped");
            m_overflowLogged = true;
            return;
        }
        m_queue.push_back(std::move(event));
    }
    m_queueChanged.notify_one();
}

void CMacBonjour::handleEvents()
{
    // Recorded so that stopBrowse can tell when it runs on this thread.
    m_threadId = std::this_thread::get_id();
    for (;;) {
        Event event;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            // Wakes on a new event or on stop, or at the latest after kPass. m_stop is checked
            // first, so events still queued at stop are discarded.
            m_queueChanged.wait_for(lock, kPass, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                return;
            if (m_queue.empty())
                continue;
            event = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Handled outside the queue mutex, so backend callbacks can keep posting while a listener
        // runs.
        if (event.kind == Event::Kind::kResolved)
            onResolveReply(event);
        else
            onBrowseReply(event);
    }
}

bool CMacBonjour::browseCurrent(const std::string& type, std::uint64_t browse) const
{
    // The caller must hold m_tables. A browse is current only while its type still maps to the
    // same generation, so a new browse or a stopBrowse makes older events stale.
    const auto found = m_browses.find(type);
    return found != m_browses.end() && found->second.generation == browse;
}

void CMacBonjour::cancelResolve(const std::string& name)
{
    dnssd::Handle handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_tables);
        const auto found = m_resolves.find(name);
        if (found == m_resolves.end())
            return;
        handle = found->second.handle;
        // Erasing the entry makes a late reply of this resolve fail the lookup in onResolveReply.
        m_resolves.erase(found);
    }
    if (handle)
        m_backend->cancel(handle);
}

void CMacBonjour::onBrowseReply(const Event& event)
{
    // A removal counts only for a known service of the current browse. The entry stays in
    // m_services marked 2, so service() still answers it.
    if (event.kind == Event::Kind::kRemoved) {
        Service copy;
        {
            std::lock_guard<std::mutex> lock(m_tables);
            const auto found = m_services.find(event.name);
            if (!browseCurrent(event.type, event.browse) || found == m_services.end())
                return;
            found->second.event = 2;
            copy = found->second;
        }
        cancelResolve(event.name);
        callListener(event.type, event.browse, copy);
        return;
    }
    std::uint64_t generation = 0;
    dnssd::Handle replaced = 0;
    {
        std::lock_guard<std::mutex> lock(m_tables);
        if (!browseCurrent(event.type, event.browse))
            return;
        // Only a new name can hit the limit; the first removed entry in name order is erased to
        // make room for it.
        if (!m_services.count(event.name) && m_services.size() >= kMaxServices) {
            // The table is full: a removed service gives way, else the new one is dropped.
            const auto removed = std::find_if(m_services.begin(), m_services.end(),
                                              [](const auto& entry) { return entry.second.event == 2; });
            if (removed == m_services.end()) {
                m_log("network discovery: too many services, " + event.name + " is ignored");
                return;
            }
            m_services.erase(removed);
        }
        Service& service = m_services[event.name];
        service.type = event.type;
        service.event = 1;
        const auto old = m_resolves.find(event.name);
        if (old != m_resolves.end())
            replaced = old->second.handle;
        // A fresh generation supersedes any earlier resolve of the name, whose handle is cancelled
        // below.
        generation = ++m_lastGeneration;
        m_resolves[event.name] = Resolve{generation, 0, event.type};
    }
    if (replaced)
        m_backend->cancel(replaced);
    const std::string type = event.type;
    const std::uint64_t browse = event.browse;
    const dnssd::Handle handle = m_backend->resolve(
        type, event.name, [this, type, browse, generation](const dnssd::Resolution& resolution) {
            Event resolved;
            resolved.kind = Event::Kind::kResolved;
            resolved.type = type;
            resolved.browse = browse;
            // The event takes its name from the resolution, and onResolveReply accepts it only if
            // that name is a key in m_resolves.
            resolved.name = resolution.name;
            resolved.resolve = generation;
            resolved.resolution = resolution;
            post(std::move(resolved));
        });
    bool stale = false;
    {
        std::lock_guard<std::mutex> lock(m_tables);
        const auto found = m_resolves.find(event.name);
        // The same handoff as in browse: if the resolve was replaced meanwhile, or erased by
        // stopBrowse or a removal, its new handle is cancelled.
        if (found != m_resolves.end() && found->second.generation == generation)
            found->second.handle = handle;
        else
            stale = true;
    }
    if (stale && handle)
        m_backend->cancel(handle);
}

// Accepts a resolution only while both its resolve and its browse generations are current. A wire
// record shorter than two bytes cannot hold a length byte plus any text.
void CMacBonjour::onResolveReply(const Event& event)
{
    // A resolution without TXT data is not reported.
    if (event.resolution.txt.size() < 2)
        return;
    Service copy;
    {
        std::lock_guard<std::mutex> lock(m_tables);
        const auto resolve = m_resolves.find(event.name);
        if (resolve == m_resolves.end() || resolve->second.generation != event.resolve ||
            !browseCurrent(event.type, event.browse))
            return;
        // operator[] recreates the entry if it was evicted meanwhile. The record is overwritten,
        // and event returns to 1 even after a removal.
        Service& service = m_services[event.name];
        service.host = event.resolution.host;
        service.name = event.name;
        service.port = event.resolution.port;
        service.TXT = parseTxtRecord(event.resolution.txt);
        service.address = event.resolution.address;
        service.addresses = {service.address};
        service.event = 1;
        copy = service;
    }
    callListener(event.type, event.browse, copy);
}

void CMacBonjour::callListener(const std::string& type, std::uint64_t browse, const Service& service)
{
    // m_calling is held across the lookup and the call, which is what stopBrowse waits on. The
    // listener is copied so that m_tables is released before it runs, which lets it call browse or
    // stopBrowse.
    std::lock_guard<std::mutex> calling(m_calling);
    Listener listener;
    {
        std::lock_guard<std::mutex> lock(m_tables);
        const auto found = m_listeners.find(type);
        if (!browseCurrent(type, browse) || found == m_listeners.end() || !found->second)
            return;
        listener = found->second;
    }
    // Exceptions are logged and swallowed, so a failing listener does not end the listener thread.
    try {
        listener(service);
    } catch (const std::exception& e) {
        m_log(std::string("network discovery: a listener of ") + type + " failed: " + e.what());
    } catch (...) {
        m_log("network discovery: a listener of " + type + " failed");
    }
}

std::map<std::string, std::string> CMacBonjour::parseTxtRecord(const std::string& record)
{
    std::map<std::string, std::string> entries;
    std::size_t at = 0;
    std::size_t strings = 0;
    // Each string is a length byte followed by that many bytes. Parsing stops after kMaxTxtStrings
    // strings, or at a length that runs past the end.
    while (at < record.size() && strings < dnssd::kMaxTxtStrings) {
        const std::size_t length = static_cast<unsigned char>(record[at]);
        if (at + 1 + length > record.size())
            break;
        const std::string text = record.substr(at + 1, length);
        at += 1 + length;
        ++strings;
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key, value;
        // A length byte of 5 followed by "k=v=w" gives key "k" and value "vw"; the string "=x"
        // gives the empty key.
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (static_cast<unsigned char>(c) < 32 || (i > equals && c == '='))
                continue;
            if (i < equals)
                key += c;
            else if (i > equals)
                value += c;
        }
        // A repeated key overwrites the earlier value.
        entries[key] = value;
    }
    return entries;
}

}  // namespace NBonjour
