// The experiment server's HTTP exchange against a loopback server: the
// deadline ends it wherever the server stalls it, and an answer that ends
// before its announced length is refused.
#include "net/ExperimentHttp.h"

#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

using experiments::HttpAnswer;
using experiments::HttpAnswerError;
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
