#pragma once

#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrChannelCallback.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace core {

// The adapter of the Quivo colorimeter: switches the sensor between its
// measuring modes (transmittance, absorbance, turbidity), each with its own
// channel set, and hands every channel information reply to the unit's
// channel callback. It offers only the sensor's rates up to 1 Hz. Everything
// else is the plain Quivo adapter's.
class CQxrBleColorimeterAdapter : public CQxrBleAdapter {
public:
    using ChannelCallback = QxrChannelCallback::Callback;

    static constexpr int kTypeId = 10016;
    // Channel replies that answer one request in the colour modes; the first
    // turbidity reply answers it alone.
    static constexpr int kRepliesPerBurst = 5;
    static constexpr int kTurbidityIdA = 0x17;
    static constexpr int kTurbidityIdB = 0x24;

    explicit CQxrBleColorimeterAdapter(int deviceType) : CQxrBleAdapter(deviceType) {}
    ~CQxrBleColorimeterAdapter() override;

    // The mode selection (0 transmittance, 1 absorbance, 2 turbidity; other
    // modes select nothing), then A5 02; each send waits. 0.
    int sensorModeChanged(int, int, int mode) override;

    void setChannelCallback(ChannelCallback callback) { m_callback.set(std::move(callback)); }
    // Keeps replies from reaching the unit's channels while held.
    std::unique_lock<std::mutex> holdChannelCallback() { return m_callback.hold(); }
    int pendingChannelReplies() const { return m_pendingReplies; }

protected:
    bool onOwnMessage(const qxr::Bytes& message, int& result) override;

private:
    void handleChannelInfo(const qxr::Bytes& message);
    bool handleIdentification(const qxr::Bytes& message);

    QxrChannelCallback m_callback;
    std::atomic<int> m_pendingReplies{kRepliesPerBurst};
};

}  // namespace core
