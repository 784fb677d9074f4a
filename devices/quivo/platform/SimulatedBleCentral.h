#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/quivo/platform/BleCentral.h"
#include "devices/quivo/platform/SimulatedQuivoSensor.h"

// A Bluetooth LE central over simulated Quivo sensors, in place of a
// platform stack: each sensor is a peripheral with the Quivo service, its
// messages go out as notifications of at most 20 bytes and the host's writes
// reach it byte for byte.
namespace sim {

// A Quivo sensor on Bluetooth as the engine's environment names it.
struct QuivoBleSetup {
    std::string name;  // advertised local name and peripheral name
    int typeId = -1;
};

// The "Quivo BLE|<advertised name>|<type id>" entries of a ";"-separated
// list; other entries are left to their own parsers. An entry with a name
// that is empty, longer than 248 bytes or holds a control character, or with
// a type id that is not simulated, is skipped with a console line.
std::vector<QuivoBleSetup> parseQuivoBleSetups(const std::string& text);

struct SimulatedBleCentralOptions {
    // How often the central's thread ticks the sensors and checks the links.
    std::chrono::milliseconds tickPeriod{5};
    // A connected peripheral out of range longer than this is disconnected.
    std::chrono::milliseconds supervisionTimeout{5000};
    // Events waiting for the sink: notifications beyond this many are
    // dropped, other events beyond twice as many.
    std::size_t maxQueuedEvents = 4096;
    int defaultRssi = -60;
};

class CSimulatedBleCentral : public qble::ICentral {
public:
    using Clock = std::chrono::steady_clock;
    using Options = SimulatedBleCentralOptions;

    static constexpr std::size_t kMaxNameLength = 248;
    static constexpr std::size_t kMaxAttributeLength = 20;  // a write or a notification
    static constexpr std::size_t kMaxPeripherals = 64;

    // One peripheral per setup, ids 1, 2, ... in setup order; a setup whose
    // name is empty, too long or given before, or whose type id is not
    // simulated, is skipped with a console line (as are those beyond
    // kMaxPeripherals). clock (the steady clock by default) also runs the
    // sensors. The central is powered on and starts its thread.
    explicit CSimulatedBleCentral(const std::vector<QuivoBleSetup>& setups, Options options = {},
                                  std::function<Clock::time_point()> clock = {});
    // Stops and joins the thread; the sensors given out send nowhere after.
    // Never to be destroyed from within one of its events.
    ~CSimulatedBleCentral() override;
    CSimulatedBleCentral(const CSimulatedBleCentral&) = delete;
    CSimulatedBleCentral& operator=(const CSimulatedBleCentral&) = delete;

    // qble::ICentral. setEvents waits until no event is being delivered to an
    // earlier sink (unless it runs on the delivering thread itself).
    void setEvents(qble::ICentralEvents* events) override;
    qble::CentralState state() const override;
    void scan() override;
    bool isScanning() const override;
    void connect(qble::PeripheralId peripheral) override;
    void cancelConnection(qble::PeripheralId peripheral) override;
    qble::PeripheralState peripheralState(qble::PeripheralId peripheral) const override;
    std::string identifier(qble::PeripheralId peripheral) const override;
    int rssi(qble::PeripheralId peripheral) const override;
    std::vector<std::string> services(qble::PeripheralId peripheral) const override;
    std::vector<std::string> characteristics(qble::PeripheralId peripheral, const std::string& service) const override;
    void discoverServices(qble::PeripheralId peripheral, const std::vector<std::string>& filter) override;
    void discoverCharacteristics(qble::PeripheralId peripheral, const std::string& service) override;
    void setNotify(qble::PeripheralId peripheral, const std::string& service, const std::string& characteristic,
                   bool enable) override;
    void writeWithResponse(qble::PeripheralId peripheral, const std::string& service,
                           const std::string& characteristic, const std::vector<std::uint8_t>& value,
                           qble::WriteId write) override;

    // The simulation, by the setup's name (false or null: no such peripheral).
    std::shared_ptr<CSimulatedQuivoSensor> sensor(const std::string& name) const;
    qble::PeripheralId peripheralOf(const std::string& name) const;
    std::size_t size() const;
    bool setRssi(const std::string& name, int rssi);
    bool outOfRange(const std::string& name);
    bool inRange(const std::string& name);
    // A new state of the central's radio, reported to the sink; leaving
    // kPoweredOn ends the scan and every connection.
    void setState(qble::CentralState state);

    // Waits until the thread has run a whole tick that began after this call
    // and no event waits or is being delivered; false when timeout passed first.
    bool waitIdle(std::chrono::milliseconds timeout);

    // Writes not taken (too long, empty, wrong characteristic, peripheral not
    // connected or out of range), notifications dropped (not connected,
    // notifications off, out of range or queue full) and other events dropped
    // for a full queue.
    long long refusedWrites() const;
    long long droppedNotifications() const;
    long long droppedEvents() const;

private:
    struct Peripheral;
    struct Event;

    void run();
    void tickOnce(std::unique_lock<std::mutex>& lock);
    void deliverQueued(std::unique_lock<std::mutex>& lock);
    void dispatch(qble::ICentralEvents& sink, const Event& event);
    void push(Event event);
    void onSensorBytes(std::size_t index, std::vector<std::uint8_t> packet);
    void disconnectLocked(Peripheral& peripheral);
    Peripheral* find(qble::PeripheralId peripheral);
    const Peripheral* find(qble::PeripheralId peripheral) const;
    Peripheral* findByName(const std::string& name);
    const Peripheral* findByName(const std::string& name) const;

    const Options m_options;
    const std::function<Clock::time_point()> m_clock;

    // m_mutex guards everything below; it is never held while a sensor is fed
    // or ticked, nor while the sink is called.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;  // the thread: work or stop
    std::condition_variable m_idle;  // waiters: a tick or a delivery ended
    std::vector<std::unique_ptr<Peripheral>> m_peripherals;
    qble::CentralState m_state = qble::CentralState::kPoweredOn;
    bool m_scanning = false;
    qble::ICentralEvents* m_events = nullptr;
    std::deque<Event> m_queue;
    bool m_delivering = false;
    qble::ICentralEvents* m_deliveringTo = nullptr;
    bool m_wakeRequested = false;
    bool m_stop = false;
    long long m_ticks = 0;
    long long m_refusedWrites = 0;
    long long m_droppedNotifications = 0;
    long long m_droppedEvents = 0;
    std::thread::id m_threadId;
    std::thread m_thread;  // the last member: it starts once the others are set
};

}  // namespace sim
