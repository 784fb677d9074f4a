// A 1,000,000-sample measurement (8,000,000 data bytes) sent from one
// data-sharing client to another over loopback, from sendFiles to the
// receiver's listener, against a plain loopback socket copy of the same
// number of bytes.
#include "BenchSupport.h"

#include "database/DataPool.h"
#include "net/Datasharing.h"
#include "net/platform/SimulatedDnsSd.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSamples = 1000000;
// 1,000,000 samples × 2 floats (x and y) × 4 bytes = 8,000,000 bytes.
constexpr std::size_t kBytes = kSamples * 2 * sizeof(float);
// Upper bound on each wait for discovery or delivery.
constexpr auto kWait = 60s;

// Two random numbers make the folder name distinct, so concurrent or earlier runs do not share
// discovery files.
std::filesystem::path freshFolder()
{
    std::random_device random;
    const auto path = std::filesystem::temp_directory_path() /
                      ("ondara-dsbench-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path;
}

// Counts what a client hands over and lets the bench wait for it.
class Counter : public NDatasharing::IListener {
public:
    void onServerUpdate(const NDatasharing::Server& server) override
    {
        // Every reported server's nameid is appended, duplicates included. waitPeer only needs one
        // match.
        add([&] { m_peers.push_back(server.nameid); });
    }
    void onMessageHeld(int, const CTCPMessage&, const NDatasharing::Server&) override
    {
        add([&] { ++m_held; });
    }
    void onMessageReceived(const CTCPMessage& message, const NDatasharing::Server&) override
    {
        add([&] {
            ++m_received;
            // Only the payload size of the most recent message is kept. The bench compares it with
            // kBytes after the loop.
            m_lastBytes = message.payloadSize();
        });
    }
    // Returns true once a server with this nameid has been reported, or false after kWait.
    bool waitPeer(const std::string& nameid)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] {
            for (const auto& peer : m_peers)
                if (peer == nameid)
                    return true;
            return false;
        });
    }
    // Waits for the received count to reach the number; false on a held
    // message or at the bound.
    bool waitReceived(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A held message ends the wait early. The result is then false even if the received count
        // was reached, so a held transfer counts as failed.
        return m_changed.wait_for(lock, kWait, [&] { return m_received >= count || m_held > 0; }) &&
               m_held == 0;
    }
    std::uint64_t lastBytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastBytes;
    }

private:
    template <class Change>
    void add(Change change)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change();
        }
        // Notified after the lock is released, so woken waiters can take the mutex at once.
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_peers;
    std::size_t m_received = 0;
    std::size_t m_held = 0;
    std::uint64_t m_lastBytes = 0;
};

// One side: its own simulated discovery over the shared folder, its own
// router, a client on a free port.
struct Node {
    Node(const std::filesystem::path& folder, const std::string& name)
    {
        // Both nodes poll the same folder every 5 ms, which is how each discovers the other
        // without a real network service. Logs are discarded.
        dnssd::SimulatedOptions simulated;
        simulated.folder = folder;
        simulated.period = 5ms;
        simulated.log = [](const std::string&) {};
        std::string why;
        auto backend = dnssd::openSimulatedBackend(simulated, why);
        if (!backend)
            throw std::runtime_error("no simulated discovery: " + why);
        bonjour = std::make_unique<NBonjour::CMacBonjour>(std::move(backend), [](const std::string&) {});
        CDatasharing::Options options;
        // Port 0 lets the system pick a free port.
        options.port = 0;
        options.bonjour = bonjour.get();
        options.router = &router;
        options.log = [](const std::string&) {};
        // The lambda captures this and reads pool at call time, so Ann's pool, set after
        // construction, is served. Only id 1 is served, as a clone; any other id, or a node
        // without a pool, gets nullptr.
        options.loadFile = [this](int id) -> std::unique_ptr<database::DBFile> {
            if (id != 1 || !pool)
                return nullptr;
            return std::unique_ptr<database::DBFile>(pool->clone());
        };
        client = std::make_unique<CDatasharing>(name, "7a", options);
        client->setListener(&counter);
    }
    // The client is released first, because it was given raw pointers to bonjour, router and
    // counter through options and setListener.
    ~Node()
    {
        client.reset();
        bonjour.reset();
    }

    std::unique_ptr<NBonjour::CMacBonjour> bonjour;
    CTCPConnectionManager router;
    Counter counter;
    std::unique_ptr<database::DataPool> pool;
    std::unique_ptr<CDatasharing> client;
};

std::unique_ptr<database::DataPool> bigPool()
{
    std::vector<float> x(kSamples);
    std::vector<float> y(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        x[i] = static_cast<float>(i) * 0.001f;
        // y is a sawtooth from 0 to 499.5 over every 1000 samples.
        y[i] = static_cast<float>(i % 1000) * 0.5f;
    }
    auto pool = std::make_unique<database::DataPool>();
    pool->setFileType(6);
    pool->setName("Run 1");
    pool->setSampleRate(1000.0f);
    pool->setYUnit(11);
    pool->setXUnit(2);
    pool->setSamples(x, y);
    return pool;
}

void reportRate(benchmark::State& state, std::chrono::steady_clock::duration total)
{
    // s/transfer is total over iterations, and MB/s is iterations × 8,000,000 bytes / 1e6 over
    // total. For example, 10 transfers in 2 s give 0.2 s and 40 MB/s. Zero guards avoid division
    // by zero.
    const double seconds = benchsupport::seconds(total);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["s/transfer"] = iterations > 0 ? seconds / iterations : 0.0;
    state.counters["MB/s"] = seconds > 0 ? iterations * static_cast<double>(kBytes) / 1e6 / seconds : 0.0;
}

// The measurement from sendFiles (the batch built from the document, the
// connection, the frame) until the receiver's listener has it.
void BM_DatasharingMeasurement(benchmark::State& state)
{
    const auto folder = freshFolder();
    {
        Node ann(folder, "Ann");
        Node ben(folder, "Ben");
        ann.pool = bigPool();
        const std::string benId = ben.client->registeredName();
        // Discovery is awaited in both directions before timing, so it stays out of the
        // measurement.
        if (!ann.counter.waitPeer(benId) || !ben.counter.waitPeer(ann.client->registeredName())) {
            state.SkipWithError("the peers did not find each other");
            return;
        }
        std::size_t sent = 0;
        std::chrono::steady_clock::duration total{};
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            // sent is cumulative, so each iteration waits for the receiver's count to reach this
            // iteration's message. File id 1 is the one loadFile serves.
            if (!ann.client->sendFiles({1}, {benId}) || !ben.counter.waitReceived(++sent)) {
                state.SkipWithError("the measurement did not arrive");
                break;
            }
            total += std::chrono::steady_clock::now() - start;
        }
        // Checked once, on the last delivered message.
        if (ben.counter.lastBytes() != kBytes)
            state.SkipWithError("the data set arrived with another size");
        reportRate(state, total);
    }
    // Both nodes are destroyed at the end of the inner block, before their shared folder is
    // removed.
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DatasharingMeasurement)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same number of bytes over a fresh loopback TCP connection, written in
// one buffer and read to the end by a second thread.
void BM_LoopbackSocketCopy(benchmark::State& state)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The listener is bound to loopback port 0. getsockname then writes the chosen port back into
    // address, which connect uses.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback listener");
        if (listener >= 0)
            close(listener);
        return;
    }
    // Same byte count as the data-sharing transfer, filled with a single repeated byte.
    const std::vector<char> data(kBytes, '\x5a');
    std::vector<char> buffer(1 << 16);
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t got = 0;
        // A reader thread is started per iteration. It accepts one connection and reads until recv
        // returns 0 at the writer's close, or an error. got and buffer are read only after join.
        std::thread reader([&] {
            const int accepted = accept(listener, nullptr, nullptr);
            if (accepted < 0)
                return;
            for (;;) {
                const ssize_t n = recv(accepted, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            close(accepted);
        });
        const int writer = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = writer >= 0 && connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (!ok)
            shutdown(listener, SHUT_RDWR);  // lets the reader's accept end
        std::size_t put = 0;
        while (ok && put < data.size()) {
            // send may write only part of the data, so the loop resumes at put. MSG_NOSIGNAL turns
            // a closed peer into an error return rather than SIGPIPE.
            const ssize_t n = send(writer, data.data() + put, data.size() - put, MSG_NOSIGNAL);
            ok = n > 0;
            if (ok)
                put += static_cast<std::size_t>(n);
        }
        // Closing the writer delivers end of stream, which ends the reader's loop. Without it,
        // join would wait forever.
        if (writer >= 0)
            close(writer);
        reader.join();
        // The timed span includes thread start, connect and accept as well as the copy.
        total += std::chrono::steady_clock::now() - start;
        if (!ok || got != kBytes) {
            state.SkipWithError("the copy was cut short");
            break;
        }
    }
    close(listener);
    reportRate(state, total);
}
BENCHMARK(BM_LoopbackSocketCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
