#pragma once

#include "devices/tarvo4/USBT4Adapter.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

// A clock that moves only when something sleeps on it; shared by the
// simulated interfaces and the adapters so recordings run far faster than
// real time and still see consistent time.
class FakeClock {
public:
    using Clock = std::chrono::steady_clock;

    Clock::time_point now() const { return Clock::time_point(Clock::duration(m_ticks.load())); }
    void advance(std::chrono::milliseconds ms)
    {
        m_ticks += std::chrono::duration_cast<Clock::duration>(ms).count();
    }
    std::function<Clock::time_point()> source()
    {
        return [this] { return now(); };
    }
    core::AdapterTiming timing()
    {
        return {source(), [this](std::chrono::milliseconds ms) {
                    advance(ms);
                    // Give the other threads a moment without waiting for real.
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }};
    }

private:
    std::atomic<Clock::rep> m_ticks{Clock::duration(std::chrono::hours(1)).count()};
};

// Installs a simulated bus for one test and removes it again.
class SimulatedBusScope {
public:
    explicit SimulatedBusScope(FakeClock& clock) : bus(sim::createSimulatedBus(clock.source()))
    {
        ftdi::installDriver(bus);
        usbregistry::installRegistry(bus);
    }
    ~SimulatedBusScope()
    {
        ftdi::installDriver(nullptr);
        usbregistry::installRegistry(nullptr);
    }

    std::shared_ptr<sim::CSimulatedBus> bus;
};
