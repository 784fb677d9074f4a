#include "net/platform/AvahiDnsSd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <iostream>
#include <set>
#include <utility>

namespace dnssd {

namespace {

// Set while this thread runs one of our Avahi callbacks (on the poll thread,
// which then holds the poll's lock).
thread_local bool t_inAvahiCallback = false;

class CallbackScope {
public:
    CallbackScope() : m_saved(t_inAvahiCallback) { t_inAvahiCallback = true; }
    ~CallbackScope() { t_inAvahiCallback = m_saved; }

private:
    bool m_saved;
};

// The poll's lock, unless this thread runs a callback and holds it already.
class PollLock {
public:
    explicit PollLock(AvahiThreadedPoll* poll) : m_poll(t_inAvahiCallback ? nullptr : poll)
    {
        if (m_poll)
            avahi_threaded_poll_lock(m_poll);
    }
    ~PollLock()
    {
        if (m_poll)
            avahi_threaded_poll_unlock(m_poll);
    }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

private:
    AvahiThreadedPoll* m_poll;
};

constexpr int kMaxRenames = 10;

std::string boundedText(const char* text, std::size_t max)
{
    if (!text)
        return {};
    std::string out;
    for (std::size_t i = 0; text[i] && i <= max; ++i)
        out.push_back(text[i]);
    return out.size() > max ? std::string() : out;
}

class AvahiBackend final : public IBackend {
public:
    AvahiBackend(LogSink log) : m_log(std::move(log)) {}

    ~AvahiBackend() override
    {
        if (m_poll)
            avahi_threaded_poll_stop(m_poll);
        for (auto& [handle, op] : m_ops)
            release(*op);
        m_ops.clear();
        if (m_client)
            avahi_client_free(m_client);
        if (m_poll)
            avahi_threaded_poll_free(m_poll);
    }

    bool open(std::string& why)
    {
        m_poll = avahi_threaded_poll_new();
        if (!m_poll) {
            why = "cannot create the Avahi poll";
            return false;
        }
        int error = 0;
        m_client = avahi_client_new(avahi_threaded_poll_get(m_poll), AvahiClientFlags(0), &AvahiBackend::onClient,
                                    this, &error);
        if (!m_client) {
            why = std::string("Avahi: ") + avahi_strerror(error);
            return false;
        }
        if (avahi_threaded_poll_start(m_poll) < 0) {
            why = "cannot start the Avahi poll thread";
            return false;
        }
        return true;
    }

    Handle registerService(const std::string& type, const std::string& name, std::uint16_t port, const TxtMap& txt,
                           RegisterCallback callback) override
    {
        const std::string normal = normalType(type);
        std::string record;
        if (normal.empty() || !validName(name) || !callback || !makeTxtRecord(txt, kMaxRegisterTxtBytes, record))
            return 0;
        PollLock lock(m_poll);
        auto op = makeOp(Kind::kRegistration, normal);
        op->name = name;
        op->port = port;
        op->txt = toStringList(txt, record);
        op->onRegister = std::move(callback);
        op->group = avahi_entry_group_new(m_client, &AvahiBackend::onGroup, op.get());
        if (!op->group || !publish(*op)) {
            release(*op);
            return 0;
        }
        const Handle handle = op->handle;
        m_ops[handle] = std::move(op);
        return handle;
    }

    bool updateTxt(Handle handle, const TxtMap& txt) override
    {
        std::string record;
        if (!makeTxtRecord(txt, kMaxRegisterTxtBytes, record))
            return false;
        PollLock lock(m_poll);
        const auto found = m_ops.find(handle);
        if (found == m_ops.end() || found->second->kind != Kind::kRegistration)
            return false;
        Op& op = *found->second;
        avahi_string_list_free(op.txt);
        op.txt = toStringList(txt, record);
        return avahi_entry_group_update_service_txt_strlst(op.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                           AvahiPublishFlags(0), op.name.c_str(), op.type.c_str(),
                                                           nullptr, op.txt) == AVAHI_OK;
    }

    Handle browse(const std::string& type, BrowseCallback callback) override
    {
        const std::string normal = normalType(type);
        if (normal.empty() || !callback)
            return 0;
        PollLock lock(m_poll);
        auto op = makeOp(Kind::kBrowse, normal);
        op->onBrowse = std::move(callback);
        op->browser = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, normal.c_str(), nullptr,
                                                AvahiLookupFlags(0), &AvahiBackend::onBrowse, op.get());
        if (!op->browser) {
            m_log(std::string("Avahi: cannot browse ") + normal + ": " + avahi_strerror(avahi_client_errno(m_client)));
            return 0;
        }
        const Handle handle = op->handle;
        m_ops[handle] = std::move(op);
        return handle;
    }

    Handle resolve(const std::string& type, const std::string& name, ResolveCallback callback) override
    {
        const std::string normal = normalType(type);
        if (normal.empty() || !validName(name) || !callback)
            return 0;
        PollLock lock(m_poll);
        auto op = makeOp(Kind::kResolve, normal);
        op->name = name;
        op->onResolve = std::move(callback);
        op->resolver = avahi_service_resolver_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.c_str(),
                                                  normal.c_str(), nullptr, AVAHI_PROTO_INET, AvahiLookupFlags(0),
                                                  &AvahiBackend::onResolve, op.get());
        if (!op->resolver)
            return 0;
        const Handle handle = op->handle;
        m_ops[handle] = std::move(op);
        return handle;
    }

    void cancel(Handle handle) override
    {
        // Under the poll's lock no callback runs; freed objects call no more.
        PollLock lock(m_poll);
        const auto found = m_ops.find(handle);
        if (found == m_ops.end())
            return;
        release(*found->second);
        m_ops.erase(found);
    }

private:
    enum class Kind { kRegistration, kBrowse, kResolve };
    struct Op {
        AvahiBackend* self = nullptr;
        Handle handle = 0;
        Kind kind = Kind::kBrowse;
        std::string type;
        std::string name;
        std::uint16_t port = 0;
        AvahiStringList* txt = nullptr;
        int renames = 0;
        AvahiEntryGroup* group = nullptr;
        AvahiServiceBrowser* browser = nullptr;
        AvahiServiceResolver* resolver = nullptr;
        RegisterCallback onRegister;
        BrowseCallback onBrowse;
        ResolveCallback onResolve;
        // Browse: the interfaces and protocols that announce each name.
        std::map<std::string, std::set<std::pair<int, int>>> seen;
    };

    std::unique_ptr<Op> makeOp(Kind kind, const std::string& type)
    {
        auto op = std::make_unique<Op>();
        op->self = this;
        op->handle = ++m_lastHandle;
        op->kind = kind;
        op->type = type;
        return op;
    }

    static AvahiStringList* toStringList(const TxtMap& txt, const std::string& record)
    {
        AvahiStringList* list = nullptr;
        if (!txt.empty() && avahi_string_list_parse(record.data(), record.size(), &list) != 0)
            list = nullptr;
        return list;
    }

    void release(Op& op)
    {
        if (op.group)
            avahi_entry_group_free(op.group);
        if (op.browser)
            avahi_service_browser_free(op.browser);
        if (op.resolver)
            avahi_service_resolver_free(op.resolver);
        if (op.txt)
            avahi_string_list_free(op.txt);
        op.group = nullptr;
        op.browser = nullptr;
        op.resolver = nullptr;
        op.txt = nullptr;
    }

    // Adds the service to the group and commits it, taking another name
    // while the name collides with a local service.
    bool publish(Op& op)
    {
        for (;;) {
            const int result = avahi_entry_group_add_service_strlst(
                op.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), op.name.c_str(), op.type.c_str(),
                nullptr, nullptr, op.port, op.txt);
            if (result == AVAHI_ERR_COLLISION && op.renames < kMaxRenames) {
                rename(op);
                continue;
            }
            if (result != AVAHI_OK || avahi_entry_group_commit(op.group) != AVAHI_OK) {
                m_log(std::string("Avahi: cannot register ") + op.name + ": " + avahi_strerror(result));
                return false;
            }
            return true;
        }
    }

    static void rename(Op& op)
    {
        char* other = avahi_alternative_service_name(op.name.c_str());
        op.name = boundedText(other, kMaxNameBytes);
        avahi_free(other);
        ++op.renames;
    }

    static void call(const std::function<void()>& work, const LogSink& log)
    {
        try {
            work();
        } catch (const std::exception& e) {
            log(std::string("Avahi: a callback failed: ") + e.what());
        } catch (...) {
            log("Avahi: a callback failed");
        }
    }

    static void onClient(AvahiClient* client, AvahiClientState state, void* data)
    {
        CallbackScope scope;
        auto* self = static_cast<AvahiBackend*>(data);
        if (state == AVAHI_CLIENT_FAILURE)
            self->m_log(std::string("Avahi: the daemon connection failed: ") +
                        avahi_strerror(avahi_client_errno(client)));
    }

    static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data)
    {
        CallbackScope scope;
        Op& op = *static_cast<Op*>(data);
        if (!op.group)
            op.group = group;  // the first report comes from within avahi_entry_group_new
        const RegisterCallback callback = op.onRegister;
        const LogSink log = op.self->m_log;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: {
            const RegisterStatus status = op.renames > 0 ? RegisterStatus::kRenamed : RegisterStatus::kRegistered;
            const std::string name = op.name;
            call([&] { callback(status, name, {}); }, log);
            break;
        }
        case AVAHI_ENTRY_GROUP_COLLISION:
            if (op.renames >= kMaxRenames) {
                const std::string name = op.name;
                call([&] { callback(RegisterStatus::kFailed, name, "Name in use, please choose another"); }, log);
                break;
            }
            rename(op);
            avahi_entry_group_reset(op.group);
            if (!op.self->publish(op)) {
                const std::string name = op.name;
                call([&] { callback(RegisterStatus::kFailed, name, "cannot register again"); }, log);
            }
            break;
        case AVAHI_ENTRY_GROUP_FAILURE: {
            const std::string name = op.name;
            const std::string why = avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)));
            call([&] { callback(RegisterStatus::kFailed, name, why); }, log);
            break;
        }
        default:
            break;
        }
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char*, const char*,
                         AvahiLookupResultFlags, void* data)
    {
        CallbackScope scope;
        Op& op = *static_cast<Op*>(data);
        if (event == AVAHI_BROWSER_FAILURE) {
            op.self->m_log("Avahi: browsing " + op.type + " failed");
            return;
        }
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
            return;
        const std::string instance = boundedText(name, kMaxNameBytes);
        if (!validName(instance))
            return;
        const std::pair<int, int> where(interface, protocol);
        const BrowseCallback callback = op.onBrowse;
        const LogSink log = op.self->m_log;
        if (event == AVAHI_BROWSER_NEW) {
            auto found = op.seen.find(instance);
            if (found == op.seen.end()) {
                if (op.seen.size() >= kMaxServices)
                    return;
                op.seen[instance].insert(where);
                call([&] { callback(true, instance); }, log);
            } else {
                found->second.insert(where);
            }
            return;
        }
        const auto found = op.seen.find(instance);
        if (found == op.seen.end())
            return;
        found->second.erase(where);
        if (found->second.empty()) {
            op.seen.erase(found);
            call([&] { callback(false, instance); }, log);
        }
    }

    static void onResolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                          const char*, const char*, const char*, const char* host, const AvahiAddress* address,
                          uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* data)
    {
        CallbackScope scope;
        Op& op = *static_cast<Op*>(data);
        if (event != AVAHI_RESOLVER_FOUND)
            return;
        Resolution resolution;
        resolution.name = op.name;
        resolution.host = boundedText(host, kMaxHostBytes);
        if (address && address->proto == AVAHI_PROTO_INET) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            if (avahi_address_snprint(text, sizeof text, address))
                resolution.address = text;
        }
        resolution.port = port;
        std::string record(kMaxTxtBytes, '\0');
        record.resize(avahi_string_list_serialize(txt, record.data(), record.size()));
        resolution.txt = boundTxtRecord(record);
        if (resolution.txt.empty())
            resolution.txt.push_back('\0');
        const ResolveCallback callback = op.onResolve;
        call([&] { callback(resolution); }, op.self->m_log);
    }

    const LogSink m_log;
    AvahiThreadedPoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    // Guarded by the poll's lock.
    Handle m_lastHandle = 0;
    std::map<Handle, std::unique_ptr<Op>> m_ops;
};

}  // namespace

std::unique_ptr<IBackend> openAvahiBackend(std::string& why, LogSink log)
{
    if (!log)
        log = [](const std::string& text) { std::cout << text << std::endl; };
    auto backend = std::make_unique<AvahiBackend>(std::move(log));
    if (!backend->open(why))
        return nullptr;
    return backend;
}

}  // namespace dnssd
