/*
 * Exercises the simulated control in three layers: CControlLines cuts a byte stream into
 * newline-ended lines capped at kLimit bytes, applyControlLine turns one line into a plug or
 * unplug on a simulated bus (or hands serials the bus lacks to an OtherDevices callback), and
 * CSimulatedControl reads such lines from a FIFO on its own and calls a callback per change. The
 * fixture counts those callbacks under a mutex so a test can wait for a given count with a
 * timeout. Tests touching the FIFO run inside runBounded, so a reader that hangs fails the test
 * instead of stalling it.
 */
#include "devices/tarvo4/platform/SimulatedControl.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What one splitter produced: the complete lines in order, and how often it reported a line too
// long.
struct FedLines {
    std::vector<std::string> lines;
    int tooLong = 0;
};

// One splitter takes every chunk, so a line split across chunks is joined; a last line with no
// newline stays buffered and never reaches the result.
FedLines feedAll(const std::vector<std::string>& chunks) {
    sim::CControlLines splitter;
    FedLines fed;
    for (const auto& chunk : chunks)
        splitter.feed(chunk.data(), chunk.size(), [&](const std::string& line) { fed.lines.push_back(line); },
                      [&] { ++fed.tooLong; });
    return fed;
}

}  // namespace

TEST(SimulatedControlLines, CutsTheStreamIntoBoundedLines) {
    // A line of exactly kLimit bytes still passes; the cases show two bytes more drop that whole
    // line and report it once, however many reads it spans.
    const std::string longest(sim::CControlLines::kLimit, 'x');
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        int tooLong;
    } cases[] = {
        {"two lines", {"unplug A\nplug B\n"}, {"unplug A", "plug B"}, 0},
        {"lines split across reads", {"unpl", "ug A\npl", "ug B", "\n"}, {"unplug A", "plug B"}, 0},
        {"a line without its break waits", {"unplug A"}, {}, 0},
        {"blank lines", {"\n\n"}, {"", ""}, 0},
        {"the longest line", {longest + "\n"}, {longest}, 0},
        {"a longer line goes whole", {longest + "yy\nplug B\n"}, {"plug B"}, 1},
        {"a longer line over many reads is told once", {longest, "y", std::string(5000, 'y'), "\nplug B\n"},
         {"plug B"}, 1},
        {"a NUL stays in its line", {std::string("plug \0B\n", 8)}, {std::string("plug \0B", 7)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case feeds a fresh splitter, so a partial line from one case cannot join the next.
        const auto fed = feedAll(c.chunks);
        EXPECT_EQ(fed.lines, c.lines);
        EXPECT_EQ(fed.tooLong, c.tooLong);
    }
}

TEST(SimulatedControlLines, UnplugAndPlugNamedInterfacesAndIgnoreTheRest) {
    const struct {
        const char* line;
        bool startPlugged;
        bool applied;
        bool pluggedAfter;
        const char* complaint;  // a part of it; empty when none
    } cases[] = {
        {"unplug SIM0001", true, true, false, ""},
        {"plug SIM0001", false, true, true, ""},
        {" \tunplug   SIM0001 \r", true, true, false, ""},
        {"plug SIM0001", true, true, true, ""},  // already in: nothing changes
        {"", true, false, true, ""},
        {"   ", true, false, true, ""},
        {"unplug", true, false, true, "expected \"unplug <serial>\" or \"plug <serial>\""},
        {"unplug SIM0001 SIM0002", true, false, true, "expected"},
        {"UNPLUG SIM0001", true, false, true, "expected"},
        {"remove SIM0001", true, false, true, "ignoring \"remove SIM0001\""},
        {"unplug SIM0002x", true, false, true, "no simulated interface has the serial \"SIM0002x\""},
        {"unplug SIM\x01", true, false, true, "ignoring \"unplug SIM?\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new bus per case, so an unplug applied by one case does not carry over to the next.
        auto bus = sim::createSimulatedBus();
        auto first = bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
        auto second = bus->add({"Tarvo4 Cordo-Link", "SIM0002", 12});
        // Cases that start unplugged test plug; the third case shows plugging an interface already
        // in still counts as applied.
        if (!c.startPlugged)
            first->unplug();
        const auto result = sim::applyControlLine(*bus, c.line);
        EXPECT_EQ(result.applied, c.applied);
        EXPECT_EQ(first->isPlugged(), c.pluggedAfter);
        EXPECT_TRUE(second->isPlugged());
        if (*c.complaint)
            EXPECT_NE(result.complaint.find(c.complaint), std::string::npos) << result.complaint;
        else
            EXPECT_EQ(result.complaint, "");
    }
}

TEST(SimulatedControlLines, SerialsTheBusDoesNotHaveGoToTheOtherDevices) {
    auto bus = sim::createSimulatedBus();
    auto first = bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    std::vector<std::pair<std::string, bool>> asked;
    // Records every serial the bus passed on and claims only one; the expected list below shows
    // SIM0001 never reaches it while NOPE does and, refused there, still gets the bus's complaint.
    const sim::OtherDevices others = [&](const std::string& serial, bool plug) {
        asked.emplace_back(serial, plug);
        return serial == "0A1B2C3D4E5F";
    };
    EXPECT_TRUE(sim::applyControlLine(*bus, "unplug 0A1B2C3D4E5F", others).applied);
    EXPECT_TRUE(sim::applyControlLine(*bus, "plug 0A1B2C3D4E5F", others).applied);
    // The bus's own serials stay with the bus; unknown ones are still refused.
    EXPECT_TRUE(sim::applyControlLine(*bus, "unplug SIM0001", others).applied);
    EXPECT_FALSE(first->isPlugged());
    const auto unknown = sim::applyControlLine(*bus, "unplug NOPE", others);
    EXPECT_FALSE(unknown.applied);
    EXPECT_NE(unknown.complaint.find("no simulated interface has the serial"), std::string::npos);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{
                         {"0A1B2C3D4E5F", false}, {"0A1B2C3D4E5F", true}, {"NOPE", false}}));
}

namespace {

// A bus with two interfaces and a count of the changes its control reported.
class SimulatedControlTest : public testing::Test {
protected:
    void SetUp() override {
        bus = sim::createSimulatedBus();
        first = bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
        second = bus->add({"Tarvo4 Cordo-Link", "SIM0002", 12});
        fifo = (dir.path() / "control").string();
    }

    // The change callback handed to the control: it counts under the mutex and wakes any waiter.
    std::function<void()> counter() {
        return [this] {
            std::lock_guard lock(mutex);
            ++changes;
            changed.notify_all();
        };
    }
    // Waits at most 30 s and returns false on timeout; the predicate also covers changes counted
    // before the wait began.
    bool waitForChanges(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return changes >= count; });
    }
    // Writes the text into the FIFO as one writer that then goes.
    void write(const std::string& text) {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it open, so
        // this asserts the control is reading rather than blocking the test.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << "no reader on " << fifo;
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

    testsupport::TempDir dir;
    std::string fifo;
    std::shared_ptr<sim::CSimulatedBus> bus;
    std::shared_ptr<sim::CSimulatedTarvo4> first, second;
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;  // guarded by mutex
};

// False when the path is missing or is anything but a FIFO.
bool isFifo(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

}  // namespace

// Writers come and go; the control reads each one's lines, skips what it does
// not know, and removes the FIFO it made when it goes.
TEST_F(SimulatedControlTest, LinesOfEachWriterUnplugAndPlugInterfaces) {
    testsupport::runBounded("the control over a FIFO", 60s, [&] {
        auto control = sim::CSimulatedControl::start(fifo, bus, counter());
        ASSERT_TRUE(control);
        EXPECT_TRUE(isFifo(fifo));

        // The first three lines are not supposed to change anything, so waiting for one change
        // means waiting for the last line, and the check of the interfaces below then shows only
        // SIM0001 was unplugged.
        write("hello\nunplug SIM9999\n" + std::string(1000, 'z') + "\nunplug SIM0001\n");
        ASSERT_TRUE(waitForChanges(1));
        EXPECT_FALSE(first->isPlugged());
        EXPECT_TRUE(second->isPlugged());

        // A line may come in parts from one writer.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        // These 8 bytes end without a newline, so nothing applies until the next write completes
        // the line; its two lines bring the count from 1 to 3.
        ASSERT_EQ(::write(fd, "plug SIM", 8), 8);
        ASSERT_EQ(::write(fd, "0001\nunplug SIM0002\n", 20), 20);
        ::close(fd);
        ASSERT_TRUE(waitForChanges(3));
        EXPECT_TRUE(first->isPlugged());
        EXPECT_FALSE(second->isPlugged());

        // Destroying the control has to stop its reader and remove the FIFO that start created.
        control.reset();
        EXPECT_FALSE(std::filesystem::exists(fifo));
    });
    // Read after the control is gone, so no callback can still be running; exactly three means the
    // ignored lines added none.
    EXPECT_EQ(changes, 3);
}

// A FIFO that was there stays; a control nobody writes to stops at once.
TEST_F(SimulatedControlTest, StopsWithoutAWriterAndLeavesAFifoItDidNotMake) {
    // The FIFO exists before start, so the control did not make it and must leave it in place.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testsupport::runBounded("a control nobody writes to", 60s, [&] {
        auto control = sim::CSimulatedControl::start(fifo, bus, counter());
        ASSERT_TRUE(control);
        // No writer ever opened the FIFO; reset must still return within the bound.
        control.reset();
    });
    EXPECT_TRUE(isFifo(fifo));
    EXPECT_EQ(changes, 0);
}

TEST_F(SimulatedControlTest, RefusesAPathThatIsNoFifo) {
    // A regular file at the path: start must refuse it, leave its text as written and not apply
    // the line inside it.
    std::ofstream(fifo) << "unplug SIM0001\n";
    // The refusal is printed to stdout, so the output is captured to check its wording.
    testing::internal::CaptureStdout();
    auto control = sim::CSimulatedControl::start(fifo, bus, counter());
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(control);
    EXPECT_NE(console.find("Simulated control not started: \"" + fifo + "\" exists and is not a FIFO"),
              std::string::npos)
        << console;
    EXPECT_EQ(testsupport::readFile(fifo), "unplug SIM0001\n");
    EXPECT_TRUE(first->isPlugged());

    testing::internal::CaptureStdout();
    // The parent folder does not exist, so start fails here as well.
    EXPECT_FALSE(sim::CSimulatedControl::start((dir.path() / "no-folder" / "control").string(), bus, counter()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Simulated control not started"), std::string::npos);
}
