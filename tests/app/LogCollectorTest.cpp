/*
 * Tests a collector that takes log texts which writers append to named queues in a shared-memory
 * segment, turns each bracketed message into a log record, keeps the records in a bounded store,
 * writes them to XML files and answers queries on them. The fixture injects the clock and the
 * sleep, so a run never waits and each pause can move time or act, and it gives every test its own
 * segment, removed before and after. Queues are added with addQueue before run; run pauses before
 * each look at a queue, takes one text, and removes the segment once every queue has ended.
 */
#include "app/LogCollector.h"

#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TestSupport.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace bip = boost::interprocess;
namespace pt = boost::posix_time;
namespace fs = std::filesystem;
using boost::gregorian::date;

// Builds a queue message with each field in brackets and the fields joined by |||, so message("A",
// "t", "info", "1", "3", "x") gives [A]|||[t]|||[info]|||[1]|||[3]|||[x].
std::string message(const std::string& queue, const std::string& time, const std::string& severity,
                    const std::string& processId, const std::string& module, const std::string& text)
{
    return "[" + queue + "]|||[" + time + "]|||[" + severity + "]|||[" + processId + "]|||[" + module + "]|||[" +
           text + "]";
}

// Takes its arguments in another order than message, severity after module, and fails the test
// unless the text parses as a record.
LogRecord parsed(const std::string& time, const std::string& processId, const std::string& module,
                 const std::string& severity, const std::string& text)
{
    LogRecord record;
    EXPECT_EQ(LogCollector::parseMessage("Q", message("Q", time, severity, processId, module, text), record),
              LogCollector::Message::Record);
    return record;
}

std::vector<std::string> messages(const std::vector<LogRecord>& records)
{
    std::vector<std::string> texts;
    for (const auto& record : records)
        texts.push_back(record.message);
    return texts;
}

// Opening with open_only throws when no segment of that name exists; opening one does not create
// it.
bool segmentExists(const std::string& name)
{
    try {
        bip::managed_shared_memory segment(bip::open_only, name.c_str());
        return true;
    } catch (const bip::interprocess_exception&) {
        return false;
    }
}

// Sorted, since directory iteration order is unspecified.
std::vector<std::string> filesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class LogCollectorTest : public ::testing::Test {
protected:
    LogCollectorTest()
    {
        // Removed first so that no segment of this name from an earlier run is seen.
        bip::shared_memory_object::remove(segment.c_str());
    }
    ~LogCollectorTest() override { bip::shared_memory_object::remove(segment.c_str()); }

    LogCollectorOptions options()
    {
        LogCollectorOptions options;
        options.directory = folder.path();
        // The collector's now is the member clock, so a test moves time by assigning it.
        options.localNow = [this] { return clock; };
        // Records each pause instead of sleeping and then runs the test's onPause hook, which may
        // move the clock or stop the run.
        options.sleep = [this](std::chrono::microseconds pause) {
            pauses.push_back(pause);
            if (onPause)
                onPause();
            if (pauses.size() > 10000) {  // a fault that never ends the run fails instead
                ADD_FAILURE() << "run does not end";
                collector.requestStop();
            }
        };
        return options;
    }

    void append(const std::string& queue, const std::string& text)
    {
        // Appending creates the segment when there is none, as the first test shows.
        ASSERT_TRUE(appendLogText(segment, queue, text));
    }

    // Unique to this process and test, so that parallel tests and a real
    // collector never share a segment.
    const std::string segment = "LogCollectorTest." + std::to_string(::getpid()) + "." +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    testsupport::TempDir folder;
    const pt::ptime start{date(2020, 1, 31), pt::time_duration(13, 5, 9)};
    pt::ptime clock = start;
    std::vector<std::chrono::microseconds> pauses;
    std::function<void()> onPause;
    // Declared last: members are built in declaration order, and options() reads folder while its
    // lambdas use clock, pauses and onPause, so all of them must exist before the collector.
    LogCollector collector{segment, options()};
};

TEST_F(LogCollectorTest, RunWithoutQueuesRemovesTheSegmentAndReturns)
{
    // With no queue the run returns without a pause, whether or not a writer left a segment, and
    // the segment is gone afterwards.
    collector.run();  // no writer made the segment
    EXPECT_FALSE(segmentExists(segment));

    append("A", "left by a writer");
    ASSERT_TRUE(segmentExists(segment));
    collector.run();
    EXPECT_FALSE(segmentExists(segment));
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(collector.records().empty());
}

TEST_F(LogCollectorTest, ReadsEachQueueInTurnUntilItsEndMessage)
{
    append("A", message("A", "2020-01-31 13:05:09.25", "warning", "1f4", "3", "first"));
    // A text in queue A that names queue B is no record of A and is dropped.
    append("A", message("B", "2020-01-31 13:05:10", "info", "1", "1", "names another queue"));
    append("A", message("A", "2020-01-31 13:05:12", "debug", "2", "10", "third"));
    append("A", "[A]end");
    append("B", message("B", "2020-01-31 13:05:11", "fatal", "3", "0", "second"));
    append("B", "[B]end");
    // Queue C is never added, so its text is never read.
    append("C", message("C", "2020-01-31 13:05:11", "fatal", "3", "0", "not listed"));
    collector.addQueue("A");
    collector.addQueue("B");

    collector.run();

    EXPECT_TRUE(collector.queues().empty());
    EXPECT_FALSE(segmentExists(segment));
    // Queues take turns one text each, so B's second comes before A's third.
    EXPECT_EQ(messages(collector.records()), (std::vector<std::string>{"first", "second", "third"}));
    // One pause before each look at a queue: A B, A B(end), A, A(end).
    EXPECT_EQ(pauses, std::vector<std::chrono::microseconds>(6, std::chrono::microseconds(4000)));

    const LogRecord& first = collector.records().front();
    EXPECT_EQ(first.moduleNumber, 3);
    EXPECT_EQ(first.moduleName, "Backend");
    EXPECT_EQ(first.processIdText, "1f4");
    // The process id is read as hex: 1f4 is 500.
    EXPECT_EQ(first.processId, 500u);
    EXPECT_EQ(first.time, pt::ptime(date(2020, 1, 31), pt::time_duration(13, 5, 9) + pt::milliseconds(250)));
    // Whole seconds from 1970-01-01 00:00:00 to the record's time as written, fraction dropped.
    EXPECT_EQ(first.seconds, 1580475909);
    EXPECT_EQ(first.severityText, "warning");
    EXPECT_EQ(first.severityLevel, 3);
    EXPECT_EQ(collector.records()[1].moduleName, "Unknown");  // module 0
    EXPECT_EQ(collector.records()[2].moduleName, "CUSBZelvoDevicesManager");
}

TEST_F(LogCollectorTest, RequestStopEndsRunAndLeavesTheSegmentToItsWriters)
{
    collector.addQueue("A");  // never ends
    // The stop is asked for from inside the third pause, so run ends after exactly three pauses.
    onPause = [this] {
        if (pauses.size() == 3)
            collector.requestStop();
    };
    collector.run();
    EXPECT_EQ(pauses.size(), 3u);
    EXPECT_EQ(collector.queues(), std::vector<std::string>{"A"});
    EXPECT_TRUE(segmentExists(segment));
}

TEST_F(LogCollectorTest, AModuleThatIsNoNumberEndsRunWithTheConversionError)
{
    append("A", message("A", "2020-01-31 13:05:09", "info", "1", "1", "before"));
    // x3 is not a module number, so the run throws when it takes this text.
    append("A", message("A", "2020-01-31 13:05:09", "info", "1", "x3", "refused"));
    append("A", message("A", "2020-01-31 13:05:09", "info", "1", "2", "after"));
    append("A", "[A]end");
    collector.addQueue("A");

    EXPECT_THROW(collector.run(), std::invalid_argument);
    EXPECT_EQ(messages(collector.records()), std::vector<std::string>{"before"});
    EXPECT_EQ(collector.queues(), std::vector<std::string>{"A"});
    EXPECT_TRUE(segmentExists(segment));  // the writers still use it

    // The refused text is gone: a new run goes on with the next one.
    collector.run();
    // The second run goes on after the consumed refused text, takes after and reaches the end, so
    // this time the segment is removed.
    EXPECT_EQ(messages(collector.records()), (std::vector<std::string>{"before", "after"}));
    EXPECT_FALSE(segmentExists(segment));
}

TEST(LogCollectorParse, MessagesOfTheQueue)
{
    struct Case {
        std::string text;
        LogCollector::Message kind;
    };
    // For queue A, [A]endless and xx[A]end still end the queue while [B]end does not; a full
    // six-field message of A is a record.
    const std::vector<Case> cases = {
        {"[A]end", LogCollector::Message::End},
        {"[A]endless", LogCollector::Message::End},
        {"xx[A]end", LogCollector::Message::End},
        {"[B]end", LogCollector::Message::Other},
        {"[A]", LogCollector::Message::Other},  // fewer than 4 characters after nothing was read
        {"", LogCollector::Message::Other},
        {"[A", LogCollector::Message::Other},
        {"[A no closing bracket at all", LogCollector::Message::Other},
        {"no bracket at all", LogCollector::Message::Other},
        {"[B]|||[A]end", LogCollector::Message::Other},  // the skip after a foreign queue drops "[A"
        {"[B]|xxxx[A]end", LogCollector::Message::End},  // the skip ends right before "[A]"
        {"[B] no bar", LogCollector::Message::Other},
        {message("A", "2020-01-31 13:05:09", "info", "1", "1", "text"), LogCollector::Message::Record},
    };
    for (const auto& c : cases) {
        LogRecord record;
        EXPECT_EQ(LogCollector::parseMessage("A", c.text, record), c.kind) << c.text;
    }
}

TEST(LogCollectorParse, RecordFields)
{
    struct Case {
        std::string time, processId, module;
        pt::ptime expectedTime;
        std::int64_t seconds;
        std::uint64_t id;
        std::string moduleName;
    };
    const pt::ptime noTime;
    // Process ids are hex, so zz reads as 0 and a as 10; a time that is no valid date and time
    // gives not-a-date-time with 0 seconds.
    const std::vector<Case> cases = {
        {"1970-01-01 00:00:00", "0", "1", pt::ptime(date(1970, 1, 1)), 0, 0, "Data"},
        {"1969-12-31 23:59:59.999999", "FFFFFFFFFFFFFFFF", "11",
         pt::ptime(date(1969, 12, 31), pt::time_duration(23, 59, 59) + pt::microseconds(999999)), -1,
         0xFFFFFFFFFFFFFFFFull, "Unknown"},
        {"2020-01-31 13:05:09.1234567", "zz", "2",
         pt::ptime(date(2020, 1, 31), pt::time_duration(13, 5, 9) + pt::microseconds(123456)), 1580475909, 0,
         "Frontend"},
        {"2020-02-30 00:00:00", "a", "9", noTime, 0, 10, "main"},
        {"2020-01-31 24:00:00", "a", "9", noTime, 0, 10, "main"},
        {"2020-01-31T13:05:09", "a", "9", noTime, 0, 10, "main"},
        {"2020-01-31 13:05:09.", "a", "9", noTime, 0, 10, "main"},
        {"", "", "-1", noTime, 0, 0, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        const LogRecord record = parsed(c.time, c.processId, c.module, "error", "text");
        EXPECT_EQ(record.time, c.expectedTime);
        EXPECT_EQ(record.seconds, c.seconds);
        EXPECT_EQ(record.processIdText, c.processId);
        EXPECT_EQ(record.processId, c.id);
        EXPECT_EQ(record.moduleName, c.moduleName);
        EXPECT_EQ(record.message, "text");
    }
}

TEST(LogCollectorParse, ModuleThatIsNoNumberThrowsTheNumberReadersError)
{
    LogRecord record;
    record.message = "untouched";
    // A module that is no number gives invalid_argument, a module over the int range out_of_range,
    // and a text with no module field invalid_argument as well; each throw leaves the record
    // untouched.
    EXPECT_THROW(LogCollector::parseMessage("A", message("A", "t", "info", "1", "x", "m"), record),
                 std::invalid_argument);
    EXPECT_THROW(LogCollector::parseMessage("A", "[A]en", record), std::invalid_argument);  // no module field
    EXPECT_THROW(LogCollector::parseMessage("A", message("A", "t", "info", "1", "99999999999", "m"), record),
                 std::out_of_range);
    EXPECT_EQ(record.message, "untouched");
}

TEST(LogCollectorTables, SeverityLevels)
{
    // Only the five exact lowercase names have levels 1 to 5; any other text, Warning included, is
    // 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {"debug", 1}, {"info", 2}, {"warning", 3}, {"error", 4}, {"fatal", 5}, {"Warning", 0}, {"", 0}, {"err", 0}};
    for (const auto& [text, level] : cases)
        EXPECT_EQ(LogCollector::severityLevel(text), level) << text;
}

TEST(LogCollectorTables, ModuleNamesAndNumbers)
{
    const std::vector<const char*> names = {"Data", "Frontend", "Backend", "Log", "Webserver", "CRequest",
                                            "CProcessRequest", "CZelDIMSessionInfo", "main",
                                            "CUSBZelvoDevicesManager"};
    // Module numbers 1 to 10 map to the names in this order and back; other numbers read Unknown,
    // and an unknown or differently cased name reads 0.
    for (int number = 1; number <= 10; ++number) {
        EXPECT_EQ(LogCollector::moduleName(number), names[std::size_t(number - 1)]);
        EXPECT_EQ(LogCollector::moduleNumber(names[std::size_t(number - 1)]), number);
    }
    for (int number : {0, 11, -1})
        EXPECT_EQ(LogCollector::moduleName(number), "Unknown") << number;
    EXPECT_EQ(LogCollector::moduleNumber("Unknown"), 0);
    EXPECT_EQ(LogCollector::moduleNumber(""), 0);
    EXPECT_EQ(LogCollector::moduleNumber("data"), 0);
}

TEST_F(LogCollectorTest, AWriteKeepsTheNewestFifthOfTheStore)
{
    // Each pair is a store size and how many records a write keeps: the write drops floor(0.8 *
    // size), so 10 keeps 10 - 8 = 2, 4 keeps 4 - 3 = 1, 1 keeps 1 - 0 = 1 and 0 keeps none.
    const std::vector<std::pair<int, int>> cases = {{10, 2}, {4, 1}, {5, 1}, {1, 1}, {0, 0}};
    for (const auto& [count, kept] : cases) {
        collector.removeRecords(LogRecord());  // an empty filter selects every record
        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i) {
            collector.addRecord(parsed("2020-01-31 13:05:09", "1", "1", "info", std::to_string(i)));
            if (i >= count - kept)
                expected.push_back(std::to_string(i));
        }
        collector.writeLogFile();
        EXPECT_EQ(messages(collector.records()), expected) << count;
    }
}

TEST_F(LogCollectorTest, WrittenFileHasItsExactFormAndEscapesItsTexts)
{
    // The five XML special characters in texts are written as entities, in attributes and in the
    // record text alike.
    collector.addRecord(parsed("2020-01-31 13:05:08.25", "1f4", "3", "info", "a<b & \"c\" 'd' >"));
    // A record built by hand has no time, so its Timestamp reads not-a-date-time.
    LogRecord odd;
    odd.processIdText = "\"/><x y='";
    odd.moduleName = "Unknown";
    odd.severityText = "<&>";
    // The 0x01 and 0xFF bytes each become the same three-byte sequence in the file, while the tab
    // and the valid multi-byte sequences at the end pass unchanged.
    odd.message = "ctl\x01 tab\t bad\xff end\xC3\xA4\xE2\x82\xAC";
    collector.addRecord(odd);

    collector.writeLogFile();

    // The file is named after the clock at the write, 13:05:09, not after the record's
    // 13:05:08.25.
    ASSERT_EQ(filesIn(folder.path()), std::vector<std::string>{"2020-Jan-31 13:05:09.xml"});
    EXPECT_EQ(testsupport::readFile(folder.path() / "2020-Jan-31 13:05:09.xml"),
              "<?xml version=\"1.0\"?>\n"
              "<log>\n"
              "\t<record ProcessID=\"1f4\" Modul=\"Backend\" Severity=\"info\" Timestamp=\"2020-Jan-31 "
              "13:05:08.250000\" >a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt;</record>\n"
              "\t<record ProcessID=\"&quot;/&gt;&lt;x y=&apos;\" Modul=\"Unknown\" Severity=\"&lt;&amp;&gt;\" "
              "Timestamp=\"not-a-date-time\" >ctl\xEF\xBF\xBD tab\t bad\xEF\xBF\xBD end\xC3\xA4\xE2\x82\xAC</record>\n"
              "</log>");
    EXPECT_EQ(messages(collector.records()), std::vector<std::string>{odd.message});  // floor(0.8 * 2) removed
}

TEST_F(LogCollectorTest, WritesAfterATextOnceTheIntervalHasPassed)
{
    // The clock at each pause, that is before each text is taken.
    const std::vector<long> secondsAfterStart = {21600, 21601, 43199, 43200, 43201};
    // Pause k sets the clock to its k-th entry, so the five texts are taken at 21600, 21601,
    // 43199, 43200 and 43201 seconds after start.
    onPause = [&] {
        if (pauses.size() <= secondsAfterStart.size())
            clock = start + pt::seconds(secondsAfterStart[pauses.size() - 1]);
    };
    append("A", "[B]end");  // due, but nothing to write: the interval starts anew
    append("A", message("A", "2020-01-31 13:05:09", "info", "1", "1", "m1"));
    append("A", message("A", "2020-01-31 13:05:09", "info", "1", "1", "m2"));
    // m3 is taken at 43200, 21600 seconds after the interval restarted, so the write follows it:
    // the file is named start plus 12 hours, and of three records floor(0.8 * 3) = 2 are dropped,
    // leaving m3.
    append("A", message("A", "2020-01-31 13:05:09", "info", "1", "1", "m3"));
    append("A", "[A]end");
    collector.addQueue("A");

    collector.run();

    ASSERT_EQ(filesIn(folder.path()), std::vector<std::string>{"2020-Feb-01 01:05:09.xml"});
    const std::string written = testsupport::readFile(folder.path() / "2020-Feb-01 01:05:09.xml");
    EXPECT_NE(written.find(">m1<"), std::string::npos);
    EXPECT_NE(written.find(">m3<"), std::string::npos);
    EXPECT_EQ(messages(collector.records()), std::vector<std::string>{"m3"});

    // The next write is due 21600 seconds after the last one at 43200, and not a second earlier.
    EXPECT_FALSE(collector.isWriteDue(start + pt::seconds(43200 + 21599)));
    EXPECT_TRUE(collector.isWriteDue(start + pt::seconds(43200 + 21600)));
}

TEST_F(LogCollectorTest, StoreIsWrittenAndTrimmedAtItsBounds)
{
    auto byCount = options();
    // The tenth record reaches maxRecords, which writes a file and keeps the newest fifth: 8 and
    // 9.
    byCount.maxRecords = 10;
    LogCollector counted(segment, byCount);
    for (int i = 0; i < 10; ++i)
        counted.addRecord(parsed("2020-01-31 13:05:09", "1", "1", "info", std::to_string(i)));
    EXPECT_EQ(messages(counted.records()), (std::vector<std::string>{"8", "9"}));
    EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"2020-Jan-31 13:05:09.xml"});

    auto byBytes = options();
    byBytes.maxStoreBytes = 100;
    LogCollector sized(segment, byBytes);
    for (const char* text : {"a", "b", "c"})
        sized.addRecord(parsed("2020-01-31 13:05:09", "1", "1", "info", std::string(25, *text)));
    EXPECT_EQ(sized.records().size(), 3u);  // 3 * 30 bytes with the severity and process id texts
    // Ten more bytes of text make 90 + 15 = 105 bytes, over the 100 allowed, so the store is
    // written and trimmed: of four records floor(0.8 * 4) = 3 go.
    sized.addRecord(parsed("2020-01-31 13:05:09", "1", "1", "info", "dddddddddd"));
    EXPECT_EQ(messages(sized.records()), std::vector<std::string>{"dddddddddd"});
}

// Five records: r2 has severity Warning, which has no level, r3 has no valid time and module 11,
// and r0, r2 and r4 share process id 1f4.
class LogCollectorQueryTest : public LogCollectorTest {
protected:
    LogCollectorQueryTest()
    {
        collector.addRecord(parsed("2020-01-31 12:00:00.7", "1f4", "1", "info", "r0"));
        collector.addRecord(parsed("2020-01-31 12:00:05.9", "20", "3", "warning", "r1"));
        collector.addRecord(parsed("2020-01-31 11:59:59", "1f4", "3", "Warning", "r2"));
        collector.addRecord(parsed("no time", "ff", "11", "error", "r3"));
        collector.addRecord(parsed("2020-01-31 12:00:03", "1f4", "1", "warning", "r4"));
    }
    static pt::ptime at(int hours, int minutes, int seconds, int milliseconds = 0)
    {
        return pt::ptime(date(2020, 1, 31),
                         pt::time_duration(hours, minutes, seconds) + pt::milliseconds(milliseconds));
    }
};

TEST_F(LogCollectorQueryTest, FiltersSelectBySetFieldsOnly)
{
    struct Case {
        const char* what;
        LogRecord filter;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases(7);
    cases[0] = {"nothing set", {}, {"r0", "r1", "r2", "r3", "r4"}};
    cases[1] = {"process id", {}, {"r0", "r2", "r4"}};
    cases[1].filter.processIdText = "1f4";
    cases[2] = {"module", {}, {"r1", "r2"}};
    cases[2].filter.moduleName = "Backend";
    cases[3] = {"severity level", {}, {"r1", "r4"}};
    cases[3].filter.severityText = "warning";
    // A filter with level 3 matches r1 and r4, while the text Warning alone, whose level is 0,
    // matches r2 only.
    cases[3].filter.severityLevel = 3;
    cases[4] = {"severity text of no level", {}, {"r2"}};
    cases[4].filter.severityText = "Warning";
    cases[5] = {"time to the second", {}, {"r0"}};
    // Times match to the second: 12:00:00.100 selects r0 at 12:00:00.7.
    cases[5].filter.time = at(12, 0, 0, 100);
    cases[6] = {"process id and module", {}, {"r0", "r4"}};
    cases[6].filter.processIdText = "1f4";
    cases[6].filter.moduleName = "Data";
    for (const auto& c : cases)
        EXPECT_EQ(messages(collector.getRecords(c.filter)), c.expected) << c.what;
}

TEST_F(LogCollectorQueryTest, LastRecordsAreTheNewestByTime)
{
    LogRecord byProcess;
    byProcess.processIdText = "1f4";
    // Of the three 1f4 records the two newest, r0 and r4, come oldest first; r2 at 11:59:59 is
    // left out.
    EXPECT_EQ(messages(collector.getLastRecords(2, byProcess)), (std::vector<std::string>{"r0", "r4"}));
    // A record without time sorts before all others, and a count above the matches returns them
    // all.
    EXPECT_EQ(messages(collector.getLastRecords(10, LogRecord())),
              (std::vector<std::string>{"r3", "r2", "r0", "r4", "r1"}));
    EXPECT_TRUE(collector.getLastRecords(0, LogRecord()).empty());
    // Queries leave the store as it was.
    EXPECT_EQ(collector.records().size(), 5u);
}

TEST_F(LogCollectorQueryTest, RecordsBetweenIncludeBothEndsToTheSecond)
{
    // r0 at 12:00:00.7 and r1 at 12:00:05.9 count, since both ends are compared in whole seconds.
    EXPECT_EQ(messages(collector.getRecordsBetween(at(12, 0, 0, 900), at(12, 0, 5))),
              (std::vector<std::string>{"r0", "r1", "r4"}));
    EXPECT_EQ(messages(collector.getRecordsBetween(at(11, 59, 59), at(11, 59, 59))), std::vector<std::string>{"r2"});
    // A reversed range or one that starts at not-a-date-time selects nothing.
    EXPECT_TRUE(collector.getRecordsBetween(at(12, 0, 5), at(12, 0, 0)).empty());
    EXPECT_TRUE(collector.getRecordsBetween(pt::ptime(), at(13, 0, 0)).empty());
}

TEST_F(LogCollectorQueryTest, RemoveAndSort)
{
    // By time r3, which has none, comes first.
    collector.sortByTime();
    EXPECT_EQ(messages(collector.records()), (std::vector<std::string>{"r3", "r2", "r0", "r4", "r1"}));
    collector.sortByProcessId();  // as numbers: 0x20, 0xff, 0x1f4
    EXPECT_EQ(messages(collector.records()), (std::vector<std::string>{"r1", "r3", "r2", "r0", "r4"}));
    // Severity goes by level: r2 at 0, r0 at 2, r1 and r4 at 3 in their previous order, r3 at 4.
    collector.sortBySeverity();
    EXPECT_EQ(messages(collector.records()), (std::vector<std::string>{"r2", "r0", "r1", "r4", "r3"}));
    collector.sortByModule();  // stable: r2 stays before r1
    EXPECT_EQ(messages(collector.records()), (std::vector<std::string>{"r0", "r4", "r2", "r1", "r3"}));

    LogRecord byProcess;
    byProcess.processIdText = "1f4";
    collector.removeRecords(byProcess);
    // All three 1f4 records are removed, and the rest keep their order.
    EXPECT_EQ(messages(collector.records()), (std::vector<std::string>{"r1", "r3"}));
}

TEST_F(LogCollectorTest, DeleteOldLogFilesRemovesOnlyXmlFilesOlderThanTheDays)
{
    // One hour east of UTC without daylight saving: the files' times are
    // compared in local time.
    testsupport::ScopedTimeZone zone("XYZ-1");
    // start is taken as local time one hour east and written as UTC seconds since 1970, so the
    // file times below are counted back from the collector's clock.
    const std::time_t now = (start - pt::hours(1) - pt::ptime(date(1970, 1, 1))).total_seconds();
    const auto make = [&](const std::string& name, long ageSeconds, bool folderToo = false) {
        const fs::path path = folder.path() / name;
        if (folderToo)
            fs::create_directory(path);
        else
            std::ofstream(path) << "x";
        // Access and modification time are both set to now minus the age.
        const struct timespec times[2] = {{now - ageSeconds, 0}, {now - ageSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << name;
    };
    make("old.xml", 49 * 3600);
    make("edge.xml", 49 * 3600 - 1);  // 48 whole hours
    make("recent.xml", 3600);
    make("future.xml", -3600);
    make("old.txt", 100 * 3600);
    make("folder.xml", 100 * 3600, true);

    // Two days are 48 hours: only old.xml, 49 hours old, is removed; the .txt file, the folder
    // with an .xml name and the file dated in the future all stay.
    collector.deleteOldLogFiles(2);

    EXPECT_EQ(filesIn(folder.path()),
              (std::vector<std::string>{"edge.xml", "folder.xml", "future.xml", "old.txt", "recent.xml"}));

    auto missing = options();
    missing.directory = folder.path() / "no such folder";
    // A missing folder must not make the call throw.
    LogCollector(segment, missing).deleteOldLogFiles(0);
}

TEST_F(LogCollectorTest, AWriterThreadLosesNothingWhileTheCollectorRuns)
{
    constexpr int kCount = 300;
    append("A", message("A", "2020-01-31 13:05:09", "info", "1", "1", "0"));
    collector.addQueue("A");
    std::thread writer([this] {
        for (int i = 1; i < kCount; ++i)
            EXPECT_TRUE(appendLogText(segment, "A", message("A", "2020-01-31 13:05:09", "info", "1", "1",
                                                            std::to_string(i))));
        EXPECT_TRUE(appendLogText(segment, "A", "[A]end"));
    });
    // Clearing keeps the 10000-pause guard from failing a run that only waits for the writer, and
    // yielding lets the writer thread get on.
    onPause = [this] {
        pauses.clear();  // the collector waits for the writer here
        std::this_thread::yield();
    };
    testsupport::runBounded("the collector", std::chrono::seconds(120), [this] { collector.run(); });
    writer.join();

    std::vector<std::string> expected;
    for (int i = 0; i < kCount; ++i)
        expected.push_back(std::to_string(i));
    // All 300 texts arrive in order, none lost or doubled.
    EXPECT_EQ(messages(collector.records()), expected);
}

TEST_F(LogCollectorTest, NoTextIsTakenWhileAWriterHoldsTheMutex)
{
    append("A", message("A", "2020-01-31 13:05:09", "info", "1", "1", "m"));
    append("A", "[A]end");
    collector.addQueue("A");
    bip::managed_shared_memory shared(bip::open_only, segment.c_str());
    // The segment's interprocess mutex is found under kLockName and held here, as a writer would
    // hold it.
    auto* mutex = shared.find<bip::interprocess_mutex>(LogCollector::kLockName).first;
    ASSERT_NE(mutex, nullptr);
    mutex->lock();
    std::vector<std::size_t> seen;
    // seen is the store size at each pause, that is before each look: the first two looks find the
    // mutex held and take nothing, and the unlock in the third pause lets the third look take m,
    // which the fourth pause sees.
    onPause = [&] {
        seen.push_back(collector.records().size());
        if (pauses.size() == 3)
            mutex->unlock();
    };

    collector.run();

    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0, 0, 1}));
    EXPECT_EQ(messages(collector.records()), std::vector<std::string>{"m"});
}

TEST_F(LogCollectorTest, QueueNamesAndTextsAreBounded)
{
    // Refused names: empty, the lock's own name, 257 characters and one with an embedded NUL; 256
    // characters is the longest accepted.
    for (const std::string& name : {std::string(), std::string(LogCollector::kLockName), std::string(257, 'q'),
                                    std::string("a\0b", 3)})
        EXPECT_THROW(collector.addQueue(name), std::invalid_argument);
    collector.addQueue(std::string(256, 'q'));

    // A text as long as the whole segment cannot fit, and no text goes to a queue named like the
    // lock.
    EXPECT_FALSE(appendLogText(segment, "A", std::string(LogCollector::kSegmentBytes, 'x')));
    EXPECT_FALSE(appendLogText(segment, LogCollector::kLockName, "x"));
    EXPECT_TRUE(appendLogText(segment, "A", "fits"));
}

}  // namespace
