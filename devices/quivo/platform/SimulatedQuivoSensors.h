#pragma once

#include "devices/quivo/platform/SimulatedQuivoSensor.h"
#include "devices/quivo/platform/SimulatedQuivoUsb.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// Simulated Quivo sensors on the simulated Quivo USB bus, installed as the
// process's Quivo USB bus while this lives. A thread of its own lets every
// sensor stream what is due, at a bounded period.
class CSimulatedQuivoSensors {
public:
    static constexpr std::chrono::milliseconds kTickPeriod{5};

    // One sensor per setup whose type id is simulated; other setups are
    // skipped with a console line.
    // The sensors read `clock` (the steady clock when empty).
    explicit CSimulatedQuivoSensors(const std::vector<qusb::QuivoUsbSetup>& setups,
                                    std::chrono::milliseconds period = kTickPeriod,
                                    std::function<CSimulatedQuivoSensor::Clock::time_point()> clock = {});
    // Stops and joins the ticking thread and takes the bus away.
    ~CSimulatedQuivoSensors();
    CSimulatedQuivoSensors(const CSimulatedQuivoSensors&) = delete;
    CSimulatedQuivoSensors& operator=(const CSimulatedQuivoSensors&) = delete;

    const std::shared_ptr<qusb::CSimulatedQuivoBus>& bus() const { return m_bus; }
    // By the serial the sensor reports (12 upper-case hex digits); null when none.
    std::shared_ptr<CSimulatedQuivoSensor> sensor(const std::string& serial) const;
    std::shared_ptr<qusb::CSimulatedQuivoDevice> device(const std::string& serial) const;
    std::size_t size() const { return m_sensors.size(); }

private:
    void run();

    std::shared_ptr<qusb::CSimulatedQuivoBus> m_bus;
    std::map<std::string, std::shared_ptr<CSimulatedQuivoSensor>> m_sensors;
    std::map<std::string, std::shared_ptr<qusb::CSimulatedQuivoDevice>> m_devices;
    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;  // the last member: it starts once the others are set
};

}  // namespace sim
