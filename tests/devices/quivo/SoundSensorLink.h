#pragma once

#include "devices/quivo/QxrBleSoundAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoSensor.h"
#include "devices/quivo/platform/SimulatedQuivoSound.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quivotest {

// The sound adapter and the simulated sound sensor at the transport seam:
// the adapter's commands go to the sensor as hex text, the sensor's packets
// to the adapter's receive path. Time is the test's: the adapter's waits
// advance its clock without sleeping, the sensor streams what is due when
// the test advances the sensor's clock and ticks it.
class SoundSensorLink {
public:
    using Bytes = std::vector<std::uint8_t>;

    explicit SoundSensorLink(sim::CSimulatedQuivoSensor::Options options = {})
        : sensor(sim::QuivoSensorSetup{"A1B2C3D4E5F6", sim::sound::kTypeId}, options,
                 [this] { return sim::CSimulatedQuivoSensor::Clock::time_point(std::chrono::microseconds(m_sensorNow.load())); })
    {
        adapter->setName("A1B2C3D4E5F6");
        adapter->setSensorTypeId(sim::sound::kTypeId);
        adapter->setSleep([this](std::chrono::milliseconds d) {
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(d);
            m_adapterNow += d;
        });
        adapter->setClock([this] {
            std::lock_guard lock(m_mutex);
            return m_adapterNow;
        });
        // As the transport does, a command the sensor answers waits for the
        // answer (which another thread may be handing over meanwhile).
        adapter->setSendFunction([this](std::string text, bool wait, std::pair<int, int> codes) {
            const auto reply = static_cast<std::uint8_t>(codes.second);
            const bool answered = reply == 0xB5 || reply == 0xBD || reply == 0xB3;
            std::unique_lock lock(m_mutex);
            const long long before = m_received[reply];
            lock.unlock();
            sensor.onHostText(text);
            lock.lock();
            if (wait && answered && !m_hold)
                m_receivedChanged.wait_for(lock, std::chrono::seconds(60), [&] { return m_received[reply] > before; });
            return 1;
        });
        sensor.setSink([this](Bytes packet) {
            {
                std::lock_guard lock(m_mutex);
                if (m_hold) {
                    m_held.push_back(std::move(packet));
                    return;
                }
            }
            m_adapter->onDataReceived(packet);
            std::lock_guard lock(m_mutex);
            ++m_received[packet.empty() ? 0 : packet[0]];
            m_receivedChanged.notify_all();
        });
    }
    // The adapter goes first: its rate report still talks to the sensor.
    ~SoundSensorLink()
    {
        adapter->setSensor(nullptr);
        adapter.reset();
    }

    // While held, the sensor's packets wait; release hands them over in order.
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void release(bool deliver = true)
    {
        std::deque<Bytes> held;
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
            held.swap(m_held);
        }
        if (deliver)
            for (const Bytes& packet : held)
                m_adapter->onDataReceived(packet);
    }
    // Advances the sensor's clock and streams what is due.
    void advance(std::chrono::microseconds d)
    {
        m_sensorNow += d.count();
        sensor.tick();
    }
    std::vector<std::chrono::milliseconds> sleeps()
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }
    // The kind's own state.
    bool sensorInSignal() const
    {
        bool signal = false;
        sensor.inspectKind([&](sim::CQuivoKindBehaviour* kind) {
            signal = static_cast<sim::sound::CSoundBehaviour*>(kind)->signal();
        });
        return signal;
    }

    std::shared_ptr<core::CQxrBleSoundAdapter> adapter = std::make_shared<core::CQxrBleSoundAdapter>(20);
    // What the transport's threads use: the member above is reset while they run.
    core::CQxrBleSoundAdapter* const m_adapter = adapter.get();
    std::atomic<long long> m_sensorNow{0};
    sim::CSimulatedQuivoSensor sensor;

private:
    std::mutex m_mutex;
    std::condition_variable m_receivedChanged;
    long long m_received[256] = {};  // packets handed over, by their first byte
    bool m_hold = false;
    std::deque<Bytes> m_held;
    std::vector<std::chrono::milliseconds> m_sleeps;
    std::chrono::steady_clock::time_point m_adapterNow{};
};

}  // namespace quivotest
