#include "net/platform/SimulatedDnsSd.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace dnssd {

namespace {

constexpr const char* kMagic = "ondara-dnssd 1";
constexpr const char* kSuffix = ".svc";

bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& value)
{
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= max;
}

// Alive unless the process is gone or a zombie.
bool processAlive(long pid)
{
    if (pid <= 0)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (stat && std::getline(stat, line)) {
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return false;
    }
    return true;
}

bool readBounded(const std::filesystem::path& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text.assign(kMaxSimulatedFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text.size() <= kMaxSimulatedFileBytes;
}

// Set while this thread runs a callback of a simulated backend.
thread_local bool t_inSimulatedCallback = false;

class SimulatedBackend final : public IBackend {
public:
    explicit SimulatedBackend(const SimulatedOptions& options)
        : m_folder(options.folder),
          m_period(std::clamp(options.period, std::chrono::milliseconds(1), std::chrono::milliseconds(5000))),
          m_pid(options.pid > 0 ? options.pid : static_cast<long>(::getpid())),
          m_log(options.log ? options.log : [](const std::string& text) { std::cout << text << std::endl; })
    {
        std::random_device random;
        m_tag = std::to_string(random()) + std::to_string(random());
        m_thread = std::thread([this] { run(); });
    }

    ~SimulatedBackend() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        std::error_code ignored;
        for (const auto& [handle, registration] : m_registrations)
            std::filesystem::remove(registration.path, ignored);
    }

    Handle registerService(const std::string& type, const std::string& name, std::uint16_t port, const TxtMap& txt,
                           RegisterCallback callback) override
    {
        SimulatedRecord record;
        record.type = normalType(type);
        record.name = name;
        record.port = port;
        record.pid = m_pid;
        if (record.type.empty() || !validName(name) || !makeTxtRecord(txt, kMaxRegisterTxtBytes, record.txt))
            return 0;
        // A name that a live registration of the type holds takes a number.
        RegisterStatus status = RegisterStatus::kRegistered;
        const std::vector<SimulatedRecord> present = scan();
        for (int number = 2; number < 100; ++number) {
            const bool taken = std::any_of(present.begin(), present.end(), [&](const SimulatedRecord& other) {
                return other.type == record.type && other.name == record.name;
            });
            if (!taken)
                break;
            const std::string suffix = " #" + std::to_string(number);
            record.name = name.substr(0, kMaxNameBytes - suffix.size()) + suffix;
            status = RegisterStatus::kRenamed;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        const Handle handle = ++m_lastHandle;
        const std::filesystem::path path =
            m_folder / (std::to_string(m_pid) + "-" + m_tag + "-" + std::to_string(handle) + kSuffix);
        std::string why;
        if (!write(path, record, why)) {
            m_log("simulated DNS-SD: " + why);
            return 0;
        }
        m_registrations[handle] = Registration{path, record};
        m_pending.push_back({handle, [callback, status, name = record.name] { callback(status, name, {}); }});
        m_wakeUp = true;
        m_wake.notify_all();
        return handle;
    }

    bool updateTxt(Handle handle, const TxtMap& txt) override
    {
        std::string record;
        if (!makeTxtRecord(txt, kMaxRegisterTxtBytes, record))
            return false;
        return update(handle, [&record](SimulatedRecord& registered) { registered.txt = record; });
    }

    // The file is replaced in one rename: a browser never finds it missing.
    bool updatePort(Handle handle, std::uint16_t port) override
    {
        return update(handle, [port](SimulatedRecord& registered) { registered.port = port; });
    }

    Handle browse(const std::string& type, BrowseCallback callback) override
    {
        const std::string normal = normalType(type);
        if (normal.empty() || !callback)
            return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        const Handle handle = ++m_lastHandle;
        m_browses[handle] = Browse{normal, std::move(callback), {}};
        m_wakeUp = true;
        m_wake.notify_all();
        return handle;
    }

    Handle resolve(const std::string& type, const std::string& name, ResolveCallback callback) override
    {
        const std::string normal = normalType(type);
        if (normal.empty() || !validName(name) || !callback)
            return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        const Handle handle = ++m_lastHandle;
        m_resolves[handle] = Resolve{normal, name, std::move(callback), false, {}};
        m_wakeUp = true;
        m_wake.notify_all();
        return handle;
    }

    void cancel(Handle handle) override
    {
        std::filesystem::path withdrawn;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_browses.erase(handle);
            m_resolves.erase(handle);
            const auto found = m_registrations.find(handle);
            if (found != m_registrations.end()) {
                withdrawn = found->second.path;
                m_registrations.erase(found);
            }
            m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                           [handle](const Delivery& delivery) { return delivery.handle == handle; }),
                            m_pending.end());
        }
        if (!withdrawn.empty()) {
            std::error_code ignored;
            std::filesystem::remove(withdrawn, ignored);
        }
        // Wait for a callback that runs now, unless it is the caller.
        if (!t_inSimulatedCallback) {
            std::lock_guard<std::mutex> calling(m_calling);
        }
    }

private:
    struct Registration {
        std::filesystem::path path;
        SimulatedRecord record;
    };
    struct Browse {
        std::string type;
        BrowseCallback callback;
        std::set<std::string> known;
    };
    struct Resolve {
        std::string type;
        std::string name;
        ResolveCallback callback;
        bool reported;
        Resolution last;
    };
    struct Delivery {
        Handle handle;
        std::function<void()> call;
    };

    // Changes a registration's record and writes it again.
    template <class Change>
    bool update(Handle handle, Change change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_registrations.find(handle);
        if (found == m_registrations.end())
            return false;
        change(found->second.record);
        std::string why;
        if (!write(found->second.path, found->second.record, why)) {
            m_log("simulated DNS-SD: " + why);
            return false;
        }
        m_wakeUp = true;
        m_wake.notify_all();
        return true;
    }

    bool write(const std::filesystem::path& path, const SimulatedRecord& record, std::string& why)
    {
        const std::filesystem::path temporary = path.string() + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << formatSimulatedRecord(record);
            if (!out.flush()) {
                why = "cannot write " + temporary.string();
                return false;
            }
        }
        std::error_code error;
        std::filesystem::rename(temporary, path, error);
        if (error) {
            why = "cannot write " + path.string() + ": " + error.message();
            return false;
        }
        return true;
    }

    // The live registrations in the folder, first file per type and name.
    std::vector<SimulatedRecord> scan() const
    {
        std::vector<std::filesystem::path> paths;
        std::error_code error;
        for (std::filesystem::directory_iterator it(m_folder, error), end; !error && it != end; it.increment(error)) {
            if (paths.size() >= kMaxSimulatedFiles)
                break;
            const std::filesystem::path& path = it->path();
            if (path.extension() == kSuffix)
                paths.push_back(path);
        }
        std::sort(paths.begin(), paths.end());
        std::vector<SimulatedRecord> records;
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& path : paths) {
            std::string text;
            SimulatedRecord record;
            if (!readBounded(path, text) || !parseSimulatedRecord(text, record) || !processAlive(record.pid))
                continue;
            if (seen.insert({record.type, record.name}).second)
                records.push_back(std::move(record));
        }
        return records;
    }

    void run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait_for(lock, m_period, [this] { return m_stop || m_wakeUp; });
                if (m_stop)
                    return;
                m_wakeUp = false;
            }
            pass();
        }
    }

    void pass()
    {
        const std::vector<SimulatedRecord> records = scan();
        std::vector<Delivery> deliveries;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            deliveries.swap(m_pending);
            for (auto& [handle, browse] : m_browses) {
                std::set<std::string> current;
                for (const auto& record : records)
                    if (record.type == browse.type && current.size() < kMaxServices)
                        current.insert(record.name);
                for (const auto& name : browse.known)
                    if (!current.count(name))
                        deliveries.push_back({handle, [callback = browse.callback, name] { callback(false, name); }});
                for (const auto& name : current)
                    if (!browse.known.count(name))
                        deliveries.push_back({handle, [callback = browse.callback, name] { callback(true, name); }});
                browse.known = std::move(current);
            }
            for (auto& [handle, resolve] : m_resolves) {
                const auto& wanted = resolve;
                const auto found = std::find_if(records.begin(), records.end(), [&wanted](const SimulatedRecord& record) {
                    return record.type == wanted.type && record.name == wanted.name;
                });
                if (found == records.end())
                    continue;
                Resolution resolution;
                resolution.name = found->name;
                resolution.host = "localhost";
                resolution.address = "127.0.0.1";
                resolution.port = found->port;
                resolution.txt = found->txt;
                if (resolve.reported && resolution.port == resolve.last.port && resolution.txt == resolve.last.txt)
                    continue;
                resolve.reported = true;
                resolve.last = resolution;
                deliveries.push_back({handle, [callback = resolve.callback, resolution] { callback(resolution); }});
            }
        }
        std::lock_guard<std::mutex> calling(m_calling);
        for (const auto& delivery : deliveries) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_browses.count(delivery.handle) && !m_resolves.count(delivery.handle) &&
                    !m_registrations.count(delivery.handle))
                    continue;
            }
            t_inSimulatedCallback = true;
            try {
                delivery.call();
            } catch (const std::exception& e) {
                m_log(std::string("simulated DNS-SD: a callback failed: ") + e.what());
            } catch (...) {
                m_log("simulated DNS-SD: a callback failed");
            }
            t_inSimulatedCallback = false;
        }
    }

    const std::filesystem::path m_folder;
    const std::chrono::milliseconds m_period;
    const long m_pid;
    const LogSink m_log;
    std::string m_tag;

    std::mutex m_mutex;  // everything below
    std::condition_variable m_wake;
    bool m_wakeUp = false;
    bool m_stop = false;
    Handle m_lastHandle = 0;
    std::map<Handle, Registration> m_registrations;
    std::map<Handle, Browse> m_browses;
    std::map<Handle, Resolve> m_resolves;
    std::vector<Delivery> m_pending;

    std::mutex m_calling;  // held while callbacks run
    std::thread m_thread;
};

}  // namespace

bool parseSimulatedRecord(const std::string& text, SimulatedRecord& record)
{
    record = SimulatedRecord();
    if (text.size() > kMaxSimulatedFileBytes)
        return false;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic)
        return false;
    bool havePid = false, haveType = false, haveName = false, havePort = false;
    std::string txt;
    std::size_t strings = 0;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string key = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        unsigned long long number = 0;
        if (key == "pid") {
            if (!parseNumber(value, 0x7fffffff, number) || number == 0)
                return false;
            record.pid = static_cast<long>(number);
            havePid = true;
        } else if (key == "type") {
            record.type = normalType(value);
            if (record.type.empty())
                return false;
            haveType = true;
        } else if (key == "name") {
            if (!validName(value))
                return false;
            record.name = value;
            haveName = true;
        } else if (key == "port") {
            if (!parseNumber(value, 65535, number))
                return false;
            record.port = static_cast<std::uint16_t>(number);
            havePort = true;
        } else if (key == "txt") {
            // An empty string carries nothing (and is not written either).
            if (value.empty())
                continue;
            if (value.size() % 2 != 0 || value.size() / 2 > 255 || ++strings > kMaxTxtStrings ||
                txt.size() + 1 + value.size() / 2 > kMaxTxtBytes)
                return false;
            txt.push_back(static_cast<char>(value.size() / 2));
            for (std::size_t i = 0; i < value.size(); i += 2) {
                const int high = hexDigitValue(value[i]);
                const int low = hexDigitValue(value[i + 1]);
                if (high < 0 || low < 0)
                    return false;
                txt.push_back(static_cast<char>(high * 16 + low));
            }
        }
    }
    if (!havePid || !haveType || !haveName || !havePort)
        return false;
    record.txt = txt.empty() ? std::string(1, '\0') : txt;
    return true;
}

std::string formatSimulatedRecord(const SimulatedRecord& record)
{
    static const char* const digits = "0123456789abcdef";
    std::string text = std::string(kMagic) + "\n";
    text += "pid " + std::to_string(record.pid) + "\n";
    text += "type " + record.type + "\n";
    text += "name " + record.name + "\n";
    text += "port " + std::to_string(record.port) + "\n";
    std::size_t at = 0;
    while (at < record.txt.size()) {
        const std::size_t length = static_cast<unsigned char>(record.txt[at]);
        if (at + 1 + length > record.txt.size())
            break;
        if (length > 0) {
            text += "txt ";
            for (std::size_t i = at + 1; i < at + 1 + length; ++i) {
                const auto byte = static_cast<unsigned char>(record.txt[i]);
                text += digits[byte >> 4];
                text += digits[byte & 15];
            }
            text += "\n";
        }
        at += 1 + length;
    }
    return text;
}

std::unique_ptr<IBackend> openSimulatedBackend(const SimulatedOptions& options, std::string& why)
{
    std::error_code error;
    std::filesystem::create_directories(options.folder, error);
    if (error || !std::filesystem::is_directory(options.folder, error)) {
        why = "the folder " + options.folder.string() + " of the simulated DNS-SD cannot be used";
        return nullptr;
    }
    return std::make_unique<SimulatedBackend>(options);
}

}  // namespace dnssd
