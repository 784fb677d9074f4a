/*
 * Helpers for the Quivo BLE tests: hex text of byte buffers for log lines, and a qble::ITimer that
 * never fires on its own. A test holding the timer decides when the periodic callback runs, and
 * can check how often the timer was started and with what period.
 */
#pragma once

#include "devices/quivo/platform/BleCentral.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace quivotest {

// Bytes as upper-case hex text, two digits a byte.
inline std::string hexOf(const std::uint8_t* data, std::size_t length)
{
    std::string text;
    // Three chars hold two hex digits plus the terminator snprintf writes; for example, byte 0x0A
    // appends "0A".
    char buffer[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02X", data[i]);
        text += buffer;
    }
    return text;
}

// A device-check timer that the test ticks by hand, from any thread.
class HandTimer : public qble::ITimer {
public:
    void start(std::chrono::milliseconds period, std::function<void()> tick) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts every start, including a restart while already running; stop never resets it.
        ++m_starts;
        m_period = period;
        m_tick = std::move(tick);
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An empty callback is what marks the timer stopped; running() and tick() both read it.
        m_tick = nullptr;
    }
    bool running() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<bool>(m_tick);
    }
    // Runs one tick; false when the timer is not running.
    bool tick()
    {
        // The callback is copied under the lock and called outside it, so the tick may itself call
        // start or stop without deadlocking on the non-recursive mutex.
        std::function<void()> tick;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            tick = m_tick;
        }
        if (!tick)
            return false;
        tick();
        return true;
    }
    int starts() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts;
    }
    std::chrono::milliseconds period() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_period;
    }

private:
    mutable std::mutex m_mutex;
    std::function<void()> m_tick;
    int m_starts = 0;
    std::chrono::milliseconds m_period{0};
};

}  // namespace quivotest
