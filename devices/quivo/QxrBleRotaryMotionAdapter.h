#pragma once

#include "devices/quivo/QxrBleAdapter.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace core {

namespace qxr {

// One data message of the rotary motion sensor: B2, length L, n blocks,
// n channel ids, then per block a sample type, a byte count f (at least 4)
// and ceil(f / 4) signed 32-bit samples (low byte first), then a signed
// 32-bit trailer, the sensor's frame number.
struct RotaryFrame {
    std::vector<std::vector<std::int32_t>> blocks;  // the samples of each block
    std::int32_t trailer = 0;
    std::size_t sampleCount() const;
    // The sensor's running sample count at the end of this frame: its samples
    // times the frame number.
    std::int64_t runningCount() const { return static_cast<std::int64_t>(sampleCount()) * trailer; }
};

enum class RotaryFrameResult {
    kOk,
    kNotAFrame,         // not B2, or shorter than its header
    kShortBlock,        // a byte count below 4
    kOutOfRange,        // a sample or the trailer would lie past the message
};

// Decodes exactly one whole message (its L bytes); `out` is valid for kOk only.
RotaryFrameResult decodeRotaryFrame(Bytes message, RotaryFrame& out);

// Hz -> rate code of the rotary motion sensor (it has no codes above
// 10000 Hz nor 8000 Hz); 0 below all.
int rotaryCodeFromRate(float hz);

}  // namespace qxr

// The adapter of the rotary motion sensor. The sensor streams its one
// channel all the time: outside a recording at 10 Hz, from which the unit
// takes its idle samples, during one at the recording rate. Its data frames
// carry 32-bit samples and are decoded by this adapter; its other messages
// go to the common receive path. The adapter is busy (mode 4) until the
// unit starts the idle stream.
class CQxrBleRotaryMotionAdapter : public CQxrBleAdapter {
public:
    static constexpr float kIdleRate = 10.0f;
    // Ints of idle samples kept for the unit at most (the oldest go first).
    static constexpr std::size_t kMaxIdleInts = 4096;

    explicit CQxrBleRotaryMotionAdapter(int deviceType);

    // The 10 Hz stream outside recordings (the rate is applied first when
    // the adapter is not idle); the send result.
    int startIdleStream();
    // Restarts the stream at the rate; -1 and nothing sent when the sensor
    // does not list its code.
    int applyRate(float rateHz);
    // Stops the stream (A4 02, once more when the first send fails).
    int stopStream();
    // The idle samples that arrived since the last call, the latest `room`
    // at most; starts the idle stream first when the adapter is not idle.
    // During a recording it gives none and leaves the stream alone.
    int takeIdleSamples(int room, int& count, int* destination);

    // Stores the rate for the next recording when the sensor lists it;
    // nothing is sent.
    int setMeasuringRateInHz(int port, float rateHz, int activeChannels) override;
    // The recording rate while recording, else the idle stream's 10 Hz.
    float getMeasuringRateInHz() override;
    int startRecording() override;
    // Stops the stream, tells the listener and restarts the idle stream.
    int stopRecording() override;
    int onDataReceived(const std::vector<std::uint8_t>& bytes) override;
    // The recorded frames in the common layout: per frame its block counts,
    // then each block's samples.
    int getRecordedData(int& status, int& channelCount, int* buffer, int& length) override;

protected:
    std::string startCommand(const std::set<int>& active) override;

private:
    struct Group {
        std::size_t ints;
        int channels;
    };

    void takeFrame(const qxr::Bytes& message);
    void append(const qxr::RotaryFrame& frame, int mode);
    void resetStore();

    std::mutex m_streamMutex;  // held for each whole onDataReceived
    std::vector<std::uint8_t> m_receive;

    std::mutex m_storeMutex;  // guards the sample store and its counts
    std::vector<std::int32_t> m_store;
    std::deque<Group> m_groups;
    int m_frameChannels = 0;
    int m_runningCount = 0;
    int m_handOffStart = 0;
    bool m_handedOff = false;
    std::atomic<bool> m_newData{false};
};

}  // namespace core
