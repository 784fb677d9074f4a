// Stored data sets converted by a formula over other stored data sets.
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Checks convertChannel, which replaces a stored target data set with a formula evaluated over
// source data sets of the open project. SetUp logs the session in and saves the project. Each test
// then adds pools through addDataSet, runs a conversion and reads the result back with stored,
// straight from the store. entriesWithId checks that the target stays a single project entry, and
// invalid ids or formulas must throw invalid_argument without touching any stored data.
class SessionConvertTest : public testsupport::TabSessionTest {
protected:
    void SetUp() override
    {
        TabSessionTest::SetUp();
        testsupport::logInSession(*session, "converter");
        ASSERT_TRUE(db().saveProject(project()));
    }

    static SQLiteDatabase& db() { return SQLiteDatabase::getInstance(); }
    database::DBProjectFile& project() { return session->getProject(); }

    // A data set of the open project, stored.
    int addDataSet(const std::vector<float>& x, const std::vector<float>& y)
    {
        auto pool = std::make_shared<database::DataPool>();
        pool->setName("set");
        pool->setFileType(database::kFileDataPool);
        pool->setSamples(x, y);
        project().addFile(pool);
        // EXPECT rather than ASSERT, since a gtest ASSERT works only in a function returning void;
        // the id is valid only after this save.
        EXPECT_TRUE(db().saveProject(project()));
        return pool->getId();
    }

    // x and y of the data set as the store holds it now.
    static std::pair<std::vector<float>, std::vector<float>> stored(int id)
    {
        std::vector<float> x, y;
        auto file = db().loadFile(id);
        // A missing file or any file that is not a data pool leaves both vectors empty.
        if (auto pool = dynamic_cast<database::DataPool*>(file.get()))
            pool->getSamples(x, y);
        return {x, y};
    }

    int entriesWithId(int id)
    {
        int entries = 0;
        for (const auto& file : project().getFiles())
            entries += file && file->getId() == id;
        return entries;
    }
};

TEST_F(SessionConvertTest, FormulaOverSourcesReplacesTheTargetOnce)
{
    const std::vector<float> x{0.0f, 0.5f, 1.0f, 1.5f};
    const int source = addDataSet(x, {10, 20, 30, 40});
    const int other = addDataSet(x, {1, 2, 3, 4});
    const int target = addDataSet(x, {0, 0, 0, 0});
    // A source is named by its id and five characters more.
    const std::string a = std::to_string(source) + "value";
    const std::string b = std::to_string(other) + "_data";

    // Row 2 worked through: 20*2 + time 0.5 - 2 = 38.5; the other rows give 19, 58 and 77.5.
    session->convertChannel({}, a + "*2+time-" + b, target, {source, other});
    EXPECT_EQ(stored(target).first, x);
    EXPECT_EQ(stored(target).second, (std::vector<float>{19, 38.5f, 58, 77.5f}));
    EXPECT_TRUE(pushed(7, "convertChannel"));
    const auto frames = pushes();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().kind, 5);

    // A name that selects nothing reads 0; index counts the rows.
    session->convertChannel({}, "index*3+unbound", target, {source});
    // With index 0 to 3 and unbound read as 0, y becomes 0, 3, 6, 9.
    EXPECT_EQ(stored(target).second, (std::vector<float>{0, 3, 6, 9}));
    EXPECT_EQ(entriesWithId(target), 1);
    // The project's own copy holds the new values too, not only the store.
    const auto kept = std::dynamic_pointer_cast<database::DataPool>(project().getFileById(target));
    ASSERT_TRUE(kept);
    std::vector<float> keptX, keptY;
    kept->getSamples(keptX, keptY);
    EXPECT_EQ(keptY, (std::vector<float>{0, 3, 6, 9}));
}

TEST_F(SessionConvertTest, RowsOfEitherSideAreMerged)
{
    const int source = addDataSet({0, 2}, {5, 7});
    const int target = addDataSet({1}, {0});
    // Target x 1 joins source x 0 and 2, so x becomes 0, 1, 2 and y is 5+0, 7+1, 7+2.
    session->convertChannel({}, std::to_string(source) + "value+time", target, {source});
    // x = 1 takes the source's next sample, 7.
    EXPECT_EQ(stored(target).first, (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(stored(target).second, (std::vector<float>{5, 8, 9}));
}

TEST_F(SessionConvertTest, OnlyDataSetsOfTheOpenProjectAreConverted)
{
    const int source = addDataSet({0, 1}, {1, 2});
    const int target = addDataSet({0, 1}, {3, 4});
    auto outside = std::make_shared<database::DataPool>();
    outside->setFileType(database::kFileDataPool);
    outside->setSamples(std::vector<float>{0}, std::vector<float>{9});
    ASSERT_TRUE(db().saveFile(*outside));
    auto diagram = std::make_shared<database::CDiagram>();
    project().addFile(diagram);
    ASSERT_TRUE(db().saveProject(project()));

    // A pool saved outside the project, a diagram, an unknown id and -1 are each rejected both as
    // target and as source.
    for (const int id : {outside->getId(), diagram->getId(), 987654, -1}) {
        EXPECT_THROW(session->convertChannel({}, "time", id, {source}), std::invalid_argument) << id;
        EXPECT_THROW(session->convertChannel({}, "time", target, {source, id}), std::invalid_argument) << id;
    }
    // A formula that cannot be read changes nothing either.
    EXPECT_THROW(session->convertChannel({}, "time*(2", target, {source}), std::invalid_argument);
    EXPECT_EQ(stored(target).second, (std::vector<float>{3, 4}));
    EXPECT_EQ(stored(outside->getId()).second, (std::vector<float>{9}));
    // No conversion succeeded, so no push with code 7 and text convertChannel was recorded.
    EXPECT_FALSE(pushed(7, "convertChannel"));
}

}  // namespace
