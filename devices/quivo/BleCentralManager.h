#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/quivo/platform/BleCentral.h"

// The Bluetooth LE central role of the Quivo sensors, over qble::ICentral:
// accepts Quivo sensors from their advertisements, reports them found and
// lost from a device check every second, connects them, discovers the Quivo
// service and characteristics, turns notifications on, passes the notified
// bytes on and writes messages with response.
namespace qble {

// Quivo Bluetooth profile.
extern const char* const kQuivoService;
extern const char* const kQuivoDataCharacteristic;   // the sensor notifies its messages
extern const char* const kQuivoWriteCharacteristic;  // the host writes, with response

// What the central manager reports to the device controller. The calls come
// on the backend's threads and the timer thread, never with the manager's
// lock held, so a handler may call back into the manager.
class ICentralManagerListener {
public:
    virtual ~ICentralManagerListener() = default;
    virtual void onDiscoveringStarted(const std::string& text) = 0;
    // event 0: found, 1: removed
    virtual void onDeviceListChanged(PeripheralId peripheral, int event) = 0;
    virtual void onDeviceIdentified(PeripheralId peripheral, std::uint64_t number) = 0;
    // A connected sensor notifies on its data characteristic (or, for a
    // service without one, its characteristics are known).
    virtual void onConnectionState(PeripheralId peripheral, int status) = 0;
    virtual void onDisconnected(PeripheralId peripheral, int status) = 0;
    virtual void onData(PeripheralId peripheral, int number, const std::uint8_t* data, std::size_t length) = 0;
};

// A timer on a thread of its own; the wait between ticks is bounded by the
// period and ends at once on stop. A tick may stop its own timer.
class CThreadTimer : public ITimer {
public:
    CThreadTimer() = default;
    ~CThreadTimer() override;
    CThreadTimer(const CThreadTimer&) = delete;
    CThreadTimer& operator=(const CThreadTimer&) = delete;

    void start(std::chrono::milliseconds period, std::function<void()> tick) override;
    void stop() override;
    bool running() const override;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

class CBleCentralManager : public ICentralEvents {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using LogSink = std::function<void(const std::string&)>;
    // The answer to a message's writes: called at most once, true when the
    // backend answered every write of it ok, false at the first one refused
    // or when the sensor disconnects first. It comes on a backend thread (or
    // on the sender's, from a backend that answers at once), never with a
    // lock of the manager held.
    using WriteDone = std::function<void(bool ok)>;
    // A message sent, for ending its wait; 0: not sent.
    using MessageId = std::uint64_t;

    // Bounds of the texts and values that come from the air.
    static constexpr std::size_t kMaxNameLength = 248;
    static constexpr std::size_t kMaxValueLength = 512;
    // Messages of the host: at most two writes of 20 bytes.
    static constexpr std::size_t kMaxWriteLength = 20;
    static constexpr std::size_t kMaxMessageLength = 40;
    // Device check: lost after 5 s unseen, rescan after 2 s.
    static constexpr std::chrono::milliseconds kCheckPeriod{1000};
    static constexpr std::chrono::milliseconds kLostAfter{5000};
    static constexpr std::chrono::milliseconds kRescanAfter{2000};
    // Messages of one peripheral waiting for answers; beyond this many (a
    // backend that does not answer) the oldest is ended as refused.
    static constexpr std::size_t kMaxWaitingMessages = 64;

    // central, timer and listener must outlive the manager. clock and log
    // default to the steady clock and standard output.
    CBleCentralManager(ICentral& central, ITimer& timer, ICentralManagerListener& listener, Clock clock = {},
                       LogSink log = {});
    ~CBleCentralManager() override;
    CBleCentralManager(const CBleCentralManager&) = delete;
    CBleCentralManager& operator=(const CBleCentralManager&) = delete;

    // Becomes the central's event sink, drops listed sensors that are not
    // connected (reported removed) and acts on the central's current state.
    void start();
    // Stops the timer (joined) and leaves the central's events.
    void stop();

    // Acceptance of an advertisement by its texts.
    static bool accepts(const std::string& localName, const std::string& name);

    // Runs one device check (the timer's tick).
    void checkDevices();

    // Connects the listed sensor of that identifier text; false when none.
    bool connect(const std::string& identifier);
    // Asks the listed sensor of that identifier text to disconnect (A1 02);
    // the connection itself is left to the sensor. false when none.
    bool disconnect(const std::string& identifier);
    // Gives up a connection (or its attempt) of the listed sensor of that
    // identifier text; false when none.
    bool cancel(const std::string& identifier);
    // Name and identifier text of a listed sensor; false (texts empty) otherwise.
    bool getSensor(PeripheralId peripheral, std::string& name, std::string& identifier) const;
    // Signal strength of a listed sensor, 0 otherwise.
    int getRemoteRSSI(PeripheralId peripheral) const;
    bool getConnectionStatus(PeripheralId peripheral) const;

    // Writes a message of at most 40 bytes to the Quivo write characteristic,
    // in writes of at most 20 bytes, each once the one before was answered
    // ok (a refused write ends the message). 0: not sent (too long, empty,
    // or the sensor lists no write characteristic). done, when given, gets
    // the answer of a message sent (never for one not sent).
    MessageId sendMessage(PeripheralId peripheral, const std::vector<std::uint8_t>& message, WriteDone done = {});
    // The same from hex text (two digits a byte, either case; an odd last
    // digit is ignored). 0 also for a character that is not a hex digit.
    MessageId sendHex(PeripheralId peripheral, const std::string& hex, WriteDone done = {});
    // A sender that waits no longer ends its message: no further write of
    // it goes out, its done is not called, and a late answer is ignored.
    void endMessage(PeripheralId peripheral, MessageId message);

    // Accepted sensors in the order first seen (for inspection).
    std::size_t sensorCount() const;

    // ICentralEvents
    void onStateChanged(CentralState state) override;
    void onDiscovered(const Advertisement& advertisement) override;
    void onConnected(PeripheralId peripheral) override;
    void onConnectFailed(PeripheralId peripheral) override;
    void onDisconnected(PeripheralId peripheral) override;
    void onServicesDiscovered(PeripheralId peripheral, bool ok) override;
    void onCharacteristicsDiscovered(PeripheralId peripheral, const std::string& service, bool ok) override;
    void onValue(PeripheralId peripheral, const std::string& characteristic, const std::uint8_t* data,
                 std::size_t length) override;
    void onNotifyStateChanged(PeripheralId peripheral, const std::string& characteristic, bool notifying) override;
    void onWritten(PeripheralId peripheral, const std::string& characteristic, WriteId write, bool ok) override;

private:
    struct SensorRecord {
        PeripheralId peripheral = 0;
        std::string name;
        std::string localName;
        std::chrono::steady_clock::time_point lastSeen;
        int rssi = 0;
        bool reported = false;
        bool connected = false;
        bool leaving = false;  // reported lost, dropped after the report
    };
    struct Event {
        PeripheralId peripheral;
        bool identified;  // device identified, else device list changed
        int value;
    };
    // A message whose writes are not all answered. Write i goes to target
    // i % targets of piece i / targets.
    struct PendingMessage {
        MessageId id = 0;
        std::vector<std::pair<std::string, std::string>> targets;  // service, characteristic
        std::vector<std::uint8_t> bytes;
        std::size_t next = 0;  // the write waiting for its answer
        WriteId waiting = 0;
        WriteDone done;
    };
    // One write of a message, taken under the lock and made outside it.
    struct Write {
        std::string service;
        std::string characteristic;
        std::vector<std::uint8_t> value;
        WriteId id = 0;
    };
    // The first write of the queue's oldest message when none is under way.
    Write startNext(std::deque<PendingMessage>& queue);
    // Makes the write taken under the lock (none when its number is 0).
    void writeOut(PeripheralId peripheral, const Write& write);
    enum Fault : unsigned { kLongName = 1, kLongValue = 2, kLongMessage = 4, kBadHex = 8 };

    void startTimerIfNeeded();
    void send(const std::vector<Event>& events);
    void logOnce(Fault fault, const std::string& what);
    void log(const std::string& text) const;
    // Writes the bytes in writes of at most 20 bytes to every Quivo write
    // characteristic of the peripheral, after the peripheral's earlier
    // messages; 0 (nothing written) without one.
    MessageId writeMessage(PeripheralId peripheral, const std::uint8_t* data, std::size_t length, WriteDone done);
    // The message's write at next under a new number (m_writesMutex held).
    Write nextWrite(PendingMessage& message);
    // Ends the messages of the peripheral, answering them refused.
    void endMessages(PeripheralId peripheral);
    PeripheralId findByIdentifier(const std::string& identifier) const;
    // Finds the listed sensor of the identifier text and sets its connected flag; 0 when none.
    PeripheralId markConnected(const std::string& identifier, bool connected);

    ICentral& m_central;
    ITimer& m_timer;
    ICentralManagerListener& m_listener;
    Clock m_clock;
    LogSink m_log;
    std::atomic<unsigned> m_logged{0};

    // m_sensorsMutex guards m_sensors and m_timerStarted. It is never held
    // while the listener is called or a request goes to the central (queries
    // of the central are allowed under it).
    mutable std::mutex m_sensorsMutex;
    std::vector<SensorRecord> m_sensors;
    bool m_timerStarted = false;

    // m_writesMutex guards m_messages (per peripheral, its pending messages
    // in the order sent) and m_lastId (the last message or write number
    // given). Never held while calling out.
    std::mutex m_writesMutex;
    std::map<PeripheralId, std::deque<PendingMessage>> m_messages;
    std::uint64_t m_lastId = 0;
};

}  // namespace qble
