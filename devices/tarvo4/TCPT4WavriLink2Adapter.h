#pragma once

// The Wavri-Link 2 on the local network: Tarvo4 frames carried in request
// envelopes over a WebSocket tunnel (subprotocol "zelvo-tunnel"). The
// WebSocket library stays in the .cpp.
#include "core/Adapter.h"
#include "core/DeviceInfo.h"
#include "core/IdentifyableAdapter.h"
#include "core/T4Adapter.h"
#include "devices/tarvo4/InterfaceParsers.h"
#include "devices/tarvo4/TunnelTiming.h"

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace core {

// Marker of the adapters reached over the network.
class ITCP {
public:
    virtual ~ITCP() = default;
};

// An adapter whose interface is reached at a host and a TCP port.
class CTCPAdapter : public CAdapter, public ITCP {
public:
    CTCPAdapter();
    ~CTCPAdapter() override;

    // The numeric IPv4 address of the interface; empty until set.
    virtual void setHost(const std::string& host);
    // The tunnel's TCP port; -1 until set.
    virtual void setPort(int port);
    virtual std::string getHost() const;
    int getPort() const { return m_port; }

    void setListener(IDataListener* listener) override;
    // Tells the listener (on a thread of its own, waited for) that the
    // interface ended the recording, then lets the mode fall to 0; false
    // without a listener.
    bool stopMeasurement() override;

protected:
    IDataListener* listener() const;

private:
    std::string m_host;  // guarded by m_adapterMutex
    std::atomic<int> m_port{-1};
};

// Pieces of the tunnel that need no connection, kept apart for tests.
namespace tunnel {

constexpr int kHighestRequestId = 254;

enum class MessageKind {
    kDropped,  // shorter than three bytes
    kFrame,    // a frame with its true length byte: c <= n - 3 and b[c + 2] == 0x7E
    kReply,    // a reply: byte 1 is the request id
};

// How a received message of n bytes is read. b[c + 2] is looked at only with
// c <= n - 3, so a message never makes the check read past its end.
MessageKind classify(const std::uint8_t* bytes, std::size_t n);

// The ids in use, by id (0 to 254).
using IdSet = std::bitset<kHighestRequestId + 1>;

// The request id for a request whose reply is expected bytes long: the
// largest free id not above 254 that such a reply cannot be taken for a
// frame with a true length byte (an id above expected - 3), or -1 when every
// such id awaits a reply. A six-byte acknowledgement therefore never goes to
// ids 0 to 3.
int pickRequestId(const IdSet& taken, long long expected);

}  // namespace tunnel

// One Wavri-Link 2 on the network. Created with its host, port, serial and
// sensor id, then open(); the tunnel exists from connect() to disconnect().
//
// Every operation that needs an answer sends its request and waits for the
// reply, at most TunnelTiming::replyWait; the answer is taken from the reply.
// When the peer closes the tunnel, isConnected() turns false and every
// waiting request fails at once; requests made then fail at once.
//
// Result codes:
//   connect                       true when the tunnel opened within connectWait
//   startRecording                1 start frame sent (or the interface already records), -1 no tunnel
//   stopRecording                 1 the measurement ended (end confirmed, nothing recording, or the
//                                 tunnel is gone), 0 stop sent but no end within endWait, -1 not sent;
//                                 the mode stays 1 until readMeasuredValues has answered -2 (at most
//                                 drainWait), so the reader takes the sets that came with the end
//   readMeasuredValues            0 whole sample sets handed over (count set, possibly 0); -1 while
//                                 single values stream; -2 nothing left and the measurement has ended;
//                                 -3 nothing decoded yet
//   setMeasuringRateInHz          1 all three rate parameters acknowledged; -1 a channel count of 0,
//                                 or any write not acknowledged (the chain stops there)
//   getMaxChannelsMask            the unit's channel mask, -1 on failure
//   setSensorChannelMask          1 acknowledged, -1 not
//   setSensorChannelRange         1 acknowledged, -1 not
//   setSensorCommand, sendSensorCommand  1 acknowledged, -1 not
//   setCalibrationValues          1 both writes acknowledged, -1 not
//   readCalibrationParameters     1 calculator installed, -1 no usable reply
//   getSingleValues               1 values decoded, -1 none (no tunnel, no frame within replyWait)
//   getSoftwareInfo               the firmware version, or "Port 80 blocked for websocket"
//
// Threads: one I/O thread per tunnel (joined by disconnect), a listener
// thread for notifications (joined by the destructor), and a short thread
// for each firmware query (joined by getSoftwareInfo). Locks: the request
// lock (ids, replies, tunnel state), the receive lock (received frames), the
// single-value lock and the session lock (the tunnel object); the session
// lock may be held while the request lock is taken, never the other way.
class CTCPT4WavriLink2Adapter : public CTCPAdapter, public IT4Adapter, public IdentifyableAdapter {
public:
    static constexpr int kDeviceType = 13;
    static constexpr int kErrorEvent = 20;
    static constexpr int kNoSensor = 255;
    static constexpr std::size_t kReceiveBufferSize = 2 * 1024 * 1024;
    static constexpr std::size_t kStoreSize = 1'000'000;
    static constexpr std::size_t kMaxMessageSize = 64 * 1024;
    static constexpr std::size_t kMaxPending = 256;
    static constexpr int kSingleValueInterval = 500;  // ms
    static constexpr const char* kTunnelProtocol = "zelvo-tunnel";
    static constexpr const char* kConfigProtocol = "wali-config";
    static constexpr const char* kConfigRequest = "<c cbts='stats'><n>4</n></c>";
    static constexpr const char* kConfigFailure = "Port 80 blocked for websocket";

    explicit CTCPT4WavriLink2Adapter(TunnelTiming timing = {});
    ~CTCPT4WavriLink2Adapter() override;

    // ---- set by discovery
    // The zero-configuration instance name; answered as serial and adapter name.
    void setSerialNumber(const std::string& serial);
    void setSensorId(int sensorId);
    // Port of the "wali-config" service (80 unless set).
    void setConfigPort(int port);
    void setLocked(bool locked) override;
    // The interface reports being locked by another computer; cleared by
    // setLocked(false).
    void setLockedByOther(bool locked);
    bool isLockedByOther() const { return m_lockedByOther; }
    bool isLocked() const { return m_locked; }

    // ---- the tunnel
    // Prepares the client; connects nothing.
    void open() override;
    void close() override {}
    // Opens the tunnel to ws://host:port/ and waits, at most connectWait,
    // until it is open: true when it is. A tunnel that did not open is
    // closed again before this returns.
    bool connect();
    // Closes the tunnel (code 1000, "close"), waits at most closeWait for the
    // peer and joins the I/O thread.
    void disconnect();
    // The tunnel is open: false before connect, after disconnect and once
    // the peer closed it.
    bool isConnected() override;
    // Waits, at most limit, until the tunnel is no longer open; whether it is not.
    bool waitForClose(std::chrono::milliseconds limit);

    // ---- recording and data
    int startRecording() override;
    int stopRecording() override;
    int setMeasuringRateInHz(int port, float rateHz, int channelCount) override;
    float getMeasuringRateInHz() override { return m_rate; }
    bool signalsData() const override { return true; }
    int readMeasuredValues(int* firstSampleIndex, int* channelCount, int* values, int* count) override;

    // ---- unit operations
    void getSensorCalibrationParameters(CT4Channel* channel, int port, int channelNumber) override;
    // The calibration read of getSensorCalibrationParameters with its result.
    int readCalibrationParameters(CT4Channel* channel, int channelNumber);
    int getSensorChannelMask() override { return m_channelMask; }
    int setSensorChannelMask(int port, int mask) override;
    int setSensorChannelRange(int port, int channel, int range) override;
    int sendSensorCommand(int port, int command, int parameter) override;
    int setSensorCommand(int port, int command, int parameter) override;
    int getMaxChannelsMask(CSensor* sensor, int port) override;
    int setCalibrationValues(int port, int channelIndex, float offset, float gain) override;
    // Starts single-value streaming (count values every 500 ms) when it is not
    // running and nothing records, waits for the first frame at most
    // replyWait, then decodes the last frame.
    int getSingleValues(int port, int count, int* values) override;
    // Ends single-value streaming.
    void stopSingleValueStream();
    bool isStreaming() const { return m_streaming; }
    // A recording runs on the interface (started here or at the interface).
    bool isRecording() const { return m_recording; }
    // Makes the interface show itself; no answer is expected.
    void identify() override;

    // ---- information
    std::string getSoftwareInfo() override;
    std::string getHardwareInfo() override { return ""; }
    int getDeviceType() override { return kDeviceType; }
    int getPortCount() override { return 0; }
    int getDeviceNumber(int) override { return -1; }
    int getSensorId(int) override { return m_sensorId; }
    int getMode() override { return m_mode; }
    void setMode(int mode) override { m_mode = mode; }
    std::string getSerial() override;
    // None while recording.
    std::optional<DeviceInfo> getDeviceInfo();
    bool hasTriggerSettings() override { return false; }
    void getTriggerInputs(std::vector<TriggerInput>&) override {}
    std::string getTriggerSettings() override { return "\"\""; }
    // The failure tree {"device": "253", "reason": text} with code 20.
    void reportError(const std::string& text, int code) override;
    int getStatus() override { return 0; }
    bool resetSettings() override { return true; }
    bool stopMeasurement() override { return CTCPAdapter::stopMeasurement(); }
    int onDataReceived(const std::vector<std::uint8_t>&) override { return -1; }

    // ---- for tests and the fuzz target
    // The message handler: one message as the peer sent it.
    void receiveMessage(const std::uint8_t* bytes, std::size_t n);
    // Prepares the receive side as startRecording does, without a tunnel.
    void beginReceiving();
    // Received bytes dropped because the receive buffer was full.
    std::uint64_t droppedBytes() const { return m_droppedBytes; }
    // Requests sent on the tunnel (replies awaited or not).
    std::uint64_t requestsSent() const { return m_requestsSent; }
    // Ids awaiting replies.
    int repliesAwaited() const;

private:
    struct Session;
    struct Slot;
    using Reply = std::vector<std::uint8_t>;
    using Builder = std::function<std::string(int requestId)>;

    enum class Link { kNone, kConnecting, kOpen, kClosed };

    // A request and its reply: the reply frame with its true length byte, or
    // none (not sent, no tunnel, closed, no reply within replyWait, or a
    // reply of another code). replyCode 0 takes any code.
    std::optional<Reply> transact(const Builder& build, long long expected, int replyCode);
    // A request that expects no reply; whether it was handed to the tunnel.
    bool sendOnly(const Builder& build);
    // Reads a sensor parameter on the I/O thread's behalf: the reply is
    // applied by the callback there.
    void requestSensorIdAsync();
    // Hands one envelope to the tunnel (queued while it is opening).
    bool sendMessage(const std::string& envelope);
    int writeParameter(int id, int size, std::uint32_t value);
    int writeSensorParameter(int id, int size, std::uint32_t value);
    // disconnect with m_connectMutex held.
    void disconnectLocked();
    void onOpen(Session* session);
    void onClosed(Session* session);
    // The tunnel is gone: every waiting request fails, a recording ends.
    void endTunnel(Link state);
    void dispatch(const std::uint8_t* bytes, std::size_t n);
    void onStatus(int event);
    // Decodes the received frames into the store; end-of-measurement frames
    // end the recording.
    void decodeReceived(int channelCount);
    // The recording is over (both end frames, or the tunnel closed); the
    // listener hears of it unless stopRecording ended it.
    void endMeasurement();
    void awaitReadsEnded();
    // Runs the call on the listener thread; at most a few are queued.
    void notifyListener(std::function<void(IDataListener&)> call);
    void listenerLoop();
    void stopListenerThread();
    // The firmware query on a short thread of its own: the answer text, or
    // empty.
    std::string queryConfig(const std::string& host, int port);

    const TunnelTiming m_timing;
    const CWavriLink2ProtParser m_parser;

    std::mutex m_connectMutex;          // orders connect and disconnect
    std::mutex m_sessionMutex;          // guards m_session; taken before m_requestMutex
    std::unique_ptr<Session> m_session;  // the current tunnel, with its client and I/O thread

    mutable std::mutex m_requestMutex;  // ids, replies, pending, link state
    std::condition_variable m_replyChanged;
    std::map<int, std::shared_ptr<Slot>> m_replies;
    std::vector<std::string> m_pending;  // envelopes sent while the tunnel opens
    Link m_link = Link::kNone;

    std::string m_serialNumber;  // guarded by m_adapterMutex
    std::atomic<int> m_sensorId{kNoSensor};
    std::atomic<int> m_configPort{80};
    std::atomic<bool> m_locked{false};
    std::atomic<bool> m_lockedByOther{false};
    std::atomic<bool> m_streaming{false};
    std::atomic<bool> m_recording{false};
    std::atomic<float> m_rate{0.0f};
    std::atomic<int> m_channelMask{0};
    std::atomic<bool> m_firstEndMarker{false};
    std::atomic<bool> m_measurementEnded{false};
    std::atomic<bool> m_stopSent{false};  // this recording was stopped by stopRecording
    std::atomic<bool> m_endedByInterface{false};  // its end frames came unasked; its status event may follow
    std::atomic<int> m_endFrames{0};      // end-of-measurement frames since the start
    std::atomic<int> m_streamCount{0};    // values per single-value frame asked for
    std::atomic<std::uint64_t> m_requestsSent{0};

    // Received data frames, bounded.
    std::mutex m_receiveMutex;
    std::vector<std::uint8_t> m_receiveBuffer;  // kReceiveBufferSize, guarded by m_receiveMutex
    std::size_t m_receiveFill = 0;             // guarded by m_receiveMutex
    std::atomic<std::uint64_t> m_droppedBytes{0};
    bool m_overflowReported = false;  // guarded by m_receiveMutex
    bool m_readsEnded = true;         // readMeasuredValues answered -2 since the start; guarded by m_receiveMutex
    std::condition_variable m_readsEndedChanged;

    // Consumer side: touched only by the thread that reads recorded values.
    std::vector<std::uint8_t> m_decodeBuffer;
    std::vector<std::int32_t> m_store;  // kStoreSize once a recording started
    int m_storeCount = 0;
    int m_storeFirstIndex = 0;  // sample-set number of m_store[0]; never stored as a sample

    // The last single-value frame.
    std::mutex m_singleValueMutex;
    std::condition_variable m_singleValueArrived;
    std::vector<std::uint8_t> m_singleValueFrame;  // guarded by m_singleValueMutex
    std::uint64_t m_singleValueFrames = 0;         // guarded by m_singleValueMutex

    // Listener notifications, off the I/O thread.
    std::mutex m_notifyMutex;
    std::condition_variable m_notifyChanged;
    std::vector<std::function<void(IDataListener&)>> m_notifications;  // guarded by m_notifyMutex
    bool m_notifyStop = false;                                         // guarded by m_notifyMutex
    std::thread m_notifyThread;                                        // started by the first notification
};

}  // namespace core
