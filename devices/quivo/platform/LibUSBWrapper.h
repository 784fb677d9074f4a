#pragma once

#include "core/QxrTypeCodes.h"
#include "devices/quivo/platform/QuivoUsbBus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CQuivoReceiveTransfer;
struct CQuivoReceiveState;

// One Quivo sensor found on USB: what the scan learned of it and, once
// opened, its handle. Shared by the sensor map and the controller.
struct LibUSBQuivoDescriptor {
    LibUSBQuivoDescriptor() = default;
    explicit LibUSBQuivoDescriptor(std::shared_ptr<qusb::Bus> bus) : bus(std::move(bus)) {}
    // Stops its receive transfers, releases the claimed interface and closes
    // the handle, if there is one.
    ~LibUSBQuivoDescriptor();
    LibUSBQuivoDescriptor(const LibUSBQuivoDescriptor&) = delete;
    LibUSBQuivoDescriptor& operator=(const LibUSBQuivoDescriptor&) = delete;

    // The open handle, or none; safe from any thread.
    qusb::HandlePtr currentHandle() const;
    bool isOpen() const;

    std::shared_ptr<qusb::Bus> bus;
    int kind = 0;
    int portNumber = 0;
    int busNumber = 0;
    std::string infoText;
    int typeId = -1;
    std::string serial;
    qusb::DevicePtr device;
    int bulkInEndpoint = -1;
    int bulkOutEndpoint = -1;
    int interruptInEndpoint = -1;
    int interruptInterface = -1;
    int bulkInterface = -1;
    std::uint8_t address = 0;
    int index = -1;
    int readTimeoutMs = 100;

private:
    friend class CLibUSBWrapper;
    // Stops the receive transfers running on the handle.
    void stopReceives();

    mutable std::mutex m_handleLock;  // guards handle, open and receives
    qusb::HandlePtr handle;
    bool open = false;
    std::vector<std::weak_ptr<CQuivoReceiveState>> receives;
};

using QuivoSensorMap = std::map<std::string, std::shared_ptr<LibUSBQuivoDescriptor>>;

// Appends the byte's two hexadecimal digits, high nibble first, from the
// 16-character digit table.
std::string& appendHexByte(std::uint8_t byte, std::string& text, const char* digits = "0123456789ABCDEF");

// Whether the wrapper's event thread runs, and which thread it is.
struct QuivoEventFlags {
    std::atomic<bool> running{false};
    std::atomic<std::thread::id> thread{};
};

// A bulk IN transfer that is submitted again after each completion and
// hands the received bytes to its receiver on the event thread, until
// stopped: by its owner, or when its sensor is released, closed or
// destroyed.
class CQuivoReceiveTransfer {
public:
    using Receiver = std::function<void(const std::uint8_t* data, int length)>;
    ~CQuivoReceiveTransfer();
    // Cancels the transfer and waits, up to wait, for its last completion:
    // afterwards the receiver is not called again. True when the transfer
    // ended within the wait; otherwise it is kept until the process ends.
    bool stop(std::chrono::milliseconds wait = kStopWait);
    bool isRunning() const;

    static constexpr std::chrono::milliseconds kStopWait{2000};
    // Failed completions in a row after which the transfer is not submitted again.
    static constexpr int kFailureLimit = 8;

private:
    friend class CLibUSBWrapper;
    explicit CQuivoReceiveTransfer(std::shared_ptr<CQuivoReceiveState> state) : m_state(std::move(state)) {}
    std::shared_ptr<CQuivoReceiveState> m_state;
};

// The transport of the Quivo sensors on USB: scans the bus for them,
// identifies each with a short exchange of Quivo messages, opens, writes and
// reads them, and runs the event thread that drives receive transfers.
class CLibUSBWrapper {
public:
    // The USB reads of one Quivo message are at most this many bytes in all.
    static constexpr std::size_t kAssemblySize = 256;
    // sendHexMessage converts at most this many bytes; longer texts are refused.
    static constexpr std::size_t kConversionSize = 1024;
    static constexpr unsigned kWriteTimeoutMs = 1000;
    // A device whose claim fails, or whose channel information is too short,
    // is opened again at most this often within one scan.
    static constexpr int kReopenLimit = 2;
    // Reads of one drain at most.
    static constexpr int kDrainLimit = 10000;
    // The drains of one device's examination together last at most this
    // long: a device that goes on sending after its stop is not identified.
    static constexpr std::chrono::milliseconds kDrainTime{2000};
    // The pause after a stop (A4 02) for the sensor's last frames.
    static constexpr std::chrono::milliseconds kStopSettle{100};
    static constexpr int kTypeDrainLimit = 64;
    static constexpr unsigned kEventWaitMs = 3000;

    explicit CLibUSBWrapper(std::shared_ptr<qusb::Bus> bus = qusb::bus());
    virtual ~CLibUSBWrapper();
    CLibUSBWrapper(const CLibUSBWrapper&) = delete;
    CLibUSBWrapper& operator=(const CLibUSBWrapper&) = delete;

    int initContext();
    void exitContext();

    // Updates the map: records new sensors, drops those no longer plugged;
    // answers the number newly recorded.
    int scanDevices(QuivoSensorMap& sensors);
    int openDevice(const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor);
    int releaseDevice(const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor);
    // Releases and closes the descriptor's handle.
    void closeDevice(const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor);
    int sendHexMessage(const std::string& text, const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor);
    virtual int readMessage(std::vector<std::uint8_t>& message,
                            const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor);

    // A running receive transfer of bufferSize bytes on the descriptor's bulk
    // IN endpoint; none when it cannot be submitted.
    std::unique_ptr<CQuivoReceiveTransfer> startReceive(const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor,
                                                        int bufferSize, CQuivoReceiveTransfer::Receiver receiver);

    int startEventThread();
    int stopEventThread();
    bool isEventThreadRunning() const;

    // The scan's pauses (after A4 02) and the clock of its drains; tests
    // replace them.
    void setSleep(std::function<void(std::chrono::milliseconds)> sleep);
    void setClock(std::function<std::chrono::steady_clock::time_point()> clock);

    const std::shared_ptr<qusb::Bus>& bus() const { return m_bus; }

private:
    struct Scan;
    enum class Outcome { kRecorded, kSkipped, kAgain };
    Outcome examine(Scan& scan, const qusb::DevicePtr& device, const qusb::DeviceInfo& info, int kind);
    int readMessageFrom(std::vector<std::uint8_t>& message, const qusb::HandlePtr& handle, int endpoint,
                        int timeoutMs);
    int sendHex(const std::string& text, const qusb::HandlePtr& handle, int kind, int endpoint);
    void eventLoop();
    void joinEventThread(std::unique_lock<std::mutex>& lock);

    const std::shared_ptr<qusb::Bus> m_bus;
    std::mutex m_lock;  // scanDevices and openDevice
    std::function<void(std::chrono::milliseconds)> m_sleep;
    std::function<std::chrono::steady_clock::time_point()> m_clock;  // guarded by m_lock
    bool m_contextUp = false;  // guarded by m_lock

    mutable std::mutex m_eventLock;  // the event thread's fields
    std::condition_variable m_eventStopped;
    std::thread m_eventThread;
    int m_eventUsers = 0;
    // Shared with the receive transfers, which may outlive the wrapper.
    const std::shared_ptr<QuivoEventFlags> m_flags = std::make_shared<QuivoEventFlags>();
};
