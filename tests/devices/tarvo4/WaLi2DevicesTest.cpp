// The Wavri-Link 2 browser: announcements as the zero-configuration service
// reports them, handled on the caller's thread, and what the sessions are
// told. The interfaces' tunnels are not opened.
#include "core/DevicesListener.h"
#include "devices/tarvo4/TCPT4WavriLink2Adapter.h"
#include "devices/tarvo4/WaLi2Devices.h"
#include "net/Bonjour.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/devices/quivo/QuivoTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Keeps the browse's listener; announcements are fed by the test.
class FakeBonjour : public NBonjour::IBonjour {
public:
    std::string registerService(const std::string&, const std::string&, const std::string&, int,
                                const std::map<std::string, std::string>&) override
    {
        return {};
    }
    int unregisterService(const std::string&) override { return 1; }
    int browse(const std::string& type, const std::string&, const std::string&, NBonjour::Listener listener) override
    {
        browsed = type;
        m_listener = std::move(listener);
        return 1;
    }
    NBonjour::Listener getListeners(const std::string&) override { return m_listener; }
    int stopBrowse(const std::string& type, const std::string&) override
    {
        stopped = type;
        m_listener = nullptr;
        return 1;
    }

    std::string browsed;
    std::string stopped;

private:
    NBonjour::Listener m_listener;
};

NBonjour::Service announcement(const std::string& name, const std::string& sensor, const std::string& locked,
                               int event = 1, const std::string& address = "127.0.0.1")
{
    NBonjour::Service service;
    service.name = name;
    service.address = address;
    service.port = 1;  // nothing listens: no tunnel is opened here
    service.type = "_ws._tcp.";
    if (!sensor.empty())
        service.TXT["sensor"] = sensor;
    if (!locked.empty())
        service.TXT["locked"] = locked;
    service.event = event;
    return service;
}

struct Step {
    NBonjour::Service service;
    std::vector<std::string> told;  // what the sessions hear
};

class WaLi2DevicesTest : public ::testing::Test {
protected:
    WaLi2DevicesTest() { core::registerT4SensorUnits(); }
    void run(const std::vector<Step>& steps)
    {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            browser.onService(steps[i].service);
            EXPECT_EQ(events.take(), steps[i].told) << "step " << i;
        }
    }
    std::shared_ptr<core::CT4TCPWavriLink2> device(const std::string& name)
    {
        auto devices = browser.getDevices();
        auto found = devices.find(name);
        return found == devices.end() ? nullptr : std::dynamic_pointer_cast<core::CT4TCPWavriLink2>(found->second);
    }

    FakeBonjour bonjour;
    quivotest::DeviceEvents events;
    // The configuration port 1: the firmware query is refused at once.
    CWindowsZeroConfBrowser browser{bonjour, 1};
    struct Listening {
        Listening(CWindowsZeroConfBrowser& b, core::IDevicesListener& l) { b.addSession(&l); }
    } listening{browser, events};
};

TEST_F(WaLi2DevicesTest, AnnouncementsBecomeDevicesAndChangesReachTheSessions)
{
    EXPECT_EQ(bonjour.browsed, "_ws._tcp.");
    run({
        // A new interface with a unit: created, then added, under its name.
        {announcement("unit-2-07", "5", "false"), {"created unit_2_07", "added unit_2_07"}},
        // The same again: nothing.
        {announcement("unit-2-07", "5", "false"), {}},
        // Another unit: the old one goes, the new one comes.
        {announcement("unit-2-07", "7", "false"), {"removed unit_2_07", "added unit_2_07"}},
        // Locked elsewhere.
        {announcement("unit-2-07", "7", "true"), {"locked unit_2_07"}},
        // No unit: it goes; the interface stays and counts as not locked.
        {announcement("unit-2-07", "255", "true"), {"removed unit_2_07", "unlocked unit_2_07"}},
        // A unit again.
        {announcement("unit-2-07", "3", "false"), {"added unit_2_07"}},
        // Not a Wavri-Link 2's announcement: without the keys, or a sensor
        // that is no number.
        {announcement("other", "3", ""), {}},
        {announcement("other", "", "false"), {}},
        {announcement("other", "x3", "false"), {}},
        {announcement("other", "99999999999", "false"), {}},
        // Gone: its unit, then the interface.
        {announcement("unit-2-07", "", "", 2), {"removed unit_2_07", "detached unit_2_07"}},
        // A removal of an unknown name, and an empty address for one.
        {announcement("never", "", "", 2), {}},
        {announcement("never", "3", "false", 1, ""), {}},
    });
    EXPECT_TRUE(browser.getDevices().empty());
}

TEST_F(WaLi2DevicesTest, NewInterfaceWithoutAUnitIsNotLockedAndGoesQuietly)
{
    run({
        // Sensor 255 while locked elsewhere: taken as not locked.
        {announcement("unit-9", "255", "true"), {"created unit_9"}},
        {announcement("unit-9", "255", "false"), {}},
        {announcement("unit-9", "", "", 2), {"detached unit_9"}},
    });
}

TEST_F(WaLi2DevicesTest, TheDeviceCarriesItsAddressSerialAndLockState)
{
    run({{announcement("unit-2-07", "3", "true"), {"created unit_2_07", "added unit_2_07"}}});
    auto wavri = device("unit_2_07");
    ASSERT_TRUE(wavri);
    EXPECT_EQ(wavri->getSerial(), "unit_2_07");
    EXPECT_EQ(wavri->getType(), 13);
    EXPECT_TRUE(wavri->isLockedByOther());
    EXPECT_EQ(wavri->tcpAdapter()->getHost(), "127.0.0.1");
    EXPECT_EQ(wavri->getSoftwareInfo(), "Port 80 blocked for websocket");
    const auto infos = browser.getDeviceInfoList();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].serial, "unit_2_07");
    EXPECT_EQ(infos[0].deviceType, 13);

    // The tunnel does not open (nothing listens): nothing is locked.
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    browser.lockDevice("unit_2_07", locked);
    EXPECT_TRUE(locked.empty());
    EXPECT_FALSE(wavri->isLocked());
    browser.lockDevice("nothing", locked);
    EXPECT_TRUE(locked.empty());
    // Unlock answers for its own devices only.
    EXPECT_EQ(browser.unlockDevice(wavri), 0);
    EXPECT_EQ(browser.unlockDevice(std::make_shared<core::CDevice>(nullptr)), -1);

    // The interface moved: without a tunnel open it is reached at its new
    // address and port, and the sessions hear nothing of it.
    NBonjour::Service moved = announcement("unit-2-07", "3", "true", 1, "127.0.0.2");
    moved.port = 2;
    run({{moved, {}}});
    EXPECT_EQ(wavri->tcpAdapter()->getHost(), "127.0.0.2");
    EXPECT_EQ(wavri->tcpAdapter()->getPort(), 2);
    EXPECT_EQ(device("unit_2_07"), wavri);
}

TEST(WaLi2DevicesStop, NoAnnouncementReachesABrowserThatIsGone)
{
    FakeBonjour bonjour;
    {
        CWindowsZeroConfBrowser browser(bonjour, 1);
        EXPECT_EQ(bonjour.browsed, "_ws._tcp.");
    }
    EXPECT_EQ(bonjour.stopped, "_ws._tcp.");
}

}  // namespace
