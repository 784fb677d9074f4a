#pragma once

#include "core/Adapter.h"
#include "core/DeviceInfo.h"
#include "core/T4Adapter.h"
#include "devices/tarvo4/FTDIWrapper.h"
#include "devices/tarvo4/Tarvo4ProtParser.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace core {

// Marker of the adapters reached over USB.
class IUSB {
public:
    virtual ~IUSB() = default;
};

// An adapter on USB: it knows its USB product name.
class CUSBAdapter : public CAdapter, public IUSB {
public:
    void setListener(IDataListener* listener) override;
    // Tells the listener that the device ended the recording; false without one.
    bool stopMeasurement() override;
    // The key the transport opens the device by; the adapter's serial.
    virtual void setSerial(const std::string& serial);
    void setDescription(const std::string& productName);
    std::string getDescription() const;

protected:
    std::string m_productName;  // guarded by m_adapterMutex
};

// The time source and the sleeps of an adapter, replaceable in tests.
struct AdapterTiming {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // The steady clock and real sleeps: the adapter then waits on the
    // transport and on events. Otherwise time moves only with the sleeps, so
    // every wait is a sleep.
    bool steady = false;

    static AdapterTiming real();
};

// One Tarvo4 interface on USB behind an FTDI USB-serial chip: identification,
// parameters, start and stop, and a record thread that gathers the bytes the
// interface streams. Received bytes are decoded on the consumer's thread.
//
// Locks: the I/O lock orders whole request/reply exchanges and the record
// thread's reads; the receive lock guards the received bytes; the stop lock
// serialises stopRecording. No other adapter lock is taken under the I/O lock.
class CUSBT4Adapter : public CUSBAdapter, public IT4Adapter {
public:
    static constexpr int kBaudRate = 921600;
    static constexpr int kTimeoutMs = 100;
    // Bound of the received bytes kept while no consumer drains them.
    static constexpr std::size_t kReceiveLimit = 40'000'000;
    // Longest wait for the record thread to end after a stop.
    static constexpr std::chrono::seconds kRecordThreadJoinLimit{30};
    // Longest wait of one record-thread round for received bytes; stop
    // flags and a lost link are seen within it.
    static constexpr std::chrono::milliseconds kReceiveWait{100};
    // Longest wait for the rest of the stream and the end indications after
    // the stop frame.
    static constexpr std::chrono::milliseconds kStopDrainWait{200};

    CUSBT4Adapter();
    explicit CUSBT4Adapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing = AdapterTiming::real());
    ~CUSBT4Adapter() override;

    void open() override;
    void close() override;
    int startRecording() override;
    int stopRecording() override;
    int setMeasuringRateInHz(int port, float rateHz, int channelCount) override;
    float getMeasuringRateInHz() override;
    std::string getSoftwareInfo() override;
    std::string getHardwareInfo() override;
    int getDeviceType() override;
    int getPortCount() override;
    int getDeviceNumber(int port) override;
    int getSensorId(int port) override;
    void setLocked(bool locked) override;
    int getMode() override;
    void setMode(int mode) override;
    bool isConnected() override;
    std::string getSerial() override;
    int getMaxChannelsMask(CSensor* sensor, int port) override;
    bool hasTriggerSettings() override { return false; }
    void getTriggerInputs(std::vector<TriggerInput>&) override {}
    std::string getTriggerSettings() override { return ""; }
    void reportError(const std::string& text, int code) override;
    int setCalibrationValues(int port, int channelIndex, float offset, float gain) override;
    int getStatus() override { return m_extraState; }
    bool resetSettings() override { return true; }
    int onDataReceived(const std::vector<std::uint8_t>&) override { return -1; }
    int getSingleValues(int port, int count, int* values) override;
    // Every append to the received bytes and the end of a recording count as
    // arrivals.
    bool signalsData() const override { return true; }
    // Also wakes a record thread that waits for bytes.
    void setStopFlag() override;
    // While the record thread runs, a stop asked for (by a unit, from the
    // container's recording thread) is only marked and the call returns at
    // once: the record thread sends the stop, takes the last samples, tells
    // the listener and lets the mode fall to 0, which ends the container's
    // recording loop. Otherwise as every USB adapter.
    bool stopMeasurement() override;

    void setSerial(const std::string& serial) override;

    void getSensorCalibrationParameters(CT4Channel* channel, int port, int channelNumber) override;
    int getSensorChannelMask() override;
    // 0 with whole sample sets delivered (count set), -2 nothing left and the
    // measurement has ended, -3 nothing has arrived yet.
    int readMeasuredValues(int* firstSampleIndex, int* channelCount, int* values, int* count) override;
    int setSensorChannelMask(int port, int mask) override;
    int setSensorChannelRange(int port, int channel, int range) override;
    int sendSensorCommand(int port, int command, int parameter) override;
    int setSensorCommand(int port, int command, int parameter) override;

    // What the interface reports for the device lists; nothing while it
    // measures, is busy or does not answer.
    virtual std::optional<DeviceInfo> getDeviceInfo();
    virtual bool getIsEEPROMvalid() { return true; }
    virtual int getChannelsValue(int port, int* values, int n);
    virtual std::int64_t readParameter(int port, int id, int size);
    virtual std::int64_t readSensorParameter(int port, int id, int size);
    virtual void parseReceived(int channelCount);
    virtual int determineDeviceType();
    virtual void readHardwareInfo();
    virtual void readSoftwareInfo();

    // One request and, when replyLength is above 0, its reply: bytes read, 1
    // when no reply is expected, -1 when every attempt failed, -2 when the
    // I/O lock could not be had.
    int transact(const std::uint8_t* request, int length, std::uint8_t* reply, int replyLength);
    // The interface was taken off the bus: from now on nothing is written to
    // it (every request fails at once), a request waiting to retry gives up,
    // and a recording ends as on a lost link. A plugged-in interface gets an
    // adapter of its own.
    void markGone();
    bool isGone() const { return m_gone; }
    int writeRequest(const std::uint8_t* request, int length, int replyLength);
    bool isLocked() const { return m_locked; }
    void setStopping(bool stopping);
    int writeParameter(int port, int id, int size, std::uint32_t value);
    std::string readParameterText(int port, int id, int size);
    CTarvo4ProtParser::ParameterValues readSensorParameters(int port, const CTarvo4ProtParser::ParameterList& ids);
    int setDeviceNumber(int port, int number);
    // Whether the last open reached the interface and read its hardware code.
    bool isIdentified() const { return m_identified; }
    bool isRecordThreadRunning() const { return m_recordThread.joinable(); }
    // Frames dropped as malformed since the recording started.
    int getDroppedFrameCount() const { return m_droppedFrames; }

protected:
    // Installs a parser of an interface-specific kind before the first use.
    void setParser(std::unique_ptr<CTarvo4ProtParser> parser) { m_parser = std::move(parser); }
    void setHardwareInfo(const std::string& text);
    // Tells the listener, if there is one, of a failure of the interface
    // whose built-in unit has that sensor id: the tree {"device": id,
    // "reason": reason} with the event code.
    void notifyUnitEvent(int sensorId, const std::string& reason, int code);
    // The device-list record of an interface with a built-in unit of that
    // sensor id: none while it records or when it is not connected.
    std::optional<DeviceInfo> builtInUnitInfo(int sensorId);
    // For kinds that identify the interface otherwise than by its hardware code.
    void setIdentified(bool identified) { m_identified = identified; }
    // For kinds that know their device type without reading the hardware
    // code: open then counts the interface as identified once its port is up.
    void setHardwareCodeRead(bool read) { m_hardwareCodeRead = read; }
    // The hardware version of interface parameter 0: low byte, a point, high
    // byte; "-1" for a failed read.
    static std::string hardwareVersionText(std::int64_t value);
    virtual void startRecordThread();
    void getRecordedData();
    // Waits, bounded by the adapter's timing, for the record thread to end and
    // joins it; false when it is still running (it is then left for later).
    bool joinRecordThread();
    int sleepFor(int ms) const;
    // The pause before a retry; false when the interface went meanwhile.
    bool backOff(int ms);
    // One record-thread wait for received bytes, at most limit.
    void waitForReceived(std::chrono::milliseconds limit);
    // Waits until done() holds or limit has passed: on the event changed with
    // steady timing, in 10 ms sleeps otherwise. done() runs under lock.
    template <typename Done>
    bool awaitChange(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                     std::chrono::milliseconds limit, Done done);

    // The code of the frame that answers the request (at least 3 bytes),
    // looked for among the streamed bytes while recording; 0 when no answer
    // comes.
    virtual int replyCodeOf(const std::uint8_t* request, int length) const;

    CTarvo4ProtParser& parser() { return *m_parser; }
    IFTDIWrapper& transport() { return *m_transport; }
    // Held for a whole exchange that bypasses transact.
    std::timed_mutex& ioLock() { return m_ioLock; }
    const AdapterTiming& timing() const { return m_timing; }

    std::atomic<int> m_deviceNumber{-1};
    std::thread m_recordThread;
    bool m_firstBatch = true;
    int m_batteryLevel = -1;
    std::atomic<int> m_channelMask{0};
    std::atomic<int> m_samplingPeriod{0};
    std::atomic<bool> m_locked{false};
    std::atomic<int> m_portCount{0};
    std::atomic<float> m_rate{0.0f};
    std::atomic<int> m_deviceType{18};
    int m_extraState = 0;

private:
    // Takes the reply frame with the code out of the received bytes, leaving
    // the data frames in place; the frame length, or 0.
    int takeReplyFrame(int code, std::uint8_t* reply, int capacity);
    // Moves the first whole frame with the code from the received bytes into
    // frame; the caller holds the receive lock.
    bool takeFrameLocked(int code, std::vector<std::uint8_t>& frame);
    int transactWhileRecording(const std::uint8_t* request, int length, std::uint8_t* reply, int replyLength);
    // The stop frame; whether it was written.
    bool sendStopRequest();
    // A write request and its 6-byte acknowledgement, checked as the answer
    // to an interface parameter or, with unitParameter, a unit parameter's
    // write: the check's answer, or -1 when nothing came back.
    int acknowledgedWrite(const std::uint8_t* request, int length, bool unitParameter);
    // A read request of an interface parameter or, with unitParameter, a unit
    // parameter, and its reply of size + 7 bytes into reply (16 bytes): the
    // bytes received, or below 0.
    int requestParameter(bool unitParameter, int port, int id, int size, std::uint8_t* reply);
    // readParameter and readSensorParameter: the value of 1 to 4 bytes, or -1.
    std::int64_t readNumber(bool unitParameter, int port, int id, int size);

    AdapterTiming m_timing;
    std::unique_ptr<IFTDIWrapper> m_transport;
    std::unique_ptr<CTarvo4ProtParser> m_parser;
    std::string m_hardwareInfo;  // guarded by m_adapterMutex

    std::mutex m_receiveLock;
    std::condition_variable m_receivedTaken;  // the consumer took received bytes
    std::vector<std::uint8_t> m_received;  // guarded by m_receiveLock
    bool m_receiveOverflowReported = false;  // guarded by m_receiveLock
    std::atomic<int> m_awaitedReply{0};      // reply code of the last request sent while recording
    std::vector<std::uint8_t> m_replyFrame;  // guarded by m_receiveLock; that reply, kept from the decoder
    std::timed_mutex m_ioLock;
    std::mutex m_stopLock;
    // Orders startRecording and stopRecording: a stop that comes while a start
    // runs waits for it (a start is bounded by its exchange) and then ends it.
    std::mutex m_runLock;

    // Consumer side: touched only by the thread that reads recorded values.
    std::vector<std::uint8_t> m_frames;
    std::vector<std::int32_t> m_store;
    int m_storeCount = 0;
    int m_storeFirstIndex = 0;
    int m_nextIndex = 0;
    std::atomic<int> m_droppedFrames{0};
    std::atomic<bool> m_partSetLogged{false};

    std::atomic<bool> m_recording{false};  // the record thread gathers bytes
    std::atomic<bool> m_recordThreadDone{true};
    std::mutex m_doneLock;                  // with m_recordThreadEnded: the record thread's end
    std::condition_variable m_recordThreadEnded;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_stopAsked{false};  // a stop was asked for during this recording
    std::atomic<AdapterTiming::Clock::rep> m_stopTime{0};  // when stopping began
    std::atomic<bool> m_firstEndSeen{false};
    std::atomic<bool> m_measurementEnded{false};
    std::atomic<bool> m_hardwareCodeRead{false};
    std::atomic<bool> m_identified{false};
    std::atomic<bool> m_gone{false};
    std::mutex m_goneLock;  // with m_goneChanged: ends a back-off when the interface goes
    std::condition_variable m_goneChanged;
};

}  // namespace core
