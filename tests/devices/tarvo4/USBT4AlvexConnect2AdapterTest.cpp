/*
 * Checks the Alvex Connect and Wavri-Link 2 adapters against simulated Tarvo4 interfaces on a fake
 * clock, and which adapter class the controller picks for each product name. The fixture opens the
 * adapter over a MutableLink, so a test can let requests reach the interface while dropping the
 * replies. triggerModeWrites then picks out of the interface's write log only the trigger-mode
 * writes (command 0x11, id 12), which is how the lock tests see what was sent, and in what order.
 */
#include "devices/tarvo4/USBT4AlvexConnect2Adapter.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

using core::CUSBT4AlvexConnect2Adapter;
using core::CUSBT4WaLiAdapter;
using Write = sim::CSimulatedTarvo4::Write;

// A link whose replies get lost while muted: requests still reach the
// interface, reads come back empty.
class MutableLink : public ProbeWrapper {
public:
    // The flag is atomic because the test flips it between the adapter's calls.
    std::atomic<bool> muted{false};

    int read(std::uint8_t* buffer, int count) override
    {
        // While muted, no bytes are read from the bus: the request was written and counts at the
        // interface, but the adapter sees no answer.
        if (muted)
            return 0;
        return ProbeWrapper::read(buffer, count);
    }
};

class AlvexConnectAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        interface = scope.bus->add({"Tarvo4 Alvex Connect", "SIM0001", 3});
        link = new MutableLink();
        // The adapter takes ownership of the link, so link stays valid only as long as the adapter
        // lives.
        adapter = std::make_shared<CUSBT4AlvexConnect2Adapter>(std::unique_ptr<IFTDIWrapper>(link), clock.timing());
        adapter->setSerial("SIM0001");
        adapter->open();
        ASSERT_TRUE(adapter->isIdentified());
    }

    // The values of the trigger-mode writes the interface received, in order.
    std::vector<std::uint32_t> triggerModeWrites() const
    {
        std::vector<std::uint32_t> values;
        for (const Write& w : interface->writes())
            if (w.command == 0x11 && w.id == 12) {
                // Every trigger-mode write must go to port 1.
                EXPECT_EQ(w.port, 1);
                values.push_back(w.value);
            }
        return values;
    }

    FakeClock clock;
    SimulatedBusScope scope{clock};
    std::shared_ptr<sim::CSimulatedTarvo4> interface;
    MutableLink* link = nullptr;  // owned by the adapter
    std::shared_ptr<CUSBT4AlvexConnect2Adapter> adapter;
};

TEST_F(AlvexConnectAdapterTest, OpensAsAnAlvexConnect)
{
    EXPECT_EQ(adapter->getDeviceType(), 16);
    EXPECT_EQ(adapter->getHardwareInfo(), "2.0");
    EXPECT_EQ(adapter->getSoftwareInfo(), "1.7");
    auto info = adapter->getDeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->deviceType, 16);
    ASSERT_TRUE(info->sensorId);
    EXPECT_EQ(*info->sensorId, 3);
    EXPECT_EQ(info->deviceNumber, -2);  // not numbered
}

// Both locking and unlocking resend the stored mode: 0 at first, then 2 after
// setTriggerMode(true). When the muted set of 0 gets no answer, the stored mode stays 2, so the
// next lock sends 2. An acknowledged set of 0 then makes the following unlock send 0.
TEST_F(AlvexConnectAdapterTest, LockingSendsTheStoredTriggerMode)
{
    adapter->setLocked(true);
    EXPECT_TRUE(adapter->isLocked());
    EXPECT_EQ(triggerModeWrites(), (std::vector<std::uint32_t>{0}));

    ASSERT_TRUE(adapter->setTriggerMode(true));
    EXPECT_TRUE(adapter->getTriggerMode());
    adapter->setLocked(false);
    EXPECT_FALSE(adapter->isLocked());
    EXPECT_EQ(triggerModeWrites(), (std::vector<std::uint32_t>{0, 2, 2}));

    // An exchange that got no answer keeps the mode the interface last took.
    link->muted = true;
    EXPECT_FALSE(adapter->setTriggerMode(false));
    link->muted = false;
    EXPECT_TRUE(adapter->getTriggerMode());
    adapter->setLocked(true);
    EXPECT_EQ(triggerModeWrites(), (std::vector<std::uint32_t>{0, 2, 2, 0, 2}));

    ASSERT_TRUE(adapter->setTriggerMode(false));
    adapter->setLocked(false);
    EXPECT_EQ(triggerModeWrites(), (std::vector<std::uint32_t>{0, 2, 2, 0, 2, 0, 0}));
}

TEST_F(AlvexConnectAdapterTest, TriggerModeSetWithoutAnswerIsNotKept)
{
    // With the link down, the set is not even recorded as a write, and the stored mode stays off;
    // this differs from the muted case, where the request reaches the interface.
    interface->setLinkDown(true);
    EXPECT_FALSE(adapter->setTriggerMode(true));
    interface->setLinkDown(false);
    EXPECT_FALSE(adapter->getTriggerMode());
    adapter->setLocked(true);
    EXPECT_EQ(triggerModeWrites(), (std::vector<std::uint32_t>{0}));
}

TEST_F(AlvexConnectAdapterTest, HardwareInfoIsReadOnce)
{
    link->muted = true;
    // A muted read makes exactly one request, with no retry, and leaves "-1"; once unmuted, a
    // second call reads "2.0".
    const long long before = interface->requestCount();
    adapter->readHardwareInfo();
    EXPECT_EQ(adapter->getHardwareInfo(), "-1");
    EXPECT_EQ(interface->requestCount() - before, 1);

    link->muted = false;
    adapter->readHardwareInfo();
    EXPECT_EQ(adapter->getHardwareInfo(), "2.0");
}

TEST_F(AlvexConnectAdapterTest, IdentifySendsTheIdentifyFrame)
{
    adapter->identify();
    const auto writes = interface->writes();
    ASSERT_FALSE(writes.empty());
    // identify() sends a 0x52 frame at port 0.
    EXPECT_EQ(writes.back().command, 0x52);
    EXPECT_EQ(writes.back().port, 0);
    // Offered to the sensor commands through the identify interface.
    std::shared_ptr<core::CAdapter> plain = adapter;
    // Seen through its base class, the adapter is still found as an IdentifyableAdapter, which is
    // how the sensor commands reach identify().
    EXPECT_NE(dynamic_cast<core::IdentifyableAdapter*>(plain.get()), nullptr);
}

TEST_F(AlvexConnectAdapterTest, OneHardwareTriggerInput)
{
    EXPECT_TRUE(adapter->hasTriggerSettings());
    // The list starts with one entry; the adapter appends its single hardware input (slope 7, from
    // "253") rather than replacing the list.
    std::vector<TriggerInput> inputs(1);  // appended to, not replaced
    adapter->getTriggerInputs(inputs);
    ASSERT_EQ(inputs.size(), 2u);
    const TriggerInput& input = inputs.back();
    EXPECT_EQ(input.slope, 7);
    EXPECT_EQ(input.type, 0);
    EXPECT_EQ(input.channel, "");
    EXPECT_EQ(input.triggerdfrom, "253");
    EXPECT_EQ(input.unit, -1);
    EXPECT_EQ(input.index, -1);
}

TEST(WaLiAdapterTest, BehavesAsThePlainInterface)
{
    FakeClock clock;
    SimulatedBusScope scope{clock};
    scope.bus->add({"Tarvo4 Wavri-Link 2", "SIM0002", 12});
    CUSBT4WaLiAdapter adapter(createFTDIWrapper(), clock.timing());
    adapter.setSerial("SIM0002");
    adapter.open();
    // The Wavri-Link 2 adapter reports type 12 from the bus as its sensor id, has no trigger
    // settings and appends no trigger inputs.
    EXPECT_EQ(adapter.getDeviceType(), 13);
    EXPECT_EQ(adapter.getSensorId(0), 12);
    EXPECT_FALSE(adapter.hasTriggerSettings());
    std::vector<TriggerInput> inputs;
    adapter.getTriggerInputs(inputs);
    EXPECT_TRUE(inputs.empty());
}

TEST(USBZelvoAdapterChoice, AlvexConnectAndWavriLinkKinds)
{
    using core::CUSBZelvoDevicesController;
    struct Row {
        const char* name;
        bool alvexConnect;
        bool waLi;
    };
    // Each row gives a product name and the adapter class it should get. The rev B row shows that
    // a longer Cordo-Link 2 name still gets the Alvex adapter.
    const Row rows[] = {
        {"Tarvo4 Cordo-Link 2", true, false},
        {"Tarvo4 Cordo-Link 2 rev B", true, false},
        {"Tarvo4 Alvex Connect", true, false},
        {"Tarvo4 Wavri-Link 2", false, true},
        {"Tarvo4 Cordo-Link", false, false},
    };
    for (const Row& row : rows) {
        auto adapter = CUSBZelvoDevicesController::makeAdapter(row.name);
        ASSERT_TRUE(adapter) << row.name;
        EXPECT_EQ(dynamic_cast<CUSBT4AlvexConnect2Adapter*>(adapter.get()) != nullptr, row.alvexConnect) << row.name;
        EXPECT_EQ(dynamic_cast<CUSBT4WaLiAdapter*>(adapter.get()) != nullptr, row.waLi) << row.name;
        // No name that gets the Alvex adapter may also be one that the controller numbers.
        EXPECT_FALSE(CUSBZelvoDevicesController::isNumbered(row.name) && row.alvexConnect) << row.name;
    }
}

}  // namespace
