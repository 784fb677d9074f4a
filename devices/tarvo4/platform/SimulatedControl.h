#pragma once

#include "devices/tarvo4/platform/SimulatedTarvo4.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// A run-time control of the simulated bus: lines "unplug <serial>" and
// "plug <serial>" written into a FIFO take a simulated interface out and put
// it back while the engine runs.
namespace sim {

// Cuts a byte stream into lines. A line longer than kLimit characters is
// dropped whole, up to its line break.
class CControlLines {
public:
    static constexpr std::size_t kLimit = 256;

    // Adds the bytes: line(text) for each line they complete (without its
    // line break), tooLong() once for each line dropped.
    void feed(const char* data, std::size_t size, const std::function<void(const std::string&)>& line,
              const std::function<void()>& tooLong);

private:
    std::string m_partial;
    bool m_dropping = false;  // the rest of an over-long line is skipped
};

struct ControlResult {
    bool applied = false;   // an interface was unplugged or plugged
    std::string complaint;  // why the line was ignored; empty when applied or blank
};

// Plugs (true) or unplugs the simulated device of another bus with the
// serial; false when that bus has none.
using OtherDevices = std::function<bool(const std::string& serial, bool plug)>;

// Carries out one control line on the bus, or on the other devices for a
// serial the bus does not have.
ControlResult applyControlLine(CSimulatedBus& bus, const std::string& line, const OtherDevices& others = {});

// Reads control lines from a FIFO on a thread of its own and applies them to
// the bus; `changed` runs after each unplug or plug. The thread is stopped
// and joined when the control goes.
class CSimulatedControl {
public:
    // Opens the FIFO at the path, making it when there is none; none, with a
    // console line that says why, when the path is something else or cannot
    // be opened.
    static std::unique_ptr<CSimulatedControl> start(const std::string& path, std::shared_ptr<CSimulatedBus> bus,
                                                    std::function<void()> changed, OtherDevices others = {});
    ~CSimulatedControl();
    CSimulatedControl(const CSimulatedControl&) = delete;
    CSimulatedControl& operator=(const CSimulatedControl&) = delete;

private:
    CSimulatedControl(std::string path, bool made, int reader, int keeper, int wakeRead, int wakeWrite,
                      std::shared_ptr<CSimulatedBus> bus, std::function<void()> changed, OtherDevices others);
    void run();
    void apply(const std::string& line);

    const std::string m_path;
    const bool m_made;  // the FIFO was made here and goes with the control
    const int m_reader;
    const int m_keeper;  // a writer of our own: the reader never sees the end of the stream
    const int m_wakeRead;
    const int m_wakeWrite;
    const std::shared_ptr<CSimulatedBus> m_bus;
    const std::function<void()> m_changed;
    const OtherDevices m_others;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;  // the last member: it starts once the others are set
};

}  // namespace sim
