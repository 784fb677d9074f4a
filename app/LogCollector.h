#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// One log message as the collector keeps it. A fresh record (and every unset
// field of a query's filter) has empty texts, zeros and no time.
struct LogRecord {
    int moduleNumber = 0;
    std::string moduleName;
    std::string message;
    std::string processIdText;   // as received
    std::uint64_t processId = 0;  // the text read as hexadecimal
    boost::posix_time::ptime time;  // not-a-date-time when unset
    std::int64_t seconds = 0;       // whole seconds since 1970-01-01 00:00:00
    std::string severityText;    // as received
    int severityLevel = 0;
};

struct LogCollectorOptions {
    // The folder the log files are written to and old ones deleted from.
    std::filesystem::path directory = ".";
    // The current local time; the system's when empty.
    std::function<boost::posix_time::ptime()> localNow;
    // The pause before each look at a queue; a real sleep when empty.
    std::function<void(std::chrono::microseconds)> sleep;
    // When the store reaches either bound, it is written and trimmed at once
    // as on the write interval.
    std::size_t maxRecords = 100000;
    std::size_t maxStoreBytes = std::size_t(64) << 20;
};

// Collects the log messages that other processes append to named queues of a
// shared-memory segment, keeps them as records, writes them to an XML file
// every six hours and answers queries over them.
//
// A message is fields in square brackets separated by "|||": queue name,
// time ("2020-01-31 13:05:09.25"), severity, process id (hexadecimal),
// module number (decimal) and text. "[<queue>]end" ends a queue.
//
// Writers and the collector share one mutex, a named object of the segment
// (see appendLogText). The store, the queue list and the write times belong
// to the thread of run: query only on that thread or while run is not running.
class LogCollector {
public:
    static constexpr const char* kDefaultSegmentName = "Log_Wrapper";
    // The name of the mutex object in the segment; no queue may have it.
    static constexpr const char* kLockName = "LogCollector.lock";
    // The size of a segment the collector or a writer creates.
    static constexpr std::size_t kSegmentBytes = std::size_t(1) << 20;
    static constexpr std::size_t kMaxQueueNameLength = 256;
    static constexpr std::int64_t kWriteIntervalSeconds = 21600;
    static constexpr std::chrono::microseconds kPause{4000};

    enum class Message { Other, End, Record };

    explicit LogCollector(std::string segmentName = kDefaultSegmentName, LogCollectorOptions options = {});

    // Adds a queue to read; throws std::invalid_argument for an empty name,
    // one longer than kMaxQueueNameLength, one holding a NUL or kLockName.
    void addQueue(const std::string& name);
    const std::vector<std::string>& queues() const { return m_queues; }

    // Reads the listed queues in turn until each has sent its end message,
    // then removes the segment. A record whose module is no number ends it
    // with the number reader's error (std::invalid_argument or
    // std::out_of_range); the segment stays, and a later run goes on with the
    // next message. After requestStop (from any thread, also before run) it
    // returns at the next look at a queue and leaves the segment to its
    // writers.
    void run();
    void requestStop() { m_stop = true; }

    // Reads one text taken from the queue queueName into record (untouched
    // unless Record). Throws as run does for a module that is no number.
    static Message parseMessage(const std::string& queueName, const std::string& text, LogRecord& record);

    // Appends a record to the store, as run does with each one it reads.
    void addRecord(LogRecord record);
    const std::vector<LogRecord>& records() const { return m_records; }

    // Queries: the filter's set fields select (time compared to the second).
    std::vector<LogRecord> getRecords(const LogRecord& filter) const;
    // The newest count matching records, oldest first.
    std::vector<LogRecord> getLastRecords(std::size_t count, const LogRecord& filter) const;
    void removeRecords(const LogRecord& filter);
    // Both ends included, compared to the second.
    std::vector<LogRecord> getRecordsBetween(boost::posix_time::ptime from, boost::posix_time::ptime to) const;
    void sortByTime();
    void sortByProcessId();
    void sortBySeverity();
    void sortByModule();

    static int severityLevel(const std::string& severity);
    static std::string moduleName(int number);
    static int moduleNumber(const std::string& name);

    // Whether the write interval has passed since the last write.
    bool isWriteDue(boost::posix_time::ptime now) const;
    // Writes the store to "<local time>.xml" in the directory, then removes
    // the oldest 80 % of it (also when the file could not be written).
    void writeLogFile();
    // Removes the ".xml" files of the directory last modified more than
    // days * 24 whole hours ago.
    void deleteOldLogFiles(int days);

    // One record as its line of the log file, without the leading tab and
    // the line break.
    static std::string recordElement(const LogRecord& record);
    // Text made safe for XML content and attribute values: the five special
    // characters as entities, control characters XML does not allow and bytes
    // that are no UTF-8 as U+FFFD.
    static std::string escapeXml(const std::string& text);

private:
    boost::posix_time::ptime now() const;
    void writeIfDue();

    std::string m_segmentName;
    LogCollectorOptions m_options;
    std::vector<std::string> m_queues;
    std::vector<LogRecord> m_records;
    std::size_t m_storeBytes = 0;
    boost::posix_time::ptime m_lastWrite;
    std::atomic<bool> m_stop{false};
};

// The writer's side: appends text to the queue queueName of the segment,
// creating the segment (kSegmentBytes) and the queue when missing, under the
// collector's mutex. False when the text does not fit the segment or the
// mutex is not had within a second.
bool appendLogText(const std::string& segmentName, const std::string& queueName, const std::string& text);
