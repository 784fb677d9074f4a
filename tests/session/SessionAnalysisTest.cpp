// Analyses of the data sets a visual element shows: interval values,
// smoothing, linear fill, formula fits, amplitude spectra, the spectrum mode
// of live containers and the scope results push.
#include "core/containers/XAxisFilter.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/Oszi.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "mathcore/MultiChannelDataRange.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using boost::property_tree::ptree;

namespace {

// Exercises the session's math analyses through one diagram that the fixture creates and stores in
// the logged-in analyst's project. Helpers store sample data sets, bind them to the diagram and
// the tab's socket, and call calcMathFunction with a kind number and a JSON request. The tests
// read the returned property tree, the stored samples, and the frames pushed to the endpoint.
// Those frames are notices, a closing frame after most kinds, and scope results. Refused requests
// are expected to throw before any frame is sent or any copy is stored.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The frame that most analysis kinds send once per call when they finish. closingFrames counts it,
// so one request with any number of ids should add exactly one.
const std::string kClosingFrame = "<error><code>7</code></error>";

// Builds n values start + step·i, so ramp(3, 0.5f) gives 0, 0.5, 1 and ramp(0) gives an empty
// vector.
std::vector<float> ramp(std::size_t n, float step = 1.0f, float start = 0.0f)
{
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = start + step * static_cast<float>(i);
    return values;
}

// Formats ids as a JSON array, for example {1, 22} becomes "[1,22]" and an empty list becomes
// "[]".
std::string idList(const std::vector<int>& ids)
{
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i ? "," : "") + std::to_string(ids[i]);
    return text + "]";
}

// Returns the child keys in tree order and keeps duplicates. The tests rely on this to check both
// the order of the answer's entries and repeated keys such as two "average" children.
std::vector<std::string> keysOf(const ptree& tree)
{
    std::vector<std::string> keys;
    for (const auto& [key, child] : tree)
        keys.push_back(key);
    return keys;
}

// Fixture whose session has a logged-in analyst and a stored diagram named "curves", which every
// default run call analyses.
class SessionAnalysisTest : public testsupport::TabSessionTest {
protected:
    // The project is saved before the diagram is added, so store below saves it again with the
    // diagram in it.
    void SetUp() override
    {
        TabSessionTest::SetUp();
        testsupport::logInSession(*session, "analyst");
        ASSERT_TRUE(db().saveProject(project()));
        diagram = std::make_shared<database::CDiagram>();
        diagram->setElementName("curves");
        diagram->setName("curves");
        diagram->setType(database::kElementDiagram);
        store(diagram);
    }

    static SQLiteDatabase& db() { return SQLiteDatabase::getInstance(); }
    database::DBProjectFile& project() { return session->getProject(); }

    // Adds the file to the open project and saves it, then checks that saving gave the file a
    // non-negative id. Later helpers return that id.
    void store(const std::shared_ptr<database::DBFile>& file)
    {
        project().addFile(file);
        ASSERT_TRUE(db().saveProject(project()));
        ASSERT_GE(file->getId(), 0);
    }
    // A stored data set of the open project.
    int addDataSet(const std::vector<float>& x, const std::vector<float>& y, const std::string& name = "set")
    {
        auto pool = std::make_shared<database::DataPool>();
        pool->setName(name);
        pool->setFileType(database::kFileDataPool);
        pool->setSamples(x, y);
        store(pool);
        return pool->getId();
    }
    // The data set shown by the diagram and bound for the tab.
    int showDataSet(const std::vector<float>& x, const std::vector<float>& y, const std::string& name = "set")
    {
        const int id = addDataSet(x, y, name);
        database::VEDataset binding;
        binding.fileId = id;
        binding.color = "#FF112233";
        diagram->addDataset(binding);
        bind(id);
        return id;
    }
    // Binds the data set to the tab's socket under the diagram's id, and uses the id's text as its
    // name on the socket.
    void bind(int id)
    {
        const std::string text = std::to_string(id);
        session->bindSocket(handle, "dataset", id, text, id, diagram->getId(), 0);
    }
    // Y over X as an XY display of the diagram: y(t) over x(t) at the same times.
    std::pair<int, int> showPairs(const std::vector<float>& xValues, const std::vector<float>& yValues)
    {
        // Both sets share the times 0, 0.5, 1, …, so sample i of x and sample i of y form one (x,
        // y) pair.
        const auto time = ramp(xValues.size(), 0.5f);
        const int x = addDataSet(time, xValues, "x");
        const int y = addDataSet(time, yValues, "y");
        database::VEDataset xBinding;
        xBinding.fileId = x;
        // The x set is the axis, and its yAxisIds names y. The y set names x back in xAxisIds,
        // which links the two as an XY display.
        xBinding.onXAxis = true;
        xBinding.yAxisIds = std::to_string(y);
        database::VEDataset yBinding;
        yBinding.fileId = y;
        yBinding.xAxisIds = std::to_string(x);
        diagram->addDataset(xBinding);
        diagram->addDataset(yBinding);
        bind(x);
        bind(y);
        return {x, y};
    }

    // The default -2 selects the fixture's diagram, so tests can still pass -1 explicitly as a
    // visual id to be refused.
    ptree run(int kind, const std::string& request, int visualId = -2)
    {
        return session->calcMathFunction(handle, visualId == -2 ? diagram->getId() : visualId, kind,
                                         testsupport::parseJson(request));
    }
    // The payloads of the analyses' notices (kind 5, code 7).
    std::vector<std::string> notices()
    {
        std::vector<std::string> payloads;
        for (const auto& frame : pushes())
            if (frame.code == 7 && frame.kind == 5)
                payloads.push_back(frame.payload);
        return payloads;
    }
    // Counts pushed texts equal to kClosingFrame, which the tests compare with the number of runs
    // that should finish with one.
    int closingFrames()
    {
        int count = 0;
        for (const auto& text : texts())
            count += text == kClosingFrame;
        return count;
    }
    // Reads the samples back from the database. The vectors stay empty when the loaded file is not
    // a DataPool.
    static std::pair<std::vector<float>, std::vector<float>> stored(int id)
    {
        std::vector<float> x, y;
        auto file = db().loadFile(id);
        if (auto pool = dynamic_cast<database::DataPool*>(file.get()))
            pool->getSamples(x, y);
        return {x, y};
    }
    // The project's data sets with that name.
    std::vector<std::shared_ptr<database::DataPool>> dataSetsNamed(const std::string& name)
    {
        std::vector<std::shared_ptr<database::DataPool>> found;
        for (const auto& file : project().getFilesByType(database::kFileDataPool))
            if (file->getName() == name)
                found.push_back(std::dynamic_pointer_cast<database::DataPool>(file));
        return found;
    }

    std::shared_ptr<database::CDiagram> diagram;
};

// Only the shown sets answer. notShown, the unknown id and the set outside the user's projects are
// dropped, and line and flat keep their request order.
TEST_F(SessionAnalysisTest, IntervalValuesOfEveryShownDataSetInRequestOrder)
{
    const int line = showDataSet(ramp(5), ramp(5, 2.0f));  // y = 2x
    const int flat = showDataSet(ramp(5), std::vector<float>(5, 5.0f));
    const int notShown = addDataSet(ramp(5), ramp(5));
    auto outside = std::make_shared<database::DataPool>();  // stored, but in no project of the user
    outside->setSamples(ramp(5), ramp(5));
    ASSERT_TRUE(db().saveFile(*outside));
    // The list mixes answerable and unanswerable ids so the test can check the filtering and the
    // order of the answers.
    const std::string ids = idList({line, notShown, 987654, outside->getId(), flat});
    // From x 0 up to the newest sample, which the index search leaves out: samples 0 .. 3.
    const std::string interval = R"("from":{"first":0,"second":0},"to":{"second":0})";

    // With x step 1, the trapezoids of y = 2x over samples 0..3 sum to 1 + 3 + 5 = 9, and the flat
    // 5 over three steps gives 15.
    const auto integral = run(1, R"({"fileIDs":)" + ids + "," + interval + "}");
    const auto& integrals = integral.get_child("integral");
    ASSERT_EQ(integrals.size(), 2u);
    EXPECT_EQ(integrals.front().second.get<int>("id"), line);
    EXPECT_FLOAT_EQ(integrals.front().second.get<float>("value"), 9.0f);
    EXPECT_EQ(integrals.back().second.get<int>("id"), flat);
    EXPECT_FLOAT_EQ(integrals.back().second.get<float>("value"), 15.0f);

    // One "average" child per data set, directly under the root.
    const auto average = run(2, R"({"fileIDs":)" + ids + "," + interval + "}");
    // The mean of y 0, 2, 4, 6 is 3, and the flat set's mean is 5.
    ASSERT_EQ(keysOf(average), (std::vector<std::string>{"average", "average"}));
    EXPECT_EQ(average.front().second.get<int>("id"), line);
    EXPECT_FLOAT_EQ(average.front().second.get<float>("value"), 3.0f);
    EXPECT_FLOAT_EQ(average.back().second.get<float>("value"), 5.0f);

    // The secant through the interval's ends has slope 2 for y = 2x and 0 for the flat set. The
    // keys of each value are checked in their written order.
    const auto secant = run(3, R"({"fileIDs":)" + ids + "," + interval +
                                   R"(,"maxx":10,"maxy":10,"minx":-10,"miny":-10})");
    const auto& secants = secant.get_child("average");
    ASSERT_EQ(secants.size(), 2u);
    const auto& first = secants.front().second.get_child("value");
    EXPECT_EQ(keysOf(first), (std::vector<std::string>{"x1", "x2", "y1", "y2", "m"}));
    EXPECT_FLOAT_EQ(first.get<float>("m"), 2.0f);
    EXPECT_FLOAT_EQ(secants.back().second.get<float>("value.m"), 0.0f);

    // Every listed id answers, one without container with the record as it starts.
    const auto equivalence = run(8, R"({"fileIDs":)" + idList({987654, line}) + "," + interval + "}");
    // The unknown id answers with id -1 and the initial record, where both indices are -1 and x1
    // is 0. This differs from the other kinds, which drop unknown ids.
    const auto& points = equivalence.get_child("equivalent");
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points.front().second.get<int>("id"), -1);
    const auto& initial = points.front().second.get_child("value");
    EXPECT_EQ(keysOf(initial), (std::vector<std::string>{"p1Index", "p2Index", "p1Y", "p2Y", "x1", "x2", "pks1",
                                                         "pks2", "pks1X", "pks2X", "p2X", "p1X"}));
    EXPECT_EQ(initial.get<int>("p1Index"), -1);
    EXPECT_EQ(initial.get<int>("p2Index"), -1);
    EXPECT_EQ(initial.get<float>("x1"), 0.0f);
    EXPECT_EQ(points.back().second.get<int>("id"), line);

    // Four runs give four closing frames, and none of these kinds pushes a notice.
    EXPECT_EQ(closingFrames(), 4);
    EXPECT_TRUE(notices().empty());
}

// The integral on an oscilloscope element reads each entry's own from and boundaries instead of
// one shared interval.
TEST_F(SessionAnalysisTest, OscilloscopeIntegralsTakeEachEntrysOwnInterval)
{
    auto scope = std::make_shared<database::COszi>();
    scope->setType(database::kElementScope);
    store(scope);
    const int line = addDataSet(ramp(5), ramp(5, 2.0f));  // y = 2x
    database::VEDataset binding;
    binding.fileId = line;
    scope->addDataset(binding);
    session->bindSocket(handle, "dataset", line, std::to_string(line), line, scope->getId(), 0);

    // The window's start moves each entry's interval: from -1 + 2 = 1 and
    // from -1 + 1 = 0, both up to the newest sample, which stays out.
    const std::string entry = R"({"id":)" + std::to_string(line) + R"(,"from":{"first":-1},"boundaries":{"minX":)";
    // The entry for 987654 has no data set and yields no row. The two entries for line use minX 2
    // and then minX 1.
    const auto answer = run(1, R"({"fileIDs":[)" + entry + "2}}," + entry + R"(1}},{"id":987654}],)"
                                   R"("from":{"first":3}})",
                            scope->getId());
    const auto& integrals = answer.get_child("integral");
    ASSERT_EQ(integrals.size(), 2u);
    // Samples 1..3 of y = 2x give the trapezoids 3 + 5 = 8. Starting at sample 0 adds 1 and gives
    // 9.
    EXPECT_FLOAT_EQ(integrals.front().second.get<float>("value"), 8.0f);
    EXPECT_FLOAT_EQ(integrals.back().second.get<float>("value"), 9.0f);
    EXPECT_EQ(integrals.back().second.get<int>("id"), line);
}

TEST_F(SessionAnalysisTest, RowsOfCurveAndPeakAnalysisFollowEachOther)
{
    // One symmetric peak on a flat base, twice.
    std::vector<float> peak(40, 1.0f);
    // The flank is placed at indices 15..21, so each copy has one peak with maximum 9 on a base of
    // 1.
    const std::vector<float> flank = {2, 4, 7, 9, 7, 4, 2};
    std::copy(flank.begin(), flank.end(), peak.begin() + 15);
    const int a = showDataSet(ramp(40), peak);
    const int b = showDataSet(ramp(40), peak);
    const std::string request = R"({"fileIDs":)" + idList({a, b}) + R"(,"from":{"first":0},"tol":1})";

    // One row per data set, each numbered from 1, which shows the numbering resets between sets.
    const auto peaks = run(7, request).get_child("peakanalysis");
    ASSERT_EQ(peaks.size(), 2u);
    for (const auto& [key, row] : peaks) {
        EXPECT_EQ(row.get<int>("no"), 1);  // counts anew for each data set
        EXPECT_FLOAT_EQ(row.get<float>("maxY"), 9.0f);
    }
    // The curve rows of a and b follow each other. Identical data gives an even count, and the
    // second half starts with the same number as the first.
    const auto curve = run(6, request).get_child("curveanalysis");
    ASSERT_FALSE(curve.empty());
    EXPECT_EQ(curve.size() % 2, 0u);
    EXPECT_EQ(curve.begin()->second.get<int>("no"), std::next(curve.begin(), curve.size() / 2)->second.get<int>("no"));
}

// An empty id list or an unknown kind still returns normally and still sends the closing frame.
TEST_F(SessionAnalysisTest, EmptyListsAndUnknownKindsStillSendTheClosingFrame)
{
    // Kind 1 always answers with an "integral" child, even when that child is empty. Kind 2 adds
    // no child at all when there are no ids.
    EXPECT_EQ(keysOf(run(1, R"({"fileIDs":[]})")), (std::vector<std::string>{"integral"}));
    EXPECT_TRUE(run(1, R"({"fileIDs":[]})").get_child("integral").empty());
    EXPECT_TRUE(run(2, R"({"fileIDs":[]})").empty());
    EXPECT_TRUE(run(12, R"({"fileIDs":[]})").empty());
    EXPECT_TRUE(run(-2, "{}").empty());
    // Each of the five runs, kind -2 included, counted one closing frame.
    EXPECT_EQ(closingFrames(), 5);
}

// Each refusal throws AnalysisRefused before anything is pushed or stored.
TEST_F(SessionAnalysisTest, RequestsThatNameNothingOrTooMuchAreRefused)
{
    const int line = showDataSet(ramp(3), ramp(3));
    auto foreign = std::make_shared<database::CDiagram>();  // stored, but not in the open project
    ASSERT_TRUE(db().saveFile(*foreign));
    // One id more than the limit is refused even though every entry is the same shown set.
    std::vector<int> many(CZelDIMSessionInfo::kMaxAnalysisIds + 1, line);

    using Refused = CZelDIMSessionInfo::AnalysisRefused;
    // The visual ids tried are an unknown id, a data set's id, a diagram outside the open project,
    // and -1. None of them is a visual element of the project.
    for (const int visual : {987654, line, foreign->getId(), -1})
        EXPECT_THROW(run(2, R"({"fileIDs":[)" + std::to_string(line) + "]}", visual), Refused) << visual;
    // The id limit applies to kind 11's containerID list as well as to fileIDs.
    EXPECT_THROW(run(2, R"({"fileIDs":)" + idList(many) + "}"), Refused);
    EXPECT_THROW(run(11, R"({"containerID":)" + idList(many) + "}"), Refused);
    // A fit needs its iteration limit.
    EXPECT_THROW(run(4, R"({"fileIDs":[)" + std::to_string(line) + R"(],"formula":{"sFormula":"a*x"}})"), Refused);
    EXPECT_THROW(run(4, R"({"fileIDs":[)" + std::to_string(line) + R"(],"iteration":0,"formula":{"sFormula":"a*x"}})"),
                 Refused);
    // Refused requests send nothing at all, not even the closing frame, and the fit stores no
    // copy.
    EXPECT_TRUE(endpoint.sent().empty());
    EXPECT_TRUE(dataSetsNamed("set fitting").empty());
}

// With newFile, each set gets a smoothed copy named after it plus " smooth", which is also added
// to the diagram. The source samples stay as they were.
TEST_F(SessionAnalysisTest, SmoothingANewFileChangesOnlyTheCopies)
{
    const std::vector<float> spike = {0, 0, 3, 0, 0};
    const int a = showDataSet(ramp(5), spike, "a");
    const int b = showDataSet(ramp(5), spike, "b");
    const std::size_t shown = diagram->getDatasets().size();

    // Smoothing answers with an empty tree and does its work through the stored copies and one
    // notice.
    EXPECT_TRUE(run(0, R"({"fileIDs":)" + idList({a, b}) + R"(,"from":{"first":0},"tol":2.9,"newFile":true})").empty());

    // A centred average of three with the ends repeated.
    const std::vector<float> smoothed = {0, 1, 1, 1, 0};
    // Spike 0, 0, 3, 0, 0 gives (0+0+0)/3, (0+0+3)/3, (0+3+0)/3, (3+0+0)/3 and (0+0+0)/3, which is
    // 0, 1, 1, 1, 0. The copies keep the x values.
    for (const std::string name : {"a", "b"}) {
        const auto copies = dataSetsNamed(name + " smooth");
        ASSERT_EQ(copies.size(), 1u) << name;
        EXPECT_EQ(stored(copies[0]->getId()).second, smoothed) << name;
        EXPECT_EQ(stored(copies[0]->getId()).first, ramp(5)) << name;
        EXPECT_EQ(diagram->getDataset(copies[0]->getId()).fileName, name + " smooth");
    }
    EXPECT_EQ(stored(a).second, spike);
    EXPECT_EQ(stored(b).second, spike);
    // The diagram gains exactly two bindings, one per copy.
    EXPECT_EQ(diagram->getDatasets().size(), shown + 2);
    // The run over two sets pushes a single "CalcMathFunction" notice, not one per set.
    EXPECT_EQ(notices(), (std::vector<std::string>{"CalcMathFunction"}));

    // In place, the data set itself changes.
    run(0, R"({"fileIDs":)" + idList({a}) + R"(,"from":{"first":0},"tol":0})");
    // Without newFile, the stored set a is overwritten with the smoothed values.
    EXPECT_EQ(stored(a).second, smoothed);
    // Both smoothing runs each sent one closing frame.
    EXPECT_EQ(closingFrames(), 2);
}

// Linear fill replaces y with step·(i+1), where step = (max − min) / sample count, and answers
// that step as dropVolume.
TEST_F(SessionAnalysisTest, LinearFillRampsFromTheStep)
{
    // Four samples from 0 to 10 give step 10 / 4 = 2.5, so the values become 2.5, 5, 7.5, 10.
    const int four = showDataSet(ramp(4), {9, 9, 9, 9});
    const int five = addDataSet(ramp(5), {9, 9, 9, 9, 9});  // not bound: a container of its own

    EXPECT_FLOAT_EQ(run(9, R"({"fileIDs":)" + idList({four}) + R"(,"min":0,"max":10})").get<float>("dropVolume"),
                    2.5f);
    EXPECT_EQ(stored(four).second, (std::vector<float>{2.5f, 5.0f, 7.5f, 10.0f}));
    // The minimum only enters the step.
    EXPECT_FLOAT_EQ(run(9, R"({"fileIDs":)" + idList({five}) + R"(,"min":5,"max":10})").get<float>("dropVolume"),
                    1.0f);
    // Five samples from 5 to 10 give step 5 / 5 = 1. The ramp still starts at the step, 1, not at
    // the minimum, 5.
    EXPECT_EQ(stored(five).second, (std::vector<float>{1, 2, 3, 4, 5}));
    // An id without a data set answers with dropVolume 0.
    EXPECT_FLOAT_EQ(run(9, R"({"fileIDs":[987654],"min":5,"max":10})").get<float>("dropVolume"), 0.0f);
}

// Fitting each set stores a copy named after it plus " fitting" that holds the fitted curve and is
// bound to the diagram. The answer gives the variables of the last fit.
TEST_F(SessionAnalysisTest, FormulaFitOfDataSetsFitsTheirCopies)
{
    const auto x = ramp(10);
    const int a = showDataSet(x, ramp(10, 3.0f, 1.0f), "a");  // 3x + 1
    const int b = showDataSet(x, ramp(10, -2.0f, 4.0f), "b");  // -2x + 4
    const std::string ids = idList({a, b});

    // A formula that cannot be read is told before anything is copied.
    EXPECT_THROW(run(4, R"({"fileIDs":)" + ids + R"(,"iteration":100,"formula":{"sFormula":"m*(x"}})"),
                 std::invalid_argument);
    // The unreadable formula throws std::invalid_argument, not AnalysisRefused, and no copy exists
    // afterwards.
    EXPECT_TRUE(dataSetsNamed("a fitting").empty());
    // Without a formula nothing happens but the closing frame.
    EXPECT_TRUE(run(4, R"({"fileIDs":)" + ids + R"(,"iteration":100,"formula":{"sFormula":""}})").empty());
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(closingFrames(), 1);

    // The sets are fitted in request order, so the answer holds b's line, with m near -2 and b
    // near 4.
    const auto answer =
        run(4, R"({"fileIDs":)" + ids + R"(,"iteration":20000,"error":1e-9,"index":0,"formula":{"sFormula":"m*x+b"}})");
    // The variables of the last data set fitted, in name order.
    ASSERT_EQ(keysOf(answer), (std::vector<std::string>{"b", "m"}));
    EXPECT_NEAR(answer.get<float>("m"), -2.0f, 0.01f);
    EXPECT_NEAR(answer.get<float>("b"), 4.0f, 0.05f);
    for (const auto& [name, slope] : {std::pair<std::string, float>{"a", 3.0f}, {"b", -2.0f}}) {
        const auto copies = dataSetsNamed(name + " fitting");
        ASSERT_EQ(copies.size(), 1u) << name;
        const int id = copies[0]->getId();
        const auto& binding = diagram->getDataset(id);
        // Each copy is its own y axis and is bound with a live container.
        EXPECT_EQ(binding.yAxisIds, std::to_string(id));
        EXPECT_TRUE(binding.container);
        const auto fitted = stored(id).second;
        ASSERT_EQ(fitted.size(), 10u);
        // Over x 0..9 the fitted line rises by 9 times its slope, which is 27 for a and -18 for b.
        EXPECT_NEAR(fitted[9] - fitted[0], 9.0f * slope, 0.1f) << name;
    }
    // The source set keeps its samples; only the copy holds the fit.
    EXPECT_EQ(stored(a).second, ramp(10, 3.0f, 1.0f));
    EXPECT_EQ(notices(), (std::vector<std::string>{"CalcMathFunction"}));
}

// A set shown over another is analysed as (x, y) pairs, so its interval is read in x rather than
// in time.
TEST_F(SessionAnalysisTest, DataSetsShownOverAnotherAreAnalysedAsPairs)
{
    const auto xs = ramp(10, 0.5f, 0.5f);
    const auto ys = ramp(10, 1.0f, 1.0f);
    // xs runs 0.5..5 and ys runs 1..10. The plain set is shown over time for comparison.
    const auto [x, y] = showPairs(xs, ys);
    const int plain = showDataSet(ramp(10), ramp(10));

    // Every pair lies inside (0, 100); over time the newest sample would stay out.
    const auto average = run(2, R"({"fileIDs":)" + idList({y}) + R"(,"from":{"first":0},"to":{"first":100}})");
    // All ten pairs lie inside (0, 100) in x, so the mean is (1 + … + 10) / 10 = 5.5.
    EXPECT_FLOAT_EQ(average.get<float>("average.value"), 5.5f);

    // Only the data container's evaluation tells of a new data set.
    const auto pressure = run(10, R"({"fileIDs":)" + idList({plain, y}) + R"(,"from":{"first":0},"to":{"first":100}})");
    // One blood-pressure row per set. Only the plain set's evaluation over its own data container
    // pushes a notice.
    EXPECT_EQ(pressure.get_child("bloodPressure").size(), 2u);
    EXPECT_EQ(notices(), (std::vector<std::string>{"newDataSet"}));
}

// The fit of a paired set stores a copy shown over the same x set, and the source's pair channel
// stays as it was.
TEST_F(SessionAnalysisTest, FormulaFitOfPairsGivesAFittedXYCopy)
{
    // y = 2x + 1 over x = 0.5 .. 5, with a little scatter.
    const auto xs = ramp(10, 0.5f, 0.5f);
    std::vector<float> ys;
    for (std::size_t i = 0; i < xs.size(); ++i)
        ys.push_back(2.0f * xs[i] + 1.0f + (i % 2 ? 0.05f : -0.05f));
    const auto [x, y] = showPairs(xs, ys);
    // The virtual channel of y holds the pairs. Its second channel carries the y values of the
    // display.
    const auto sources = diagram->getVirtualChannels(std::vector<int>{y});
    ASSERT_FALSE(sources.empty());
    ASSERT_TRUE(sources.front().container);
    auto sourcePairs = [&] {
        mathcore::MultiChannelDataRange rows;
        sources.front().container->getStore().copyRange(0, sources.front().container->getCount(), rows);
        // Copies count rows of the container's store. An empty vector stands for a container with
        // fewer than two channels.
        return rows.channelCount >= 2 ? std::vector<float>(rows.y[1], rows.y[1] + rows.count) : std::vector<float>();
    };
    const auto shownBefore = sourcePairs();
    ASSERT_EQ(shownBefore.size(), xs.size());

    // The answer gives a near 2 and c near 1, the line y = 2x + 1 the scatter came from.
    const auto answer = run(4, R"({"fileIDs":)" + idList({y}) +
                                   R"(,"iteration":20000,"error":1e-9,"index":0,"formula":{"sFormula":"a*x+c"}})");
    EXPECT_NEAR(answer.get<float>("a"), 2.0f, 0.05f);
    EXPECT_NEAR(answer.get<float>("c"), 1.0f, 0.1f);

    // The copy holds the fitted curve over the pairs' time and is shown over x again.
    const auto copies = dataSetsNamed("y fitting");
    ASSERT_EQ(copies.size(), 1u);
    const int copy = copies[0]->getId();
    const auto [time, fitted] = stored(copy);
    ASSERT_EQ(fitted.size(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i)
        EXPECT_NEAR(fitted[i], 2.0f * xs[i] + 1.0f, 0.1f) << i;
    // The x set names the copy among its y axes, and the copy names x as its x axis, so the copy
    // is drawn over x.
    EXPECT_TRUE(diagram->getDataset(x).hasYAxisId(std::to_string(copy)));
    EXPECT_EQ(diagram->getDataset(copy).xAxisIds, std::to_string(x));
    const auto pairs = diagram->getVirtualChannels(std::vector<int>{copy});
    ASSERT_FALSE(pairs.empty());
    // The copy's pairs come through an x-axis filter container.
    EXPECT_TRUE(std::dynamic_pointer_cast<core::CXAxisFilter>(pairs.front().container));
    EXPECT_EQ(stored(y).second, ys);
    EXPECT_EQ(sourcePairs(), shownBefore);  // the source's display is left as it was
}

// Every listed data set gets its own row and its own newDataSet notice. Listing a set twice gives
// identical rows, which shows the analysis keeps no state between sets.
TEST_F(SessionAnalysisTest, BloodPressureStartsAfreshForEveryDataSet)
{
    // Pumped up to 180, let down by 2 per second while a pulse of 1 Hz rides
    // on it, strongest at 100 (100 samples a second).
    std::vector<float> time, cuff;
    // 7000 samples at 0.01 s cover 70 s. The cuff rises at 90 per second to 180 at t = 2 s, then
    // falls by 2 per second to 44 at t = 70 s.
    for (int i = 0; i < 7000; ++i) {
        const double t = i * 0.01;
        double p = 90.0 * t;
        if (t >= 2.0) {
            p = 180.0 - 2.0 * (t - 2.0);
            const double u = (p - 100.0) / 20.0;
            const double phase = std::fmod(t - 2.0, 1.0);
            // Each second the pulse rises over 0.2 s and falls over 0.8 s. Its height is
            // 6·exp(−u²), with u = (p − 100) / 20, so it is largest when the cuff is at 100.
            p += 6.0 * std::exp(-u * u) * (phase < 0.2 ? phase / 0.2 : 1.0 - (phase - 0.2) / 0.8);
        }
        time.push_back(static_cast<float>(t));
        cuff.push_back(static_cast<float>(p));
    }
    const int measured = showDataSet(time, cuff);
    const int rising = showDataSet(ramp(100), ramp(100));  // no pulse after its peak

    // The measured set is listed twice around the rising ramp, which gives three rows in request
    // order.
    const auto answer = run(10, R"({"fileIDs":)" + idList({measured, rising, measured}) + R"(,"from":{"first":0}})");
    const auto& rows = answer.get_child("bloodPressure");
    ASSERT_EQ(rows.size(), 3u);
    auto row = rows.begin();
    // NaN is written as "nan", which the tree's float reader does not take.
    auto number = [](const ptree& tree, const char* key) { return std::stof(tree.get<std::string>(key)); };
    const float systole = number(row->second, "systole");
    // The expected systole and diastole are checked with a margin of 3.
    EXPECT_NEAR(systole, 116.7f, 3.0f);
    EXPECT_NEAR(number(row->second, "diastole"), 91.9f, 3.0f);
    ++row;
    EXPECT_EQ(row->second.get<int>("id"), rising);
    // The plain ramp never falls after its peak, so all three values come out as NaN.
    for (const char* key : {"systole", "diastole", "pulse"})
        EXPECT_TRUE(std::isnan(number(row->second, key))) << key;
    ++row;
    // The repeated set gives exactly the first row's systole.
    EXPECT_EQ(number(row->second, "systole"), systole);
    // One newDataSet notice per listed set, repeats included.
    EXPECT_EQ(notices(), std::vector<std::string>(3, "newDataSet"));
}

// Each set gets an amplitude spectrum stored as a data set named "Amplitude". All spectra of one
// run go into one new diagram named after the source element plus "FFT".
TEST_F(SessionAnalysisTest, SpectraOfDataSetsMakeOneDiagram)
{
    // A 10 Hz sine with offset 1.5 over one second at 100 Hz, and 64 samples
    // at 32 Hz; each with one sample more, the newest, which the interval
    // leaves out.
    std::vector<float> sine;
    for (int i = 0; i <= 100; ++i)
        sine.push_back(1.5f + std::sin(2.0f * 3.14159265f * 10.0f * 0.01f * i));
    // 101 samples at 0.01 s, of which the interval takes 100. That gives a 1 Hz bin width and 50
    // bins up to 49 Hz.
    const int a = showDataSet(ramp(101, 0.01f), sine);
    // 65 samples at 1/32 s, of which 64 are used. That gives 0.5 Hz bins, 32 of them, up to 15.5
    // Hz.
    const int b = showDataSet(ramp(65, 1.0f / 32.0f), std::vector<float>(65, 1.5f));
    const std::size_t elements = project().getFilesByType(database::kFileVisualElement).size();

    EXPECT_TRUE(run(5, R"({"fileIDs":)" + idList({a, b}) + R"(,"from":{"first":0},"manualoffset":true,"offset":1.5})")
                    .empty());

    const auto spectra = dataSetsNamed("Amplitude");
    ASSERT_EQ(spectra.size(), 2u);
    const auto [frequencies, amplitudes] = stored(spectra[0]->getId());
    // The first spectrum holds 50 bins, and bin 1 lies at 1 Hz.
    ASSERT_EQ(frequencies.size(), 50u);
    EXPECT_FLOAT_EQ(frequencies[1], 1.0f);
    // The offset is taken off: the sine alone, 50 at its frequency.
    EXPECT_NEAR(amplitudes[0], 0.0f, 0.01f);
    // The amplitudes are unscaled sums. A unit sine over 100 samples gives 100·1/2 = 50 in bin 10,
    // and the removed offset leaves bin 0 near 0.
    EXPECT_NEAR(amplitudes[10], 50.0f, 0.1f);
    EXPECT_EQ(spectra[0]->getXUnit(), 25);
    EXPECT_EQ(spectra[0]->getYUnit(), 63);
    // The spectrum's author is the session user, and its color is taken from the source binding.
    EXPECT_EQ(spectra[0]->getAuthor(), session->getUserName());
    EXPECT_EQ(spectra[0]->getColorString(), "#FF112233");

    const auto visuals = project().getFilesByType(database::kFileVisualElement);
    // The run adds exactly one visual element, the last one of that type.
    ASSERT_EQ(visuals.size(), elements + 1);
    auto fft = std::dynamic_pointer_cast<database::CVisualElement>(visuals.back());
    ASSERT_TRUE(fft);
    EXPECT_EQ(fft->getElementName(), "curvesFFT");
    EXPECT_EQ(fft->getType(), database::kElementDiagram);
    ASSERT_EQ(fft->getDatasets().size(), 2u);
    EXPECT_EQ(fft->getDatasets()[0].fileId, spectra[0]->getId());
    // The first binding refers to the stored spectrum, and the second is bound with a live
    // container.
    EXPECT_TRUE(fft->getDatasets()[1].container);
    // The x axis spans the second spectrum: 0 .. 15.5 Hz.
    EXPECT_FLOAT_EQ(fft->getXAxis().min, 0.0f);
    // The axis runs 0 to 15.5 Hz, the range of the last spectrum, not 0 to 49 Hz.
    EXPECT_FLOAT_EQ(fft->getXAxis().max, 15.5f);
    EXPECT_EQ(fft->getXAxis().quantity, "F");
    EXPECT_EQ(notices(), (std::vector<std::string>{"newDataSet"}));

    // Without a manual offset each data set's mean is taken off.
    run(5, R"({"fileIDs":)" + idList({a}) + R"(,"from":{"first":0},"offset":7})");
    // Without manualoffset the set's mean is removed and the given offset of 7 is ignored, so bin
    // 0 stays near 0.
    EXPECT_NEAR(stored(dataSetsNamed("Amplitude").back()->getId()).second[0], 0.0f, 0.01f);
    run(5, R"({"fileIDs":)" + idList({a}) + R"(,"from":{"first":0},"manualoffset":true})");
    // With manualoffset but no offset, nothing is removed, so bin 0 holds 100·1.5 = 150.
    EXPECT_NEAR(stored(dataSetsNamed("Amplitude").back()->getId()).second[0], 150.0f, 0.05f);
}

// Kind 11 switches containers to spectrum mode, reports in its answer the ids it could not switch,
// and sends no closing frame.
TEST_F(SessionAnalysisTest, SpectrumModeNamesWhatItCannotSwitch)
{
    // "dataset5" switches. "abc" and "channel1X" are each named in the reason, followed by a
    // comma.
    const auto answer = run(11, R"({"containerID":["dataset5","abc","channel1X"],"needed":true})");
    EXPECT_EQ(answer.get<std::string>("error"), "true");
    EXPECT_EQ(answer.get<std::string>("reason"), "could not cast DeviceContainerabc,channel1X,");
    // Switching the mode off for a container it accepts answers with an empty tree.
    EXPECT_TRUE(run(11, R"({"containerID":["dataset5"],"needed":false})").empty());
    EXPECT_TRUE(endpoint.sent().empty());  // no closing frame for this kind
}

// onScopeAnalysis pushes the results as one hand-formatted JSON text with code 36 and kind 6.
TEST_F(SessionAnalysisTest, ScopeResultsGoToEveryConnectionAsOneText)
{
    session->onScopeAnalysis("channel5SIM", 1, "[[0,1],[50,2]]",
                             {50.0f, std::numeric_limits<float>::infinity(), 2.5f, 0.75f, kNaN});
    const auto frames = pushes();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 36);
    EXPECT_EQ(frames[0].kind, 6);
    // Finite numbers are written with six decimals, and the infinite period is written as the
    // quoted string "inf". The spectrum text is inserted unchanged, and the container id comes
    // last.
    EXPECT_EQ(frames[0].payload, "{\n\"frequency\":50.000000,\n\"period\":\"inf\",\n\"peak_peak\":2.500000,"
                                 "\"eff\":0.750000,\"offset\":\"inf\",\n\"channel\":1,\n\"spectrum\":[[0,1],[50,2]],"
                                 "\n\"containerid\":\"channel5SIM\"}");
    // The written text must still parse as JSON.
    EXPECT_NO_THROW(testsupport::parseJson(frames[0].payload));
}

}  // namespace
