/*
 * Collects log text that other processes push into named deques inside a boost shared-memory
 * segment and turns it into in-memory records. Writers call appendLogText under a segment-wide
 * interprocess mutex with a one-second timeout. run polls each listed queue in turn, taking one
 * text at a time under a try-lock, and parseMessage and addRecord turn it into a stored record.
 * The store is written to a timestamped XML file when the six-hour interval passes or a size bound
 * is reached, and then the first 80 % of it is dropped. Queries, sorts and removal work on that
 * vector alone.
 */
#include "app/LogCollector.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/deque.hpp>
#include <boost/interprocess/containers/string.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <sys/stat.h>

namespace {

namespace bip = boost::interprocess;
namespace pt = boost::posix_time;

using Segment = bip::managed_shared_memory;
using CharAllocator = bip::allocator<char, Segment::segment_manager>;
using SharedText = bip::basic_string<char, std::char_traits<char>, CharAllocator>;
using TextAllocator = bip::allocator<SharedText, Segment::segment_manager>;
using TextQueue = bip::deque<SharedText, TextAllocator>;

// How long a writer waits for the mutex.
constexpr long kLockWaitMilliseconds = 1000;

// Index 0 is the empty name, so moduleNumber maps an empty name to 0 while moduleName never
// returns it; numbers 1 to 10 name modules.
const std::array<const char*, 11> kModules = {
    "", "Data", "Frontend", "Backend", "Log", "Webserver", "CRequest", "CProcessRequest", "CZelDIMSessionInfo", "main",
    "CUSBZelvoDevicesManager"};

// The start of the Unix epoch; secondsSinceEpoch subtracts it.
const pt::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

bool timedLock(bip::scoped_lock<bip::interprocess_mutex>& lock)
{
    // The interprocess mutex takes its deadline in universal time.
    return lock.timed_lock(pt::microsec_clock::universal_time() + pt::milliseconds(kLockWaitMilliseconds));
}

bip::interprocess_mutex& segmentLock(Segment& segment)
{
    // Writers and the collector both find-or-construct the mutex under this one name, so whichever
    // side opens the segment first creates it and the other reuses it.
    return *segment.find_or_construct<bip::interprocess_mutex>(LogCollector::kLockName)();
}

// Takes the front text of the named queue under the mutex. While a writer
// holds the mutex the queue is passed over until the next round: the
// collector never waits for a writer.
bool takeFront(Segment& segment, bip::interprocess_mutex& mutex, const std::string& queueName, std::string& text)
{
    bip::scoped_lock<bip::interprocess_mutex> lock(mutex, bip::try_to_lock);
    if (!lock.owns())
        return false;
    // A writer creates a queue on its first append, so a queue that does not exist yet counts as
    // empty.
    TextQueue* queue = segment.find<TextQueue>(queueName.c_str()).first;
    if (!queue || queue->empty())
        return false;
    // Copied into ordinary memory before pop_front frees the shared string.
    text.assign(queue->front().data(), queue->front().size());
    queue->pop_front();
    return true;
}

pt::ptime toWholeSeconds(const pt::ptime& time)
{
    const auto day = time.time_of_day();
    // Drops fractional seconds by rebuilding the time of day from hours, minutes and seconds; for
    // example 13:05:09.25 becomes 13:05:09.
    return pt::ptime(time.date(), pt::time_duration(day.hours(), day.minutes(), day.seconds()));
}

std::int64_t secondsSinceEpoch(const pt::ptime& time)
{
    // For example, 1970-01-02 00:00:00.7 gives 86400.
    return (toWholeSeconds(time) - kEpoch).total_seconds();
}

bool sameSecond(const pt::ptime& a, const pt::ptime& b)
{
    // Special times (not-a-date-time, infinities) never count as the same second as any time,
    // themselves included.
    return !a.is_special() && !b.is_special() && secondsSinceEpoch(a) == secondsSinceEpoch(b);
}

bool isDigits(const std::string& text, std::size_t from, std::size_t count)
{
    // Also false when the span runs past the end, so callers can check before indexing.
    if (from + count > text.size())
        return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The caller must have checked the span with isDigits; for example "2020" at 0 with count 4 gives
// 2020.
int digitsValue(const std::string& text, std::size_t from, std::size_t count)
{
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// "YYYY-MM-DD hh:mm:ss" with optional fractional seconds (kept to the
// microsecond); not-a-date-time for anything else.
pt::ptime parseTime(const std::string& text)
{
    // Fixed positions for "YYYY-MM-DD hh:mm:ss": separators at 4, 7, 10, 13 and 16, with digits
    // between them.
    if (text.size() < 19 || !isDigits(text, 0, 4) || text[4] != '-' || !isDigits(text, 5, 2) || text[7] != '-' ||
        !isDigits(text, 8, 2) || text[10] != ' ' || !isDigits(text, 11, 2) || text[13] != ':' ||
        !isDigits(text, 14, 2) || text[16] != ':' || !isDigits(text, 17, 2))
        return {};
    long microseconds = 0;
    if (text.size() > 19) {
        // A dot with no digits after it, or any non-digit after the dot, makes the whole text
        // invalid.
        if (text[19] != '.' || text.size() == 20 || !isDigits(text, 20, text.size() - 20))
            return {};
        // Fraction digits are weighted from 100000 downwards, and digits after the sixth are
        // ignored; for example ".25" gives 2*100000 + 5*10000 = 250000 microseconds.
        long scale = 100000;
        for (std::size_t i = 20; i < text.size() && scale > 0; ++i, scale /= 10)
            microseconds += (text[i] - '0') * scale;
    }
    const int hours = digitsValue(text, 11, 2), minutes = digitsValue(text, 14, 2), seconds = digitsValue(text, 17, 2);
    if (hours > 23 || minutes > 59 || seconds > 59)
        return {};
    try {
        // A date that does not exist, such as 2021-02-29, throws here and yields not-a-date-time.
        const boost::gregorian::date day(static_cast<unsigned short>(digitsValue(text, 0, 4)),
                                         static_cast<unsigned short>(digitsValue(text, 5, 2)),
                                         static_cast<unsigned short>(digitsValue(text, 8, 2)));
        return pt::ptime(day, pt::time_duration(hours, minutes, seconds) + pt::microseconds(microseconds));
    } catch (const std::out_of_range&) {  // no such day, or a year outside the calendar
        return {};
    }
}

// The text between the next "[" from pos and the following "]"; empty when
// there is none. pos moves past the "]".
std::string nextField(const std::string& text, std::size_t& pos)
{
    const std::size_t open = text.find('[', pos);
    // A "[" with no later "]" counts as no field; pos then jumps to the end, so every following
    // field is empty too.
    const std::size_t close = open == std::string::npos ? std::string::npos : text.find(']', open + 1);
    if (close == std::string::npos) {
        pos = text.size();
        return {};
    }
    pos = close + 1;
    // For example "[info]" with pos at its "[" returns "info" and leaves pos just past the "]".
    return text.substr(open + 1, close - open - 1);
}

// Length of the valid UTF-8 sequence XML allows at text[i], 0 when there is none.
std::size_t xmlCharLength(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(i);
    // Single bytes from 0x20 upward pass, and so do tab, LF and CR; other control bytes, NUL
    // included, give 0.
    if (first < 0x80)
        return (first >= 0x20 || first == '\t' || first == '\n' || first == '\r') ? 1 : 0;
    std::size_t length;
    std::uint32_t code;
    // Lead bytes C0, C1 and F5 to FF never start a sequence here, and continuation bytes 80 to BF
    // in lead position give 0 too.
    if (first >= 0xC2 && first <= 0xDF)
        length = 2, code = first & 0x1F;
    else if (first >= 0xE0 && first <= 0xEF)
        length = 3, code = first & 0x0F;
    else if (first >= 0xF0 && first <= 0xF4)
        length = 4, code = first & 0x07;
    else
        return 0;
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms: E0 80 80 decodes to 0 and fails the 0x800 test. Two-byte forms need
    // no test because C0 and C1 were refused above.
    const bool shortest = (length == 2) || (length == 3 && code >= 0x800) || (length == 4 && code >= 0x10000);
    // Surrogates and FFFE and FFFF are refused. An F4 lead can still go past 10FFFF: F4 90 80 80
    // decodes to 0x110000 and is refused here.
    const bool allowed = code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
    return shortest && allowed ? length : 0;
}

std::size_t textBytes(const LogRecord& record)
{
    // The store bound counts only these three texts; the module name and the numeric fields are
    // not counted.
    return record.message.size() + record.processIdText.size() + record.severityText.size();
}

std::size_t storeBytes(const std::vector<LogRecord>& records)
{
    std::size_t bytes = 0;
    for (const LogRecord& record : records)
        bytes += textBytes(record);
    return bytes;
}

}  // namespace

LogCollector::LogCollector(std::string segmentName, LogCollectorOptions options)
    : m_segmentName(std::move(segmentName)), m_options(std::move(options))
{
    // Default clocks are filled in here, so now() and the pause can be called later without
    // checks.
    if (!m_options.localNow)
        m_options.localNow = [] { return pt::second_clock::local_time(); };
    if (!m_options.sleep)
        m_options.sleep = [](std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); };
    // The write interval starts at construction, so the first timed write comes at least six hours
    // later.
    m_lastWrite = now();
}

pt::ptime LogCollector::now() const
{
    return m_options.localNow();
}

void LogCollector::addQueue(const std::string& name)
{
    // kLockName is refused because the mutex object is stored under that name in the same segment;
    // a NUL would cut the name short at c_str.
    if (name.empty() || name.size() > kMaxQueueNameLength || name.find('\0') != std::string::npos || name == kLockName)
        throw std::invalid_argument("no queue name: " + name.substr(0, kMaxQueueNameLength));
    m_queues.push_back(name);
}

void LogCollector::run()
{
    // The collector may start before any writer: it creates the segment
    // itself then, and the writers open it.
    Segment segment(bip::open_or_create, m_segmentName.c_str(), kSegmentBytes);
    bip::interprocess_mutex& mutex = segmentLock(segment);
    // Rounds over all queues until every one has sent end. With no queues added, the loop ends at
    // once and the segment is removed.
    while (!m_queues.empty() && !m_stop) {
        for (std::size_t i = 0; i < m_queues.size() && !m_stop;) {
            // Pauses kPause (4 ms) before every look, even at queues that turn out empty, so an
            // idle round over n queues takes about n times 4 ms.
            m_options.sleep(kPause);
            std::string text;
            // A queue that is empty, missing or locked is passed over; its text is tried again on
            // the next round.
            if (!takeFront(segment, mutex, m_queues[i], text)) {
                ++i;
                continue;
            }
            LogRecord record;
            // Texts that are neither an end nor a record have already been taken off the queue and
            // are dropped.
            const Message message = parseMessage(m_queues[i], text, record);
            if (message == Message::End) {
                // i stays the same because erase shifts the next queue into slot i.
                m_queues.erase(m_queues.begin() + std::ptrdiff_t(i));
            } else {
                if (message == Message::Record)
                    addRecord(std::move(record));
                ++i;
            }
            // Checked only after a text was taken, so rounds in which every queue is empty never
            // write.
            writeIfDue();
        }
    }
    // exchange clears the flag so a later run starts afresh, and a stopped run leaves the segment
    // in place.
    if (m_stop.exchange(false))
        return;
    bip::shared_memory_object::remove(m_segmentName.c_str());
}

LogCollector::Message LogCollector::parseMessage(const std::string& queueName, const std::string& text,
                                                 LogRecord& record)
{
    // Each step drops at least one character, so this ends.
    std::size_t pos = 0;
    // Stops once fewer than four characters remain after pos.
    while (text.size() - pos >= 4) {
        const std::size_t open = text.find('[', pos);
        if (open == std::string::npos)
            return Message::Other;
        const std::size_t close = text.find(']', open + 1);
        if (close == std::string::npos)
            return Message::Other;
        // Only a bracket field equal to this queue's name starts the message; other bracket text
        // is skipped past the next '|'.
        if (text.compare(open + 1, close - open - 1, queueName) == 0) {
            // "end" must follow the "]" at once, as in "[Q]end".
            if (text.compare(close + 1, 3, "end") == 0)
                return Message::End;
            std::size_t field = close + 1;
            LogRecord parsed;
            parsed.time = parseTime(nextField(text, field));
            if (!parsed.time.is_special())
                parsed.seconds = secondsSinceEpoch(parsed.time);
            parsed.severityText = nextField(text, field);
            parsed.severityLevel = severityLevel(parsed.severityText);
            parsed.processIdText = nextField(text, field);
            // Read as base 16 with no end check: "1a2b" gives 6699, and text that is not
            // hexadecimal gives 0.
            parsed.processId = std::strtoull(parsed.processIdText.c_str(), nullptr, 16);
            // An empty module field, as when the brackets are missing, also throws here; record is
            // assigned only after every field has parsed.
            parsed.moduleNumber = std::stoi(nextField(text, field));
            parsed.moduleName = moduleName(parsed.moduleNumber);
            parsed.message = nextField(text, field);
            record = std::move(parsed);
            return Message::Record;
        }
        const std::size_t bar = text.find('|', open + 1);
        if (bar == std::string::npos)
            return Message::Other;
        // pos moves five bytes past that '|', and min keeps it from passing the end, so the
        // unsigned subtraction in the loop test cannot wrap.
        pos = std::min(text.size(), bar + 5);
    }
    return Message::Other;
}

void LogCollector::addRecord(LogRecord record)
{
    // m_storeBytes stays the sum of textBytes over the store; writeLogFile and removeRecords
    // recompute it after they erase.
    m_storeBytes += textBytes(record);
    m_records.push_back(std::move(record));
    // For example, with maxRecords 100000 the 100000th record triggers a write, and 20000 records
    // remain after the trim.
    if (m_records.size() >= m_options.maxRecords || m_storeBytes >= m_options.maxStoreBytes) {
        // As on the write interval, which starts anew: no two writes of the
        // same second overwrite each other's file.
        m_lastWrite = now();
        writeLogFile();
    }
}

void LogCollector::writeIfDue()
{
    const pt::ptime current = now();
    if (!isWriteDue(current))
        return;
    m_lastWrite = current;
    // The interval restarts even when there is nothing to write.
    if (!m_records.empty())
        writeLogFile();
}

bool LogCollector::isWriteDue(pt::ptime current) const
{
    // Both sides are cut to whole seconds, so a last write at 00:00:00.9 and now at 06:00:00.1
    // count as exactly 21600 seconds apart, and a write is due.
    return (toWholeSeconds(current) - toWholeSeconds(m_lastWrite)).total_seconds() >= kWriteIntervalSeconds;
}

void LogCollector::writeLogFile()
{
    // to_simple_string gives names such as "2020-Jan-31 13:05:09.xml".
    const std::string name = pt::to_simple_string(toWholeSeconds(now())) + ".xml";
    {
        // The block closes the file before the store is trimmed.
        std::ofstream file(m_options.directory / name, std::ios::binary | std::ios::trunc);
        file << "<?xml version=\"1.0\"?>\n<log>\n";
        for (const LogRecord& record : m_records)
            file << '\t' << recordElement(record) << '\n';
        file << "</log>";
    }
    // Integer division: with 7 records, 7*8/10 = 5 go and 2 stay, and a single record is never
    // removed because 8/10 is 0.
    m_records.erase(m_records.begin(), m_records.begin() + std::ptrdiff_t(m_records.size() * 8 / 10));
    m_storeBytes = storeBytes(m_records);
}

std::string LogCollector::recordElement(const LogRecord& record)
{
    // The timestamp is inserted unescaped; an unset time prints as not-a-date-time.
    return "<record ProcessID=\"" + escapeXml(record.processIdText) + "\" Modul=\"" + escapeXml(record.moduleName) +
           "\" Severity=\"" + escapeXml(record.severityText) + "\" Timestamp=\"" + pt::to_simple_string(record.time) +
           "\" >" + escapeXml(record.message) + "</record>";
}

std::string LogCollector::escapeXml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        switch (text[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: {
            const std::size_t length = xmlCharLength(text, i);
            if (length == 0) {
                // U+FFFD in UTF-8, written once per rejected byte, so a broken three-byte sequence
                // can become up to three of them.
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            // continue skips the shared ++i because i has already moved by the sequence length.
            continue;
        }
        }
        ++i;
    }
    return out;
}

void LogCollector::deleteOldLogFiles(int days)
{
    namespace fs = std::filesystem;
    const pt::ptime current = now();
    // Widened to 64 bits before the multiplication.
    const std::int64_t limitHours = std::int64_t(days) * 24;
    std::error_code error;
    fs::directory_iterator entries(m_options.directory, error);
    if (error)
        return;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path& path = entries->path();
        struct stat status {};
        // lstat does not follow links, so a symbolic link named *.xml is left alone even when it
        // points at a regular file.
        if (path.extension() != ".xml" || ::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        using Adjustor = boost::date_time::c_local_adjustor<pt::ptime>;
        // st_mtime is a UTC time, so it is converted to local time to compare with now(), which is
        // local.
        const pt::ptime modified = Adjustor::utc_to_local(pt::from_time_t(status.st_mtime));
        // Whole hours after truncation: with days 1, a file 24 h 59 min old stays and a file 25 h
        // old is removed.
        if ((current - modified).total_seconds() / 3600 > limitHours) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
}

namespace {

bool matches(const LogRecord& record, const LogRecord& filter)
{
    // An unset filter time matches any record; a set one never matches a record without a time,
    // because sameSecond rejects special times.
    if (!filter.time.is_not_a_date_time() && !sameSecond(record.time, filter.time))
        return false;
    if (!filter.processIdText.empty() && record.processIdText != filter.processIdText)
        return false;
    if (!filter.moduleName.empty() && record.moduleName != filter.moduleName)
        return false;
    // A known severity is compared by level; only an unknown severity text (level 0) is compared
    // as text.
    if (filter.severityLevel != 0 && record.severityLevel != filter.severityLevel)
        return false;
    if (filter.severityLevel == 0 && !filter.severityText.empty() && record.severityText != filter.severityText)
        return false;
    return true;
}

// Records without a time sort first.
bool earlier(const LogRecord& a, const LogRecord& b)
{
    // When both times are special this gives false, so stable_sort keeps their order.
    if (a.time.is_special() || b.time.is_special())
        return a.time.is_special() && !b.time.is_special();
    return a.time < b.time;
}

}  // namespace

std::vector<LogRecord> LogCollector::getRecords(const LogRecord& filter) const
{
    std::vector<LogRecord> found;
    for (const LogRecord& record : m_records)
        if (matches(record, filter))
            found.push_back(record);
    return found;
}

std::vector<LogRecord> LogCollector::getLastRecords(std::size_t count, const LogRecord& filter) const
{
    std::vector<LogRecord> found = getRecords(filter);
    // Sorted oldest first, and then only the last count are kept; a count of 0 gives an empty
    // result.
    std::stable_sort(found.begin(), found.end(), earlier);
    if (found.size() > count)
        found.erase(found.begin(), found.end() - std::ptrdiff_t(count));
    return found;
}

void LogCollector::removeRecords(const LogRecord& filter)
{
    m_records.erase(std::remove_if(m_records.begin(), m_records.end(),
                                   [&filter](const LogRecord& record) { return matches(record, filter); }),
                    m_records.end());
    m_storeBytes = storeBytes(m_records);
}

std::vector<LogRecord> LogCollector::getRecordsBetween(pt::ptime from, pt::ptime to) const
{
    std::vector<LogRecord> found;
    if (from.is_special() || to.is_special())
        return found;
    // Both ends are cut to whole seconds, so a record at 13:05:09.9 falls inside a range that ends
    // at 13:05:09.5.
    const std::int64_t first = secondsSinceEpoch(from), last = secondsSinceEpoch(to);
    for (const LogRecord& record : m_records) {
        if (record.time.is_special())
            continue;
        // Recomputed from the time rather than taken from the seconds field, so records added
        // without that field still compare correctly.
        const std::int64_t second = secondsSinceEpoch(record.time);
        if (second >= first && second <= last)
            found.push_back(record);
    }
    return found;
}

void LogCollector::sortByTime()
{
    std::stable_sort(m_records.begin(), m_records.end(), earlier);
}

void LogCollector::sortByProcessId()
{
    // A stable sort keeps the earlier order for equal keys, so sorts can be chained, for example
    // by time and then by module.
    std::stable_sort(m_records.begin(), m_records.end(),
                     [](const LogRecord& a, const LogRecord& b) { return a.processId < b.processId; });
}

void LogCollector::sortBySeverity()
{
    std::stable_sort(m_records.begin(), m_records.end(),
                     [](const LogRecord& a, const LogRecord& b) { return a.severityLevel < b.severityLevel; });
}

void LogCollector::sortByModule()
{
    std::stable_sort(m_records.begin(), m_records.end(),
                     [](const LogRecord& a, const LogRecord& b) { return a.moduleNumber < b.moduleNumber; });
}

int LogCollector::severityLevel(const std::string& severity)
{
    // The level is the index plus 1, from "debug" 1 to "fatal" 5; the match is case-sensitive, so
    // "Info" gives 0.
    static const std::array<const char*, 5> levels = {"debug", "info", "warning", "error", "fatal"};
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (severity == levels[i])
            return int(i) + 1;
    return 0;
}

std::string LogCollector::moduleName(int number)
{
    return number >= 1 && number < int(kModules.size()) ? kModules[std::size_t(number)] : "Unknown";
}

int LogCollector::moduleNumber(const std::string& name)
{
    for (std::size_t i = 0; i < kModules.size(); ++i)
        if (name == kModules[i])
            return int(i);
    return 0;
}

bool appendLogText(const std::string& segmentName, const std::string& queueName, const std::string& text)
{
    // The same name rules as addQueue apart from the length limit.
    if (queueName.empty() || queueName == LogCollector::kLockName || queueName.find('\0') != std::string::npos)
        return false;
    try {
        // Whichever side creates the segment first fixes its size at kSegmentBytes.
        Segment segment(bip::open_or_create, segmentName.c_str(), LogCollector::kSegmentBytes);
        bip::scoped_lock<bip::interprocess_mutex> lock(segmentLock(segment), bip::defer_lock);
        // Waits at most kLockWaitMilliseconds, that is one second.
        if (!timedLock(lock))
            return false;
        TextQueue* queue =
            segment.find_or_construct<TextQueue>(queueName.c_str())(TextAllocator(segment.get_segment_manager()));
        // The text is copied into shared memory through the segment's allocator, so the queue
        // keeps nothing from the caller's string.
        queue->emplace_back(text.data(), text.size(), CharAllocator(segment.get_segment_manager()));
        return true;
    } catch (const bip::interprocess_exception&) {  // the segment is full or cannot be made
        return false;
    } catch (const std::length_error&) {  // the text is larger than the segment
        return false;
    }
}
