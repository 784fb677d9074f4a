#pragma once

#include "core/QXRAdapter.h"
#include "devices/quivo/BLEAdapter.h"
#include "devices/quivo/QxrProtocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace core {

// The adapter of one Quivo sensor, on Bluetooth LE or USB: builds the
// sensor's commands as hex text for the transport's send function, takes the
// sensor's bytes from the transport (onDataReceived), dispatches every whole
// message by its code, keeps the recorded samples until the unit takes them,
// polls idle values and hands the sensor's channel information to the
// registered channels.
//
// Device bytes are untrusted: a message that does not hold together is
// dropped and logged once per kind of fault; every buffer is bounded.
//
// Locks, in the order they may be taken: command lock, send lock; receive
// lock, then the channel-list, data, rate and announcement locks. The unit is
// never called with an adapter lock held, except the channels' calibration
// hand-off under the channel-list lock.
class CQxrBleAdapter : public CBLEAdapter, public virtual IQXRAdapter, public IQxrBleOperations {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using LocalTime = std::function<std::tm()>;
    // Started with a fresh stop flag at each recording start (USB).
    using RecordingReader = std::function<void(std::shared_ptr<std::atomic<bool>>)>;

    // Adapter modes.
    static constexpr int kIdle = 0;
    static constexpr int kRecording = 1;
    static constexpr int kBusy = 4;
    // Consecutive failed idle exchanges after which the failure is reported.
    static constexpr int kIdleFailureReport = 101;
    static constexpr int kIdleFailureCode = -6;
    // Frames decoded into one group of the sample buffer at most.
    static constexpr int kMaxBatchFrames = 16;
    // Seconds of samples the buffer holds between two hand-offs, and its bounds in ints.
    static constexpr int kBufferSeconds = 10;
    static constexpr std::size_t kMinSampleCapacity = 1u << 14;
    static constexpr std::size_t kMaxSampleCapacity = 1u << 22;
    static constexpr std::size_t kMaxPendingChannels = 64;

    // Device kind: 19 Bluetooth LE, 20 USB, 21 USB Stirling engine.
    explicit CQxrBleAdapter(int deviceType);
    ~CQxrBleAdapter() override;

    // Set-up by the controller.
    void setName(const std::string& name);
    void setSensorTypeId(int typeId);
    int getSensorTypeId() const { return m_sensorTypeId; }
    void setRecordingReader(RecordingReader reader);
    void setReplyReceived(int value) { m_replyReceived = value; }
    bool isReplyReceived() const { return (m_replyReceived & 1) != 0; }
    std::mutex& replyMutex() { return m_replyMutex; }
    std::condition_variable& replyCondition() { return m_replyCondition; }
    // Time sources of the fixed waits; tests replace them.
    void setClock(Clock clock);
    void setLocalTime(LocalTime localTime);

    // CAdapter.
    void open() override {}
    // Forgets the pending channels.
    void close() override;
    int startRecording() override;
    int stopRecording() override;
    int setMeasuringRateInHz(int port, float rateHz, int activeChannels) override;
    float getMeasuringRateInHz() override { return m_rate; }
    std::string getSoftwareInfo() override;
    std::string getHardwareInfo() override { return {}; }
    int getDeviceType() override { return m_deviceType; }
    int getPortCount() override { return 0; }
    int getDeviceNumber(int) override { return 0; }
    int getSensorId(int) override { return m_sensorTypeId; }
    void setLocked(bool locked) override;
    int getMode() override { return m_mode; }
    void setMode(int mode) override { m_mode = mode; }
    bool isConnected() override { return false; }
    std::string getSerial() override;
    int getMaxChannelsMask(CSensor*, int) override { return 0; }
    bool hasTriggerSettings() override { return false; }
    void getTriggerInputs(std::vector<TriggerInput>&) override {}
    void reportError(const std::string& text, int code) override { notify(text, code); }
    int setCalibrationValues(int, int, float, float) override { return 0; }
    int getStatus() override { return 0; }
    bool resetSettings() override { return false; }
    bool stopMeasurement() override { return false; }
    // Takes the bytes of one notification or transfer and handles every whole
    // message; a message still arriving waits for its rest. The code of the
    // last message handled (for channel information only once no channel is
    // pending), -1 when none.
    int onDataReceived(const std::vector<std::uint8_t>& bytes) override;
    // The idle poll: A3 for the active channels, then the B3 into values
    // (index: channel number - 1, at most count); 0 when the poll ran, -1
    // when it was skipped.
    int getSingleValues(int port, int count, int* values) override;

    // IQXRAdapter.
    void writeChannelCalibration(QxrCalibrationRecord record) override;
    void setChannelOffset(int port, int channelIndex, float value) override;
    void resetCalibration() override { sendAF02(); }
    // The channel waits for its information until `count` channels wait;
    // then A5 02 asks for all of them.
    void registerChannel(CQxrChannel* channel, int count, int channelNumber) override;
    int setChannelMask(int port, int mask) override;
    int getChannelMask() override { return m_measureMode; }
    int getRecordedData(int& status, int& channelCount, int* buffer, int& length) override;

    // IQxrBleOperations.
    void setDateTime() override;
    void getSupportedRates(std::vector<float>& rates) override;
    void setChannelList(const std::vector<CQxrChannel*>& channels) override;
    void readOfflineData(int index) override;
    bool isChannelListEmpty() override { return channelInfoComplete(); }
    int getOfflineSampleCount() override;
    void requestChannelInfo() override;
    bool isOfflineTransferRunning() override;
    // The strength the controller saw, kept and reported by the Bluetooth base.
    void setRssi(int value) override { CBLEAdapter::setRssi(value); }

    // Offline experiments. Each command keeps the idle poll away (mode 4)
    // while it talks to the sensor and waits a bounded time for the reply.
    // Start and duration of a new experiment; a start whose year, month and
    // day are all 0 lets the sensor start at once.
    struct OfflineSchedule {
        int year = 0;  // years after 2000
        int month = 0;
        int day = 0;
        int hour = 0;
        int minute = 0;
        int second = 0;
        int durationHours = 0;
        int durationMinutes = 0;
        int durationSeconds = 0;
    };
    // The sensor's clock to the local time.
    void setSensorClock() { setDateTime(); }
    // Asks for the stored experiments; each D2 entry reaches the listener
    // (code 34, "addOfflineExp") while this waits 3 s.
    void listOfflineExperiments();
    // The experiment set up on the sensor (D4, else D5); false when the
    // sensor gives no usable description.
    bool getOfflineExperimentInfo(qxr::OfflineEntry& entry);
    // Schedules an experiment; true when the sensor accepted it. On failure
    // the adapter stays busy (mode 4) until someone sets another mode.
    bool createOfflineExperiment(float rateHz, const OfflineSchedule& schedule);
    void deleteOfflineExperiment(int index);
    int getAnnouncedLength() { return getOfflineSampleCount(); }
    // Entries with the listener's code of offline-experiment entries.
    static constexpr int kOfflineEntryCode = 34;

    // True when no registered channel still waits for its information.
    virtual bool channelInfoComplete();
    void sendAF02();
    void sendAB02();
    void sendAA08();
    // A unit's sensor mode, given when it connects and when the mode changes
    // (1, 0, mode + 1); the base sensor has no modes: 0.
    int applySensorMode(int, int, int) override { return 0; }
    // Sensors whose adapter switches modes of its own answer it; -1 here.
    virtual int sensorModeChanged(int, int, int) { return -1; }
    // Bytes per sample of a data block's sample type.
    virtual int sampleWidth(int sampleType) const { return qxr::baseSampleWidth(sampleType); }
    std::vector<int> getRateCodes();
    // Ints the sample buffer may hold in the running recording.
    std::size_t sampleCapacity();

protected:
    // Faults logged once per sensor.
    enum Fault : unsigned {
        kGarbage = 1u << 0,
        kShortMessage = 1u << 1,
        kBadFrame = 1u << 2,
        kBufferFull = 1u << 3,
        kUnmatchedChannel = 1u << 4,
        kHandOffTooSmall = 1u << 5,
        kUnhandledEntry = 1u << 6,
        kBadOfflineReply = 1u << 7,
    };
    void logOnce(Fault fault, const std::string& what);

    // One stored offline-experiment entry (D2), under the receive lock: the
    // base reports it to the listener.
    virtual void onOfflineEntry(qxr::Bytes message);
    // The reply of an offline command (D4, D5, DA), kept for the command.
    std::vector<std::uint8_t> takeOfflineReply();

    std::chrono::steady_clock::time_point now();
    std::tm localTime();

    // Receive hooks of the sensors with messages of their own. Both run on
    // the receive path under the receive lock and must not throw.
    // The shortest whole message of a code this sensor has of its own (a
    // code the base does not know is dropped with the rest of the buffer);
    // 0 for the base's codes.
    virtual std::size_t ownMinimumLength(std::uint8_t /*code*/) const { return 0; }
    // Every whole message before the base handles it; true when taken (the
    // base then skips it; result is the code to report, as the base's).
    virtual bool onOwnMessage(const qxr::Bytes& /*message*/, int& /*result*/) { return false; }

    // Hooks of the special adapters.
    // The text that starts a recording of the active channel indexes; the
    // base's is A2 with the channel list.
    virtual std::string startCommand(const std::set<int>& active);
    // The text that stops a recording.
    virtual std::string stopCommand() { return "a402"; }
    // The command and send locks, taken in that order.
    std::mutex& commandLock() { return m_commandMutex; }
    std::mutex& sendLock() { return m_sendMutex; }
    // A data frame of a code of the sensor's own, decoded into the sample
    // buffer as a B2 frame; receive lock held (from onOwnMessage).
    void takeDataFrame(const qxr::Bytes& frame);
    // Runs `use` on the rate-code list under the rate lock.
    void withRateCodes(const std::function<void(std::vector<int>&)>& use);

    std::atomic<int> m_sensorTypeId{255};
    std::atomic<float> m_rate{0.0f};
    std::atomic<int> m_measureMode{0};
    std::atomic<int> m_idleSuspend{0};

    // Channel information of the sensors that describe their channels in
    // messages of their own. The channel takes the record as its calibration,
    // the record's decimals as its maximum decimal places and the record's
    // range as its one range.
    static void configureChannel(CQxrChannel& channel, const QxrCalibrationRecord& record);
    // The first waiting channel with the record's channel number is
    // configured and stops waiting (under the channel-list lock); false when
    // none waits. `nonePending` tells whether any channel still waits.
    bool configurePendingChannel(const QxrCalibrationRecord& record, bool* nonePending = nullptr);
    // Drops a buffered incomplete message that starts with the same code and
    // length as the chunk: the sensor sent that message anew.
    void dropRestartedMessage(const std::vector<std::uint8_t>& chunk);
    // Replaces the rate codes of the last identification.
    void setRateCodes(std::vector<int> codes);
    // Appends one group of recorded ints that a sensor's own frames gave,
    // handed off as it is with its channel count and status; false (nothing
    // appended) when the sample buffer has no room for it.
    bool appendRecordedGroup(const std::vector<std::int32_t>& ints, int channels, int status);
    // Queues work of the receive path that takes a unit's locks (a unit may
    // hold its lock while it talks to the sensor): it runs in order once the
    // receive lock is released, before onDataReceived returns; it may set
    // the code onDataReceived answers.
    void afterReceive(std::function<void(int& result)> job);
    // Sensors that buffer something other than data-frame samples (gate
    // events): appends one group of ints for the unit's hand-off, as a data
    // frame's group with `channels` channels. An empty group only marks new
    // data. False, and nothing appended, when the recording buffer has no
    // room for the whole group (logged once).
    bool appendSampleGroup(const std::int32_t* ints, std::size_t count, int channels);

private:
    struct Group {
        std::size_t ints;
        int channels;
        int status;
        bool offline;
    };

    // Handles the whole message at p, or the run of data frames starting
    // there; the bytes used, or 0 when the message is not whole yet.
    std::size_t dispatch(std::size_t p, int& result);
    std::size_t handleFrames(std::size_t p, bool offline, int& result);
    // Moves the decoded batch into the sample buffer.
    void storeBatch(int decoded, bool offline);
    // Appends one recorded group under the data lock; false (logged once)
    // when the buffer has no room for it.
    bool pushGroup(const std::int32_t* ints, std::size_t count, int channels, int status);
    void handleChannelInfo(qxr::Bytes message, int& result);
    void handleIdentification(qxr::Bytes message);
    void handleEvent(qxr::Bytes message);
    // Clears the sample buffer and sizes it for a transfer.
    void resetSamples(std::size_t capacity);
    std::set<int> activeChannels();
    bool noChannelPending();

    std::mutex m_replyMutex;
    std::condition_variable m_replyCondition;
    std::atomic<int> m_replyReceived{0};

    std::mutex m_announceMutex;
    bool m_transferAnnounced = false;
    int m_announcedLength = 0;

    std::mutex m_receiveMutex;  // guards the members down to m_offlineReply
    std::vector<std::uint8_t> m_receive;
    qxr::FrameBatch m_batch;
    std::vector<std::uint8_t> m_idleReply;
    std::vector<std::uint8_t> m_offlineReply;
    std::vector<std::function<void(int&)>> m_afterReceive;

    std::mutex m_commandMutex;
    std::mutex m_sendMutex;

    std::mutex m_rateMutex;
    std::vector<int> m_rateCodes;

    std::mutex m_channelMutex;
    std::vector<CQxrChannel*> m_pending;  // owned by the unit

    std::mutex m_readerMutex;  // guards the reader, the stop flag and the time sources
    RecordingReader m_recordingReader;
    std::shared_ptr<std::atomic<bool>> m_readerStop;
    Clock m_clock;
    LocalTime m_localTime;

    int m_idleFailures = 0;    // command lock
    int m_identPollCounter = 100;  // command lock

    std::mutex m_dataMutex;  // guards the sample buffer and its counts
    std::vector<std::int32_t> m_samples;
    std::deque<Group> m_groups;
    std::size_t m_capacity = 0;
    int m_runningCount = 0;
    int m_offlineCount = 0;
    int m_frameChannels = 0;
    std::atomic<bool> m_newData{false};

    std::atomic<unsigned> m_logged{0};
};

}  // namespace core
