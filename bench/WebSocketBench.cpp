// Round trips per second of the connection check (command 17) through the
// engine's server, against a plain echo server on the same WebSocket library.
#include "app/WebServer.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <benchmark/benchmark.h>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using EchoEndpoint = websocketpp::server<websocketpp::config::asio>;
// Requests each client pipelines per measurement; with 8 clients that makes 1600 round trips.
constexpr int kRequestsPerClient = 200;

// Baseline server on the same library: it sends every message back as a binary frame, runs on its
// own thread and has logging switched off.
class EchoServer {
public:
    EchoServer()
    {
        m_endpoint.clear_access_channels(websocketpp::log::alevel::all);
        m_endpoint.clear_error_channels(websocketpp::log::elevel::all);
        m_endpoint.init_asio();
        // Lets the listener bind a port that an earlier socket still holds in a waiting state.
        m_endpoint.set_reuse_addr(true);
        m_endpoint.set_message_handler([this](websocketpp::connection_hdl h, EchoEndpoint::message_ptr message) {
            websocketpp::lib::error_code ec;
            m_endpoint.send(h, message->get_payload(), websocketpp::frame::opcode::binary, ec);
        });
        // Each instance takes a free port, so the engine and echo servers run side by side.
        port = testsupport::freePort();
        m_endpoint.listen(boost::asio::ip::tcp::v4(), port);
        m_endpoint.start_accept();
        // run blocks until stop, so the destructor stops the endpoint first and then joins this
        // thread.
        m_thread = std::thread([this] { m_endpoint.run(); });
    }
    ~EchoServer()
    {
        m_endpoint.stop();
        m_thread.join();
    }
    std::uint16_t port = 0;

private:
    EchoEndpoint m_endpoint;
    std::thread m_thread;
};

// The engine's web server on a free port, run on its own thread. The constructor returns only once
// the server reports running, so clients connect after that.
class EngineServer {
public:
    EngineServer()
    {
        // The session shutdown delay is set to an hour before the server starts; the destructor
        // stops that timer after joining.
        CZelDIMSessionInfo::setShutdownDelay(std::chrono::hours(1));
        m_server.init();
        port = testsupport::freePort();
        m_server.listen(port);
        m_thread = std::thread([this] { m_server.run(); });
        while (!m_server.isRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~EngineServer()
    {
        m_server.shutdown();
        m_thread.join();
        CZelDIMSessionInfo::stopShutdownTimer();
    }
    std::uint16_t port = 0;

private:
    CWebServer m_server;
    std::thread m_thread;
};

// Every client sends its requests pipelined and waits for all replies;
// returns round trips per second.
double roundTrips(std::vector<std::unique_ptr<testsupport::WsClient>>& clients)
{
    const std::string request = R"({"type":17,"callbackId":"b","context":{}})";
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        // Each thread sends all its requests first and then reads as many replies; a failed
        // receive ends that thread early.
        threads.emplace_back([&client, &request] {
            for (int i = 0; i < kRequestsPerClient; ++i)
                client->send(request);
            for (int i = 0; i < kRequestsPerClient; ++i)
                if (!client->receive())
                    return;
        });
    }
    for (auto& thread : threads)
        thread.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Counts every request sent, even from a thread that ended early. Example: 1 client × 200
    // requests in 0.05 s gives 4000 per second.
    return clients.size() * kRequestsPerClient / elapsed.count();
}

// Clients connect one after another, before any timing starts.
std::vector<std::unique_ptr<testsupport::WsClient>> connect(std::uint16_t port, int count)
{
    std::vector<std::unique_ptr<testsupport::WsClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<testsupport::WsClient>());
        clients.back()->connect(port);
    }
    return clients;
}

// Both servers and both client sets live for the whole run, so the engine and echo measurements
// alternate under the same conditions.
void BM_ConnectionCheck(benchmark::State& state)
{
    EngineServer engine;
    EchoServer echo;
    auto engineClients = connect(engine.port, static_cast<int>(state.range(0)));
    auto echoClients = connect(echo.port, static_cast<int>(state.range(0)));
    double engineRate = 0, echoRate = 0;
    for (auto _ : state) {
        // Rates are summed and divided by iterations below. engine_to_echo is the ratio of those
        // sums, which equals the ratio of the averages.
        engineRate += roundTrips(engineClients);
        echoRate += roundTrips(echoClients);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["engine_rps"] = engineRate / n;
    state.counters["echo_rps"] = echoRate / n;
    state.counters["engine_to_echo"] = engineRate / echoRate;
}
// One client, then eight concurrent clients.
BENCHMARK(BM_ConnectionCheck)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
