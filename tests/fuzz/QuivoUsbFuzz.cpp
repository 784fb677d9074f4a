// Bytes a Quivo sensor on USB sends: cut into answers, one for each write of
// the host, through the scan's identification and then read as messages.
#include "devices/quivo/platform/LibUSBWrapper.h"
#include "devices/quivo/platform/SimulatedQuivoUsb.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace {

// Answers each host write with the next piece of the input.
class FuzzPeer : public qusb::ISimulatedQuivoPeer {
public:
    FuzzPeer(const std::uint8_t* data, std::size_t size, std::size_t piece) : m_data(data), m_size(size), m_piece(piece)
    {
    }
    void setToHost(ToHost toHost) override { m_toHost = std::move(toHost); }
    void onHostBytes(const std::uint8_t*, std::size_t) override { sendPiece(m_piece); }
    void sendPiece(std::size_t count)
    {
        std::size_t at;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            at = m_at;
            count = std::min(count, m_size - m_at);
            m_at += count;
        }
        if (count > 0)
            m_toHost(m_data + at, count);
    }
    void sendRest() { sendPiece(m_size); }

private:
    const std::uint8_t* const m_data;
    const std::size_t m_size;
    const std::size_t m_piece;
    ToHost m_toHost;
    std::mutex m_mutex;
    std::size_t m_at = 0;  // guarded by m_mutex
};

}  // namespace

// Byte 0: the USB ids (low bits) and a stale first answer (bit 7); byte 1:
// the size of each answer; the rest: what the sensor sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const std::uint16_t kIds[][2] = {
        {0x811E, 0x8846}, {0x1915, 0x520F}, {0x4348, 0x5537}, {0x0483, 0x5740}, {0x16C1, 0xC001}};
    const auto& ids = kIds[(data[0] & 0x7F) % 5];
    auto peer = std::make_shared<FuzzPeer>(data + 2, size - 2, 1 + data[1] % 96);

    auto bus = qusb::createSimulatedQuivoBus();
    bus->setInstantTimeouts(true);
    bus->add(peer, ids[0], ids[1]);
    if (data[0] & 0x80)
        peer->sendPiece(1 + data[1] % 96);
    CLibUSBWrapper wrapper(bus);
    wrapper.setSleep([](std::chrono::milliseconds) {});
    QuivoSensorMap sensors;
    wrapper.scanDevices(sensors);
    wrapper.scanDevices(sensors);

    for (const auto& [serial, sensor] : sensors) {
        if (sensor->serial.size() != 12 || wrapper.openDevice(sensor) != 0)
            continue;
        peer->sendRest();
        std::vector<std::uint8_t> message;
        while (wrapper.readMessage(message, sensor) == 0 || !message.empty()) {
            if (message.size() > CLibUSBWrapper::kAssemblySize)
                __builtin_trap();
        }
        wrapper.closeDevice(sensor);
        wrapper.stopEventThread();
    }
    return 0;
}
