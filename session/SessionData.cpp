// The session as data listener: what containers and adapters report becomes
// pushes to the session's connections.
#include "session/Connection.h"
#include "core/Trigger.h"
#include "core/containers/FrameText.h"
#include "database/VisualElement.h"
#include "mathcore/JsonText.h"
#include "mathcore/SingleChannelDataRange.h"
#include "session/FrontendMessage.h"
#include "session/ZelDIMSessionInfo.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

using core::fixed6;

namespace {

// Pauses between pushes of one container: one for raw blocks and one for data frames. They are
// shared by all sessions and read when each push is made, so setPushPacing only affects pushes
// made after it.
std::atomic<std::chrono::nanoseconds::rep> g_rawGap{std::chrono::nanoseconds(std::chrono::milliseconds(50)).count()};
std::atomic<std::chrono::nanoseconds::rep> g_frameGap{std::chrono::nanoseconds(std::chrono::milliseconds(10)).count()};

using PacingClock = CZelDIMSessionInfo::PacingClock;

// The default clock is the real steady clock with a real sleep.
std::shared_ptr<const PacingClock> steadyPacingClock()
{
    return std::make_shared<const PacingClock>(
        PacingClock{[] { return std::chrono::steady_clock::now(); },
                    [](std::chrono::steady_clock::time_point until) { std::this_thread::sleep_until(until); }});
}

std::mutex g_pacingClockMutex;
std::shared_ptr<const PacingClock> g_pacingClock = steadyPacingClock();  // guarded by g_pacingClockMutex

// Returns a copy of the shared pointer, taken under the lock, so a clock replaced by
// setPacingClock stays alive for a push that is still sleeping on it.
std::shared_ptr<const PacingClock> pacingClock()
{
    std::lock_guard lock(g_pacingClockMutex);
    return g_pacingClock;
}


// Writes the value as four bytes, least significant first; for example, 0x01020304 becomes 04 03
// 02 01.
void appendInt32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Each float goes out as its bit pattern, copied with memcpy and then written like an integer.
void appendFloats(std::string& out, const float* values, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &values[i], sizeof bits);
        appendInt32(out, bits);
    }
}

}  // namespace

void CZelDIMSessionInfo::setPushPacing(std::chrono::nanoseconds rawGap, std::chrono::nanoseconds frameGap)
{
    g_rawGap = rawGap.count();
    g_frameGap = frameGap.count();
}

void CZelDIMSessionInfo::setPacingClock(PacingClock clock)
{
    // A clock with either function empty is replaced by the steady clock, so pushPaced can always
    // call both.
    auto replacement = clock.now && clock.sleepUntil ? std::make_shared<const PacingClock>(std::move(clock))
                                                     : steadyPacingClock();
    std::lock_guard lock(g_pacingClockMutex);
    g_pacingClock = std::move(replacement);
}

void CZelDIMSessionInfo::pushPaced(const std::string& containerName, const CFrontendMessage& message,
                                   std::chrono::nanoseconds gap)
{
    // Pacers of containers no push uses go once there are many.
    constexpr std::size_t kPacerLimit = 64;
    std::shared_ptr<Pacer> pacer;
    {
        std::lock_guard pacing(m_pacingMutex);
        // With 64 or more pacers, those held only by the map, that is with no push in flight, are
        // dropped. Such a container later gets a fresh pacer, and its first push is not delayed.
        if (m_pacers.size() >= kPacerLimit)
            for (auto it = m_pacers.begin(); it != m_pacers.end();)
                it = it->second.use_count() == 1 ? m_pacers.erase(it) : std::next(it);
        auto& slot = m_pacers[containerName];
        if (!slot)
            slot = std::make_shared<Pacer>();
        pacer = slot;
    }
    // Pushes of the same container wait here one by one. m_pacingMutex is already released, so
    // pushes of other containers are not held up.
    std::lock_guard paced(pacer->mutex);
    {
        std::lock_guard lock(m_connectionMutex);
        // With no connection nothing is sent and lastPush stays unchanged, so this call does not
        // delay the next push.
        if (m_connections.empty())
            return;
    }
    // A container's first push leaves at once; other containers' pushes go on meanwhile.
    const auto clock = pacingClock();
    // With a 50 ms gap and the last push at 100 ms, a push arriving at 120 ms sleeps until 150 ms,
    // while one arriving at 170 ms goes at once. The sleep holds only the pacer's mutex.
    if (pacer->lastPush)
        clock->sleepUntil(*pacer->lastPush + gap);
    {
        std::lock_guard lock(m_connectionMutex);
        for (const auto& [handle, connection] : m_connections)
            connection->sendLiveMessage(message);
    }
    // The time is taken after sending, so the gap counts from the end of the last send.
    pacer->lastPush = clock->now();
}

void CZelDIMSessionInfo::sendToFirst(const CFrontendMessage& message)
{
    // Only the first connection in the list gets the message; with no connection it is dropped.
    auto connections = getConnections();
    if (!connections.empty())
        connections.front()->sendMessage(message);
}

void CZelDIMSessionInfo::onChannelValues(const std::string& containerName, const ChannelValue* values, int count)
{
    if (count <= 0 || !values)
        return;
    boost::property_tree::ptree tree;
    // The path separator is '\x01', so dots in a container name do not split it into levels:
    // "dev.1" with channel 3 gives dev.1 / channelvalue / channel3. A repeated channel number
    // overwrites the earlier value.
    for (int i = 0; i < count; ++i)
        tree.put(boost::property_tree::ptree::path_type(
                     containerName + "\x01" "channelvalue\x01" "channel" + std::to_string(values[i].channel), '\x01'),
                 values[i].value);
    std::ostringstream out;
    // The XML is written without indentation and is sent as one text to every connection.
    boost::property_tree::write_xml(out, tree, boost::property_tree::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    const std::string text = out.str();
    std::lock_guard lock(m_connectionMutex);
    for (const auto& [handle, connection] : m_connections)
        connection->sendLiveText(text);
}

void CZelDIMSessionInfo::onRawValues(const std::string& containerName, int visualElementId,
                                     const mathcore::SingleChannelDataRange& block, float time)
{
    std::string payload;
    // The layout is element id, name length, name padded with zero bytes, channel, time, then
    // count x values and count y values. Each field is four little-endian bytes, and a negative id
    // goes out as its two's complement.
    appendInt32(payload, static_cast<std::uint32_t>(visualElementId));
    appendInt32(payload, static_cast<std::uint32_t>(containerName.size()));
    std::string name = containerName;
    // The name is padded to the next multiple of four, always with at least one zero byte: length
    // 5 becomes 8, and length 8 becomes 12.
    name.resize((containerName.size() / 4) * 4 + 4, '\0');
    payload += name;
    appendInt32(payload, static_cast<std::uint32_t>(block.channel));
    std::uint32_t timeBits = 0;
    std::memcpy(&timeBits, &time, sizeof timeBits);
    appendInt32(payload, timeBits);
    // A missing x or y array is left out without any marker, so the reader must know which arrays
    // the block carries.
    if (block.x)
        appendFloats(payload, block.x, block.count);
    if (block.y)
        appendFloats(payload, block.y, block.count);
    pushPaced(containerName, CFrontendMessage::fromBytes(payload.data(), payload.size(), 0),
              std::chrono::nanoseconds(g_rawGap.load()));
}

void CZelDIMSessionInfo::onDataFrame(const std::string& containerName, int visualElementId, const std::string& frame,
                                     int endIndex, float time)
{
    if (frame.empty())
        return;
    std::string text;
    text.reserve(frame.size() + containerName.size() + 96);
    text += "{\n\"event\":";
    text += std::to_string(visualElementId);
    text += ",\n\"containerid\":\"";
    text += mathcore::jsonEscape(containerName);
    text += "\",\n\"data\":";
    // The frame is inserted as it stands, so it must already be JSON text; only the container name
    // is escaped.
    text += frame;
    text += ",\"values\":";
    text += std::to_string(endIndex);
    text += ",\"time\":";
    text += fixed6(time);
    text += '}';
    pushPaced(containerName, CFrontendMessage::fromText(std::move(text), 65534, 6),
              std::chrono::nanoseconds(g_frameGap.load()));
}

void CZelDIMSessionInfo::onError(int code, const std::string& text)
{
    // A JSON object text (a device notice) nests; anything else becomes a JSON string.
    const bool isObject = !text.empty() && text.front() == '{' && text.back() == '}';
    const std::string msg = isObject ? text : "\"" + mathcore::jsonEscape(text) + "\"";
    // The error goes only to the first connection. For example, code 5 with text timeout gives
    // {"error" : {"code":5, "msg":"timeout"}}.
    sendToFirst(CFrontendMessage::fromText("{\"error\" : {\"code\":" + std::to_string(code) + ", \"msg\":" + msg + "}}",
                                           20, 2));
}

void CZelDIMSessionInfo::onErrorTree(int code, const boost::property_tree::ptree& tree)
{
    boost::property_tree::ptree error;
    error.put("error.code", code);
    // The whole tree is nested under error.msg, beside error.code.
    error.add_child("error.msg", tree);
    sendToFirst(CFrontendMessage::fromTree(error, 20));
}

void CZelDIMSessionInfo::onStopping()
{
    // The flag is set before the answer goes out to the connections.
    m_stopPending = true;
    pushToAll(CFrontendMessage::fromAnswer(10, "Stopping"));
}

void CZelDIMSessionInfo::onProgress(const std::string& event, float percent)
{
    // A progress id that is not already a JSON string becomes one.
    const bool quoted = event.size() >= 2 && event.front() == '"' && event.back() == '"';
    // An id that is already quoted is used as it stands, without escaping.
    const std::string id = quoted ? event : "\"" + mathcore::jsonEscape(event) + "\"";
    pushToAll(CFrontendMessage::fromText("{\n\"event\":" + id + ",\n\"percent\":" + fixed6(percent) + "}", 30, 2));
}

void CZelDIMSessionInfo::onRecordingEnded(int)
{
    // The measurement is stopped before the connections are told; the int argument is not used.
    stopMeasurement();
    pushToAll(CFrontendMessage::fromText("Recording", 10, 5));
}

void CZelDIMSessionInfo::onScopeAnalysis(const std::string& containerId, int channel, const std::string& spectrum,
                                         const ScopeAnalysis& values)
{
    // Values that are no finite number go as the text "inf".
    auto value = [](float v) { return std::isfinite(v) ? fixed6(v) : std::string("\"inf\""); };
    // The spectrum is inserted verbatim, and an empty one becomes an empty JSON array.
    const std::string text = "{\n\"frequency\":" + value(values.frequency) + ",\n\"period\":" + value(values.period) +
                             ",\n\"peak_peak\":" + value(values.peakPeak) + ",\"eff\":" + value(values.eff) +
                             ",\"offset\":" + value(values.offset) + ",\n\"channel\":" + std::to_string(channel) +
                             ",\n\"spectrum\":" + (spectrum.empty() ? "[]" : spectrum) + ",\n\"containerid\":\"" +
                             mathcore::jsonEscape(containerId) + "\"}";
    pushToAll(CFrontendMessage::fromText(text, 36, 6));
}

void CZelDIMSessionInfo::onTriggerSample(const std::string& containerName, int channelIndex, bool* fired,
                                         mathcore::MultiChannelDataBuffer* buffer, bool* stopped, float value,
                                         float time)
{
    // The armed flag is checked first, so no sample reaches the trigger while it is disarmed. The
    // active trigger is fetched again for each sample.
    if (!m_triggerArmed.load(std::memory_order_acquire))
        return;
    if (auto trigger = getActiveTrigger())
        trigger->evaluate(containerName, channelIndex, fired, buffer, stopped, value, time);
}

int CZelDIMSessionInfo::onTriggerStopped(mathcore::MultiChannelDataBuffer* buffer, const std::string& containerName,
                                         std::vector<int>& channels, float* startTime, float* window, bool* fft)
{
    auto trigger = getActiveTrigger();
    if (!trigger)
        return 0;
    // Before the stop point is reached, this returns 1 only when the trigger delivered pretrigger
    // data into buffer, channels, startTime, window and fft.
    if (!trigger->isStopReached())
        return trigger->getPretriggerData(buffer, containerName, channels, startTime, window, fft) ? 1 : 0;
    // The stop goes through the command serialisation, like a front-end stop,
    // so it never runs beside a command of this session.
    m_triggerStopCode = trigger->hasType1Condition() ? 17 : 10;
    m_triggerStopPending = true;
    runDeferredWork(false);
    return 0;
}

bool CZelDIMSessionInfo::hasActiveTrigger()
{
    // Only a trigger number above zero counts as active.
    return getActiveTriggerNumber() > 0;
}

database::CVisualElement* CZelDIMSessionInfo::getVisualElement(int id)
{
    // The project keeps the element alive; -1 names no element.
    return m_project.getVisualElementById(id).get();
}
