/*
 * Checks CGlobalDevicesManager over three scripted managers placed in slots 0, 1 and 2. The global
 * manager forwards start requests by kind and joins the managers' device lists, in slot order,
 * into JSON and info lists. It routes lock and unlock to the manager that lists a device and
 * registers listeners with every manager. The tests then read the scripted managers' counters and
 * recorded calls.
 */
#include "core/DeviceWithT4Sensor.h"
#include "core/DevicesListener.h"
#include "core/GlobalDevicesManager.h"
#include "core/T4Sensor.h"
#include "tests/core/ScriptedDevicesManager.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

// A listener that ignores every event; it is used only to count registrations.
class NullListener : public core::IDevicesListener {
public:
    void onDeviceRemoved(const std::shared_ptr<core::CDevice>&) override {}
    int onDeviceAdded(const std::shared_ptr<core::CDevice>&) override { return 0; }
    void onDeviceLockChanged(const std::shared_ptr<core::CDevice>&, bool) override {}
};

// The raw pointers are taken before ownership moves to the global manager, so tests can script and
// inspect each manager while global owns it. They stay valid for as long as global lives.
struct Managers {
    Managers()
    {
        auto u = std::make_unique<ScriptedManager>();
        auto n = std::make_unique<ScriptedManager>();
        auto b = std::make_unique<ScriptedManager>();
        usb = u.get();
        net = n.get();
        ble = b.get();
        global.setManager(0, std::move(u));
        global.setManager(1, std::move(n));
        global.setManager(2, std::move(b));
    }
    CGlobalDevicesManager global;
    ScriptedManager* usb;
    ScriptedManager* net;
    ScriptedManager* ble;
};

}  // namespace

TEST(GlobalDevicesManager, DeviceTypeNames)
{
    struct Case {
        int type, fallback;
        const char* name;
    } cases[] = {{0, -1, "Wavri-Link"}, {7, -1, "??"},          {11, -1, "Trekko-Link"}, {17, -1, "Cordo-Link"},
                 {18, 5, "5"},          {22, -1, "-1"},         {-1, 3, "3"},            {13, -1, "Wavri/Cordo-Link"},
                 {20, -1, "USB_QXR"},   {21, -1, "USB_Stirling_Engine"}};
    for (const auto& c : cases)
        EXPECT_EQ(CGlobalDevicesManager::getDeviceTypeName(c.type, c.fallback), c.name) << c.type;
}

TEST(GlobalDevicesManager, DispatchesByKindAndListsAllManagersInOrder)
{
    Managers m;
    m.global.start(0);
    m.global.start(1);
    // Kinds 3 and -1 have no manager, so only the first two starts reach one.
    m.global.start(3);
    m.global.start(-1);
    EXPECT_EQ(m.usb->starts + m.net->starts + m.ble->starts, 2);
    // Only the manager in slot 0 rescans.
    m.global.onUsbDevicesChanged();
    EXPECT_EQ(m.usb->rescans, 1);

    EXPECT_EQ(m.global.getDevicesJson().get_child("devices").size(), 0u);

    auto cordo = m.usb->add("C1", 4);
    cordo->createSensor(3);
    m.usb->add("T1", 11);
    m.net->add("W1", 13);
    m.net->address = "192.168.1.9";
    std::ostringstream out;
    // write_json without pretty printing escapes '/' as "\/" and ends with a newline. Entries
    // follow slot order, and only the type 13 device carries "ip", taken from the slot 1 manager's
    // address.
    boost::property_tree::write_json(out, m.global.getDevicesJson(), false);
    // "sensor" is the unit the engine made, 255 without one: the adapters are not asked.
    EXPECT_EQ(out.str(),
              "{\"devices\":["
              "{\"type\":\"4\",\"hwinfo\":\"hw 2.0\",\"swinfo\":\"sw 1.0\",\"serial\":\"C1\",\"sensor\":\"3\","
              "\"locked\":\"false\",\"displayID\":\"Cordo-Link [2]\"},"
              "{\"type\":\"11\",\"hwinfo\":\"hw 2.0\",\"swinfo\":\"sw 1.0\",\"serial\":\"T1\",\"sensor\":\"255\","
              "\"locked\":\"false\",\"displayID\":\"Trekko-Link\"},"
              "{\"type\":\"13\",\"hwinfo\":\"hw 2.0\",\"swinfo\":\"sw 1.0\",\"serial\":\"W1\",\"sensor\":\"255\","
              "\"locked\":\"false\",\"ip\":\"192.168.1.9\",\"displayID\":\"Wavri\\/Cordo-Link\"}]}\n");
    EXPECT_EQ(m.global.getSerials(), (std::set<std::string>{"C1", "T1", "W1"}));
    // One device's entry is its list entry; one that no manager lists yet is
    // described by the manager of its type.
    const auto listed = m.global.getDevicesJson().get_child("devices");
    auto entry = listed.begin();
    for (const auto& device : {m.usb->devices["C1"], m.usb->devices["T1"], m.net->devices["W1"]})
        EXPECT_EQ(m.global.getDeviceJson(device), (entry++)->second) << device->getSerial();
    // Devices from a manager outside the global one are listed by no slot, so getDeviceJson turns
    // to the manager for the device's type. A type 13 device therefore gains the slot 1 address,
    // and a type 11 device gets no ip.
    ScriptedManager elsewhere;
    EXPECT_EQ(m.global.getDeviceJson(elsewhere.add("W2", 13)).get<std::string>("ip", ""), "192.168.1.9");
    EXPECT_FALSE(m.global.getDeviceJson(elsewhere.add("T2", 11)).get_optional<std::string>("ip"));

    // Infos come in slot order: C1 from slot 0, then W1 from slot 1, while slot 2 gives none.
    m.usb->infos = {core::DeviceInfo{4, "C1", -2, {}, false, {}}};
    m.net->infos = {core::DeviceInfo{13, "W1", -2, {}, false, {}}};
    auto infos = m.global.getDeviceInfoList();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].serial, "C1");
    EXPECT_EQ(infos[1].serial, "W1");
}

TEST(GlobalDevicesManager, LocksAcrossManagersAndRegistersListeners)
{
    Managers m;
    auto device = m.net->add("W1", 13);
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    // The device is found by serial in whichever manager lists it and is appended to locked.
    m.global.lockDevice("W1", locked);
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_TRUE(device->isLocked());
    // The manager that lists the device answers, whatever the others would.
    m.net->unlockAnswer = 4;
    m.usb->unlockAnswer = -1;
    m.ble->unlockAnswer = -1;
    EXPECT_EQ(m.global.unlockDevice(device), 4);
    EXPECT_FALSE(device->isLocked());
    // A device no manager lists goes to all three, none of which knows it.
    EXPECT_EQ(m.global.unlockDevice(std::make_shared<core::CDevice>(nullptr)), 0);

    NullListener listener;
    // The one listener becomes one registration per manager, three in all, and removing it takes
    // it from each manager.
    m.global.addListener(&listener);
    EXPECT_EQ(m.usb->listeners.size() + m.net->listeners.size() + m.ble->listeners.size(), 3u);
    m.global.removeListener(&listener);
    EXPECT_TRUE(m.usb->listeners.empty() && m.net->listeners.empty() && m.ble->listeners.empty());
}
