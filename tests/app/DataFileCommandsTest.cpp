// Commands 0 (view window of stored data) and 48 (value ranges of an element).
#include "app/Request.h"
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/VisualElement.h"
#include "session/FrontendMessage.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/CommandDispatch.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class DataFileCommandsTest : public testsupport::TabSessionTest {
protected:
    void SetUp() override
    {
        TabSessionTest::SetUp();
        static int users = 0;
        session->login("ranges" + std::to_string(++users), "pw", true, "de");
        SQLiteDatabase::getInstance().saveProject(session->getProject());
    }

    testsupport::Frame run(int type, const std::string& context,
                           const std::shared_ptr<CZelDIMSessionInfo>& target = nullptr)
    {
        return testsupport::runCommand(target ? target : session, type, context, handle, &endpoint);
    }

    // A data set of the project, its container registered in the session.
    database::VEDataset dataset(std::vector<float> x, std::vector<float> y, bool onXAxis = false)
    {
        auto file = std::make_shared<database::DataPool>();
        file->setSamples(x, y);
        session->getProject().addFile(file);
        SQLiteDatabase::getInstance().saveFile(*file);
        auto container = std::make_shared<core::CDataContainer>(core::CDataContainer::nameFor(file->getId()), file);
        session->getMeasurementManager().addVirtualContainer(container);
        database::VEDataset binding;
        binding.fileId = file->getId();
        binding.container = container;
        binding.onXAxis = onXAxis;
        return binding;
    }
    std::shared_ptr<database::CVisualElement> elementWith(const std::vector<database::VEDataset>& datasets,
                                                          bool countsSamples = false)
    {
        std::shared_ptr<database::CVisualElement> element;
        if (countsSamples) {
            auto diagram = std::make_shared<database::CDiagram>();
            boost::property_tree::ptree options;
            options.put("options.xaxis.index", true);
            diagram->setData(options);
            element = diagram;
        } else {
            element = std::make_shared<database::CVisualElement>();
        }
        element->setType(database::kElementDiagram);
        for (const auto& binding : datasets)
            element->addDataset(binding);
        session->getProject().addFile(element);
        SQLiteDatabase::getInstance().saveFile(*element);
        return element;
    }
    static std::vector<float> series(float from, float to, int n)
    {
        std::vector<float> values;
        for (int i = 0; i < n; ++i)
            values.push_back(from + (to - from) * i / (n - 1));
        return values;
    }
};

struct Range {
    float minX, maxX, minY, maxY;
};

void expectRange(const boost::property_tree::ptree& tree, const std::string& prefix, const Range& expected)
{
    EXPECT_FLOAT_EQ(tree.get<float>(prefix + "minX"), expected.minX) << prefix;
    EXPECT_FLOAT_EQ(tree.get<float>(prefix + "maxX"), expected.maxX) << prefix;
    EXPECT_FLOAT_EQ(tree.get<float>(prefix + "minY"), expected.minY) << prefix;
    EXPECT_FLOAT_EQ(tree.get<float>(prefix + "maxY"), expected.maxY) << prefix;
}

}  // namespace

TEST_F(DataFileCommandsTest, ViewWindowNeedsALogin)
{
    auto stranger = std::make_shared<CZelDIMSessionInfo>(&sessions);
    const auto reply = run(0, "{\"diagramid\":1}", stranger);
    EXPECT_EQ(reply.code, 1);
    EXPECT_NE(reply.payload.find("Not Logged In"), std::string::npos) << reply.payload;
    EXPECT_TRUE(endpoint.sent().empty());
}

TEST_F(DataFileCommandsTest, ViewWindowStoresTheWindowPositionAndPushesTheData)
{
    auto element = elementWith({dataset({0, 1, 2}, {3, 4, 5})});
    database::WindowPosition before;
    before.index = 0;
    before.width = 3;
    before.height = 1;
    element->setWindowPosition(before);
    SQLiteDatabase::getInstance().saveFile(*element);

    const auto reply = run(0, "{\"diagramid\":" + std::to_string(element->getId()) +
                                  ",\"datafile\":-1,\"xmin\":0,\"xmax\":2,\"width\":100,\"windowpositions\":{},"
                                  "\"c\":{\"params\":{\"index\":2,\"width\":0,\"height\":300}}}");
    EXPECT_EQ(reply.kind, 5);
    EXPECT_EQ(reply.code, -1);
    EXPECT_TRUE(reply.payload.empty());

    const auto position = element->getWindowPosition();
    EXPECT_EQ(position.index, 2);
    EXPECT_EQ(position.width, 3);  // 0 keeps the old width
    EXPECT_EQ(position.height, 300);
    EXPECT_FALSE(element->isModified());  // saved with the project
    auto stored = SQLiteDatabase::getInstance().loadFile(element->getId());
    ASSERT_TRUE(stored);
    EXPECT_EQ(dynamic_cast<database::CVisualElement&>(*stored).getWindowPosition().height, 300);

    const auto frames = pushes();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 65534);
    EXPECT_EQ(testsupport::parseJson(frames[0].payload).get<int>("event"), element->getId());
}

TEST_F(DataFileCommandsTest, ViewWindowOfAnUnknownElementSendsNothing)
{
    const auto reply = run(0, "{\"diagramid\":4711,\"windowpositions\":{},\"c\":{\"params\":{\"index\":2}}}");
    EXPECT_EQ(reply.kind, 5);
    EXPECT_TRUE(reply.payload.empty());
    EXPECT_TRUE(pushes().empty());
}

TEST_F(DataFileCommandsTest, RangesOfTheListedDataSets)
{
    auto first = dataset(series(0, 10, 11), series(1, 2, 11));
    auto second = dataset(series(5, 20, 16), series(-3, 4, 16));
    const std::string id = std::to_string(elementWith({first, second})->getId());

    auto all = testsupport::parseJson(run(48, "{\"dbid\":" + id + "}").payload);
    expectRange(all, "", {0, 20, -3, 4});
    expectRange(all, "full.", {0, 20, -3, 4});

    auto listed = testsupport::parseJson(
        run(48, "{\"dbid\":" + id + ",\"fileid\":[" + std::to_string(first.fileId) + "]}").payload);
    expectRange(listed, "", {0, 10, 1, 2});
    expectRange(listed, "full.", {0, 10, 1, 2});
}

TEST_F(DataFileCommandsTest, RangesWidenFlatValuesCountSamplesAndPairXY)
{
    const std::string flat = std::to_string(elementWith({dataset(series(0, 4, 5), {3, 3, 3, 3, 3})})->getId());
    auto flatRange = testsupport::parseJson(run(48, "{\"dbid\":" + flat + "}").payload);
    expectRange(flatRange, "", {0, 4, 2, 4});
    expectRange(flatRange, "full.", {0, 4, 2, 4});

    const std::string counted = std::to_string(
        elementWith({dataset(series(0, 1, 100), series(0, 1, 100)), dataset(series(0, 1, 250), series(0, 1, 250))},
                    true)
            ->getId());
    auto countedRange = testsupport::parseJson(run(48, "{\"dbid\":" + counted + "}").payload);
    EXPECT_FLOAT_EQ(countedRange.get<float>("full.minX"), 0.0f);
    EXPECT_FLOAT_EQ(countedRange.get<float>("full.maxX"), 250.0f);

    const std::string xy = std::to_string(
        elementWith({dataset(series(0, 1, 3), {-1, 0, 1}, true), dataset(series(0, 1, 3), {0, 2, 5})})->getId());
    auto xyRange = testsupport::parseJson(run(48, "{\"dbid\":" + xy + "}").payload);
    expectRange(xyRange, "full.", {-1, 1, 0, 5});
    expectRange(xyRange, "", {-1, 1, 0, 5});
}

TEST_F(DataFileCommandsTest, NoRangeAnswersFalse)
{
    const std::string id = std::to_string(elementWith({dataset({0, 1}, {0, 1})})->getId());
    const std::string empty = std::to_string(elementWith({})->getId());
    for (const std::string& context : {std::string("{\"dbid\":4711}"), "{\"dbid\":" + empty + "}", std::string("{}")}) {
        const auto reply = run(48, context);
        EXPECT_EQ(reply.kind, 4) << context;
        EXPECT_EQ(reply.payload, "false") << context;
    }
    session->getMeasurementManager().setState(1);  // a measurement runs
    EXPECT_EQ(run(48, "{\"dbid\":" + id + "}").payload, "false");
    session->getMeasurementManager().setState(0);
    EXPECT_EQ(run(48, "{\"dbid\":" + id + "}").kind, 2);
}
