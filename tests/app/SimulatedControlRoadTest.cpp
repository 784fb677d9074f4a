// The engine executable with simulated interfaces and their control FIFO:
// lines written into it take an interface out and put it back, and the front
// end sees it go and come.
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace std::chrono_literals;
using testsupport::EngineProcess;
using testsupport::TempDir;
using testsupport::WsClient;

namespace {

// Writes the text into the FIFO, waiting (bounded) until the engine reads it.
bool writeControl(const std::filesystem::path& fifo, const std::string& text)
{
    int fd = -1;
    // Opening for writing without blocking fails until a reader has the FIFO open.
    if (!testsupport::waitUntil([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

bool pushed(WsClient& tab, int code, const std::string& serial)
{
    return testsupport::readUntil(tab, [&](const testsupport::Frame& frame) {
        return frame.code == code && frame.payload.find("\"" + serial + "\"") != std::string::npos;
    });
}

}  // namespace

TEST(SimulatedControlRoad, UnplugAndPlugLinesTakeAnInterfaceOutAndBack)
{
    TempDir dir;
    const auto port = testsupport::freePort();
    testsupport::writePort(dir.path(), port);
    const auto fifo = dir.path() / "control";
    EngineProcess engine(dir.path(),
                         {{"ONDARA_SIMULATED_INTERFACES", "Tarvo4 Cordo-Link|SIM0001|3;Tarvo4 Cordo-Link|SIM0002|12"},
                          {"ONDARA_SIMULATED_CONTROL", fifo.string()}});
    ASSERT_TRUE(engine.waitListening(port, testsupport::kRoadTimeout)) << engine.output();
    {
        WsClient tab;
        ASSERT_TRUE(tab.connect(port));
        ASSERT_TRUE(testsupport::waitForDevice(tab, "SIM0001")) << engine.output();
        ASSERT_TRUE(testsupport::waitForDevice(tab, "SIM0002")) << engine.output();

        ASSERT_TRUE(writeControl(fifo, "unplug SIM9999\nunplug SIM0001\n")) << engine.output();
        EXPECT_TRUE(pushed(tab, 22, "SIM0001")) << engine.output();
        EXPECT_TRUE(testsupport::waitForDevice(tab, "SIM0001", false)) << engine.output();
        EXPECT_TRUE(testsupport::waitForDevice(tab, "SIM0002"));
        EXPECT_NE(engine.output().find("Simulated control: ignoring \"unplug SIM9999\""), std::string::npos)
            << engine.output();

        ASSERT_TRUE(writeControl(fifo, "plug SIM0001\n")) << engine.output();
        EXPECT_TRUE(pushed(tab, 18, "SIM0001")) << engine.output();
        EXPECT_TRUE(testsupport::waitForDevice(tab, "SIM0001")) << engine.output();
        tab.close();
        ASSERT_TRUE(tab.waitClosed());
    }
    // The engine ends after its last tab, its control thread with it, and the FIFO it made goes.
    EXPECT_EQ(engine.waitExit(60s), 0) << engine.output();
    EXPECT_FALSE(std::filesystem::exists(fifo));
}

TEST(SimulatedControlRoad, QuivoSensorsFromTheEnvironmentAreListedAndReachedByTheControl)
{
    TempDir dir;
    const auto port = testsupport::freePort();
    testsupport::writePort(dir.path(), port);
    const auto fifo = dir.path() / "control";
    const std::string quivo = "0A1B2C3D4E5F";
    EngineProcess engine(dir.path(), {{"ONDARA_SIMULATED_INTERFACES",
                                       "Quivo USB|" + quivo + "|10001;Tarvo4 Cordo-Link|SIM0001|3;Quivo USB|bad"},
                                      {"ONDARA_SIMULATED_CONTROL", fifo.string()}});
    ASSERT_TRUE(engine.waitListening(port, testsupport::kRoadTimeout)) << engine.output();
    {
        WsClient tab;
        ASSERT_TRUE(tab.connect(port));
        ASSERT_TRUE(testsupport::waitForDevice(tab, quivo)) << engine.output();
        ASSERT_TRUE(testsupport::waitForDevice(tab, "SIM0001")) << engine.output();
        // Only the Quivo parser speaks of Quivo entries.
        EXPECT_NE(engine.output().find("expected Quivo USB|<serial>|<type id>"), std::string::npos)
            << engine.output();
        EXPECT_EQ(engine.output().find("expected <USB product name>"), std::string::npos) << engine.output();

        ASSERT_TRUE(writeControl(fifo, "unplug " + quivo + "\n")) << engine.output();
        EXPECT_TRUE(pushed(tab, 22, quivo)) << engine.output();
        EXPECT_TRUE(testsupport::waitForDevice(tab, quivo, false)) << engine.output();
        EXPECT_TRUE(testsupport::waitForDevice(tab, "SIM0001"));

        ASSERT_TRUE(writeControl(fifo, "plug " + quivo + "\n")) << engine.output();
        EXPECT_TRUE(pushed(tab, 18, quivo)) << engine.output();
        tab.close();
        ASSERT_TRUE(tab.waitClosed());
    }
    // The ticking thread of the simulated sensors ends with the engine.
    EXPECT_EQ(engine.waitExit(60s), 0) << engine.output();
}
