/*
 * Joins an Adapter type to a CSimulatedQuivoSensor with no transport between them. One mutex
 * guards both the fake time and the list of texts the adapter sends. The sensor reads the same
 * time as the adapter, and the adapter's sleep moves it forward and ticks the sensor. Text the
 * adapter sends is recorded and then handed to the sensor. Bytes the sensor emits go straight into
 * the adapter's receive path. The destructor undoes the wiring before the members are destroyed.
 */
#pragma once

// A Quivo adapter linked straight to a simulated sensor at the transport
// seam, on one fake clock: the adapter's waits advance the clock and let the
// sensor stream; every host text is kept.
#include "devices/quivo/platform/SimulatedQuivoSensor.h"
#include "tests/devices/quivo/QuivoTestSupport.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quivotest {

// Tests use the public members directly. clockMutex guards now and sent, which the sensor's clock,
// the adapter's clock, the send function and the helpers all touch.
template <class Adapter>
class SimulatedSensorBridge {
public:
    // The same serial and type id go to the sensor's setup and to the adapter, so both sides agree
    // on what is linked.
    explicit SimulatedSensorBridge(int typeId, const std::string& serial = "A1B2C3D4E5F6")
        : sensor(sim::QuivoSensorSetup{serial, typeId}, [this] {
              std::lock_guard lock(clockMutex);
              return now;
          })
    {
        // Delivery is synchronous: the sensor's bytes reach the adapter on the thread that made
        // the sensor emit them.
        sensor.setSink([this](std::vector<std::uint8_t> bytes) { adapter->onDataReceived(bytes); });
        adapter->setName(serial);
        adapter->setSensorTypeId(typeId);
        adapter->setListener(&listener);
        // The same RecordingListener serves as listener and as session, so it keeps both kinds of
        // event.
        adapter->addSession(&listener);
        // A wait in the adapter costs no real time. It moves the fake clock and lets the sensor
        // stream what has become due.
        adapter->setSleep([this](std::chrono::milliseconds d) { advance(d); });
        adapter->setClock([this] {
            std::lock_guard lock(clockMutex);
            return now;
        });
        // The text is recorded under the lock, but the sensor gets it after the lock is released.
        // The sensor may answer through the sink at once, and its clock takes the same
        // non-recursive mutex. The function always reports 0.
        adapter->setSendFunction([this](std::string text, bool, std::pair<int, int>) {
            {
                std::lock_guard lock(clockMutex);
                sent.push_back(text);
            }
            sensor.onHostText(text);
            return 0;
        });
    }
    // The destructor runs before the members are destroyed. It detaches the sensor and the session
    // from the adapter and empties the sink, so the sensor can no longer call into an adapter or
    // listener that is being destroyed.
    ~SimulatedSensorBridge()
    {
        adapter->setSensor(nullptr);
        adapter->removeSession(&listener);
        sensor.setSink({});
    }

    // Only the clock step is locked. tick() runs outside the lock because it reads the time
    // through the locking clock lambda.
    void advance(std::chrono::milliseconds d)
    {
        {
            std::lock_guard lock(clockMutex);
            now += d;
        }
        sensor.tick();
    }
    // A copy is returned, so the caller can inspect it without holding the lock.
    std::vector<std::string> texts()
    {
        std::lock_guard lock(clockMutex);
        return sent;
    }
    void clearTexts()
    {
        std::lock_guard lock(clockMutex);
        sent.clear();
    }

    std::mutex clockMutex;
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> sent;
    // The sensor is declared before the adapter, so it is built first. The constructor body then
    // wires up members that all exist.
    sim::CSimulatedQuivoSensor sensor;
    std::shared_ptr<Adapter> adapter = std::make_shared<Adapter>(20);
    RecordingListener listener;
};

}  // namespace quivotest
