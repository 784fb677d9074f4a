#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "devices/quivo/platform/SimulatedQuivoSensor.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace standin {

// A private D-Bus daemon for one test: its configuration and socket live in a
// temporary folder; the daemon is killed and reaped on destruction.
class CPrivateBus {
public:
    // Starts dbus-daemon and waits (bounded) for its address; ok() tells.
    CPrivateBus();
    ~CPrivateBus();
    CPrivateBus(const CPrivateBus&) = delete;
    CPrivateBus& operator=(const CPrivateBus&) = delete;

    bool ok() const { return !m_address.empty(); }
    const std::string& address() const { return m_address; }
    // Why the daemon did not start.
    const std::string& error() const { return m_error; }

private:
    std::string m_folder;
    std::string m_address;
    std::string m_error;
    int m_pid = -1;
};

// A small BlueZ of our own on a bus: owns org.bluez, has the object manager
// at "/" and the powered adapter /org/bluez/hci0. StartDiscovery makes each
// sensor appear as a Device1 (a later one changes its RSSI, as a new
// advertisement would); Connect adds the Quivo service with its data
// (notify) and write (write with response) characteristics and sets
// ServicesResolved. Behind the write characteristic stands a simulated Quivo
// sensor, which joins the writes as a sensor does (a message split over two
// writes is answered once whole) and whose replies go out as Value changes of
// the data characteristic, at most 20 bytes each, while notifying. A write of
// EE EE instead sends a 600-byte value and then the value 01 02 (for the
// bound on values).
class CBlueZStandIn {
public:
    struct Sensor {
        std::string address = "AA:BB:CC:DD:EE:01";
        std::string name = "C0001-K7Q2";
        int rssi = -50;
        sim::QuivoSensorSetup setup;
    };

    // Throws sdbus::Error when the bus cannot be used.
    CBlueZStandIn(const std::string& busAddress, std::vector<Sensor> sensors);
    ~CBlueZStandIn();
    CBlueZStandIn(const CBlueZStandIn&) = delete;
    CBlueZStandIn& operator=(const CBlueZStandIn&) = delete;

    static std::string devicePath(const std::string& address);

    // While refused, every WriteValue to the sensor of that address fails
    // with org.bluez.Error.Failed and the sensor takes nothing; false when
    // no sensor has the address. Any thread.
    bool refuseWrites(const std::string& address, bool refuse);
    // While held, every WriteValue to the sensor of that address is kept
    // unanswered and the sensor takes nothing. Held ones stay unanswered
    // unless failHeldWrites was called: then the next WriteValue first
    // answers them org.bluez.Error.Failed. false when no sensor has the
    // address. Any thread.
    bool holdWrites(const std::string& address, bool hold);
    bool failHeldWrites(const std::string& address);
    // Waits (bounded) until count WriteValue calls to that sensor are held.
    bool waitHeld(const std::string& address, std::size_t count);
    // WriteValue calls the sensor of that address got. Any thread.
    std::size_t writeCount(const std::string& address) const;
    // The messages the sensor of that address took (empty without one). Any thread.
    std::vector<sim::CSimulatedQuivoSensor::Command> commands(const std::string& address) const;

private:
    struct Device;
    void startDiscovery();
    void addDevice(Device& device);
    void connect(Device& device);
    void disconnect(Device& device);
    void sendValue(Device& device, std::vector<std::uint8_t> value);
    Device* find(const std::string& address) const;

    // Everything below is used on the connection's event thread only (and
    // before it starts, after it ends).
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IObject> m_root;
    std::unique_ptr<sdbus::IObject> m_adapter;
    std::vector<std::unique_ptr<Device>> m_devices;
    bool m_discovering = false;
};

}  // namespace standin
