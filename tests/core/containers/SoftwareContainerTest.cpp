/*
 * Tests the software container on a device built over a time adapter. The tests cover how the rate
 * picks the x-unit and that a start with no visual elements leaves it idle. They check that the
 * generator adds rows paced by the wall clock, each stamped with its ideal time. A hold value
 * becomes a hold frame for a table element but not for a plain one, and the container then
 * produces two data files.
 */
#include "core/Device.h"
#include "core/TimeAdapter.h"
#include "core/containers/ContainerTiming.h"
#include "core/containers/SoftwareContainer.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/core/containers/RecordingListener.h"
#include "tests/support/RoadSupport.h"

#include <gtest/gtest.h>


using namespace std::chrono_literals;

namespace {

std::shared_ptr<core::CDevice> timeDevice()
{
    // Each test gets a device of its own.
    return std::make_shared<core::CDevice>(std::make_shared<core::CTimeAdapter>());
}

}  // namespace

TEST(SoftwareContainer, RateSetsTheTimeClassAndRefusesNonPositiveRates)
{
    core::CSoftwareContainer container("time0", timeDevice());
    // Before any rate is set, the unit is 3.
    EXPECT_EQ(container.getXUnit(), 3);
    // The unit changes at strict bounds: above 1000000 gives 2, above 1000 up to 1000000 gives 3,
    // above 1 up to 1000 gives 4, and 1 or below gives 5.
    const std::pair<float, int> cases[] = {{1000000.0f, 3}, {1000000.5f, 2}, {1000.5f, 3}, {1000.0f, 4},
                                           {2.0f, 4},       {1.0f, 5},       {0.5f, 5}};
    for (auto [rate, unit] : cases) {
        container.setRate(rate);
        EXPECT_EQ(container.getXUnit(), unit) << rate;
        EXPECT_FLOAT_EQ(container.getRate(), rate);
    }
    // Zero and negative rates are ignored, so the rate stays 0.5.
    container.setRate(0.0f);
    container.setRate(-2.0f);
    EXPECT_FLOAT_EQ(container.getRate(), 0.5f);
}

TEST(SoftwareContainer, WithoutElementsOrConsumersNothingRuns)
{
    core::CSoftwareContainer container("time0", timeDevice());
    container.setRate(10.0f);
    // With no visual element to feed, start leaves the state at 0. The store still holds its 2
    // descriptors.
    container.start();
    EXPECT_EQ(container.getState(), 0);
    EXPECT_EQ(container.getStore().getDescriptorCount(), 2);
}

TEST(SoftwareContainer, GeneratorKeepsUpWithTheClockAndStampsIdealTimes)
{
    auto element = std::make_shared<database::CVisualElement>();
    element->setType(database::kElementDiagram);
    core::CSoftwareContainer container("time0", timeDevice());
    container.addVisualElement(element);
    container.setRate(100.0f);
    const auto started = std::chrono::steady_clock::now();
    container.start();
    EXPECT_EQ(container.getState(), 1);
    // Due samples follow the time since the start, however late the generator runs.
    testsupport::waitUntil([&] { return container.getCount() >= 30; }, 30s);
    container.stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const unsigned rows = container.getCount();
    EXPECT_GE(rows, 30u);
    // Never ahead of the clock.
    EXPECT_LE(rows, static_cast<unsigned>(elapsed * 100.0) + 1);
    auto all = container.getAllDatasets();
    ASSERT_GE(all.size(), 2u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // At 100 Hz, row i has x = i / 100 (row 30 at 0.3) and values[1] = i, however late the row
        // was actually made.
        EXPECT_FLOAT_EQ(all[i].x, static_cast<float>(i) / 100.0f);
        EXPECT_FLOAT_EQ(all[i].values[1], static_cast<float>(i));
    }
}

TEST(SoftwareContainer, HoldValueSendsAHoldFrameToTablesAndDiagramsOnly)
{
    RecordingListener listener;
    auto table = std::make_shared<database::CVisualElement>();
    table->setType(database::kElementTable);
    table->setId(3);
    database::VEChannel binding;
    binding.sensorId = 256;
    binding.channel = 0;
    // Both elements bind the same channel, so only the element type decides which one gets a
    // frame.
    table->addChannel(binding);
    auto plain = std::make_shared<database::CVisualElement>();
    plain->setType(database::kElementPlain);
    plain->setId(4);
    plain->addChannel(binding);

    core::CSoftwareContainer container("time0", timeDevice());
    container.setDataListener(&listener);
    container.addVisualElement(table);
    container.addVisualElement(plain);
    container.startHold();
    EXPECT_EQ(container.getState(), 2);
    // One frame goes to the table, id 3, carrying the held 2.5 twice. The plain element, id 4,
    // gets nothing.
    container.holdValue(2.5f);
    auto frames = listener.snapshot();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].element, 3);
    EXPECT_EQ(frames[0].text, "{\"channel\":0,\"hold\":true,\"data\":[0,2.500000,2.500000]}");

    std::vector<std::shared_ptr<database::DataPool>> files;
    // The two files differ in sensor type, and the hold added no counted rows.
    container.createDataFiles(files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->getName(), "/t{111}");
    EXPECT_EQ(files[0]->getSensorType(), 300);
    EXPECT_EQ(files[1]->getSensorType(), 255);
    EXPECT_EQ(container.getCount(), 0u);
}
