/*
 * Builds a simulated Quivo USB bus, attaches each accepted sensor to it as a device peer, installs
 * that bus for the process and ticks every sensor from one background thread. The constructor
 * fills both serial-keyed maps before it installs the bus and starts the thread, so the thread
 * reads them without the lock. The destructor stops and joins the thread before it removes the
 * bus.
 */
#include "devices/quivo/platform/SimulatedQuivoSensors.h"

#include <algorithm>
#include <iostream>

namespace sim {

namespace {

// A simulated sensor as the device end of a simulated USB device.
class SensorPeer : public qusb::ISimulatedQuivoPeer {
public:
    explicit SensorPeer(std::shared_ptr<CSimulatedQuivoSensor> sensor) : m_sensor(std::move(sensor)) {}
    void setToHost(ToHost toHost) override
    {
        // Empty byte batches from the sensor never reach the host.
        m_sensor->setSink([toHost = std::move(toHost)](CSimulatedQuivoSensor::Bytes bytes) {
            if (!bytes.empty())
                toHost(bytes.data(), bytes.size());
        });
    }
    void onHostBytes(const std::uint8_t* data, std::size_t size) override { m_sensor->onHostBytes(data, size); }
    // Off the bus the sensor has no power.
    void onPlugged(bool plugged) override
    {
        // Only unplugging acts here; plugging back in leaves the sensor as it is.
        if (!plugged)
            m_sensor->powerOff();
    }

private:
    const std::shared_ptr<CSimulatedQuivoSensor> m_sensor;
};

}  // namespace

// The period is clamped to 1 to 1000 ms, so 0 ms becomes 1 ms and 5000 ms becomes 1000 ms.
CSimulatedQuivoSensors::CSimulatedQuivoSensors(const std::vector<qusb::QuivoUsbSetup>& setups,
                                               std::chrono::milliseconds period,
                                               std::function<CSimulatedQuivoSensor::Clock::time_point()> clock)
    : m_bus(qusb::createSimulatedQuivoBus()), m_period(std::clamp(period, std::chrono::milliseconds(1),
                                                                   std::chrono::milliseconds(1000)))
{
    for (const auto& setup : setups) {
        if (!CSimulatedQuivoSensor::isSimulatedType(setup.typeId)) {
            std::cout << "Skipping simulated Quivo sensor \"" << setup.serial << "\": type id " << setup.typeId
                      << " is not simulated" << std::endl;
            continue;
        }
        auto sensor = std::make_shared<CSimulatedQuivoSensor>(QuivoSensorSetup{setup.serial, setup.typeId}, clock);
        // Duplicates are found by the serial the sensor reports, not by the setup's text. A
        // duplicate sensor is dropped before it is added to the bus.
        const std::string serial = sensor->serialText();
        if (m_sensors.count(serial)) {
            std::cout << "Skipping simulated Quivo sensor \"" << setup.serial << "\": its serial is taken"
                      << std::endl;
            continue;
        }
        m_devices[serial] = m_bus->add(std::make_shared<SensorPeer>(sensor));
        m_sensors[serial] = std::move(sensor);
    }
    qusb::installBus(m_bus);
    m_thread = std::thread(&CSimulatedQuivoSensors::run, this);
}

CSimulatedQuivoSensors::~CSimulatedQuivoSensors()
{
    {
        std::lock_guard lock(m_mutex);
        // Setting the flag under the lock means the waiting thread cannot miss it between checking
        // its predicate and sleeping.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    qusb::installBus(nullptr);
}

std::shared_ptr<CSimulatedQuivoSensor> CSimulatedQuivoSensors::sensor(const std::string& serial) const
{
    auto found = m_sensors.find(serial);
    return found == m_sensors.end() ? nullptr : found->second;
}

std::shared_ptr<qusb::CSimulatedQuivoDevice> CSimulatedQuivoSensors::device(const std::string& serial) const
{
    auto found = m_devices.find(serial);
    return found == m_devices.end() ? nullptr : found->second;
}

void CSimulatedQuivoSensors::run()
{
    std::unique_lock lock(m_mutex);
    // The wait returns true only once m_stop is set; on each timeout every sensor ticks with the
    // lock released, so the destructor never waits for a whole tick just to take the lock.
    while (!m_wake.wait_for(lock, m_period, [this] { return m_stop; })) {
        lock.unlock();
        for (const auto& [serial, sensor] : m_sensors)
            sensor->tick();
        lock.lock();
    }
}

}  // namespace sim
