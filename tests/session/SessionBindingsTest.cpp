// Binding device channels, stored data sets and temporary channels to visual
// elements of a connection, and unbinding them again.
#include "core/Trigger.h"
#include "core/containers/CalculatedChannel.h"
#include "core/containers/DataContainer.h"
#include "core/containers/DeviceContainer.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/ProjectSettings.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/core/PlainT4Unit.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SessionFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// Exercises the session's socket binding and unbinding against a scripted USB device with serial
// SER1 that carries a three-channel unit under sensor 12. Each test stores diagrams or data pools
// in the open project and calls bindSocket through the bind helper. It then inspects the
// container, which the measurement manager names from type, sensor and serial or id. It also
// checks the element's channel or data-set slots, the connection's subscriptions and the adapter's
// channel mask. Elements are passed by stored id, so every helper saves the project before the id
// is used.
constexpr int kSensor = 12;

using ThreeChannels = PlainT4Unit<kSensor, 3>;

// Builds a channel slot for sensor 12 with duplicate index 0; the serial defaults to empty, and
// the pending-bindings test shows a slot with serial OTHER left unserved when SER1 is bound
// without element.
database::VEChannel channelBinding(int channel, const std::string& serial = "")
{
    database::VEChannel binding;
    binding.sensorId = kSensor;
    binding.channel = channel;
    binding.duplicateIndex = 0;
    binding.serial = serial;
    return binding;
}

class SessionBindingsTest : public testsupport::TabSessionTest {
protected:
    SessionBindingsTest()
    {
        engine.unpaced();
        engine->pollInterval = 20ms;
    }

    // A stored diagram of the open project with the given channel bindings.
    std::shared_ptr<database::CDiagram> addDiagram(const std::vector<database::VEChannel>& channels = {})
    {
        auto diagram = std::make_shared<database::CDiagram>();
        diagram->setElementName("d");
        for (const auto& binding : channels)
            diagram->addChannel(binding);
        // Stored before returning, so the diagram already has the id that bind takes as its visual
        // argument.
        store(diagram);
        return diagram;
    }
    // A stored data pool of three samples.
    std::shared_ptr<database::DataPool> addDataPool()
    {
        auto pool = std::make_shared<database::DataPool>();
        pool->setName("pool");
        // Three x values 0, 1, 2 with y 5, 6, 7; a data container bound to this pool reports a
        // count of 3.
        pool->setSamples(std::vector<float>{0.0f, 1.0f, 2.0f}, std::vector<float>{5.0f, 6.0f, 7.0f});
        store(pool);
        return pool;
    }
    void store(const std::shared_ptr<database::DBFile>& file)
    {
        // The file joins the open project first; saveProject then gives it an id, which must be 0
        // or more.
        session->getProject().addFile(file);
        ASSERT_TRUE(SQLiteDatabase::getInstance().saveProject(session->getProject()));
        ASSERT_GE(file->getId(), 0);
    }
    std::string bind(const std::string& datatype, int sensor, const std::string& optid, int channel, int visual,
                     int duplicate = 0)
    {
        // Forwards to bindSocket on the fixture's handle and returns its text answer: a container
        // name on success, or a numeric code such as 16 or 11 on failure.
        return session->bindSocket(handle, datatype, sensor, optid, channel, visual, duplicate);
    }
    std::shared_ptr<core::CContainer> container(const std::string& name)
    {
        // Looks the container up by its full name, e.g. channel12SER1 or dataset plus the pool id;
        // an empty pointer means none is registered.
        return session->getMeasurementManager().getContainer(name, true);
    }
    static bool isBoundTo(const core::CContainer& container, const database::CVisualElement& element)
    {
        // Compares addresses, so a match means this very element object is registered with the
        // container.
        const auto elements = container.getVisualElements();
        return std::find(elements.begin(), elements.end(), &element) != elements.end();
    }
    // The pool shown in the diagram; the pool's id as text.
    static std::string show(database::CVisualElement& diagram, const database::DataPool& pool)
    {
        // Adds a data-set slot pointing at the pool's stored id, which a bind of type dataset
        // later fills with a container.
        database::VEDataset shown;
        shown.fileId = pool.getId();
        diagram.addDataset(shown);
        return std::to_string(pool.getId());
    }

    testsupport::RegisteredUnit<ThreeChannels> unit{kSensor};
    testsupport::ScriptedUsb usb;
    // Members initialize in declaration order, so usb exists before unit SER1 is added to it, and
    // device exists before its adapter is cast.
    std::shared_ptr<core::CDeviceWithT4Sensor> device = usb.addUnit("SER1", kSensor);
    // The scripted adapter whose channelMask the unbinding tests set and read; the cast gives an
    // empty pointer if the adapter is of another type.
    std::shared_ptr<ScriptedT4Adapter> adapter = std::dynamic_pointer_cast<ScriptedT4Adapter>(device->getAdapter());
};

}  // namespace

TEST_F(SessionBindingsTest, DeviceChannelBindsTheElementToTheLockedDevice)
{
    auto diagram = addDiagram({channelBinding(1), channelBinding(2)});

    // The answer is the container name: channel, then sensor 12, then serial SER1.
    EXPECT_EQ(bind("channel", kSensor, "SER1", 1, diagram->getId()), "channel12SER1");

    auto bound = std::dynamic_pointer_cast<core::CDeviceContainer>(container("channel12SER1"));
    ASSERT_TRUE(bound);
    // Binding a device channel locks the device and records a push with code 23 and text
    // lockdevice.
    EXPECT_TRUE(device->isLocked());
    EXPECT_TRUE(pushed(23, "lockdevice"));
    EXPECT_TRUE(connection->hasSubscription("channel12SER1"));
    EXPECT_TRUE(connection->hasSecondarySubscription("channel12SER1"));
    EXPECT_TRUE(isBoundTo(*bound, *diagram));
    // Bound through a stored diagram, the element's consumer id is its own id.
    EXPECT_EQ(diagram->getConsumerId(), diagram->getId());
    EXPECT_EQ(diagram->getBoundSensors().size(), 1u);
    // Only the requested channel takes the serial and the container.
    EXPECT_EQ(diagram->getChannels()[0].container, bound);
    EXPECT_EQ(diagram->getChannels()[0].serial, "SER1");
    EXPECT_FALSE(diagram->getChannels()[1].container);
    // Sensor 12, duplicate 0, is recorded as a device in the project settings.
    EXPECT_GE(session->getProjectSettings()->findDevice(kSensor, 0), 0);

    // A second channel reuses the container and records the channel in the settings.
    EXPECT_EQ(bind("channel", kSensor, "SER1", 2, diagram->getId()), "channel12SER1");
    EXPECT_EQ(diagram->getChannels()[1].container, bound);
    // Still one device after the second bind, so the existing container served channel 2 as well.
    EXPECT_EQ(usb->devices.size(), 1u);
}

TEST_F(SessionBindingsTest, FailuresAnswerTheirCodesAndChangeNothing)
{
    auto diagram = addDiagram({channelBinding(1)});

    // Element 9999 does not exist: answer 16, no container is made and the device stays unlocked.
    EXPECT_EQ(bind("channel", kSensor, "SER1", 1, 9999), "16");
    EXPECT_FALSE(container("channel12SER1"));
    EXPECT_FALSE(device->isLocked());

    // An unknown serial answers 11 and leaves the slot without a container.
    EXPECT_EQ(bind("channel", kSensor, "NOPE", 1, diagram->getId()), "11");
    EXPECT_FALSE(container("channel12NOPE"));
    EXPECT_FALSE(diagram->getChannels()[0].container);

    // A data file that has gone is dropped from the element.
    database::VEDataset gone;
    gone.fileId = 4242;
    diagram->addDataset(gone);
    // Pool 4242 is not stored; the answer is 0 and the slot is taken out of the element.
    EXPECT_EQ(bind("dataset", -1, "4242", 4242, diagram->getId()), "0");
    EXPECT_TRUE(diagram->getDatasets().empty());
    EXPECT_FALSE(diagram->isModified());  // saved
}

TEST_F(SessionBindingsTest, CalculatedChannelWithoutDescriptionBindsNothingAndReportsIt)
{
    auto diagram = addDiagram();
    // No description was set with setVirtualChannelList, so c1 has no formula.
    EXPECT_EQ(bind("calculatedchannel", 256, "c1", 0, diagram->getId()), "calculatedchannel256c1");
    // Registered, so that a later binding finds it, but nothing is bound.
    auto calculated = container("calculatedchannel256c1");
    ASSERT_TRUE(calculated);
    EXPECT_FALSE(isBoundTo(*calculated, *diagram));
    EXPECT_FALSE(connection->hasSubscription("calculatedchannel256c1"));
    // The failure is reported as a push with code 20 and text error virtual container, while the
    // answer is still the name.
    EXPECT_TRUE(pushed(20, "error virtual container"));
}

TEST_F(SessionBindingsTest, CalculatedChannelIsWiredToItsSourcesAndTheirSensor)
{
    VirtualChannelDescription power;
    power.id = "c1";
    power.formula = "u * i";
    // u and i read channels 0 and 2 of SER1, which gives the consumer channel list {0, 2} checked
    // below; t has sensor -1 and serial software and becomes the session's time source.
    power.devices = {{"u", kSensor, 0, 0, "U", "SER1"}, {"i", kSensor, 2, 0, "I", "SER1"}, {"t", -1, 0, 0, "", "software"}};
    session->setVirtualChannelList({power});
    database::VEChannel own;
    // Sensor 256, channel 0 is the diagram's slot for the calculated channel itself.
    own.sensorId = 256;
    own.channel = 0;
    auto diagram = addDiagram({own});

    EXPECT_EQ(bind("calculatedchannel", 256, "c1", 0, diagram->getId()), "calculatedchannel256c1");
    auto calculated = std::dynamic_pointer_cast<core::CCalculatedChannel>(container("calculatedchannel256c1"));
    ASSERT_TRUE(calculated);
    EXPECT_TRUE(calculated->hasFormula());
    EXPECT_TRUE(isBoundTo(*calculated, *diagram));
    EXPECT_EQ(diagram->getChannels()[0].container, calculated);
    EXPECT_TRUE(connection->hasSubscription("calculatedchannel256c1"));

    // Two channels of the device feed one queue; the software time base is this session's.
    ASSERT_TRUE(calculated->getSources());
    std::vector<std::string> sources;
    for (const auto& entry : *calculated->getSources())
        sources.push_back(entry.name);
    EXPECT_EQ(sources,
              (std::vector<std::string>{"channel12SER1", "time" + std::to_string(session->getSessionNumber())}));
    auto device = container("channel12SER1");
    ASSERT_TRUE(device);
    const auto consumers = device->getConsumers();
    ASSERT_EQ(consumers.size(), 1u);
    EXPECT_EQ(consumers.front().consumer, calculated);
    EXPECT_EQ(device->getConsumerChannelLists()[consumers.front().slot], (std::vector<int>{0, 2}));
    // The diagram uses both channels of the device's sensor.
    EXPECT_EQ(adapter->getSensor()->countUsedChannels(), 2);

    // Refreshing answers 1 for a calculated container and -1 for a name that is not one; the list
    // is still {0, 2} afterwards, so refresh does not add the channels twice.
    EXPECT_EQ(session->refreshCalculatedChannel("calculatedchannel256c1", -1), 1);
    EXPECT_EQ(session->refreshCalculatedChannel("channel12SER1", -1), -1);
    EXPECT_EQ(device->getConsumerChannelLists()[consumers.front().slot], (std::vector<int>{0, 2}));
}

TEST_F(SessionBindingsTest, StoredDataSetGetsADataContainer)
{
    auto pool = addDataPool();
    auto diagram = addDiagram();
    const std::string id = show(*diagram, *pool);

    // A data set's container is named dataset plus the pool id, e.g. dataset5 for pool 5.
    EXPECT_EQ(bind("dataset", -1, id, pool->getId(), diagram->getId()), "dataset" + id);

    auto bound = container("dataset" + id);
    ASSERT_TRUE(core::CDataContainer::isDataContainer(bound.get()));
    EXPECT_EQ(bound->getCount(), 3u);
    EXPECT_EQ(diagram->getDatasets()[0].container, bound);
    EXPECT_TRUE(isBoundTo(*bound, *diagram));
    // A stored data set gets only the secondary subscription, while a device channel has both.
    EXPECT_FALSE(connection->hasSubscription("dataset" + id));
    EXPECT_TRUE(connection->hasSecondarySubscription("dataset" + id));

    // A stored pairing name stands for itself.
    EXPECT_EQ(bind("dataset", -1, "v" + id + "dataset" + id, pool->getId(), -1), "v" + id + "dataset" + id);
}

TEST_F(SessionBindingsTest, DataSetNamesOfAnyLengthAreReadWithoutRecursion)
{
    auto pool = addDataPool();
    const std::string id = std::to_string(pool->getId());
    // Forty thousand digits make a very long name, which each case must still classify.
    const std::string digits(40000, '7');
    struct Case {
        std::string optid;
        bool pairing;  // stands for itself rather than getting the prefix
    } cases[] = {
        {"v" + digits, false},
        {"v" + digits + "dataset" + id, true},
        {"vdataset", true},
        {"v1dataset", true},
        {"v1datasetx", false},
        {"w1dataset1", false},
        {"v1data", false},
    };
    // From the cases, a pairing is v, optional digits, dataset and optional digits with nothing
    // after; a wrong first letter, a cut word, a trailing letter or a missing dataset part gets
    // the dataset prefix. Failures print only the first 20 characters of the name.
    for (const auto& c : cases)
        EXPECT_EQ(bind("dataset", -1, c.optid, pool->getId(), -1), c.pairing ? c.optid : "dataset" + c.optid)
            << c.optid.substr(0, 20);
}

TEST_F(SessionBindingsTest, TemporaryChannelLivesOutsideTheProject)
{
    // Type tempchannel still answers the device container name; 7 becomes the temporary element's
    // consumer id, not a stored element id.
    EXPECT_EQ(bind("tempchannel", kSensor, "SER1", 2, 7), "channel12SER1");

    auto element = session->getProject().getOrCreateTemporaryElement("channel12SER1");
    // Id 0, and no stored visual elements: the temporary element lives outside the project files.
    EXPECT_EQ(element->getId(), 0);
    EXPECT_EQ(element->getConsumerId(), 7);
    ASSERT_EQ(element->getChannels().size(), 1u);
    EXPECT_EQ(element->getChannels()[0].channel, 2);
    EXPECT_EQ(element->getChannels()[0].duplicateIndex, 0);
    EXPECT_TRUE(session->getProject().getFilesByType(database::kFileVisualElement).empty());

    // Unbinding with visual -1 discards the temporary element, so removing it again returns false.
    session->unbindSocket(handle, "tempchannel", kSensor, "SER1", 2, -1);
    EXPECT_FALSE(session->getProject().removeTemporaryElement("channel12SER1"));
}

TEST_F(SessionBindingsTest, ADeviceBoundWithoutElementServesThePendingBindings)
{
    auto waiting = addDiagram({channelBinding(3)});
    auto other = addDiagram({channelBinding(3, "OTHER")});

    // Visual -1 binds no element directly; the device instead fills stored slots waiting for
    // sensor 12, channel 3.
    EXPECT_EQ(bind("channel", kSensor, "SER1", 3, -1), "channel12SER1");

    auto bound = container("channel12SER1");
    EXPECT_EQ(waiting->getChannels()[0].container, bound);
    EXPECT_EQ(waiting->getChannels()[0].serial, "SER1");
    EXPECT_EQ(waiting->getChannels()[0].getKey(), "channel12SER1");
    EXPECT_TRUE(isBoundTo(*bound, *waiting));
    // The slot tied to serial OTHER is not served by SER1.
    EXPECT_FALSE(other->getChannels()[0].container);
}

TEST_F(SessionBindingsTest, ActiveTriggerGetsADefaultConditionForTheChannel)
{
    // Trigger 1 is added and made active before the bind, so the bind adds its condition to it.
    session->addTrigger(1);
    ASSERT_TRUE(session->selectTrigger(1));
    auto diagram = addDiagram({channelBinding(2)});

    bind("channel", kSensor, "SER1", 2, diagram->getId());

    auto condition = session->getActiveTrigger()->getCondition("SER1");
    ASSERT_TRUE(condition);
    EXPECT_TRUE(condition->listen);
    // The condition is keyed by serial and listens on the bound channel.
    EXPECT_EQ(condition->channel, 2);
}

TEST_F(SessionBindingsTest, UnbindingTheLastUserClearsOnlyThatChannelBit)
{
    auto diagram = addDiagram({channelBinding(1), channelBinding(2)});
    bind("channel", kSensor, "SER1", 1, diagram->getId());
    bind("channel", kSensor, "SER1", 2, diagram->getId());
    auto bound = container("channel12SER1");
    // Bit n stands for channel n here, so channels 1 and 2 give 0b0110.
    adapter->channelMask = 0b0110;

    session->unbindSocket(handle, "channel", kSensor, "SER1", 1, diagram->getId());

    ASSERT_EQ(diagram->getChannels().size(), 1u);
    EXPECT_EQ(diagram->getChannels()[0].channel, 2);
    // Only bit 1 is cleared, 0b0110 to 0b0100, since channel 2 is still in use.
    EXPECT_EQ(adapter->channelMask, 0b0100);
    EXPECT_TRUE(isBoundTo(*bound, *diagram));

    // The last channel gone, the element lets go of the container and its sensors.
    session->unbindSocket(handle, "channel", kSensor, "SER1", 2, diagram->getId());
    EXPECT_TRUE(diagram->getChannels().empty());
    EXPECT_FALSE(isBoundTo(*bound, *diagram));
    // With no channel left in use, the mask drops to 0.
    EXPECT_EQ(adapter->channelMask, 0);
}

TEST_F(SessionBindingsTest, AChannelShownElsewhereKeepsItsBit)
{
    auto first = addDiagram({channelBinding(1)});
    auto second = addDiagram({channelBinding(1)});
    bind("channel", kSensor, "SER1", 1, first->getId());
    bind("channel", kSensor, "SER1", 1, second->getId());
    // Only bit 1 is set; both diagrams use channel 1.
    adapter->channelMask = 0b0010;

    session->unbindSocket(handle, "channel", kSensor, "SER1", 1, first->getId());

    EXPECT_TRUE(first->getChannels().empty());
    EXPECT_EQ(second->getChannels().size(), 1u);
    // The second diagram still shows channel 1, so its bit stays.
    EXPECT_EQ(adapter->channelMask, 0b0010);
}

TEST_F(SessionBindingsTest, UnbindingADataSetRemovesItsContainer)
{
    auto pool = addDataPool();
    auto diagram = addDiagram();
    const std::string id = show(*diagram, *pool);
    bind("dataset", -1, id, pool->getId(), diagram->getId());
    auto bound = container("dataset" + id);

    session->unbindSocket(handle, "dataset", -1, id, pool->getId(), diagram->getId());

    EXPECT_FALSE(container("dataset" + id));
    EXPECT_TRUE(diagram->getDatasets().empty());
    EXPECT_FALSE(isBoundTo(*bound, *diagram));
    // After the unbind the container has no data listener.
    EXPECT_EQ(bound->getDataListener(), nullptr);
}

TEST_F(SessionBindingsTest, UnbindingWithoutElementStillDropsADataSetContainer)
{
    auto pool = addDataPool();
    const std::string id = std::to_string(pool->getId());
    bind("dataset", -1, id, pool->getId(), -1);
    ASSERT_TRUE(container("dataset" + id));

    // Visual -1 leaves no element to update, yet the container dataset<id> is removed from the
    // manager.
    session->unbindSocket(handle, "dataset", -1, id, pool->getId(), -1);
    EXPECT_FALSE(container("dataset" + id));

    // Nothing under the name: nothing happens.
    EXPECT_NO_THROW(session->unbindSocket(handle, "channel", kSensor, "NONE", 1, 5));
}

TEST_F(SessionBindingsTest, ReleasingBindingsLeavesTheManagerTheOnlyOwner)
{
    auto diagram = addDiagram({channelBinding(1)});
    bind("channel", kSensor, "SER1", 1, diagram->getId());
    // A weak pointer does not keep the container alive, so its expiry shows every other owner has
    // let go.
    std::weak_ptr<core::CContainer> bound = container("channel12SER1");

    // Clears the container from the element's slots.
    session->releaseBindings();
    EXPECT_FALSE(diagram->getChannels()[0].container);

    // Once the manager lets it go, nothing else holds the container (its
    // worker may hold it for a moment).
    session->getMeasurementManager().removeContainerByName("channel12SER1");
    // Polls until expiry because a worker may hold the container briefly.
    EXPECT_TRUE(testsupport::waitUntil([&] { return bound.expired(); }));
}
