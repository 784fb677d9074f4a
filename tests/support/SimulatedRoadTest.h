#pragma once

// Road tests of one simulated interface: the in-process engine on a
// simulated USB bus, a tab, and the interface plugged in.
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SimulatedUsb.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace testsupport {

class SimulatedRoadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(road.start()); }
    void TearDown() override { road.stop(); }

    // Plugs the interface in, connects the tab and waits until the engine
    // lists the interface; the tab's session, or null.
    std::shared_ptr<CZelDIMSessionInfo> plugAndConnect(const sim::InterfaceSetup& setup, WsClient& tab)
    {
        plugged = simulated.bus->add(setup);
        simulated.usb->onDevicesWereChanged();
        auto session = road.connect(tab);
        return session && waitForDevice(tab, setup.serial) ? session : nullptr;
    }

    RoadSettings engine;
    SimulatedUsb simulated;
    RoadServer road;
    std::shared_ptr<sim::CSimulatedTarvo4> plugged;
};

}  // namespace testsupport
