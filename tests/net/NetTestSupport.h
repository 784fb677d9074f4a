#pragma once

#include "net/Bonjour.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nettest {

// The bound of every wait for an event.
constexpr std::chrono::seconds kWait{60};

// The records a listener was called with, from any thread, with bounded waits.
class Recorder {
public:
    NBonjour::Listener listener()
    {
        return [this](NBonjour::Service service) { add(std::move(service)); };
    }
    void add(NBonjour::Service service)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_services.push_back(std::move(service));
        }
        m_changed.notify_all();
    }
    // Waits until a record with the name and event arrives for which check
    // holds; false when none does within the bound.
    template <class Check>
    bool waitFor(const std::string& name, int event, Check check)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] {
            return std::any_of(m_services.begin(), m_services.end(), [&](const NBonjour::Service& service) {
                return service.name == name && service.event == event && check(service);
            });
        });
    }
    bool waitFor(const std::string& name, int event)
    {
        return waitFor(name, event, [](const NBonjour::Service&) { return true; });
    }
    std::vector<NBonjour::Service> services()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_services;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<NBonjour::Service> m_services;
};

}  // namespace nettest
