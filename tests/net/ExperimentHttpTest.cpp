// The experiment server's HTTP exchange against a loopback server: the
// deadline and a cancel end it wherever the server stalls it, and an answer
// that ends before its announced length is refused.
#include "net/ExperimentHttp.h"
#include "net/NameLookups.h"

#include "tests/support/TestHttpServer.h"
#include "tests/support/RoadSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

using experiments::HttpAnswer;
using experiments::HttpAnswerError;
using experiments::HttpCancel;
using experiments::HttpLimits;
using experiments::HttpRequestSpec;
using experiments::ServerAddress;
using testsupport::TestHttpServer;

namespace {

using namespace std::chrono_literals;

// What a request ends with: its body, or the error's type and text.
struct Outcome {
    bool answered = false;
    bool answerError = false;
    std::string text;
};

ServerAddress loopback(const TestHttpServer& server)
{
    return ServerAddress{"http", "127.0.0.1", server.port(), ""};
}

Outcome exchange(const TestHttpServer& server, const std::string& path, const HttpLimits& limits)
{
    HttpRequestSpec spec;
    spec.target = server.url() + path;
    try {
        const HttpAnswer answer = experiments::httpRequest(loopback(server), spec, limits);
        return {true, false, answer.body};
    } catch (const HttpAnswerError& e) {
        return {false, true, e.what()};
    } catch (const std::exception& e) {
        return {false, false, e.what()};
    }
}

TEST(ExperimentHttp, TheDeadlineEndsAnAnswerWhoseHeadersDrip)
{
    // One header byte per 5 ms and never an end: each read gets its byte long
    // before the per-read time-out, so only the deadline can end the wait.
    TestHttpServer::Answer drip;
    drip.behaviour = TestHttpServer::Behaviour::SlowHead;
    drip.interval = 5ms;
    HttpLimits limits;
    limits.receiveTimeout = 1h;
    // On a loaded machine the deadline may pass before the request is even
    // sent; each such try doubles it until one reaches the dripped headers.
    // Every try, whatever ended it, lasts at least its deadline, and has a
    // server of its own so that its requests can be counted exactly.
    Outcome result;
    limits.deadline = 300ms;
    std::size_t requests = 0;
    for (int attempt = 0; attempt < 7; ++attempt) {
        SCOPED_TRACE("deadline " + std::to_string(limits.deadline.count()) + " ms");
        TestHttpServer server;
        server.set("/getcurrentondaraversion", drip);
        auto outcome = std::async(std::launch::async, [&] {
            const auto began = std::chrono::steady_clock::now();
            Outcome ended = exchange(server, "/getcurrentondaraversion", limits);
            return std::make_pair(ended, std::chrono::steady_clock::now() - began);
        });
        // Generous: without a deadline on the headers the wait would go on for
        // minutes; stopping the server then ends it so that the test can fail.
        const bool ended = outcome.wait_for(60s + limits.deadline) == std::future_status::ready;
        if (!ended)
            server.stop();
        ASSERT_TRUE(ended) << "the dripped headers held the request";
        const auto [tried, took] = outcome.get();
        result = tried;
        EXPECT_GE(took, limits.deadline) << result.text;
        const bool sent = result.text.rfind("connecting and sending", 0) != 0;
        // The server may record the request only after the client gave up;
        // once it is stopped, it records nothing more.
        if (sent)
            EXPECT_TRUE(server.waitForRequests(1));
        server.stop();
        requests = server.requestCount();
        EXPECT_LE(requests, 1u);
        if (sent)
            break;
        limits.deadline *= 2;
    }
    EXPECT_TRUE(result.answerError) << result.text;
    EXPECT_EQ(result.text, "the answer took longer than " + std::to_string(limits.deadline.count()) + " ms");
    EXPECT_EQ(requests, 1u);
}

// Both kinds of exchange with the server: a request, and the reachability
// probe, which only connects and sends.
using Exchange = std::function<void(const ServerAddress&, const HttpRequestSpec&, const HttpLimits&, HttpCancel*)>;
const struct {
    const char* name;
    Exchange run;
} kExchanges[] = {
    {"request", [](auto&&... args) { experiments::httpRequest(args...); }},
    {"probe", [](auto&&... args) { experiments::httpSendOnly(args...); }},
};

// An https exchange with a server that drips its TLS handshake; the error's
// type and text, as the exchange cannot succeed.
Outcome overDrippedTls(const Exchange& run, const TestHttpServer& server, const HttpLimits& limits,
                       HttpCancel* cancel = nullptr)
{
    HttpRequestSpec spec;
    spec.target = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    try {
        run(ServerAddress{"https", "127.0.0.1", server.port(), ""}, spec, limits, cancel);
        return {true, false, "no error"};
    } catch (const HttpAnswerError& e) {
        return {false, true, e.what()};
    } catch (const std::exception& e) {
        return {false, false, e.what()};
    }
}

// One handshake byte per 50 ms: the 16 KiB record would take some 14 minutes,
// and each read gets its byte long before the per-read time-out.
constexpr auto kDrip = 50ms;

TEST(ExperimentHttp, TheDeadlineEndsADrippedTlsHandshake)
{
    for (const auto& exchange : kExchanges) {
        SCOPED_TRACE(exchange.name);
        TestHttpServer server;
        server.dripTlsHandshake(kDrip);
        HttpLimits limits;
        limits.connectTimeout = 2s;
        limits.sendTimeout = 2s;
        limits.receiveTimeout = 2s;
        limits.deadline = 300ms;
        // On a loaded machine the deadline may pass before the ClientHello is
        // whole; each such try doubles it until one reaches the drip.
        Outcome result;
        for (std::size_t attempt = 1; attempt <= 5; ++attempt) {
            const auto start = std::chrono::steady_clock::now();
            auto outcome = std::async(std::launch::async, [&] { return overDrippedTls(exchange.run, server, limits); });
            // Without a deadline on the handshake the wait would go on for
            // minutes; stopping the server then ends it so that the test can fail.
            const bool ended = outcome.wait_for(60s + limits.deadline) == std::future_status::ready;
            if (!ended)
                server.stop();
            ASSERT_TRUE(ended) << "the dripped handshake held the exchange";
            result = outcome.get();
            EXPECT_GE(std::chrono::steady_clock::now() - start, limits.deadline);
            ASSERT_TRUE(server.waitForTlsOutcomes(attempt));
            if (server.tlsHellos() > 0)
                break;
            limits.deadline *= 2;
        }
        EXPECT_EQ(server.tlsHellos(), 1u);
        EXPECT_FALSE(result.answerError);
        EXPECT_EQ(result.text,
                  "connecting and sending took longer than " + std::to_string(limits.deadline.count()) + " ms");
    }
}

TEST(ExperimentHttp, ACancelEndsADrippedTlsHandshake)
{
    for (const auto& exchange : kExchanges) {
        SCOPED_TRACE(exchange.name);
        TestHttpServer server;
        server.dripTlsHandshake(kDrip);
        // Only the cancel can end the exchange.
        HttpLimits limits;
        limits.connectTimeout = 1h;
        limits.sendTimeout = 1h;
        limits.receiveTimeout = 1h;
        limits.deadline = 1h;
        HttpCancel cancel;
        auto outcome =
            std::async(std::launch::async, [&] { return overDrippedTls(exchange.run, server, limits, &cancel); });
        const bool dripping = server.waitForTlsOutcomes(1) && server.tlsHellos() == 1;
        cancel.cancel();
        const bool ended = outcome.wait_for(60s) == std::future_status::ready;
        if (!ended)
            server.stop();
        ASSERT_TRUE(ended) << "the cancel left the exchange in the dripped handshake";
        EXPECT_TRUE(dripping);
        const Outcome result = outcome.get();
        EXPECT_TRUE(result.answerError);
        EXPECT_EQ(result.text, "stopped");
    }
}

TEST(ExperimentHttp, AnAnswerShorterThanItsContentLengthIsRefused)
{
    const std::string document = "<?xml version=\"1.0\"?><versucheladenResponse/>";
    TestHttpServer server;
    const struct {
        const char* name;
        std::string length;  // announced; empty: the server's own
        bool whole;
    } cases[] = {
        {"as long as announced", "", true},
        {"5000 bytes short", std::to_string(document.size() + 5000), false},
        {"one byte short", std::to_string(document.size() + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer::Answer answer;
        answer.body = document;
        if (!c.length.empty())
            answer.headers.emplace_back("Content-Length", c.length);
        server.set("/getfiles/P1/lang/DEU", answer);
        const Outcome result = exchange(server, "/getfiles/P1/lang/DEU", HttpLimits{});
        EXPECT_EQ(result.answered, c.whole) << result.text;
        if (c.whole)
            EXPECT_EQ(result.text, document);
        else
            EXPECT_EQ(result.text,
                      "the answer ended after " + std::to_string(document.size()) + " of " + c.length + " announced bytes");
    }
}

}  // namespace

namespace {

// A resolver that answers only once released, as a silent name server holds
// the system's lookups.
class SilentResolver {
public:
    std::string resolve()
    {
        std::unique_lock lock(m_mutex);
        ++m_asked;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        return "127.0.0.1";
    }
    bool waitAsked(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_asked >= count; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_asked = 0;
    bool m_released = false;
};

}  // namespace

// The host name's lookup belongs to the exchange: a resolver that does not
// answer holds neither kind of exchange past its deadline or its cancel, the
// lookups given up on end once the resolver answers, and a name that
// resolves reaches the server.
TEST(ExperimentHttp, AResolverThatDoesNotAnswerHoldsNoExchange)
{
    auto& lookups = experiments::NameLookups::instance();
    auto silent = std::make_shared<SilentResolver>();
    lookups.setResolver([silent](const std::string&) { return silent->resolve(); });
    const ServerAddress named{"http", "experiments.example.org", 80, ""};
    HttpRequestSpec spec;
    spec.target = "http://experiments.example.org/getcurrentondaraversion";
    auto run = [&](const Exchange& exchange, const HttpLimits& limits, HttpCancel* cancel) {
        try {
            exchange(named, spec, limits, cancel);
            return Outcome{true, false, "no error"};
        } catch (const HttpAnswerError& e) {
            return Outcome{false, true, e.what()};
        } catch (const std::exception& e) {
            return Outcome{false, false, e.what()};
        }
    };
    int asked = 0;
    for (const auto& exchange : kExchanges) {
        SCOPED_TRACE(exchange.name);
        HttpLimits limits;
        limits.deadline = 300ms;
        const auto start = std::chrono::steady_clock::now();
        auto outcome = std::async(std::launch::async, [&] { return run(exchange.run, limits, nullptr); });
        const bool ended = outcome.wait_for(60s) == std::future_status::ready;
        if (!ended)
            silent->release();
        ASSERT_TRUE(ended) << "the lookup held the exchange";
        EXPECT_GE(std::chrono::steady_clock::now() - start, limits.deadline);
        const Outcome result = outcome.get();
        EXPECT_FALSE(result.answerError);
        EXPECT_EQ(result.text, "looking up experiments.example.org took longer than the exchange may");
        ASSERT_TRUE(silent->waitAsked(++asked));

        limits.deadline = 1h;
        HttpCancel cancel;
        auto cancelled = std::async(std::launch::async, [&] { return run(exchange.run, limits, &cancel); });
        ASSERT_TRUE(silent->waitAsked(++asked));
        cancel.cancel();
        const bool stopped = cancelled.wait_for(60s) == std::future_status::ready;
        if (!stopped)
            silent->release();
        ASSERT_TRUE(stopped) << "the cancel left the exchange in the lookup";
        EXPECT_EQ(cancelled.get().text, "stopped");
    }
    // Four lookups wait for the resolver: one more fails at once.
    EXPECT_EQ(lookups.running(), experiments::NameLookups::kMaxRunning);
    const Outcome refused = run(kExchanges[0].run, HttpLimits{}, nullptr);
    EXPECT_EQ(refused.text, "looking up experiments.example.org: 4 lookups already wait for the resolver");

    silent->release();
    EXPECT_TRUE(testsupport::waitUntil([&] { return lookups.running() == 0; }, 60s));
    TestHttpServer server;
    TestHttpServer::Answer answer;
    answer.body = "<version/>";
    server.set("/getcurrentondaraversion", answer);
    lookups.setResolver([](const std::string& host) {
        return host == "experiments.example.org" ? std::string("127.0.0.1") : std::string();
    });
    spec.target = server.url() + "/getcurrentondaraversion";
    const HttpAnswer reached =
        experiments::httpRequest(ServerAddress{"http", "experiments.example.org", server.port(), ""}, spec, HttpLimits{});
    EXPECT_EQ(reached.body, "<version/>");
    EXPECT_THROW(experiments::httpRequest(ServerAddress{"http", "unknown.example.org", server.port(), ""}, spec,
                                          HttpLimits{}),
                 experiments::HttpSendError);
    lookups.setResolver(nullptr);
}
