#pragma once

// A photogate adapter wired to a simulated photogate at the transport seam:
// what the adapter sends reaches the simulated sensor as hex text, and what
// the sensor answers reaches the adapter's receive path, on the caller's
// thread. The sensor's clock and the adapter's waits are the test's.
#include "devices/quivo/QxrBlePhotogateAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoPhotogate.h"
#include "devices/quivo/platform/SimulatedQuivoSensor.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quivotest {

template <class Adapter>
class PhotogateLink {
public:
    using Clock = sim::CSimulatedQuivoSensor::Clock;

    explicit PhotogateLink(int typeId, int deviceKind = 20, const std::string& serial = "0A1B2C3D4E5F")
        : sensor(sim::QuivoSensorSetup{"0A1B2C3D4E5F", typeId}, [this] { return now; }),
          adapter(std::make_shared<Adapter>(deviceKind))
    {
        adapter->setName(serial);
        adapter->setSensorTypeId(typeId);
        adapter->setSleep([](std::chrono::milliseconds) {});
        std::weak_ptr<Adapter> weak = adapter;
        sensor.setSink([weak](std::vector<std::uint8_t> packet) {
            if (auto a = weak.lock())
                a->onDataReceived(packet);
        });
        adapter->setSendFunction([this](std::string text, bool, std::pair<int, int>) {
            sensor.onHostText(text);
            return 0;
        });
    }
    ~PhotogateLink()
    {
        adapter->setSensor(nullptr);
        sensor.setSink({});
    }

    // The behaviour of the simulated sensor, under its lock.
    void photogate(const std::function<void(sim::CSimulatedPhotogate&)>& use)
    {
        sensor.inspectKind([&](sim::CQuivoKindBehaviour* b) { use(*dynamic_cast<sim::CSimulatedPhotogate*>(b)); });
    }
    // Sends these frames from the sensor at once.
    void sendFrames(const std::vector<std::vector<std::uint8_t>>& frames)
    {
        photogate([&](sim::CSimulatedPhotogate& gate) {
            for (const auto& f : frames)
                gate.queueFrame(f);
        });
        sensor.tick();
    }
    // The messages with this code the sensor took, as upper-case hex.
    std::size_t sent(std::uint8_t code) { return sensor.commandCount(code); }

    // The ints the adapter hands off (empty when it has none).
    std::vector<std::int32_t> handOff(int room = 40000)
    {
        std::vector<std::int32_t> out(static_cast<std::size_t>(room));
        int status = 0, channels = 0, length = room;
        if (adapter->getRecordedData(status, channels, out.data(), length) < 0)
            return {};
        out.resize(static_cast<std::size_t>(length));
        return out;
    }

    Clock::time_point now{};
    sim::CSimulatedQuivoSensor sensor;
    std::shared_ptr<Adapter> adapter;
};

}  // namespace quivotest
