#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// Our own layer over DNS service discovery: register a service, browse a
// service type, resolve an instance. A backend (Avahi or the simulated one
// over a folder) implements IBackend and delivers every event on a thread of
// its own.
namespace dnssd {

// Bounds of everything that comes from the network or from another process.
constexpr std::size_t kMaxNameBytes = 63;    // an instance name (one DNS label)
constexpr std::size_t kMaxTypeBytes = 63;    // a service type such as "_ws._tcp"
constexpr std::size_t kMaxHostBytes = 255;   // a host name
constexpr std::size_t kMaxTxtBytes = 2048;   // a whole TXT record in wire form
constexpr std::size_t kMaxTxtStrings = 64;   // strings of one TXT record
constexpr std::size_t kMaxServices = 256;    // services one browse keeps track of
constexpr std::size_t kMaxRegisterTxtBytes = 1024;  // the TXT record of a registration

using TxtMap = std::map<std::string, std::string>;
using LogSink = std::function<void(const std::string&)>;

// An operation: 0 is never a valid handle (a refused operation answers 0).
using Handle = std::uint64_t;

enum class RegisterStatus {
    kRegistered,  // announced under the name given
    kRenamed,     // the name was in use: announced under the name given now
    kFailed,      // not announced (the text says why)
};

// A resolution of one instance. Every text is bounded; txt is the TXT record
// in wire form (strings of a length byte and that many bytes), cut to
// kMaxTxtBytes and kMaxTxtStrings; an empty TXT record is one zero byte.
struct Resolution {
    std::string name;
    std::string host;     // target host name
    std::string address;  // IPv4 address text of the host, empty when none
    std::uint16_t port = 0;
    std::string txt;
};

using RegisterCallback = std::function<void(RegisterStatus status, const std::string& name, const std::string& why)>;
using BrowseCallback = std::function<void(bool added, const std::string& name)>;
using ResolveCallback = std::function<void(const Resolution& resolution)>;

// The operations. Types are given with or without the trailing dot
// ("_ws._tcp." and "_ws._tcp" are the same type); the domain is "local.".
// Callbacks run on the backend's own thread, one at a time, and must not
// block: they may call the backend (cancel included).
class IBackend {
public:
    virtual ~IBackend() = default;

    // Announces a service until cancel; 0 when refused at once (invalid
    // type, name, TXT map, or no daemon). The callback tells the outcome.
    virtual Handle registerService(const std::string& type, const std::string& name, std::uint16_t port,
                                   const TxtMap& txt, RegisterCallback callback) = 0;
    // Replaces the TXT record of a registration; false when refused.
    virtual bool updateTxt(Handle registration, const TxtMap& txt) = 0;
    // Moves a registration to another port while it stays announced, so that
    // browsers see an update rather than a removal; false when refused. Avahi
    // cannot (a new port withdraws the service first) and refuses.
    virtual bool updatePort(Handle /*registration*/, std::uint16_t /*port*/) { return false; }
    // Reports every instance of the type that appears (added true) and
    // disappears (added false), each name once until it is removed.
    virtual Handle browse(const std::string& type, BrowseCallback callback) = 0;
    // Reports the resolution of the instance now and on every later change.
    virtual Handle resolve(const std::string& type, const std::string& name, ResolveCallback callback) = 0;
    // Ends an operation (a registration is withdrawn). Once it returns, the
    // operation's callback is not running and is never called again; from
    // inside a callback, no later call follows the running one.
    virtual void cancel(Handle handle) = 0;
};

// The type without its trailing dot; empty when it is not a valid service
// type ("_name._tcp" or "_name._udp", at most kMaxTypeBytes).
std::string normalType(const std::string& type);
// An instance name we accept: 1 to kMaxNameBytes bytes, none below 32.
bool validName(const std::string& name);
// The TXT record in wire form of the map's "key=value" strings in key order;
// false when a string exceeds 255 bytes, a key is empty or holds "=", or the
// record exceeds maxBytes. An empty map gives one zero byte.
bool makeTxtRecord(const TxtMap& txt, std::size_t maxBytes, std::string& record);
// The record cut to the bounds: whole strings only, at most kMaxTxtStrings
// strings and kMaxTxtBytes bytes; a length that overruns the end ends it.
std::string boundTxtRecord(const std::string& record);

// The environment variable that selects the simulated backend: a folder.
constexpr const char* kSimulatedEnvironment = "ONDARA_SIMULATED_DNSSD";

// The backend of this process: the simulated one when kSimulatedEnvironment
// names a folder, otherwise Avahi. nullptr when none can work; why says why.
std::unique_ptr<IBackend> openDefaultBackend(std::string& why, LogSink log = {});

}  // namespace dnssd
