// Costs on stored recordings as they grow: a project holding eight stored
// series of 1000 Hz, 10 s and 300 s long, driven through a real server and
// WebSocket tab. Opening the project, binding a stored series to a diagram,
// the view window over the fixed second from 4 s (the first after binding,
// "window", and the next ones as scrolling asks them, "scroll") and over the
// whole recording are timed at both lengths (medians); the counters "*Ratio"
// are 300 s over 10 s.
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/VisualElement.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/RoadServer.h"
#include "tests/support/WsClient.h"
#include "tests/store/TestDatabase.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kChannels = 8;
constexpr float kRate = 1000.0f;
constexpr int kRepeats = 7;
constexpr int kScrolls = 6;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Timings {
    double open = 0, bind = 0, window = 0, scrolled = 0, whole = 0;
};

// One tab logged in on its own account, its playground holding one diagram
// over kChannels stored series of the given length, saved as a finished
// recording saves them.
class StoredProject {
public:
    explicit StoredProject(int seconds) : m_seconds(seconds)
    {
        static std::atomic<int> accounts{0};
        m_ok = road.start() && (session = road.connect(tab)) &&
               testsupport::logIn(tab, "stored" + std::to_string(seconds) + "-" + std::to_string(++accounts)) &&
               request(9, R"({"projectid":"playground"})");
        if (m_ok)
            fill();
    }

    bool ok() const { return m_ok; }

    Timings measure()
    {
        std::vector<double> open, bind, window, scrolled, whole;
        const std::string range = R"({"diagramid":)" + std::to_string(m_diagram) + R"(,"datafile":-1,"width":800)";
        // The same second at both lengths, so that both frames carry numbers of the same width.
        const float middle = 4.0f;
        for (int r = 0; r < kRepeats && m_ok; ++r) {
            auto start = Clock::now();
            m_ok = request(9, R"({"projectid":"playground"})");
            open.push_back(msSince(start));
            for (int id : m_files) {
                start = Clock::now();
                m_ok = m_ok && request(12, R"({"datatype":"dataset","optid":")" + std::to_string(id) +
                                               R"(","channelfileid":)" + std::to_string(id) +
                                               R"(,"sensor":-1,"visualdbid":)" + std::to_string(m_diagram) + "}");
                bind.push_back(msSince(start));
            }
            // The first window after binding, then more as scrolls would ask them.
            for (int scroll = 0; scroll < kScrolls; ++scroll) {
                const float from = middle + 0.25f * static_cast<float>(scroll);
                start = Clock::now();
                m_ok = m_ok && request(0, range + ",\"xmin\":" + std::to_string(from) +
                                              ",\"xmax\":" + std::to_string(from + 1.0f) + "}");
                (scroll == 0 ? window : scrolled).push_back(msSince(start));
            }
            start = Clock::now();
            m_ok = m_ok && request(0, range + ",\"xmin\":0,\"xmax\":" + std::to_string(m_seconds) + "}");
            whole.push_back(msSince(start));
        }
        return {median(open), median(bind), median(window), median(scrolled), median(whole)};
    }

    testsupport::RoadServer road;
    testsupport::WsClient tab;
    std::shared_ptr<CZelDIMSessionInfo> session;

private:
    bool request(int type, const std::string& context)
    {
        return tab.request(type, "b" + std::to_string(++m_requests), context, 60s).has_value();
    }

    void fill()
    {
        SQLiteDatabase& db = SQLiteDatabase::getInstance();
        database::DBProjectFile& project = session->getProject();
        auto diagram = std::make_shared<database::CDiagram>();
        diagram->setType(database::kElementDiagram);
        project.addFile(diagram);
        m_ok = db.saveFile(*diagram);
        const std::size_t n = static_cast<std::size_t>(m_seconds * kRate);
        std::vector<float> x(n), y(n);
        for (int c = 0; c < kChannels && m_ok; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
                x[i] = static_cast<float>(i) / kRate;
                y[i] = std::sin(0.01f * static_cast<float>(i) + static_cast<float>(c));
            }
            auto file = std::make_shared<database::DataPool>();
            file->setFileType(database::kFileDataPool);
            file->setSensorType(20);
            file->setSensorChannelIndex(c);
            file->setSampleRate(kRate);
            file->setXSensorType(database::DataPool::kTimeAxisSensorType);
            file->setSamples(x, y);
            project.addFile(file);
            m_ok = db.saveFile(*file);
            database::VEDataset dataset;
            dataset.fileId = file->getId();
            dataset.color = "black";
            diagram->addDataset(dataset);
            m_files.push_back(file->getId());
        }
        m_ok = m_ok && db.saveFile(*diagram) && db.saveProject(project);
        m_diagram = diagram->getId();
    }

    int m_seconds;
    bool m_ok = false;
    int m_requests = 0;
    int m_diagram = -1;
    std::vector<int> m_files;
};

void BM_StoredRecordingGrowth(benchmark::State& state)
{
    if (!teststore::openProcessDatabase()) {
        state.SkipWithError("store not opened");
        return;
    }
    testsupport::RoadSettings engine;
    StoredProject shortOne(10), longOne(300);
    if (!shortOne.ok() || !longOne.ok()) {
        state.SkipWithError("stored project not made");
        return;
    }
    Timings a, b;
    for (auto _ : state) {
        a = shortOne.measure();
        b = longOne.measure();
    }
    if (!shortOne.ok() || !longOne.ok()) {
        state.SkipWithError("a request failed");
        return;
    }
    auto report = [&state](const std::string& name, double at10, double at300) {
        state.counters[name + "10ms"] = at10;
        state.counters[name + "300ms"] = at300;
        state.counters[name + "Ratio"] = at10 > 0 ? at300 / at10 : 0.0;
    };
    report("open", a.open, b.open);
    report("bind", a.bind, b.bind);
    report("window", a.window, b.window);
    report("scroll", a.scrolled, b.scrolled);
    report("whole", a.whole, b.whole);
}

}  // namespace

BENCHMARK(BM_StoredRecordingGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);
