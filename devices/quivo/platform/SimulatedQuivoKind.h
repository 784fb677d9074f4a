#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The kinds of simulated Quivo sensors: what each one reports of itself and
// what it says beyond the messages every sensor shares.
namespace sim {

class CSimulatedQuivoSensor;

// One channel of a kind: its B5 record and the signal it measures.
struct SimulatedQuivoChannel {
    int exponent = 0;  // decimal exponent and maximum decimal places
    int rawLow = 0, rawHigh = 0;
    int valueLow = 0, valueHigh = 0;
    int rangeLow = 0, rangeHigh = 0;
    double base = 0, amplitude = 0, periodSeconds = 1;  // the signal
    double scale = 1;                                   // raw units per physical unit
    bool temperatureCoding = false;                     // negative raw as 65535 + r, else 65536 + r
    int offset = 0;                                     // the record's raw offset
};

// The sensor's state as a kind's hooks see it. Valid only during the hook
// it is passed to; the sensor's lock is held.
class CQuivoKindAccess {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Clock = std::chrono::steady_clock;

    explicit CQuivoKindAccess(CSimulatedQuivoSensor& sensor) : sensor_(sensor) {}

    int typeId() const;
    Clock::time_point now() const;
    // Seconds since the sensor was made, on its clock.
    double secondsAt(Clock::time_point t) const;
    bool streaming() const;
    const std::vector<int>& streamChannels() const;
    int rateCode() const;
    // Hz of the current rate code, -1 for none.
    double rateHz() const;
    // The time (as secondsAt gives it) of the streamed set with this index.
    double setSeconds(long long index) const;
    // Counts a message the sensor could not take.
    void countGarbage();
    // The common signal of channel (from 1) at a time, as the sensor codes it.
    std::uint16_t raw(int channel, double seconds) const;
    // The current 23-byte B5 record of a channel (from 1), null for none.
    std::uint8_t* channelRecord(int number);
    int channelCount() const;
    // B2-style frames of 16-bit samples (one list per channel), cut to fit
    // the message length, each with the running frame counter.
    void appendFrames(std::uint8_t code, const std::vector<int>& channels,
                      const std::vector<std::vector<std::uint16_t>>& samples, std::vector<Bytes>& out);
    // The common handling of a message (for a kind that only adds to it).
    void common(const Bytes& msg, std::vector<Bytes>& out);

private:
    CSimulatedQuivoSensor& sensor_;
};

// What one kind does beyond the common sensor. Hooks run under the sensor's
// lock, on the thread that feeds or ticks it; they never throw.
class CQuivoKindBehaviour {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Clock = std::chrono::steady_clock;

    virtual ~CQuivoKindBehaviour() = default;
    // A host message before the common handling; true when the kind took it
    // (the common handling is then skipped; `common` runs it on request).
    virtual bool onMessage(CQuivoKindAccess&, const Bytes& /*msg*/, std::vector<Bytes>& /*out*/) { return false; }
    // A command code below A0 or above EF that this kind takes (onMessage
    // gets it); every other such code is garbage.
    virtual bool ownsCode(std::uint8_t /*code*/) const { return false; }
    // count sample sets are due while streaming, the first with index first
    // (from 0 since the start); true when the kind made their frames, else
    // the common B2 frames of the common signal go out.
    virtual bool onStream(CQuivoKindAccess&, long long /*first*/, long long /*count*/, std::vector<Bytes>& /*out*/) {
        return false;
    }
    // Every tick, after the stream: idle streams, events and the like.
    virtual void onTick(CQuivoKindAccess&, Clock::time_point /*now*/, std::vector<Bytes>& /*out*/) {}
    // The host's link is gone: a recording of the kind's own ends.
    virtual void onLinkEnded() {}
};

struct SimulatedQuivoKind {
    int typeId = 0;
    std::uint8_t typeCode = 0;
    std::string name;
    std::vector<int> rateCodes;
    std::vector<SimulatedQuivoChannel> channels;
    // Empty for a kind that says nothing of its own.
    std::function<std::unique_ptr<CQuivoKindBehaviour>()> behaviour;
};

// Every simulated kind, in ascending type id.
const std::vector<SimulatedQuivoKind>& simulatedQuivoKinds();
const SimulatedQuivoKind* findSimulatedQuivoKind(int typeId);

}  // namespace sim
