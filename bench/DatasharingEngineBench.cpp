// A 1,000,000-sample measurement (8,000,000 data bytes) shared between two
// engine processes on loopback: the time from command 67 in engine A until
// engine B's tab has the received-measurements notice (push 29), that is
// the batch built, sent, received, stored in B's database and announced.
#include "bench/BenchSupport.h"
#include "tests/support/PushTab.h"
#include "tests/support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;

namespace {

// Two floats per sample, one for each of the Time and Voltage columns of the upload: 1,000,000 × 2
// × 4 = 8,000,000 bytes, used only for the MB/s counter.
constexpr int kSamples = 1000000;
constexpr double kBytes = kSamples * 2.0 * sizeof(float);
// One bound for every wait: the PushTab's own timeout, the wait for the listening port, and each
// reply and push taken from a tab.
constexpr auto kWait = 120s;

using boost::property_tree::ptree;
using testsupport::PushTab;
using testsupport::WsMessage;

// Unparsable text gives an empty optional instead of an exception, so the message filters below
// can reject frames that are not JSON without leaving the lambda.
std::optional<ptree> jsonOf(const std::string& text)
{
    try {
        return testsupport::parseJson(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One engine process with its own temp directory, WebSocket port and tab. start must come before
// open, because open dereferences process; open must come before the other methods, which talk
// through the logged-in tab.
struct Engine {
    testsupport::TempDir dir;
    std::uint16_t port = testsupport::freePort();
    std::optional<testsupport::EngineProcess> process;
    PushTab tab{kWait};

    void start(const std::filesystem::path& dnssd)
    {
        // The ini is written into dir before the process is launched there. The datasharing port
        // is a second free port, so two engines on one host do not use the same one.
        std::ofstream ini(dir.path() / "zeldim.ini");
        ini << "[Communication]\nwebSocketPort=" << port << "\n[Datasharing]\nport=" << testsupport::freePort()
            << "\nmaxFileSize=64\n";
        ini.close();
        // Both engines of the benchmark are given the same directory in ONDARA_SIMULATED_DNSSD.
        process.emplace(dir.path(), std::map<std::string, std::string>{{"ONDARA_SIMULATED_DNSSD", dnssd.string()}});
    }
    // Keeps only the last 400 characters of the console output, prefixed with "...", so the skip
    // message stays short; it is empty before the process exists.
    [[noreturn]] void fail(const std::string& what) const
    {
        std::string output = process ? process->output() : std::string();
        if (output.size() > 400)
            output = "..." + output.substr(output.size() - 400);
        throw std::runtime_error(what + "; engine output: " + output);
    }
    // Only a missing reply throws. An unparsable payload gives an empty tree, so the caller's get
    // falls back to its default and the caller's own check fails.
    ptree tree(int type, const std::string& context)
    {
        auto reply = tab.request(type, context);
        if (!reply)
            fail("no answer to command " + std::to_string(type));
        return jsonOf(reply->payload).value_or(ptree{});
    }
    void open(const std::string& user)
    {
        // Because of short-circuit evaluation, connect is tried only after the port listens.
        if (!process->waitListening(port, kWait) || !tab.connect(port))
            fail("the engine did not listen");
        if (!tab.logIn(user))
            fail("login refused");
        // A reply without project.id gives -1, which counts as failure.
        if (tree(9, R"({"projectid":"bench"})").get("project.id", -1) < 0)
            fail("project not opened");
    }
    void share()
    {
        // The answere field must be exactly the string "true".
        if (tree(65, R"({"on":true})").get("answere", "") != "true")
            fail("sharing not switched on");
    }
    // The name id of the engine whose user has that name, from its peer update.
    std::string findPeer(const std::string& userName)
    {
        auto update = tab.take([&](const WsMessage& message) {
            auto tree = message.binary ? std::nullopt : jsonOf(message.payload);
            return tree && tree->get("name", "") == "broadCastDatasharingUpdate" &&
                   tree->get("context.name", "") == userName;
        });
        if (!update)
            fail("the other engine was not found");
        // The predicate has already parsed this payload, so the optional dereference has a value.
        return jsonOf(update->payload)->get("context.nameid", "");
    }
    // Uploads a column text of one data set with kSamples samples; its id.
    int uploadBigDataSet()
    {
        // The answer is matched by the quoted text "id" appearing anywhere in a text message.
        tab.send(R"({"type":99,"getIDforCSV_upload":true,"callbackId":"id"})");
        auto answer = tab.take([](const WsMessage& message) {
            return !message.binary && message.payload.find("\"id\"") != std::string::npos;
        });
        const std::string id = answer ? jsonOf(answer->payload).value_or(ptree{}).get("context.id", "") : "";
        if (id.empty())
            fail("no upload id");
        // Four header lines, then one row per sample. For example, i = 1500 gives "1.500;6.2500",
        // since 1500 % 1000 = 500 and 500 × 0.0125 = 6.25. The voltage is a sawtooth over 1000
        // rows.
        std::string csv = ";Big\n;2026-03-05 10:15:30\nTime;Voltage\nt / s;U / V\n";
        char row[64];
        for (int i = 0; i < kSamples; ++i) {
            std::snprintf(row, sizeof row, "%.3f;%.4f\n", i * 0.001, (i % 1000) * 0.0125);
            csv += row;
        }
        // FileSize must match the body length.
        const auto posted = testsupport::httpRequest(port, "POST", "/" + id + "/import/csv/file", csv,
                                                     {{"FileName", "big.csv"},
                                                      {"FileSize", std::to_string(csv.size())},
                                                      {"IdProgressBar", "big"},
                                                      {"DecimalSep", "point"}});
        if (posted.status != 200)
            fail("upload refused");
        // std::abs lets a percent of -100 end the wait; the next check then requires the signed
        // value 100 and fails.
        auto done = tab.take([](const WsMessage& message) {
            auto frame = message.binary ? testsupport::decodeFrame(message.payload) : std::nullopt;
            auto tree = frame && frame->code == 30 ? jsonOf(frame->payload) : std::nullopt;
            return tree && std::abs(tree->get("percent", 0.0f)) == 100.0f;
        });
        if (!done || jsonOf(testsupport::decodeFrame(done->payload)->payload)->get("percent", 0.0f) != 100.0f)
            fail("upload not imported");
        // The data set is found by the name "Big" from the first CSV header line.
        const ptree list = tree(1, "{}");
        if (auto entries = list.get_child_optional("datapool"))
            for (const auto& [key, entry] : *entries)
                if (entry.get("data.filename", "") == "Big")
                    return entry.get("data.fileid", -1);
        // fail is [[noreturn]], so leaving the loop needs no return.
        fail("uploaded data set not listed");
    }
};

bool receivedNotice(const WsMessage& message)
{
    auto frame = message.binary ? testsupport::decodeFrame(message.payload) : std::nullopt;
    return frame && frame->kind == 2 && frame->code == 29;
}

void BM_DatasharingEngines(benchmark::State& state)
{
    // Declared before a and b, so it is destroyed after both engines.
    testsupport::TempDir dnssd;
    Engine a;
    Engine b;
    std::chrono::steady_clock::duration total{};
    try {
        a.start(dnssd.path());
        b.start(dnssd.path());
        a.open("ann");
        b.open("ben");
        const int big = a.uploadBigDataSet();
        a.share();
        b.share();
        // Each engine must see the other before the send. B's result is not needed: the call only
        // waits until B has seen A.
        const std::string benId = a.findPeer("ben");
        b.findPeer("ann");
        // For example, big = 3 and benId "x" give {"ids":[3],"names":["x"]}.
        const std::string send = R"({"ids":[)" + std::to_string(big) + R"(],"names":[")" + benId + R"("]})";
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            auto queued = a.tab.request(67, send);
            if (!queued || queued->payload != "true")
                a.fail("send refused");
            if (!b.tab.take(receivedNotice))
                b.fail("the measurement did not arrive");
            total += std::chrono::steady_clock::now() - start;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double seconds = benchsupport::seconds(total);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["s/transfer"] = iterations > 0 ? seconds / iterations : 0.0;
    // For example, 5 transfers in 10 s give 2 s per transfer and 5 × 8,000,000 / 1e6 / 10 = 4
    // MB/s.
    state.counters["MB/s"] = seconds > 0 ? iterations * kBytes / 1e6 / seconds : 0.0;
    a.tab.close();
    b.tab.close();
}
// A fixed five iterations. Only the span from the send to the notice is added to total; the setup
// is not timed.
BENCHMARK(BM_DatasharingEngines)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
