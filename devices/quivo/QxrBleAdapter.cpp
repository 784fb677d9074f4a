/*
 * Decodes the byte stream of a Quivo sensor into sample groups, channel calibrations,
 * identification data and offline-experiment notices, and sends the sensor its hex commands.
 * onDataReceived appends incoming bytes to m_receive and, under the receive lock, dispatch cuts it
 * into messages by their code and length bytes, leaving an incomplete tail for the next call; jobs
 * queued with afterReceive then run outside that lock. Data frames are decoded in batches into
 * m_samples and m_groups, which getRecordedData hands out in whole groups under the data lock. The
 * atomic mode (idle, recording, busy) keeps the idle and identification polls off the link while a
 * recording or an offline command runs, and separate mutexes guard the receive buffer, samples,
 * channels, rate codes, reader and clock, and the transfer announcement.
 */
#include "devices/quivo/QxrBleAdapter.h"

#include "core/DataListener.h"
#include "core/QxrChannel.h"
#include "core/Sensor.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <utility>

namespace core {

using namespace qxr;

namespace {

// Smallest length of a message with this code; 0 for codes the adapter does
// not know.
std::size_t minimumLength(std::uint8_t code)
{
    // Lengths count the whole message, code and length byte included, so 2 means a message of code
    // and length alone and 3 means at least one byte after them.
    switch (code) {
    case kEvent:
    case kData:
    case kOfflineData:
    case kIdleReply:
        return 3;
    case kChannelInfoReply:
    case kIdentifyReply:
    case kOfflineEntry:
    case kOfflineInfo:
    case kOfflineInfoShort:
    case kOfflineCreated:
    case kOfflineDeleted:
        return 2;
    default:
        return 0;
    }
}

// The channel indexes of a command: each index + 1 as two lower-case digits.
std::string channelList(const std::set<int>& channels)
{
    // Example: channels {0, 2} give "0102"-style pairs for indexes 1 and 3, that is "0103".
    std::string text;
    for (int index : channels)
        text += hexByte(index + 1, false);
    return text;
}

// Quotes and control characters of a text escaped for a JSON string.
std::string jsonText(const std::string& text)
{
    // Quote and backslash get a backslash before them; every character below 0x20 becomes a space
    // rather than an escape sequence.
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            out += ' ';
        else
            out += c;
    }
    return out;
}

// Two hex digits of a field that must fit one byte; false when it does not.
bool appendByte(std::string& text, int value)
{
    // An out-of-range value appends nothing, which shortens the command text; callers keep the
    // false and refuse to send.
    if (value < 0 || value > 255)
        return false;
    text += hexByte(value, false);
    return true;
}

// Callback for m_batch.addFrame, which takes a plain function and a context pointer: the context
// is the adapter passed as this, cast back to ask its sampleWidth for each sample type.
int widthOf(int sampleType, const void* adapter)
{
    return static_cast<const CQxrBleAdapter*>(adapter)->sampleWidth(sampleType);
}

}  // namespace

CQxrBleAdapter::CQxrBleAdapter(int deviceType)
{
    m_deviceType = deviceType;
}

CQxrBleAdapter::~CQxrBleAdapter() = default;

// The name is kept as the serial, which appears in log lines, in the JSON notices and in the AA08
// command.
void CQxrBleAdapter::setName(const std::string& name)
{
    std::lock_guard lock(m_adapterMutex);
    m_serial = name;
}

std::string CQxrBleAdapter::getSerial()
{
    std::lock_guard lock(m_adapterMutex);
    return m_serial;
}

std::string CQxrBleAdapter::getSoftwareInfo()
{
    std::lock_guard lock(m_adapterMutex);
    return m_softwareInfo;
}

void CQxrBleAdapter::setSensorTypeId(int typeId)
{
    m_sensorTypeId = typeId;
}

void CQxrBleAdapter::setRecordingReader(RecordingReader reader)
{
    std::lock_guard lock(m_readerMutex);
    m_recordingReader = std::move(reader);
}

void CQxrBleAdapter::setClock(Clock clock)
{
    std::lock_guard lock(m_readerMutex);
    m_clock = std::move(clock);
}

void CQxrBleAdapter::setLocalTime(LocalTime localTime)
{
    std::lock_guard lock(m_readerMutex);
    m_localTime = std::move(localTime);
}

std::chrono::steady_clock::time_point CQxrBleAdapter::now()
{
    // The clock is copied under the reader lock and called after it is released, so an injected
    // clock never runs with m_readerMutex held; without one the steady clock is used.
    Clock clock;
    {
        std::lock_guard lock(m_readerMutex);
        clock = m_clock;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

std::tm CQxrBleAdapter::localTime()
{
    // Same pattern as now: the injected source is copied under the lock and called outside it;
    // without one the current time is converted with localtime_r.
    LocalTime source;
    {
        std::lock_guard lock(m_readerMutex);
        source = m_localTime;
    }
    if (source)
        return source();
    const std::time_t seconds = std::time(nullptr);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

void CQxrBleAdapter::logOnce(Fault fault, const std::string& what)
{
    // fetch_or sets the fault's bit atomically and returns the bits before it, so only the first
    // caller to set a given bit prints; later faults of that kind stay silent.
    if (m_logged.fetch_or(fault) & fault)
        return;
    std::cout << "Quivo sensor " << getSerial() << ": " << what << " (further ones are dropped silently)"
              << std::endl;
}

std::set<int> CQxrBleAdapter::activeChannels()
{
    std::shared_ptr<CSensor> sensor = getSensor();
    // Without a sensor there are no active channels, which makes the start command and the idle
    // poll name no channel.
    return sensor ? sensor->getActiveChannelsWithDependents() : std::set<int>{};
}

// ---------------------------------------------------------------- receive

int CQxrBleAdapter::onDataReceived(const std::vector<std::uint8_t>& bytes)
{
    // Stays -1 when no complete message was handled; each handled message may overwrite it, so the
    // caller sees the code of the last one.
    int result = -1;
    std::vector<std::function<void(int&)>> jobs;
    {
        std::lock_guard lock(m_receiveMutex);
        m_receive.insert(m_receive.end(), bytes.begin(), bytes.end());
        std::size_t p = 0;
        while (p < m_receive.size()) {
            // dispatch returns the bytes it used; 0 means the message at p is not complete yet,
            // and it stays at the front of m_receive for the next call.
            const std::size_t used = dispatch(p, result);
            if (used == 0)
                break;
            p += used;
        }
        // The used prefix is erased once after the loop instead of per message, so dispatch can
        // index m_receive from p throughout.
        m_receive.erase(m_receive.begin(), m_receive.begin() + static_cast<std::ptrdiff_t>(p));
        // Jobs are swapped out under the receive lock and run after it is released, so a job may
        // send or take locks that the receive path needs; each job may change result, and the next
        // one sees the change.
        jobs.swap(m_afterReceive);
    }
    for (auto& job : jobs) {
        try {
            job(result);
        } catch (const std::exception& e) {
            // A job that throws is logged once under kGarbage and the remaining jobs still run.
            logOnce(kGarbage, std::string("reply not applied: ") + e.what());
        }
    }
    return result;
}

void CQxrBleAdapter::afterReceive(std::function<void(int&)> job)
{
    // Called on the receive path, under the receive lock.
    m_afterReceive.push_back(std::move(job));
}

std::size_t CQxrBleAdapter::dispatch(std::size_t p, int& result)
{
    // m_receive[p] is the code and m_receive[p + 1] the length of the whole message; example: a
    // message of length 10 with only 6 bytes received returns 0 and waits.
    const std::size_t available = m_receive.size() - p;
    if (available < 2)
        return 0;
    const std::uint8_t code = m_receive[p];
    const std::size_t length = m_receive[p + 1];
    const std::size_t own = ownMinimumLength(code);
    // A subclass's ownMinimumLength takes precedence, which lets derived adapters accept codes
    // this class does not know.
    const std::size_t minimum = own ? own : minimumLength(code);
    if (minimum == 0 || length < 2) {
        // Nothing tells where the next message starts: the rest goes.
        logOnce(kGarbage, "unknown message code " + hexByte(code, true) + " or length, bytes dropped");
        // Consuming everything is the only way out, since a bad length byte gives no place to
        // resynchronise.
        return available;
    }
    if (available < length)
        return 0;
    if (length < minimum) {
        logOnce(kShortMessage, "message " + hexByte(code, true) + " too short, dropped");
        // A message shorter than its code's minimum is skipped by its own length, so the stream
        // stays in step.
        return length;
    }
    const Bytes message(m_receive.data() + p, length);
    // The subclass gets the first say; when it takes the message, result is left to it and not set
    // here.
    if (onOwnMessage(message, result))
        return length;
    switch (code) {
    case kData:
        // handleFrames may take several frames of the same code in a row, and its return covers
        // all of them.
        return handleFrames(p, false, result);
    case kOfflineData:
        return handleFrames(p, true, result);
    case kEvent:
        handleEvent(message);
        break;
    case kIdleReply:
        // Kept for the idle poll; a recording has no use for it.
        if (m_mode != kRecording)
            m_idleReply.assign(message.data, message.data + message.size);
        break;
    case kChannelInfoReply:
        handleChannelInfo(message, result);
        return length;
    case kIdentifyReply:
        handleIdentification(message);
        break;
    case kOfflineEntry:
        onOfflineEntry(message);
        break;
    case kOfflineDeleted:
        break;  // nothing in it is used
    // This also receives any code accepted through ownMinimumLength that onOwnMessage did not
    // take.
    default:  // D4, D5, DA: kept for the offline command that waits for them
        m_offlineReply.assign(message.data, message.data + message.size);
        break;
    }
    // Reached by every case that breaks; the channel-information case returns early, leaving
    // result to handleChannelInfo.
    result = code;
    return length;
}

std::size_t CQxrBleAdapter::handleFrames(std::size_t p, bool offline, int& result)
{
    // The whole frames of this code that follow each other, in batches.
    const std::uint8_t code = m_receive[p];
    m_batch.reset();
    int decoded = -1;
    std::size_t q = p;
    // The loop ends at kMaxBatchFrames, at the end of the buffer, at a different code, or at a
    // frame that is too short or not complete; that frame stays for the next call. dispatch
    // already checked that the first frame is complete, so at least it is taken.
    while (m_batch.frames() < kMaxBatchFrames && q + 2 <= m_receive.size() && m_receive[q] == code) {
        const std::size_t length = m_receive[q + 1];
        if (length < 3 || q + length > m_receive.size())
            break;
        // A frame that does not decode is still consumed. decoded stays -1 until one frame
        // decodes; example: frames of 4 samples, a bad one, then 6 samples give 10.
        const int samples = m_batch.addFrame(Bytes(m_receive.data() + q, length), &widthOf, this);
        if (samples < 0)
            logOnce(kBadFrame, "data frame that does not hold together, dropped");
        else
            decoded = std::max(decoded, 0) + samples;
        q += length;
    }
    storeBatch(decoded, offline);
    result = code;
    return q - p;
}

void CQxrBleAdapter::takeDataFrame(const Bytes& frame)
{
    m_batch.reset();
    // A frame under 3 bytes is treated as bad; storeBatch then gets -1 and stores nothing.
    const int samples = frame.size >= 3 ? m_batch.addFrame(frame, &widthOf, this) : -1;
    if (samples < 0)
        logOnce(kBadFrame, "data frame that does not hold together, dropped");
    storeBatch(samples, false);
}

void CQxrBleAdapter::storeBatch(int decoded, bool offline)
{
    // Only a batch with a decoded frame and at least one channel is stored, and the whole batch is
    // dropped when it would exceed m_capacity; no partial batch is kept.
    if (decoded >= 0 && m_batch.channelCount() > 0) {
        std::lock_guard lock(m_dataMutex);
        const std::size_t size = m_batch.groupSize();
        if (m_samples.size() + size > m_capacity) {
            logOnce(kBufferFull, "sample buffer full, data frames dropped");
        } else {
            m_batch.appendGroup(m_samples);
            Group group{size, m_batch.channelCount(), 0, offline};
            // Offline groups carry the count after the batch, live groups the count before it.
            // Example: running count 100 and a batch of 10 give status 100 and a count of 110;
            // offline count 0 and 10 samples give status 10.
            if (offline) {
                m_offlineCount += decoded;
                group.status = m_offlineCount;
            } else {
                group.status = m_runningCount;
                m_runningCount += decoded;
            }
            m_groups.push_back(group);
            m_frameChannels = m_batch.channelCount();
            m_newData = true;
        }
    }
}

bool CQxrBleAdapter::appendSampleGroup(const std::int32_t* ints, std::size_t count, int channels)
{
    std::lock_guard lock(m_dataMutex);
    // With no ints the call only records the channel count and flags new data; getRecordedData
    // then finds no group and clears the flag. Pushed groups carry m_runningCount, which this path
    // does not advance.
    if (count > 0)
        return ints && pushGroup(ints, count, channels, m_runningCount);
    m_frameChannels = channels;
    m_newData = true;
    return true;
}

// Callers hold m_dataMutex; a group that would pass m_capacity is refused whole.
bool CQxrBleAdapter::pushGroup(const std::int32_t* ints, std::size_t count, int channels, int status)
{
    if (m_samples.size() + count > m_capacity) {
        logOnce(kBufferFull, "sample buffer full, data frames dropped");
        return false;
    }
    m_samples.insert(m_samples.end(), ints, ints + count);
    m_groups.push_back(Group{count, channels, status, false});
    m_frameChannels = channels;
    m_newData = true;
    return true;
}

void CQxrBleAdapter::handleEvent(Bytes message)
{
    // dispatch guarantees 3 bytes for kEvent, so message[2] can be read before the size check.
    // Only events tagged C3, the code of readOfflineData's command, are handled.
    if (message[2] != 0xC3 || message.size < 4)
        return;
    // Subcode 1 announces a transfer whose length is the four little-endian bytes 4 to 7; example:
    // 10 27 00 00 gives 10000.
    if (message[3] == 1 && message.size >= 8) {
        std::lock_guard lock(m_announceMutex);
        m_announcedLength = static_cast<int>(message[4] | message[5] << 8 | message[6] << 16 |
                                             std::uint32_t(message[7]) << 24);
        m_transferAnnounced = true;
    } else if (message[3] == 0) {
        {
            std::lock_guard lock(m_announceMutex);
            m_transferAnnounced = false;
        }
        m_mode = kIdle;
    }
}

void CQxrBleAdapter::handleChannelInfo(Bytes message, int& result)
{
    QxrCalibrationRecord record;
    if (!decodeChannelInfo(message, record)) {
        logOnce(kShortMessage, "channel information shorter than 23 bytes, dropped");
        return;
    }
    bool nonePending = false;
    if (!configurePendingChannel(record, &nonePending)) {
        logOnce(kUnmatchedChannel, "channel information for a channel that does not wait for it, dropped");
        return;
    }
    // result is set only once the last waiting channel has its calibration, so the caller sees
    // kChannelInfoReply when every registered channel is configured.
    if (nonePending)
        result = kChannelInfoReply;
}

void CQxrBleAdapter::configureChannel(CQxrChannel& channel, const QxrCalibrationRecord& record)
{
    channel.setCalibration(record);
    ChannelDescription description = channel.getDescription();
    description.maxDecimalPlaces = record.decimals;
    // The channel gets a single range from the record's minimum to maximum, selected as range 0.
    description.ranges = {ChannelRange{"", -1, static_cast<float>(record.rangeMin),
                                       static_cast<float>(record.rangeMax), -1.0f, 0}};
    description.rangeIndex = 0;
    channel.setDescription(description);
}

bool CQxrBleAdapter::configurePendingChannel(const QxrCalibrationRecord& record, bool* nonePending)
{
    std::lock_guard lock(m_channelMutex);
    // The first waiting channel with the record's number is configured and removed, so each reply
    // configures one channel; a second reply for a number no longer waiting is refused.
    auto pending = std::find_if(m_pending.begin(), m_pending.end(), [&](CQxrChannel* channel) {
        return channel && channel->getChannelNumber() == record.channelNumber;
    });
    if (pending == m_pending.end())
        return false;
    CQxrChannel* channel = *pending;
    m_pending.erase(pending);
    // Under the channel-list lock: the unit forgets its channels here (close)
    // before it deletes them.
    configureChannel(*channel, record);
    if (nonePending)
        *nonePending = m_pending.empty();
    return true;
}

void CQxrBleAdapter::dropRestartedMessage(const std::vector<std::uint8_t>& chunk)
{
    std::lock_guard lock(m_receiveMutex);
    // The whole receive buffer is cleared only when its first two bytes, code and length, equal
    // those of the chunk; otherwise nothing changes.
    if (chunk.size() >= 2 && m_receive.size() >= 2 && m_receive[0] == chunk[0] && m_receive[1] == chunk[1])
        m_receive.clear();
}

void CQxrBleAdapter::setRateCodes(std::vector<int> codes)
{
    std::lock_guard lock(m_rateMutex);
    m_rateCodes = std::move(codes);
}

bool CQxrBleAdapter::appendRecordedGroup(const std::vector<std::int32_t>& ints, int channels, int status)
{
    // Empty or channel-less groups are refused before the data lock is taken.
    if (ints.empty() || channels < 1)
        return false;
    std::lock_guard lock(m_dataMutex);
    return pushGroup(ints.data(), ints.size(), channels, status);
}

void CQxrBleAdapter::handleIdentification(Bytes message)
{
    Identification id;
    if (!decodeIdentification(message, id)) {
        logOnce(kShortMessage, "identification shorter than 22 bytes, dropped");
        return;
    }
    setSoftwareInfo(id.softwareInfo);
    setBattery(id.battery);
    setMemory(id.memory);
    // The rate codes are replaced wholesale; setMeasuringRateInHz checks against them and
    // getSupportedRates waits for them.
    std::lock_guard lock(m_rateMutex);
    m_rateCodes = std::move(id.rateCodes);
}

void CQxrBleAdapter::onOfflineEntry(Bytes message)
{
    const OfflineEntry entry = decodeOfflineEntry(message);
    if (message.size < kOfflineEntryLength || !isPlausibleOfflineEntry(entry)) {
        logOnce(kUnhandledEntry, "offline-experiment entry that does not hold together, dropped");
        return;
    }
    std::ostringstream text;
    // The notice has the form {"action":"addOfflineExp","data": entry, "serial":"..."}, with the
    // serial escaped by jsonText.
    text << "{\"action\":\"addOfflineExp\",\"data\": ";
    writeOfflineEntryJson(text, entry);
    text << ", \"serial\":\"" << jsonText(getSerial()) << "\"}";
    notify(text.str(), kOfflineEntryCode);
}

std::vector<std::uint8_t> CQxrBleAdapter::takeOfflineReply()
{
    std::lock_guard lock(m_receiveMutex);
    // exchange leaves the reply empty, so each reply is taken once; callers take it before sending
    // to discard a stale one.
    return std::exchange(m_offlineReply, {});
}

// ---------------------------------------------------------------- recording

std::size_t CQxrBleAdapter::sampleCapacity()
{
    std::lock_guard lock(m_dataMutex);
    return m_capacity;
}

void CQxrBleAdapter::resetSamples(std::size_t capacity)
{
    std::lock_guard lock(m_dataMutex);
    // shrink_to_fit releases the previous buffer before the new reservation, so a long recording's
    // memory does not carry over; both sample counts restart at 0.
    m_samples.clear();
    m_samples.shrink_to_fit();
    m_samples.reserve(capacity);
    m_groups.clear();
    m_capacity = capacity;
    m_runningCount = 0;
    m_offlineCount = 0;
    m_newData = false;
}

int CQxrBleAdapter::startRecording()
{
    const std::set<int> active = activeChannels();
    const int n = static_cast<int>(active.size());
    // Room for kBufferSeconds of samples (two ints for the widest samples)
    // and their counts.
    const double rate = std::max(1.0f, m_rate.load());
    const double perSecond = rate * 2.0 * std::max(n, 1) + (rate + 1.0) * std::max(n, 1);
    const std::size_t capacity = static_cast<std::size_t>(
        std::clamp(perSecond * kBufferSeconds, double(kMinSampleCapacity), double(kMaxSampleCapacity)));

    // The send lock is held over reset, command and send, so a concurrent idle poll's try_to_lock
    // fails and the poll returns at once.
    std::lock_guard sendLock(m_sendMutex);
    resetSamples(capacity);
    {
        std::lock_guard lock(m_dataMutex);
        m_frameChannels = n;
    }
    const std::string text = startCommand(active);
    // From here the idle poll returns -1 and incoming idle replies are ignored.
    m_mode = kRecording;
    RecordingReader reader;
    std::shared_ptr<std::atomic<bool>> stop;
    {
        std::lock_guard lock(m_readerMutex);
        reader = m_recordingReader;
        // Each recording gets a fresh stop flag, replacing the previous one; stopRecording sets
        // it.
        if (reader) {
            stop = std::make_shared<std::atomic<bool>>(false);
            m_readerStop = stop;
        }
    }
    // The start is answered by the data stream, whose first frame comes a
    // period later (a minute and more at the slow rates): it is not waited
    // for, and only a send that failed fails the start.
    const int sent = send(text, false, {kStart, kData});
    if (reader)
        reader(stop);
    if (sent < 0) {
        m_mode = kIdle;
        return -1;
    }
    return 1;
}

std::string CQxrBleAdapter::startCommand(const std::set<int>& active)
{
    // The length byte is the channel count plus code and length; example: channels {0, 1} give
    // "a2040102".
    return "a2" + hexByte(static_cast<int>(active.size()) + 2, false) + channelList(active);
}

int CQxrBleAdapter::stopRecording()
{
    const std::string text = stopCommand();
    // The stop is sent a second time only when the first send fails; the second result is not
    // checked and the call returns 1 regardless.
    if (send(text, true, {kStop, 0}) < 0)
        send(text, true, {kStop, 0});
    {
        std::lock_guard lock(m_readerMutex);
        if (m_readerStop)
            *m_readerStop = true;
    }
    m_mode = kIdle;
    {
        std::lock_guard lock(m_listenerMutex);
        if (m_listener)
            m_listener->onStopping();
    }
    m_mode = kIdle;
    return 1;
}

int CQxrBleAdapter::getRecordedData(int& status, int& channelCount, int* buffer, int& length)
{
    // A null buffer or negative length gives no room, which drops the first group below.
    const int room = buffer ? std::max(length, 0) : 0;
    length = 0;
    // A cheap check before the data lock; the flag is checked again under it through m_groups.
    if (!m_newData)
        return -1;
    std::lock_guard lock(m_dataMutex);
    if (m_groups.empty()) {
        m_newData = false;
        return -1;
    }
    // Whole groups of one channel count, as many as the destination holds.
    const int channels = m_groups.front().channels;
    std::size_t copied = 0;
    int first = m_groups.front().status;
    int last = first;
    bool offline = m_groups.front().offline;
    // Example: three 2-channel groups of 30 ints and length 70 copy two groups, 60 ints; a group
    // with another channel count waits for the next call.
    while (!m_groups.empty() && m_groups.front().channels == channels &&
           copied + m_groups.front().ints <= static_cast<std::size_t>(room)) {
        last = m_groups.front().status;
        copied += m_groups.front().ints;
        m_groups.pop_front();
    }
    std::size_t used = copied;
    if (copied == 0) {
        // A group larger than the destination would block every later one.
        logOnce(kHandOffTooSmall, "recorded data larger than the reader takes, dropped");
        used = m_groups.front().ints;
        m_groups.pop_front();
    } else {
        std::copy(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(copied), buffer);
    }
    m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(used));
    m_newData = !m_groups.empty();
    if (copied == 0)
        return -1;
    length = static_cast<int>(copied);
    // Live data reports the first group's starting count, offline data the last group's count
    // after it, matching the statuses storeBatch gives.
    status = offline ? last : first;
    channelCount = channels;
    return 0;
}

// ---------------------------------------------------------------- idle poll

int CQxrBleAdapter::getSingleValues(int, int count, int* values)
{
    // Asked before any lock: the unit may hold its own lock while it calls in.
    const std::set<int> active = activeChannels();
    std::lock_guard commandLock(m_commandMutex);
    // When a recording start, a channel registration or another poll holds the send lock, this
    // poll returns -1 instead of waiting.
    std::unique_lock sendLock(m_sendMutex, std::try_to_lock);
    if (!sendLock.owns_lock())
        return -1;
    const int mode = m_mode;
    if (mode == kRecording || mode == kBusy)
        return -1;
    const std::string text = "A3" + hexByte(static_cast<int>(active.size()) + 2, true) + channelList(active);
    // Polls skipped after requestChannelInfo, so the A3 does not talk into channel-information
    // replies.
    if (m_idleSuspend > 0) {
        --m_idleSuspend;
        return -1;
    }
    // Without active channels no A3 goes out; only the identification poll below can run.
    if (!active.empty()) {
        {
            std::lock_guard lock(m_receiveMutex);
            // Cleared before sending so that only a reply to this A3 is decoded.
            m_idleReply.clear();
        }
        if (send(text, true, {kIdle, kIdleReply}) < 0) {
            // Failures are counted up to kIdleFailureReport; the failure after that sends the JSON
            // notice and restarts the count.
            if (m_idleFailures < kIdleFailureReport) {
                ++m_idleFailures;
            } else {
                m_idleFailures = 0;
                boost::property_tree::ptree report;
                report.put("msg.reason", "no data in idle Value");
                report.put("msg.serial", getSerial());
                std::ostringstream text;
                boost::property_tree::write_json(text, report, true);
                notify(text.str(), kIdleFailureCode);
            }
        } else {
            m_idleFailures = 0;
        }
        // The send lock stays held over the 500 ms pause, keeping other commands off the link
        // while the reply arrives.
        pause(std::chrono::milliseconds(500));
        sendLock.unlock();
        std::vector<std::uint8_t> reply;
        {
            std::lock_guard lock(m_receiveMutex);
            reply.swap(m_idleReply);
        }
        if (!reply.empty() && values)
            decodeIdleValues(reply, values, count);
    }
    if (m_mode != kRecording && m_mode != kBusy) {
        // Post-increment with > 100: counting from 0, the AD02 identification goes out on every
        // 102nd call.
        if (m_identPollCounter++ > 100) {
            send("AD02", false, {kIdentify, kIdentifyReply});
            m_identPollCounter = 0;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- rates and identification

int CQxrBleAdapter::setMeasuringRateInHz(int, float rateHz, int)
{
    const int code = codeFromRate(rateHz);
    {
        std::lock_guard lock(m_rateMutex);
        // Only a rate whose code the sensor reported is accepted; the rate is stored before the
        // send, and startRecording sizes its buffer from it.
        if (std::find(m_rateCodes.begin(), m_rateCodes.end(), code) == m_rateCodes.end())
            return -1;
    }
    m_rate = rateHz;
    return send("a803" + hexByte(code, false), false, {kRate, 0}) >= 0 ? 1 : -1;
}

std::vector<int> CQxrBleAdapter::getRateCodes()
{
    std::lock_guard lock(m_rateMutex);
    return m_rateCodes;
}

void CQxrBleAdapter::withRateCodes(const std::function<void(std::vector<int>&)>& use)
{
    // use runs with m_rateMutex held, so it must not call back into the rate-code methods.
    std::lock_guard lock(m_rateMutex);
    use(m_rateCodes);
}

void CQxrBleAdapter::getSupportedRates(std::vector<float>& rates)
{
    std::vector<int> codes;
    // Waits up to 50 × 100 ms, 5 s, for the identification to supply rate codes; rates are
    // appended to, and left unchanged when none arrive.
    for (int sleeps = 0; sleeps < 50; ++sleeps) {
        pause(std::chrono::milliseconds(100));
        codes = getRateCodes();
        if (!codes.empty())
            break;
    }
    for (int code : codes)
        rates.push_back(rateFromCode(code));
}

void CQxrBleAdapter::setLocked(bool locked)
{
    // Only locking acts: busy mode keeps the polls off while the AD02 and its 300 ms wait run,
    // then the earlier mode returns.
    if (!locked)
        return;
    const int mode = m_mode;
    m_mode = kBusy;
    send("AD02", true, {kIdentify, kIdentifyReply});
    pause(std::chrono::milliseconds(300));
    m_mode = mode;
}

// ---------------------------------------------------------------- channels

void CQxrBleAdapter::close()
{
    std::lock_guard lock(m_channelMutex);
    // Under the channel-list lock, so a calibration reply cannot configure a channel after close
    // returns.
    m_pending.clear();
}

void CQxrBleAdapter::registerChannel(CQxrChannel* channel, int count, int)
{
    std::lock_guard commandLock(m_commandMutex);
    std::lock_guard sendLock(m_sendMutex);
    bool complete;
    {
        std::lock_guard lock(m_channelMutex);
        // A channel is added until the list holds count entries or kMaxPendingChannels; example:
        // with count 3 the third call sends a502. A call when the list already holds count adds
        // nothing but sends the request again.
        if (static_cast<int>(m_pending.size()) != count && m_pending.size() < kMaxPendingChannels)
            m_pending.push_back(channel);
        complete = static_cast<int>(m_pending.size()) == count;
    }
    if (complete)
        send("a502", true, {kChannelInfo, kChannelInfoReply});
}

void CQxrBleAdapter::setChannelList(const std::vector<CQxrChannel*>& channels)
{
    std::lock_guard lock(m_channelMutex);
    // The list is cut to kMaxPendingChannels, like the cap in registerChannel.
    if (channels.size() > kMaxPendingChannels)
        m_pending.assign(channels.begin(), channels.begin() + kMaxPendingChannels);
    else
        m_pending = channels;
}

bool CQxrBleAdapter::channelInfoComplete()
{
    return noChannelPending();
}

bool CQxrBleAdapter::noChannelPending()
{
    std::lock_guard lock(m_channelMutex);
    return m_pending.empty();
}

void CQxrBleAdapter::requestChannelInfo()
{
    // Lets the idle poll skip a few rounds so that it does not talk into the
    // replies; waits at most 3 s for that.
    m_idleSuspend = 10;
    const auto start = now();
    while (m_idleSuspend > 4 && now() - start < std::chrono::milliseconds(3000))
        pause(std::chrono::milliseconds(10));
    send("a502", true, {kChannelInfo, kChannelInfoReply});
}

int CQxrBleAdapter::setChannelMask(int, int mask)
{
    // Only stored; no command is sent.
    m_measureMode = mask;
    return 0;
}

// ---------------------------------------------------------------- parameters

void CQxrBleAdapter::writeChannelCalibration(QxrCalibrationRecord record)
{
    // The command lock stays held over the send and the 500 ms pause, so no other command goes out
    // in between.
    std::lock_guard commandLock(m_commandMutex);
    send(toHex(encodeChannelParameters(record), true), false, {0, 0});
    pause(std::chrono::milliseconds(500));
}

void CQxrBleAdapter::setChannelOffset(int, int channelIndex, float value)
{
    // The index goes out as index + 1 in one byte, hence 0 to 254.
    if (!std::isfinite(value) || channelIndex < 0 || channelIndex > 254)
        return;
    // Clamped to ±32767 and truncated toward zero, then sent low byte first; example: -5.7 becomes
    // -5.
    const int v = static_cast<int>(std::clamp(value, -32767.0f, 32767.0f));
    const std::uint16_t field = toSignMagnitude16(v);
    std::lock_guard commandLock(m_commandMutex);
    send("A705" + hexByte(channelIndex + 1, true) + hexByte(field & 0xFF, true) + hexByte(field >> 8, true), false,
         {kOffset, 0});
}

void CQxrBleAdapter::sendAF02()
{
    send("AF02", false, {0xAF, 0});
}

void CQxrBleAdapter::sendAB02()
{
    send("AB02", false, {0xAB, 0});
}

void CQxrBleAdapter::sendAA08()
{
    // The serial text is appended as it is, without hex conversion.
    send("AA08" + getSerial(), false, {0xAA, 0});
}

// ---------------------------------------------------------------- clock and offline read

void CQxrBleAdapter::setDateTime()
{
    const std::tm local = localTime();
    const int mode = m_mode;
    m_mode = kBusy;
    pause(std::chrono::milliseconds(1000));
    // tm_year counts from 1900, so the year goes out as years since 2000; tm_mon counts from 0,
    // hence the + 1.
    send("ae08" + hexByte(local.tm_year + 1900 - 2000, false) + hexByte(local.tm_mon + 1, false) +
             hexByte(local.tm_mday, false) + hexByte(local.tm_hour, false) + hexByte(local.tm_min, false) +
             hexByte(local.tm_sec, false),
         false, {kClock, 0});
    // A busy mode from before the call becomes idle instead of being restored.
    m_mode = mode == kBusy ? kIdle : mode;
}

void CQxrBleAdapter::readOfflineData(int index)
{
    if (noChannelPending())
        return;
    // The buffer is reset to its largest size and the announced length cleared; handleEvent sets
    // the new length and returns the mode to idle when the transfer ends.
    resetSamples(kMaxSampleCapacity);
    m_mode = kBusy;
    {
        std::lock_guard lock(m_announceMutex);
        m_announcedLength = 0;
    }
    send("c303" + hexByte(index, false), true, {0xC3, 0});
}

int CQxrBleAdapter::getOfflineSampleCount()
{
    std::lock_guard lock(m_announceMutex);
    return m_announcedLength;
}

bool CQxrBleAdapter::isOfflineTransferRunning()
{
    std::lock_guard lock(m_announceMutex);
    return m_transferAnnounced;
}

// ---------------------------------------------------------------- offline experiments

namespace {

// Sets the busy mode for an offline command and gives the mode before it.
int enterBusy(std::atomic<int>& mode)
{
    return mode.exchange(CQxrBleAdapter::kBusy);
}

}  // namespace

void CQxrBleAdapter::listOfflineExperiments()
{
    const int mode = enterBusy(m_mode);
    pause(std::chrono::milliseconds(100));
    // Entries arrive as kOfflineEntry messages during the 3 s wait; onOfflineEntry turns each into
    // a notice.
    send("c202", true, {0xC2, kOfflineEntry});
    pause(std::chrono::milliseconds(3000));
    m_mode = mode;
}

bool CQxrBleAdapter::getOfflineExperimentInfo(OfflineEntry& entry)
{
    const int mode = enterBusy(m_mode);
    takeOfflineReply();
    send("c402", true, {0xC4, kOfflineInfo});
    pause(std::chrono::milliseconds(1000));
    std::vector<std::uint8_t> reply = takeOfflineReply();
    // One byte short of an entry because the index byte is inserted before decoding.
    if (reply.size() < kOfflineEntryLength - 1 || reply[0] != kOfflineInfo) {
        if (!reply.empty())
            logOnce(kBadOfflineReply, "experiment information that does not hold together, dropped");
        return false;
    }
    // D4 lacks the index.
    reply.insert(reply.begin() + 2, 0);
    entry = decodeOfflineEntry(reply);
    if (entry.rate < 0.0f) {
        send("c502", true, {0xC5, kOfflineInfoShort});
        pause(std::chrono::milliseconds(1000));
        reply = takeOfflineReply();
        // Seven bytes short because seven are inserted: the index and six FF bytes for the start.
        if (reply.size() < kOfflineEntryLength - 7 || reply[0] != kOfflineInfoShort) {
            if (!reply.empty())
                logOnce(kBadOfflineReply, "experiment duration that does not hold together, dropped");
            m_mode = mode;
            return false;
        }
        // D5 lacks the index and the start.
        const std::uint8_t noStart[] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        reply.insert(reply.begin() + 2, std::begin(noStart), std::end(noStart));
        entry = decodeOfflineEntry(reply);
    }
    m_mode = mode;
    return true;
}

bool CQxrBleAdapter::createOfflineExperiment(float rateHz, const OfflineSchedule& s)
{
    // Length 0C is 12: code and length, six start bytes, three duration bytes and the rate code.
    std::string text = "ca0C";
    bool fits = true;
    if (s.year != 0 || s.month != 0 || s.day != 0) {
        for (const int field : {s.year, s.month, s.day, s.hour, s.minute, s.second})
            fits = appendByte(text, field) && fits;
    } else {
        // A schedule with year, month and day all 0 is sent with six FF start bytes.
        text += "FFFFFFFFFFFF";
    }
    for (const int field : {s.durationHours, s.durationMinutes, s.durationSeconds})
        fits = appendByte(text, field) && fits;
    text += hexByte(codeFromRate(rateHz), false);
    const int mode = enterBusy(m_mode);
    if (!fits)
        return false;  // no field of the sensor takes such a number: refused like the sensor would

    takeOfflineReply();
    pause(std::chrono::milliseconds(300));
    send(text, true, {0xCA, kOfflineCreated});
    pause(std::chrono::milliseconds(300));
    const std::vector<std::uint8_t> reply = takeOfflineReply();
    // Refused when the reply is short, has another code, or its third byte is 2.
    if (reply.size() < 3 || reply[0] != kOfflineCreated || reply[2] == 2)
        return false;
    m_mode = mode;
    return true;
}

void CQxrBleAdapter::deleteOfflineExperiment(int index)
{
    // The index must fit the single byte of the command.
    if (index < 0 || index > 255)
        return;
    const int mode = enterBusy(m_mode);
    pause(std::chrono::milliseconds(300));
    send("ce03" + hexByte(index, false), true, {0xCE, kOfflineDeleted});
    m_mode = mode;
}

}  // namespace core
