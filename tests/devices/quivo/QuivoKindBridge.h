#pragma once

// An adapter linked straight to a simulated sensor of one kind: every host
// text goes to the sensor, whose replies come back through the adapter's
// receive path before the send returns. The adapter's waits advance one fake
// clock and tick the sensor.
#include "core/QxrChannel.h"
#include "core/QxrSensor.h"
#include "devices/quivo/platform/SimulatedQuivoSensor.h"
#include "tests/devices/quivo/QuivoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quivotest {

// A channel that registers with the adapter as one of `count`.
class KindChannel : public core::CQxrChannel {
public:
    KindChannel(std::shared_ptr<core::CAdapter> adapter, int number, int count)
        : CQxrChannel(std::move(adapter), number)
    {
        registerWithAdapter(count);
    }
};

// A unit of `count` channels, all active.
class KindUnit : public core::CQxrSensor {
public:
    KindUnit(std::shared_ptr<core::CAdapter> adapter, int count, int typeId)
        : CQxrSensor(std::move(adapter)), m_count(count)
    {
        m_sensorType = typeId;
    }
    core::CQxrChannel* channel(int index) { return getChannel(index); }

protected:
    void buildChannels() override
    {
        for (int number = 1; number <= m_count; ++number)
            addChannel<KindChannel>(m_adapter, number, m_count);
        setChannelMask(0, allChannelsMask());
    }
    void pause(std::chrono::milliseconds) override {}

private:
    int m_count;
};

template <class Adapter>
class KindBridge : public ::testing::Test {
protected:
    using Message = std::vector<std::uint8_t>;

    KindBridge(int typeId, int deviceKind)
        : sensor(sim::QuivoSensorSetup{"A1B2C3D4E5F6", typeId},
                 [this] {
                     std::lock_guard lock(clockMutex);
                     return now;
                 }),
          adapter(std::make_shared<Adapter>(deviceKind))
    {
        sensor.setSink([this](Message bytes) { adapter->onDataReceived(bytes); });
        adapter->setName("A1B2C3D4E5F6");
        adapter->setSensorTypeId(typeId);
        adapter->setListener(&listener);
        adapter->addSession(&listener);
        adapter->setClock([this] {
            std::lock_guard lock(clockMutex);
            return now;
        });
        adapter->setSleep([this](std::chrono::milliseconds d) { advance(d); });
        adapter->setSendFunction([this](std::string text, bool, std::pair<int, int>) { return deliver(text); });
    }
    ~KindBridge() override
    {
        if (unit)
            unit->activate(false);
        adapter->setSensor(nullptr);
        adapter->removeSession(&listener);
        sensor.setSink({});
    }

    void advance(std::chrono::milliseconds d)
    {
        {
            std::lock_guard lock(clockMutex);
            now += d;
        }
        sensor.tick();
    }
    int deliver(const std::string& text)
    {
        std::function<bool(const std::string&)> hook;
        int result;
        {
            std::lock_guard lock(sentMutex);
            sent.push_back(text);
            hook = intercept;
            result = sendResult;
        }
        if (hook && hook(text))
            return result;
        if (result >= 0)
            sensor.onHostText(text);
        return result;
    }
    std::vector<std::string> takeSent()
    {
        std::lock_guard lock(sentMutex);
        return std::exchange(sent, {});
    }
    void setSendResult(int result)
    {
        std::lock_guard lock(sentMutex);
        sendResult = result;
    }
    // Identifies the sensor (its rate codes) and, with channels, makes a
    // unit whose channels the sensor configures.
    void connect(int channels = 0)
    {
        adapter->setLocked(true);
        if (channels > 0) {
            unit = std::make_shared<KindUnit>(adapter, channels, sensor.typeId());
            adapter->setSensor(unit);
            unit->activate(true);
        }
        takeSent();
    }
    std::vector<std::pair<int, std::string>> messages(int code)
    {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& m : listener.received())
            if (m.first == code)
                out.push_back(m);
        return out;
    }

    std::mutex clockMutex;
    std::chrono::steady_clock::time_point now{};
    sim::CSimulatedQuivoSensor sensor;
    std::shared_ptr<Adapter> adapter;
    std::shared_ptr<KindUnit> unit;
    RecordingListener listener;
    std::mutex sentMutex;
    std::vector<std::string> sent;
    int sendResult = 0;
    std::function<bool(const std::string&)> intercept;  // true: the text does not reach the sensor
};

}  // namespace quivotest
