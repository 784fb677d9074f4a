#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/quivo/platform/SimulatedQuivoKind.h"

// A simulated Quivo single sensor at the transport seam: it takes what the
// host writes (hex text as the adapters build it, or the raw bytes a USB
// transport makes of it), answers with the sensor's raw messages through a
// sink, streams data frames while recording and keeps offline experiments
// and a clock of its own. Everything above the transport sees a sensor.
namespace sim {

struct QuivoSensorSetup {
    // 12 hex digits give identification bytes 2 to 7; any other text is
    // hashed into six bytes (serialText() tells the result).
    std::string serial = "A1B2C3D4E5F6";
    int typeId = 10001;
};

// Calendar time of the sensor's clock (full year).
struct QuivoCivilTime {
    int year = 2026;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const QuivoCivilTime& o) const {
        return year == o.year && month == o.month && day == o.day && hour == o.hour && minute == o.minute &&
               second == o.second;
    }
};

// How a Quivo sensor reads the host's Bluetooth writes: as one byte stream,
// in which whole messages go on and the start of one waits for the write that
// completes it (at most 255 bytes wait, the longest message).
class CQuivoWriteJoiner {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The transfers for the sensor that this write completes, in order. Hex
    // text, or bytes that hold no message, go on as they are. disconnect is
    // set when one is the disconnect message A1 02: what waits after it is
    // dropped, as the sensor ends the link.
    std::vector<Bytes> add(const std::uint8_t* data, std::size_t size, bool& disconnect);
    // The link ended: a message begun is dropped.
    void clear() { pending_.clear(); }

private:
    Bytes pending_;
};

class CSimulatedQuivoSensor {
public:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<std::uint8_t>;
    using Sink = std::function<void(Bytes)>;

    // How replies leave the sensor: every reply cut into packets of at most
    // packetSize bytes (a split reply when smaller than the reply); joined,
    // all replies to one host transfer or of one tick run together before
    // they are cut.
    struct Delivery {
        std::size_t packetSize = 64;
        bool joined = false;
    };

    struct Options {
        Delivery delivery;
        // Sample sets per data frame at most (further bounded by the 255-byte
        // message length).
        int samplesPerFrame = 25;
        // Sample sets a tick streams at most; a clock that jumps further
        // skips the rest (counted in skippedSets()).
        long long maxSetsPerTick = 200000;
        // D3 frames of an offline read sent per tick; 0 sends them all with
        // the C3 reply.
        int offlineFramesPerTick = 40;
        // Samples per channel that an offline experiment keeps at most.
        std::size_t maxOfflineSamples = 100000;
        std::size_t maxExperiments = 16;
        // The clock before the host sets it (AE 08).
        QuivoCivilTime initialTime;
        // Answer the name request CD 02 with DD and "C<4 digits> <kind>".
        bool answerNameRequest = true;
    };

    // A message the sensor took from the host.
    struct Command {
        std::uint8_t code = 0;
        Bytes bytes;           // the whole message, code and length included
        bool hexText = false;  // it came as hex text
    };

    struct OfflineExperiment {
        int index = 0;  // the sensor's number of the experiment (1 to 255)
        std::string name;
        QuivoCivilTime start;
        int durationHours = 0;
        int durationMinutes = 0;
        int durationSeconds = 0;
        int rateCode = 0;
        std::vector<std::vector<std::uint16_t>> samples;  // one list per channel
    };

    // Type ids this simulation can be, in ascending order.
    static std::vector<int> simulatedTypeIds();
    static bool isSimulatedType(int typeId);
    // Hz of a rate code, -1 for codes without one.
    static float rateFromCode(int code);

    // Throws std::invalid_argument for a type id that is not simulated.
    CSimulatedQuivoSensor(QuivoSensorSetup setup, std::function<Clock::time_point()> clock = {});
    CSimulatedQuivoSensor(QuivoSensorSetup setup, Options options, std::function<Clock::time_point()> clock = {});
    CSimulatedQuivoSensor(const CSimulatedQuivoSensor&) = delete;
    CSimulatedQuivoSensor& operator=(const CSimulatedQuivoSensor&) = delete;

    void setSink(Sink sink);
    void setDelivery(Delivery delivery);

    // One host transfer. Never throws; malformed input is counted and dropped.
    void onHostBytes(const std::uint8_t* data, std::size_t size);
    void onHostText(const std::string& text);
    // Streams what is due by the clock: data frames while recording, offline
    // frames while a read runs.
    void tick();
    // The host's link is gone (a Bluetooth disconnection): streaming stops
    // and an offline read running is abandoned, without further frames.
    void endLink();
    // The sensor lost its power (taken off USB): besides what endLink ends,
    // the rate falls back to the sensor's default and replies not yet
    // delivered are lost. Stored experiments, the clock and the channel
    // records stay.
    void powerOff();

    int typeId() const { return typeId_; }
    // The six serial bytes as 12 upper-case hex digits.
    std::string serialText() const;
    std::vector<Command> commands() const;
    std::size_t commandCount(std::uint8_t code) const;
    void clearCommands();
    long long garbageCount() const;
    bool isStreaming() const;
    int rateCode() const;
    std::vector<int> rateCodes() const { return rateCodes_; }
    int channelCount() const;
    long long setsStreamed() const;
    long long framesStreamed() const;
    long long skippedSets() const;
    long long droppedBytes() const;
    QuivoCivilTime sensorTime() const;
    std::vector<OfflineExperiment> experiments() const;
    // Stores an experiment as if the sensor had recorded it; answers its
    // index, -1 when the store is full. Empty samples are synthesised.
    int addExperiment(OfflineExperiment experiment);
    bool offlineReadRunning() const;
    // The raw value the sensor measures on channel (from 1) at time t.
    std::uint16_t rawValue(int channel, Clock::time_point t) const;
    // The physical value behind rawValue (°C, V).
    double physicalValue(int channel, Clock::time_point t) const;
    // Looks at the kind's own state (null for a kind without one) under the
    // sensor's lock.
    void inspectKind(const std::function<void(CQuivoKindBehaviour*)>& look) const;

private:
    friend class CQuivoKindAccess;

    struct Channel {
        int number = 0;
        std::uint8_t factory[23] = {};
        std::uint8_t current[23] = {};
    };

    void handleTransfer(const Bytes& bytes, bool hexText, std::vector<Bytes>& out);
    void handleMessage(const Bytes& msg, std::vector<Bytes>& out);
    void streamDue(Clock::time_point now, std::vector<Bytes>& out);
    void offlineDue(std::vector<Bytes>& out);
    void appendFrames(std::uint8_t code, const std::vector<int>& channels,
                      const std::vector<std::vector<std::uint16_t>>& samples, std::vector<Bytes>& out);
    Bytes channelInfo(const Channel& channel) const;
    Bytes identification() const;
    int defaultRateCode() const;
    Bytes idleValues(const std::vector<int>& channels, Clock::time_point now) const;
    void createExperiment(const Bytes& msg, std::vector<Bytes>& out);
    int storeExperiment(OfflineExperiment experiment);
    void startOfflineRead(int index, std::vector<Bytes>& out);
    std::int64_t sensorSeconds(Clock::time_point now) const;
    Channel* findChannel(int number);
    double signal(int channel, double seconds) const;
    std::uint16_t encodeRaw(int channel, double value) const;
    void deliver(std::vector<Bytes> messages);
    void recordCommand(const Bytes& msg, bool hexText);

    const int typeId_;
    const SimulatedQuivoKind* kind_ = nullptr;
    std::unique_ptr<CQuivoKindBehaviour> behaviour_;
    std::uint8_t serial_[6] = {};
    std::uint8_t typeCode_ = 0;
    std::string kindName_;
    std::vector<int> rateCodes_;
    Options options_;
    std::function<Clock::time_point()> clock_;
    Clock::time_point epoch_;

    mutable std::mutex mutex_;
    Sink sink_;
    std::vector<Channel> channels_;
    std::deque<Command> commands_;
    long long garbage_ = 0;
    int rateCode_ = 0;

    bool streaming_ = false;
    std::vector<int> streamChannels_;
    Clock::time_point streamStart_;
    long long streamBase_ = 0;  // sets due before streamStart_ under an earlier rate
    long long streamSent_ = 0;
    long long setsStreamed_ = 0;
    long long framesStreamed_ = 0;
    long long skippedSets_ = 0;
    std::uint32_t frameCounter_ = 0;

    // The clock: civil seconds at clockSetAt.
    std::int64_t clockBase_ = 0;
    Clock::time_point clockSetAt_;

    std::vector<OfflineExperiment> experiments_;
    std::optional<OfflineExperiment> scheduled_;
    bool scheduledHasStart_ = false;
    struct OfflineRead {
        int index = 0;
        std::size_t next = 0;  // next sample set
    };
    std::optional<OfflineRead> offlineRead_;

    // Delivery: replies wait here until the one thread that delivers hands
    // them to the sink in order, outside the lock.
    std::deque<Bytes> outbox_;
    std::size_t outboxBytes_ = 0;
    bool delivering_ = false;
    long long droppedBytes_ = 0;
};

}  // namespace sim
