// The engine's resident memory while it records: eight simulated interfaces
// at 1000 Hz (one channel each) through a diagram bound to all eight, one
// client reading everything the engine sends. VmRSS of the engine process is
// sampled once a second: bound but idle before the start, then while
// recording (peak and final). The samples the stores hold are counted from
// the store positions of the data frames: rows of one x value and one value
// per channel, 4 bytes each. growth_per_sample_byte is (peak - idle) over them.
//
// Many short recordings in one open project, the engine in this process: four
// simulated interfaces with the electro-physiology unit at 1000 Hz, bound to
// one diagram, started, left to stream 800 samples each and stopped, round
// after round, every new data set then bound to the diagram as a tab that
// shows it binds it. The heap in use (mallinfo2) is read after every round.
// The counters give its growth per stored data set, the part of it SQLite
// holds (its page cache, bounded by its cache size), the rest ("engine")
// over all rounds and over the first and the last quarter of them, and the
// sample bytes a data set holds (x and y, 4 bytes each).
#include "bench/EngineBench.h"
#include "database/DataPool.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/RoadServer.h"
#include "tests/support/SimulatedUsb.h"
#include "tests/support/WsClient.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using benchsupport::BoundEngine;
using benchsupport::Clock;
using benchsupport::dataFrameOf;
using benchsupport::receiveUntil;
using benchsupport::statusKilobytes;

constexpr int kChannelsPerUnit = 1;
constexpr auto kSettle = 1s;
constexpr auto kRecording = 300s;
constexpr auto kSampleEvery = 1s;

// ONDARA_BENCH_MEMORY_S shortens (or lengthens) the recording, for trying.
std::chrono::seconds recordingTime()
{
    return benchsupport::secondsFromEnvironment("ONDARA_BENCH_MEMORY_S", kRecording);
}

double megabytes(double kilobytes)
{
    return kilobytes / 1024.0;
}

// The newest store position the frames of each container reached.
struct Positions {
    std::map<std::string, long long> last;

    void take(const testsupport::WsMessage& message)
    {
        const auto frame = dataFrameOf(message);
        if (frame && frame->values >= 0) {
            auto& newest = last[frame->container];
            newest = std::max(newest, frame->values);
        }
    }
    long long rows() const
    {
        long long total = 0;
        for (const auto& [container, position] : last)
            total += position;
        return total;
    }
};

long long rssKilobytes(BoundEngine& road)
{
    const auto rss = statusKilobytes(road.pid(), "VmRSS");
    if (!rss)
        road.fail("the engine's VmRSS could not be read");
    return *rss;
}

void measureRecordingMemory(benchmark::State& state, BoundEngine& road)
{
    // Bound but idle: the larger of the readings over the settle time.
    long long idle = 0;
    for (int i = 0; i < 3; ++i) {
        receiveUntil(road.tab, Clock::now() + kSettle, [](const testsupport::WsMessage&) {});
        idle = std::max(idle, rssKilobytes(road));
    }

    Positions positions;
    road.startRecording([&](const testsupport::WsMessage& m) { positions.take(m); });

    const auto t0 = Clock::now();
    const auto end = t0 + recordingTime();
    long long peak = rssKilobytes(road);
    long long final = peak;
    for (auto next = t0 + kSampleEvery; next <= end; next += kSampleEvery) {
        receiveUntil(road.tab, next, [&](const testsupport::WsMessage& m) { positions.take(m); });
        final = rssKilobytes(road);
        peak = std::max(peak, final);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto highWater = statusKilobytes(road.pid(), "VmHWM");
    if (road.request(15, "{}").code != 0)
        road.fail("stop refused");

    const double sampleBytes = static_cast<double>(positions.rows()) * 4.0 * (1 + kChannelsPerUnit);
    state.counters["idle_rss_mb"] = megabytes(static_cast<double>(idle));
    state.counters["peak_rss_mb"] = megabytes(static_cast<double>(peak));
    state.counters["final_rss_mb"] = megabytes(static_cast<double>(final));
    state.counters["hwm_mb"] = highWater ? megabytes(static_cast<double>(*highWater)) : 0.0;
    state.counters["sample_mb"] = sampleBytes / (1024.0 * 1024.0);
    state.counters["growth_per_sample_byte"] =
        sampleBytes > 0 ? static_cast<double>(peak - idle) * 1024.0 / sampleBytes : 0.0;
    state.counters["rows_per_s"] = static_cast<double>(positions.rows()) / (wall + 1e-9);
    state.counters["seconds"] = wall;
}

// The engine executable (ONDARA_EXECUTABLE names another build) recording
// eight electro-physiology interfaces at 1000 Hz for five minutes.
void BM_EngineRecordingMemory(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            BoundEngine road;
            measureRecordingMemory(state, road);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
BENCHMARK(BM_EngineRecordingMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes the allocator has handed out and not had back, mapped blocks included.
double heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// The in-process engine with the interfaces plugged in and one tab logged in
// with a project open, the channel of every interface bound to one diagram.
class ShortRecordings {
public:
    static constexpr int kInterfaces = 4;
    static constexpr int kSensorId = 17;
    static constexpr int kSamplesPerRecording = 800;

    ShortRecordings()
    {
        if (!teststore::openProcessDatabase())
            throw std::runtime_error("store not opened");
        if (!m_road.start())
            throw std::runtime_error("the server did not listen");
        for (int i = 0; i < kInterfaces; ++i)
            m_interfaces.push_back(m_usb.bus->add({"Tarvo4 Cordo-Link", serialOf(i), kSensorId}));
        m_usb.usb->onDevicesWereChanged();
        m_session = m_road.connect(m_tab);
        if (!m_session)
            throw std::runtime_error("no session");
        for (int i = 0; i < kInterfaces; ++i)
            if (!testsupport::waitForDevice(m_tab, serialOf(i)))
                throw std::runtime_error("interface " + serialOf(i) + " not listed");
        static int accounts = 0;
        if (!testsupport::logIn(m_tab, "short" + std::to_string(++accounts)))
            throw std::runtime_error("login refused");
        if (benchsupport::intAt(reply(9, R"({"projectid":"lesson"})"), "project.id") < 0)
            throw std::runtime_error("project not opened");
        std::string bindings;
        for (int i = 0; i < kInterfaces; ++i)
            bindings += std::string(i ? "," : "") + R"({"bindsensorid":)" + std::to_string(kSensorId) +
                        R"(,"bindchannel":0,"duplicatedeviceindex":)" + std::to_string(i) + "}";
        m_diagram = benchsupport::intAt(
            reply(10, R"({"name":"lesson","options":{"type":2,"positionIndex":{"index":0},)"
                      R"("width":1000,"xaxis":{"min":0,"max":10},"channels":[)" + bindings + "]}}"),
            "id");
        if (m_diagram < 0)
            throw std::runtime_error("diagram not created");
        for (int i = 0; i < kInterfaces; ++i)
            if (reply(12, R"({"datatype":"channel","optid":")" + serialOf(i) + R"(","channelfileid":0,"sensor":)" +
                              std::to_string(kSensorId) + R"(,"duplicatedeviceindex":)" + std::to_string(i) +
                              R"(,"visualdbid":)" + std::to_string(m_diagram) + "}") !=
                "channel" + std::to_string(kSensorId) + serialOf(i))
                throw std::runtime_error("channel of " + serialOf(i) + " not bound");
        if (request(31, R"({"hz":"1000"})").code != 0)
            throw std::runtime_error("rate refused");
    }
    ~ShortRecordings()
    {
        m_tab.close();
        m_tab.waitClosed(std::chrono::seconds(2));
        m_road.stop();
    }
    ShortRecordings(const ShortRecordings&) = delete;
    ShortRecordings& operator=(const ShortRecordings&) = delete;

    // Start, kSamplesPerRecording samples from every interface, stop, and
    // the new data sets bound to the diagram.
    void record()
    {
        // The streamed sets count from the interface's last start.
        std::vector<int> starts;
        for (const auto& interface : m_interfaces)
            starts.push_back(interface->startCount());
        if (request(14, "{}").code != 0)
            throw std::runtime_error("start refused");
        for (std::size_t i = 0; i < m_interfaces.size(); ++i) {
            const auto& interface = m_interfaces[i];
            if (!testsupport::waitUntil([&] {
                    return interface->startCount() > starts[i] && interface->setsStreamed() >= kSamplesPerRecording;
                }))
                throw std::runtime_error("interface " + serialOf(static_cast<int>(i)) + " did not stream");
        }
        if (request(15, "{}").code != 0)
            throw std::runtime_error("stop refused");
        for (const auto& file : m_session->getProject().getFilesByType(database::kFileDataPool)) {
            const std::string id = std::to_string(file->getId());
            if (m_shown.insert(file->getId()).second)
                request(12, R"({"datatype":"dataset","optid":")" + id + R"(","channelfileid":)" + id +
                                R"(,"sensor":-1,"visualdbid":)" + std::to_string(m_diagram) + "}");
        }
    }

    std::size_t datasets() const { return m_shown.size(); }
    // The bytes of the samples (x and y) of the project's data sets.
    double sampleBytes() const
    {
        double bytes = 0;
        for (const auto& file : m_session->getProject().getFilesByType(database::kFileDataPool))
            if (auto pool = std::dynamic_pointer_cast<database::DataPool>(file))
                bytes += static_cast<double>(pool->getSampleCount()) * 2.0 * sizeof(float);
        return bytes;
    }

private:
    static std::string serialOf(int i) { return "LESSON" + std::to_string(i); }

    testsupport::Frame request(int type, const std::string& context)
    {
        auto frame = m_tab.request(type, "s" + std::to_string(++m_requests), context, std::chrono::seconds(30));
        if (!frame)
            throw std::runtime_error("no answer to command " + std::to_string(type));
        return *frame;
    }
    std::string reply(int type, const std::string& context) { return request(type, context).payload; }

    testsupport::RoadSettings m_settings;
    testsupport::SimulatedUsb m_usb;
    std::vector<std::shared_ptr<sim::CSimulatedTarvo4>> m_interfaces;
    testsupport::RoadServer m_road;
    testsupport::WsClient m_tab;
    std::shared_ptr<CZelDIMSessionInfo> m_session;
    int m_diagram = -1;
    int m_requests = 0;
    std::set<int> m_shown;
};

// state.range(0) rounds of short recordings in one open project.
void BM_ShortRecordingsMemory(benchmark::State& state)
{
    const auto rounds = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        try {
            ShortRecordings lesson;
            lesson.record();  // the first recording makes what every later one reuses
            struct Reading {
                double heap, sqlite, engine;
                std::size_t datasets;
            };
            std::vector<Reading> readings;
            auto read = [&] {
                const double heap = heapInUse();
                const auto sqlite = static_cast<double>(sqlite3_memory_used());
                readings.push_back({heap, sqlite, heap - sqlite, lesson.datasets()});
            };
            read();
            for (std::size_t r = 0; r < rounds; ++r) {
                lesson.record();
                read();
            }
            // Growth per data set between two readings.
            auto perDataset = [&](std::size_t from, std::size_t to, double Reading::*field) {
                const double added = static_cast<double>(readings[to].datasets - readings[from].datasets);
                return added > 0 ? (readings[to].*field - readings[from].*field) / added : 0.0;
            };
            const std::size_t last = readings.size() - 1;
            const std::size_t quarter = std::max<std::size_t>(1, last / 4);
            state.counters["datasets"] = static_cast<double>(lesson.datasets());
            state.counters["bytes_per_dataset"] = perDataset(0, last, &Reading::heap);
            state.counters["sqlite_bytes_per_dataset"] = perDataset(0, last, &Reading::sqlite);
            state.counters["engine_bytes_per_dataset"] = perDataset(0, last, &Reading::engine);
            state.counters["engine_bytes_per_dataset_first_quarter"] = perDataset(0, quarter, &Reading::engine);
            state.counters["engine_bytes_per_dataset_last_quarter"] =
                perDataset(last - quarter, last, &Reading::engine);
            state.counters["sample_bytes_per_dataset"] =
                lesson.datasets() > 0 ? lesson.sampleBytes() / static_cast<double>(lesson.datasets()) : 0.0;
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
BENCHMARK(BM_ShortRecordingsMemory)->Arg(25)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
