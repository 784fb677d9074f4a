#pragma once

#include "devices/tarvo4/USBT4Adapter.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "tests/support/RoadSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A clock that moves only when something sleeps on it; shared by the
// simulated interfaces and the adapters so recordings run far faster than
// real time and still see consistent time. It starts at its epoch, as the
// steady clock does at boot, so nothing may take that epoch for "long ago".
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
    std::atomic<Clock::rep> m_ticks{0};
};

// The sleeps an adapter took, by thread, on the fake clock. Where other
// threads sleep on the same clock, a thread's own waits are its sleeps.
class SleepLog {
public:
    core::AdapterTiming wrap(core::AdapterTiming timing)
    {
        timing.sleep = [this, sleep = timing.sleep](std::chrono::milliseconds ms) {
            {
                std::lock_guard lock(m_mutex);
                m_sleeps.emplace_back(std::this_thread::get_id(), ms);
            }
            sleep(ms);
        };
        return timing;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_sleeps.clear();
    }
    // The sleeps of the calling thread since the last clear.
    std::vector<std::chrono::milliseconds> ofThisThread() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::chrono::milliseconds> mine;
        for (const auto& [thread, ms] : m_sleeps)
            if (thread == std::this_thread::get_id())
                mine.push_back(ms);
        return mine;
    }
    std::chrono::milliseconds totalOfThisThread() const
    {
        std::chrono::milliseconds total{0};
        for (const auto ms : ofThisThread())
            total += ms;
        return total;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::thread::id, std::chrono::milliseconds>> m_sleeps;
};

// Installs a simulated bus for one test and removes it again.
class SimulatedBusScope {
public:
    explicit SimulatedBusScope(FakeClock& clock) : SimulatedBusScope(sim::createSimulatedBus(clock.source())) {}
    // A bus on the steady clock.
    SimulatedBusScope() : SimulatedBusScope(sim::createSimulatedBus()) {}
    explicit SimulatedBusScope(std::shared_ptr<sim::CSimulatedBus> simulated) : bus(std::move(simulated))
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

// An adapter of the real kind over the installed bus, opened on the interface
// with that serial, on the clock's time.
inline std::shared_ptr<core::CUSBT4Adapter> openAdapter(FakeClock& clock, const std::string& serial)
{
    auto adapter = std::make_shared<core::CUSBT4Adapter>(createFTDIWrapper(), clock.timing());
    adapter->setSerial(serial);
    adapter->open();
    return adapter;
}

// Reads recorded sets until `sets` arrived or the recording ended (within
// kRoadTimeout of real time, whatever the fake clock shows); checks that every
// delivery continues where the previous one stopped.
struct Delivery {
    int sets = 0;
    int firstIndex = -1;
    bool contiguous = true;
    int endCode = 0;
};

inline Delivery readSets(core::CUSBT4Adapter& adapter, int channels, int sets)
{
    Delivery delivery;
    int expectedIndex = -1;
    std::vector<int> values(40000);
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kRoadTimeout;
    while (delivery.sets < sets && std::chrono::steady_clock::now() < deadline) {
        int first = -1;
        int perRow = channels;
        int count = static_cast<int>(values.size());
        // As the recording loop does: a read that found nothing waits for the next arrival.
        const std::uint64_t seen = adapter.dataArrivals();
        const int result = adapter.readMeasuredValues(&first, &perRow, values.data(), &count);
        if (result == -2) {
            delivery.endCode = -2;
            break;
        }
        if (result != 0 || count == 0) {
            adapter.waitForData(seen, std::chrono::milliseconds(100));
            continue;
        }
        EXPECT_EQ(count % channels, 0);
        if (delivery.firstIndex < 0)
            delivery.firstIndex = first;
        if (expectedIndex >= 0 && first != expectedIndex)
            delivery.contiguous = false;
        expectedIndex = first + count / channels;
        delivery.sets += count / channels;
    }
    return delivery;
}

// An FTDI wrapper that passes every call on to another and lets a test step
// in: a hook right after each device listing, a gate that holds reads until it
// is opened (at most a minute, so nothing hangs for good), counts of the
// queue looks, waits and writes, and waits held until a wakeWaiter.
class ProbeWrapper : public IFTDIWrapper {
public:
    explicit ProbeWrapper(std::unique_ptr<IFTDIWrapper> inner = createFTDIWrapper()) : m_inner(std::move(inner)) {}

    std::function<void()> afterScan;  // set before the wrapper is used
    std::atomic<int> scans{0};
    std::atomic<int> queueLooks{0};  // getQueueStatus calls
    std::atomic<int> waits{0};       // waitForReceive calls
    std::atomic<int> writes{0};      // write calls, failed ones too

    // From now on a waitForReceive ends only with a wakeWaiter (at most a
    // minute), whatever its time-out.
    void holdWaits()
    {
        std::lock_guard lock(m_gateMutex);
        m_holdWaits = true;
    }
    // Waits until a waitForReceive is held.
    bool waitForHeldWait(std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_gateMutex);
        return m_gateChanged.wait_for(lock, timeout, [this] { return m_heldWaits > 0; });
    }

    void closeGate()
    {
        std::lock_guard lock(m_gateMutex);
        m_gateOpen = false;
    }
    void openGate()
    {
        {
            std::lock_guard lock(m_gateMutex);
            m_gateOpen = true;
        }
        m_gateChanged.notify_all();
    }
    // Waits until a read is held at the closed gate.
    bool waitForHeldRead(std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_gateMutex);
        return m_gateChanged.wait_for(lock, timeout, [this] { return m_heldReads > 0; });
    }

    int openPort(const std::string& key) override { return m_inner->openPort(key); }
    int configurePort(int baudRate, int wordLength, int stopBits, int parity, int flowControl, int readTimeoutMs,
                      int writeTimeoutMs) override
    {
        return m_inner->configurePort(baudRate, wordLength, stopBits, parity, flowControl, readTimeoutMs,
                                      writeTimeoutMs);
    }
    int scanDevices() override
    {
        const int count = m_inner->scanDevices();
        ++scans;
        if (afterScan)
            afterScan();
        return count;
    }
    bool isDeviceOpen(int index) override { return m_inner->isDeviceOpen(index); }
    std::string getSerialNumber(int index) override { return m_inner->getSerialNumber(index); }
    std::string getDescription(int index) override { return m_inner->getDescription(index); }
    int purge(bool transmit, bool receive) override { return m_inner->purge(transmit, receive); }
    int write(const std::uint8_t* bytes, int count) override
    {
        ++writes;
        return m_inner->write(bytes, count);
    }
    int getQueueStatus() override
    {
        ++queueLooks;
        return m_inner->getQueueStatus();
    }
    int waitForReceive(int timeoutMs) override
    {
        ++waits;
        {
            std::unique_lock lock(m_gateMutex);
            if (m_holdWaits) {
                ++m_heldWaits;
                m_gateChanged.notify_all();
                m_gateChanged.wait_for(lock, std::chrono::minutes(1), [this] { return m_wakes > 0; });
                --m_heldWaits;
                m_wakes = 0;
                return m_inner->getQueueStatus();
            }
        }
        return m_inner->waitForReceive(timeoutMs);
    }
    void wakeWaiter() override
    {
        {
            std::lock_guard lock(m_gateMutex);
            ++m_wakes;
        }
        m_gateChanged.notify_all();
        m_inner->wakeWaiter();
    }
    int read(std::uint8_t* buffer, int count) override
    {
        {
            std::unique_lock lock(m_gateMutex);
            ++m_heldReads;
            m_gateChanged.notify_all();
            m_gateChanged.wait_for(lock, std::chrono::minutes(1), [this] { return m_gateOpen; });
            --m_heldReads;
        }
        return m_inner->read(buffer, count);
    }
    int resetDevice() override { return m_inner->resetDevice(); }
    int closePort() override { return m_inner->closePort(); }
    int getStatus() override { return m_inner->getStatus(); }
    void setBusy(bool busy) override { m_inner->setBusy(busy); }

private:
    std::unique_ptr<IFTDIWrapper> m_inner;
    std::mutex m_gateMutex;
    std::condition_variable m_gateChanged;
    bool m_gateOpen = true;
    int m_heldReads = 0;
    bool m_holdWaits = false;
    int m_heldWaits = 0;
    int m_wakes = 0;  // wakeWaiter calls not yet taken by a held wait
};
