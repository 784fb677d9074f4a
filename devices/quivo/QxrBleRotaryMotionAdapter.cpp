/*
 * Decodes the rotary motion sensor's data frames and keeps their samples for both the idle poll
 * and recordings. Incoming bytes are buffered and split into whole messages by onDataReceived;
 * data frames go through decodeRotaryFrame into append, and everything else goes to the base's
 * receive path. The store is a flat int list of groups, one per frame: the frame's block sizes,
 * then each block's samples. takeIdleSamples drains it outside recordings, and getRecordedData
 * hands it off in whole groups during one. Rate changes always stop the stream, send the rate code
 * and start the stream again.
 */
#include "devices/quivo/QxrBleRotaryMotionAdapter.h"

#include <algorithm>
#include <limits>

namespace core {

namespace qxr {

std::size_t RotaryFrame::sampleCount() const
{
    std::size_t n = 0;
    for (const auto& block : blocks)
        n += block.size();
    return n;
}

namespace {

std::int32_t read32(Bytes bytes, std::size_t at)
{
    // Assembles four bytes, lowest first, and reinterprets them as signed, so bytes FF FF FF FF
    // give -1.
    return static_cast<std::int32_t>(std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
                                     std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24);
}

}  // namespace

RotaryFrameResult decodeRotaryFrame(Bytes message, RotaryFrame& out)
{
    out = {};
    if (message.size < 3 || message[0] != kData)
        return RotaryFrameResult::kNotAFrame;
    // The declared length L bounds every read, so bytes past it are never taken as samples.
    const std::size_t end = std::min<std::size_t>(message.size, message[1]);
    const std::size_t n = message[2];
    std::size_t at = 3 + n;  // after the channel ids
    if (at > end)
        return RotaryFrameResult::kOutOfRange;
    out.blocks.resize(n);
    for (std::size_t block = 0; block < n; ++block) {
        if (at + 2 > end)
            return RotaryFrameResult::kOutOfRange;
        // The byte at `at` (the sample type) is skipped; only the byte count f is used.
        const std::size_t f = message[at + 1];
        at += 2;
        if (f < 4)
            return RotaryFrameResult::kShortBlock;
        // The count is rounded up to whole samples: f = 6 gives 2 samples, which means 8 bytes
        // must lie before `end`.
        const std::size_t samples = (f + 3) / 4;
        if (at + 4 * samples > end)
            return RotaryFrameResult::kOutOfRange;
        auto& list = out.blocks[block];
        list.reserve(samples);
        for (std::size_t i = 0; i < samples; ++i, at += 4)
            list.push_back(read32(message, at));
    }
    if (at + 4 > end)
        return RotaryFrameResult::kOutOfRange;
    out.trailer = read32(message, at);
    return RotaryFrameResult::kOk;
}

int rotaryCodeFromRate(float hz)
{
    static const struct {
        float hz;
        int code;
    } kSteps[] = {{10000, 26}, {5000, 24}, {2000, 21}, {1000, 20}, {500, 25}, {200, 2}, {100, 3},
                  {50, 4},     {20, 5},    {10, 6},    {5, 7},     {2, 8},    {1, 9},   {0.5f, 10}};
    // The table runs from fast to slow, so the first step at or below the rate wins: 7500 Hz gives
    // the 5000 Hz code 24, and 8000 Hz does too.
    for (const auto& step : kSteps)
        if (hz >= step.hz)
            return step.code;
    return slowCodeFromRate(hz);
}

}  // namespace qxr

using namespace qxr;

namespace {

bool listed(const std::vector<int>& codes, int code)
{
    // Code 0 never counts as listed, even if the sensor's list holds it.
    return code != 0 && std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

CQxrBleRotaryMotionAdapter::CQxrBleRotaryMotionAdapter(int deviceType) : CQxrBleAdapter(deviceType)
{
    // Silent until the unit starts the idle stream.
    m_mode = kBusy;
}

std::string CQxrBleRotaryMotionAdapter::startCommand(const std::set<int>&)
{
    return "A20301";
}

// ---------------------------------------------------------------- stream

int CQxrBleRotaryMotionAdapter::startIdleStream()
{
    // The rate is only reapplied when the stream may be running at another rate; the mode becomes
    // idle whatever the send answers.
    if (m_mode != kIdle)
        applyRate(kIdleRate);
    const int sent = send("A20301", true, {kStart, kData});
    m_mode = kIdle;
    return sent;
}

int CQxrBleRotaryMotionAdapter::applyRate(float rateHz)
{
    const int code = rotaryCodeFromRate(rateHz);
    // Nothing is stopped or sent when the code is unlisted, so a refused rate leaves the running
    // stream untouched.
    if (!listed(getRateCodes(), code))
        return -1;
    stopStream();
    send("a803" + hexByte(code, false) + "00", false, {kRate, 0});
    send("A20301", true, {kStart, kData});
    // Answers 1 whatever the three sends answered.
    return 1;
}

int CQxrBleRotaryMotionAdapter::stopStream()
{
    int sent = send("a402", true, {kStop, 0});
    if (sent < 0)
        sent = send("a402", true, {kStop, 0});
    return sent;
}

int CQxrBleRotaryMotionAdapter::takeIdleSamples(int room, int& count, int* destination)
{
    count = 0;
    if (m_mode == kRecording)
        return 1;
    // Before the store lock: the restart waits for a data frame, which the
    // receive path stores under it.
    if (m_mode != kIdle)
        startIdleStream();
    std::lock_guard lock(m_storeMutex);
    std::vector<std::int32_t> samples;
    std::size_t at = 0;
    // Each group starts with its block sizes (`channels` ints), and that block's samples follow in
    // order; `from` walks past the sizes to the samples.
    for (const Group& group : m_groups) {
        const auto* counts = m_store.data() + at;
        std::size_t from = at + static_cast<std::size_t>(group.channels);
        for (int block = 0; block < group.channels; ++block) {
            const auto n = static_cast<std::size_t>(counts[block]);
            samples.insert(samples.end(), m_store.begin() + static_cast<std::ptrdiff_t>(from),
                           m_store.begin() + static_cast<std::ptrdiff_t>(from + n));
            from += n;
        }
        at += group.ints;
    }
    m_store.clear();
    m_groups.clear();
    // Only the newest samples are kept: with 5 samples and room 3, the last 3 are copied. A null
    // destination takes none, but the store is still emptied.
    const std::size_t keep = destination ? std::min<std::size_t>(samples.size(), std::max(room, 0)) : 0;
    std::copy(samples.end() - static_cast<std::ptrdiff_t>(keep), samples.end(), destination);
    count = static_cast<int>(keep);
    return 1;
}

// ---------------------------------------------------------------- rates

int CQxrBleRotaryMotionAdapter::setMeasuringRateInHz(int, float rateHz, int)
{
    if (!listed(getRateCodes(), rotaryCodeFromRate(rateHz)))
        return -1;
    m_rate = rateHz;
    return 1;
}

float CQxrBleRotaryMotionAdapter::getMeasuringRateInHz()
{
    return m_mode == kRecording ? m_rate.load() : kIdleRate;
}

// ---------------------------------------------------------------- recording

void CQxrBleRotaryMotionAdapter::resetStore()
{
    std::lock_guard lock(m_storeMutex);
    m_store.clear();
    m_groups.clear();
    m_runningCount = 0;
    m_handOffStart = 0;
    m_handedOff = false;
    m_newData = false;
}

int CQxrBleRotaryMotionAdapter::startRecording()
{
    // The stream is switched to the recording rate before the mode changes. Any idle frames that
    // arrive meanwhile are then cleared by the reset.
    applyRate(m_rate);
    // Frames from now on are the recording's.
    m_mode = kRecording;
    resetStore();
    return CQxrBleAdapter::startRecording();
}

int CQxrBleRotaryMotionAdapter::stopRecording()
{
    const int stopped = CQxrBleAdapter::stopRecording();
    applyRate(kIdleRate);
    startIdleStream();
    return stopped;
}

int CQxrBleRotaryMotionAdapter::getRecordedData(int& status, int& channelCount, int* buffer, int& length)
{
    // The reader's room is read before `length` is cleared, because the same variable carries the
    // answer.
    const int room = buffer ? std::max(length, 0) : 0;
    length = 0;
    if (!m_newData)
        return -1;
    std::lock_guard lock(m_storeMutex);
    m_newData = false;
    if (m_groups.empty())
        return -1;
    const int channels = m_groups.front().channels;
    std::size_t copied = 0;
    // Only whole groups with the first group's block count are handed off. For example, with
    // groups of 11 ints and room 25, two groups (22 ints) go and the third stays.
    while (!m_groups.empty() && m_groups.front().channels == channels &&
           copied + m_groups.front().ints <= static_cast<std::size_t>(room)) {
        copied += m_groups.front().ints;
        m_groups.pop_front();
    }
    std::size_t used = copied;
    // When not even the first group fits, that group is dropped, so one oversized frame cannot
    // block every later hand-off.
    if (copied == 0) {
        logOnce(kHandOffTooSmall, "recorded data larger than the reader takes, dropped");
        used = m_groups.front().ints;
        m_groups.pop_front();
    } else {
        std::copy(m_store.begin(), m_store.begin() + static_cast<std::ptrdiff_t>(copied), buffer);
    }
    m_store.erase(m_store.begin(), m_store.begin() + static_cast<std::ptrdiff_t>(used));
    m_newData = !m_groups.empty();
    if (copied == 0)
        return -1;
    length = static_cast<int>(copied);
    status = m_handOffStart;
    channelCount = channels;
    // The next recorded frame moves the hand-off start to the running count reached by then.
    m_handedOff = true;
    return 0;
}

// ---------------------------------------------------------------- receive

int CQxrBleRotaryMotionAdapter::onDataReceived(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard lock(m_streamMutex);
    if (bytes.empty())
        return -1;
    m_receive.insert(m_receive.end(), bytes.begin(), bytes.end());
    int result = -1;
    std::size_t p = 0;
    while (true) {
        // Zero bytes after a message fill the transfer.
        while (p < m_receive.size() && m_receive[p] == 0)
            ++p;
        // At least the code and length bytes are needed before the message length is known.
        if (m_receive.size() - p < 2)
            break;
        const std::size_t length = m_receive[p + 1];
        if (length < 2) {
            logOnce(kGarbage, "message length below 2, bytes dropped");
            // Every buffered byte is discarded, since the message boundaries can no longer be
            // found.
            p = m_receive.size();
            break;
        }
        // An incomplete message stays buffered until the rest of its bytes arrive.
        if (m_receive.size() - p < length)
            break;
        const Bytes message(m_receive.data() + p, length);
        if (message[0] == kData) {
            takeFrame(message);
            result = 0;
        } else {
            // Identification, channel information, events: the common path.
            result = CQxrBleAdapter::onDataReceived(std::vector<std::uint8_t>(message.data, message.data + length));
        }
        p += length;
    }
    // Only consumed bytes go; a partial message stays at the front for the next call.
    m_receive.erase(m_receive.begin(), m_receive.begin() + static_cast<std::ptrdiff_t>(p));
    return result;
}

void CQxrBleRotaryMotionAdapter::takeFrame(const Bytes& message)
{
    const int mode = m_mode;
    // Frames are stored only in idle, mode 2 and recording; in any other mode, such as busy, they
    // are dropped.
    if (mode != kIdle && mode != 2 && mode != kRecording)
        return;
    RotaryFrame frame;
    switch (decodeRotaryFrame(message, frame)) {
    case RotaryFrameResult::kOk:
        break;
    case RotaryFrameResult::kShortBlock:
        logOnce(kBadFrame, "data block shorter than one sample, frame dropped");
        return;
    default:
        logOnce(kBadFrame, "mempos out of range in parser, frame dropped");
        return;
    }
    std::lock_guard lock(m_storeMutex);
    if (mode != kRecording) {
        append(frame, mode);
        return;
    }
    if (m_handedOff) {
        m_handOffStart = m_runningCount;
        m_handedOff = false;
    }
    append(frame, mode);
    // The running count is the frame's sample count times its trailer. A negative count, or one
    // behind the hand-off start, resets the running count and signals no new data, even though the
    // frame was stored.
    const std::int64_t k = frame.runningCount();
    if (k < 0 || k < m_handOffStart) {
        m_runningCount = m_handOffStart;
        m_newData = false;
    } else {
        // The count is capped at the int maximum rather than allowed to wrap.
        m_runningCount = static_cast<int>(std::min<std::int64_t>(k, std::numeric_limits<int>::max()));
        m_newData = true;
    }
}

void CQxrBleRotaryMotionAdapter::append(const RotaryFrame& frame, int mode)
{
    // The group's size: one int per block size plus every sample, so one block of 10 samples takes
    // 11 ints.
    const std::size_t ints = frame.blocks.size() + frame.sampleCount();
    if (frame.blocks.empty())
        return;
    const std::size_t bound = mode == kRecording ? kMaxSampleCapacity : kMaxIdleInts;
    if (mode != kRecording) {
        // Idle samples nobody took: the oldest go.
        while (!m_groups.empty() && m_store.size() + ints > bound) {
            m_store.erase(m_store.begin(), m_store.begin() + static_cast<std::ptrdiff_t>(m_groups.front().ints));
            m_groups.pop_front();
        }
    }
    // A recording frame that does not fit, or an idle frame larger than the idle bound, is dropped
    // entirely.
    if (m_store.size() + ints > bound) {
        logOnce(kBufferFull, "sample buffer full, data frames dropped");
        return;
    }
    for (const auto& block : frame.blocks)
        m_store.push_back(static_cast<std::int32_t>(block.size()));
    for (const auto& block : frame.blocks)
        m_store.insert(m_store.end(), block.begin(), block.end());
    m_groups.push_back({ints, static_cast<int>(frame.blocks.size())});
    m_frameChannels = static_cast<int>(frame.blocks.size());
}

}  // namespace core
