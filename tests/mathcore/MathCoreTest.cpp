/*
 * Exercises CMathCore, which parses a formula text with setFormula and then evaluates it. Through
 * getVariables the engine hands out one pointer per variable name, and calculate reads the current
 * value behind each pointer, so a caller sets the formula, takes the pointers, writes values and
 * then calculates. A formula that cannot be read throws std::invalid_argument and leaves any
 * earlier formula in place. calculateRows is checked against the same formula evaluated row by row
 * with calculate. The exported function catalogue and the built-in variable names are compared
 * with fixed expected text.
 */
#include "mathcore/MathCore.h"

#include "tests/mathcore/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

using mathcore::CMathCore;

namespace {

// This is pi rounded to float, so sin(kPi / 2) and PI*2+PI land within the tolerance used below.
const float kPi = 3.14159274f;
using mathcore::testing::kInf;
using mathcore::testing::kNaN;

// The tests compare this list with keys taken from a std::map, so they rely on Variables iterating
// in that same sorted order.
std::vector<std::string> variableNames(const CMathCore& engine)
{
    CMathCore::Variables variables;
    engine.getVariables(variables);
    std::vector<std::string> names;
    for (const auto& entry : variables)
        names.push_back(entry.first);
    return names;
}

// Sets the formula, feeds the named variables and evaluates once.
float evaluate(CMathCore& engine, const std::string& formula, const std::map<std::string, float>& values = {})
{
    engine.setFormula(formula);
    CMathCore::Variables variables;
    engine.getVariables(variables);
    // The count check comes first so that operator[] is never used on a name the engine did not
    // create, because that would yield a pointer this helper then writes through.
    for (const auto& [name, value] : values) {
        EXPECT_EQ(variables.count(name), 1u) << formula << ": no variable " << name;
        if (variables.count(name))
            *variables[name] = value;
    }
    return engine.calculate();
}

struct Case {
    const char* formula;
    std::map<std::string, float> values;
    float expected;
};

TEST(MathCoreTest, EvaluatesTheTableOfFormulas)
{
    // Worked examples of the levels: 2*5%3 is 2*(5%3) = 4 because % binds tighter than *, 7%4/2 is
    // 7%(4/2) = 1, and 2^3^2 is (2^3)^2 = 64. The factorial of 34.9 truncates to 34!, which is
    // about 2.95e38 and still below the float maximum, while 35! goes past it and gives infinity.
    const Case cases[] = {
        // Operator levels, loosest to tightest + - * % / ^, all grouping from the left.
        {"2+3*4", {}, 14},
        {"2*3+4", {}, 10},
        {"10-4-3", {}, 3},
        {"10-4+3", {}, 9},
        {"8/4/2", {}, 1},
        {"2^3^2", {}, 64},
        {"2*5%3", {}, 4},
        {"7%4/2", {}, 1},
        // Signs.
        {"-2^2", {}, -4},
        {"3*-2", {}, -6},
        {"5-2*-3", {}, 11},
        {"2/-4", {}, -0.5f},
        {"-(1+2)", {}, -3},
        {"-a+b", {{"a", 2}, {"b", 5}}, 3},
        {"2^-1", {}, 0.5f},
        {"+4", {}, 4},
        // Brackets, everywhere.
        {"((1+2))*2", {}, 6},
        {"2*(3)", {}, 6},
        {"sin((a))", {{"a", kPi / 2}}, 1},
        // Calls, constants and literals.
        {"sin(0)+cos(0)", {}, 1},
        {"log(8,2)", {}, 3},
        {"log10(1000)", {}, 3},
        {"log10(100)*2", {}, 4},
        {"xsqrty(27,3)", {}, 3},
        {"sqrt(x^2 + y^2)", {{"x", 3}, {"y", 4}}, 5},
        {"exp(0)+ln(1)+tan(0)", {}, 1},
        {"PI*2+PI", {}, 3 * kPi},
        {"1e3+1", {}, 1001},
        {"1e-3", {}, 0.001f},
        {"2.5E+1", {}, 25},
        // Names are identifiers: operation names inside them stay part of the name.
        {"cost*2", {{"cost", 3}}, 6},
        {"tank + absorbance - exponent", {{"tank", 1}, {"absorbance", 2}, {"exponent", 4}}, -1},
        {"time*2+index", {{"time", 1.5f}, {"index", 7}}, 10},
        // A single operand is the value.
        {"x", {{"x", 7}}, 7},
        {"5", {}, 5},
        {"(((y)))", {{"y", -2}}, -2},
        // Remainder: truncated operands, sign of the dividend.
        {"-7%2", {}, -1},
        {"7.9%2.5", {}, 1},
        // Factorial of the truncated argument, in single precision.
        {"fac(3.9)", {}, 6},
        {"fac(-2)", {}, 1},
        {"fac(-0.5)", {}, 1},
        {"fac(0)", {}, 1},
        {"fac(12)", {}, 479001600.0f},
        {"fac(13)", {}, 6227020800.0f},
        {"fac(17)", {}, 355687428096000.0f},
        {"fac(20)", {}, 2432902008176640000.0f},
        {"fac(33)", {}, 8.68331761881189e36f},
        {"fac(34.9)", {}, 2.9523279903960414e38f},
        {"fac(35)", {}, kInf},
        {"fac(1e9)", {}, kInf},
        {"fac(2147483520)", {}, kInf},  // the largest float below 2^31
        {"fac(-2147483648)", {}, 1},
        // Division by zero is IEEE.
        {"a/0", {{"a", 1}}, kInf},
        {"-1/0", {}, -kInf},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh engine, so no running sum and no fed value carries over into the
        // next case.
        CMathCore engine;
        const float result = evaluate(engine, c.formula, c.values);
        // An infinite expected value must be compared exactly, because the tolerance would itself
        // be infinite and inf - inf gives NaN, which fails EXPECT_NEAR.
        if (std::isinf(c.expected))
            EXPECT_EQ(result, c.expected) << c.formula;
        else
            EXPECT_NEAR(result, c.expected, std::fabs(c.expected) * 1e-6f + 1e-6f) << c.formula;
    }
}

// A name is every operand text that is no number: any run of characters but
// the operators, brackets, comma and white space.
TEST(MathCoreTest, NamesAreRunsOfEveryCharacterButOperatorsBracketsCommasAndSpaces)
{
    struct NameCase {
        const char* formula;
        std::map<std::string, float> values;  // every variable of the formula
        float expected;
    };
    // Worked example: in abs({-1}), the '-' ends the name "{" and starts "1}", so the value is
    // abs(1 - 3) = 2. In 1e3+1e, the "1e" is no complete number and therefore counts as a name.
    // PI*Hz has no variables and gives 0 because no rate has been set.
    const NameCase cases[] = {
        {"{5.0.0}*2", {{"{5.0.0}", 3}}, 6},
        {"{12.3.1}*2", {{"{12.3.1}", 4}}, 8},
        {"U[V]*I[A]", {{"U[V]", 2}, {"I[A]", 3}}, 6},
        {"a&b+1", {{"a&b", 2}}, 3},
        {"#1+$x:y-x'", {{"#1", 1}, {"$x:y", 2}, {"x'", 4}}, -1},
        {"{1}/[2]-{3}", {{"{1}", 9}, {"[2]", 6}, {"{3}", 4}}, -2.5f},
        {"TÂ°" "C*2", {{"TÂ°" "C", 5}}, 10},
        {"5.0.0+x.y", {{"5.0.0", 1}, {"x.y", 2}}, 3},  // not a number, so a name
        // Spaces around names are no part of them.
        {" a + b ", {{"a", 1}, {"b", 2}}, 3},
        {"\t{x}\n*\r2", {{"{x}", 3}}, 6},
        // Function names inside names stay part of the name; a call needs '(' right after the name.
        {"cost*2", {{"cost", 3}}, 6},
        {"sin(x)+cosx", {{"x", 0}, {"cosx", 2}}, 2},
        {"log10(x)+xsqrty2", {{"x", 100}, {"xsqrty2", 1}}, 3},
        // An operator ends a name.
        {"abs({-1})", {{"{", 1}, {"1}", 3}}, 2},
        {"time*2+index", {{"time", 1}, {"index", 2}}, 4},
        {"a*a", {{"a", 3}}, 9},
        {"1e3+1e", {{"1e", 1}}, 1001},
        {"PI*Hz", {}, 0},
    };
    for (const NameCase& c : cases) {
        CMathCore engine;
        EXPECT_NEAR(evaluate(engine, c.formula, c.values), c.expected, 1e-5f) << c.formula;
        std::vector<std::string> expectedNames;
        for (const auto& entry : c.values)
            expectedNames.push_back(entry.first);
        // Comparing the whole list also shows that no extra names were created from spaces,
        // function names or constants.
        EXPECT_EQ(variableNames(engine), expectedNames) << c.formula;
    }
}

TEST(MathCoreTest, UndefinedResultsAreNaN)
{
    // The cases give NaN for a remainder whose divisor is zero or truncates to zero (0.5), for
    // non-finite operands, for 3e9 % 2, and for factorial arguments outside the int32 range, such
    // as 2147483648 and -3e9.
    for (const char* formula : {"5%0", "5%0.5", "nan%2", "3e9%2", "7%inf", "0/0", "fac(nan)", "fac(inf)", "fac(-inf)",
                                "fac(2147483648)", "fac(-3e9)"}) {
        CMathCore engine;
        EXPECT_TRUE(std::isnan(evaluate(engine, formula))) << formula;
    }
    CMathCore engine;
    // With no formula set, calculate yields NaN.
    EXPECT_TRUE(std::isnan(engine.calculate()));
    EXPECT_FALSE(engine.hasFormula());
}

TEST(MathCoreTest, AbsOfNegativeZeroIsPositiveZero)
{
    CMathCore engine;
    const float result = evaluate(engine, "abs(a)", {{"a", -0.0f}});
    // Equality alone cannot tell -0 from +0, so the sign bit is checked as well.
    EXPECT_EQ(result, 0.0f);
    EXPECT_FALSE(std::signbit(result));
}

TEST(MathCoreTest, DivisionByZeroWritesNoCell)
{
    CMathCore engine;
    engine.setFormula("a/b");
    CMathCore::Variables variables;
    engine.getVariables(variables);
    *variables["a"] = 1;
    EXPECT_EQ(engine.calculate(), kInf);
    // The variable b was never fed and still reads 0 after a division by it, and a second
    // calculation gives the same infinity.
    EXPECT_EQ(*variables["b"], 0.0f);
    EXPECT_EQ(engine.calculate(), kInf);
}

TEST(MathCoreTest, CollectsEachVariableOnce)
{
    CMathCore engine;
    engine.setFormula("a+b");
    EXPECT_EQ(variableNames(engine), (std::vector<std::string>{"a", "b"}));
    // A repeated name yields one variable, surrounding spaces are trimmed, and PI and Hz are not
    // listed as variables.
    engine.setFormula("a*a");
    EXPECT_EQ(variableNames(engine), (std::vector<std::string>{"a"}));
    engine.setFormula(" first +  second ");
    EXPECT_EQ(variableNames(engine), (std::vector<std::string>{"first", "second"}));
    engine.setFormula("PI*Hz*2");
    EXPECT_TRUE(variableNames(engine).empty());
}

TEST(MathCoreTest, CellsFeedEveryEvaluationUntilTheNextFormula)
{
    CMathCore engine;
    engine.setFormula("a*2+c");
    CMathCore::Variables variables;
    engine.getVariables(variables);
    *variables["a"] = 3;
    EXPECT_EQ(engine.calculate(), 6);  // c, never fed, reads 0
    *variables["a"] = 4;
    EXPECT_EQ(engine.calculate(), 8);

    // After a new formula, writing through the map taken for the earlier formula does not reach
    // the new one: its own a still reads 0.
    engine.setFormula("a");
    *variables["a"] = 9;  // a cell of the earlier formula
    EXPECT_EQ(engine.calculate(), 0);
}

TEST(MathCoreTest, SumKeepsARunningTotalUntilReset)
{
    CMathCore engine;
    engine.setFormula("sum(a)");
    CMathCore::Variables variables;
    engine.getVariables(variables);
    for (const auto& [value, total] : std::vector<std::pair<float, float>>{{2, 2}, {3, 5}, {4, 9}}) {
        *variables["a"] = value;
        EXPECT_EQ(engine.calculate(), total);
    }
    // The sum totals run 2, 5 and 9 across calls. initConstants clears the total, so the next call
    // starts again from 1.
    engine.initConstants();
    *variables["a"] = 1;
    EXPECT_EQ(engine.calculate(), 1);
}

TEST(MathCoreTest, HzIsTheRateSetAndSurvivesANewFormula)
{
    CMathCore engine;
    engine.setHz(25);  // no formula used Hz yet: nothing to set
    EXPECT_EQ(evaluate(engine, "Hz*2"), 0);
    // Once the formula uses Hz, setHz takes effect: 50 * 2 = 100. The next formula keeps that
    // rate, giving 50 + 1 = 51.
    engine.setHz(50);
    EXPECT_EQ(engine.calculate(), 100);
    EXPECT_EQ(evaluate(engine, "Hz+1"), 51);
}

TEST(MathCoreTest, RefusesFormulasThatCannotBeRead)
{
    const char* refused[] = {"",       "   ",     "(1+2",  "1+2)",     "1+",        "*2",       "2 3",
                             "foo(2)", "x(2)",    "log(8)", "sin(1,2)", "sin",       "sin 2",    "a $ b",
                             "()",     "2*(3+)",  "log(,2)", "1e-",     "time(1)",   "sum(1,2)", "((a)",
                             // A call needs its '(' right after the name; a function's name is no variable.
                             "sin (0)", "cost(2)", "{a}(2)", "PI(2)", "cos*2", "a (b)", "{a} {b}",
                             // Control characters are no part of a name.
                             "a\x01" "b", "a\x7f"};
    // Each refused text must throw and must leave the engine with no formula. The list includes
    // wrong argument counts, such as log(8) and sum(1,2), and calls on names that are not
    // functions, such as time(1) and x(2).
    for (const char* formula : refused) {
        CMathCore engine;
        EXPECT_THROW(engine.setFormula(formula), std::invalid_argument) << formula;
        EXPECT_FALSE(engine.hasFormula()) << formula;
    }
    CMathCore engine;
    engine.setFormula("a+1");
    EXPECT_THROW(engine.setFormula("a+"), std::invalid_argument);
    // Here a is still 0, so the kept formula a+1 gives 1.
    EXPECT_EQ(engine.calculate(), 1);  // the earlier formula stays
}

TEST(MathCoreTest, BoundsLengthAndNesting)
{
    CMathCore engine;
    std::string longest(2047, 'a');
    // The formula is "a+", a 2047-character name, "+a", then ones padding up to 4096 characters,
    // which is accepted, while 4097 characters is refused.
    longest = "a+" + longest + "+a";
    longest.resize(4096, '1');
    EXPECT_NO_THROW(engine.setFormula(longest));
    EXPECT_THROW(engine.setFormula(longest + "1"), std::invalid_argument);

    // Sixty-four nested brackets are accepted and a sixty-fifth is refused. Two hundred leading
    // minus signs and one hundred nested sin calls are refused too.
    const std::string deep = std::string(64, '(') + "1" + std::string(64, ')');
    EXPECT_EQ(evaluate(engine, deep), 1);
    EXPECT_THROW(engine.setFormula("(" + deep + ")"), std::invalid_argument);
    EXPECT_THROW(engine.setFormula(std::string(200, '-') + "1"), std::invalid_argument);
    std::string calls;
    for (int i = 0; i < 100; ++i)
        calls = "sin(" + calls + "1)";
    EXPECT_THROW(engine.setFormula(calls), std::invalid_argument);
}

TEST(MathCoreTest, RowsEvaluateAsSingleCalculations)
{
    const char* formulas[] = {"a*sin(2*PI*f*time)+b", "sum(a)-b/time", "x%3+fac(x)^0.5", "a", "7", "-b"};
    const std::size_t count = 600;  // more than one run of rows
    std::vector<float> a(count), time(count), x(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Here a cycles through -1 to 3 in steps of 0.25 (i % 17 gives 0 to 16), and x cycles
        // through 0 to 10.
        a[i] = float(i % 17) * 0.25f - 1.0f;
        time[i] = float(i) * 0.01f;
        x[i] = float(i % 11);
    }
    for (const char* formula : formulas) {
        CMathCore rows, single;
        rows.setFormula(formula);
        single.setFormula(formula);
        CMathCore::Variables rowCells, singleCells;
        rows.getVariables(rowCells);
        single.getVariables(singleCells);
        // The names b and f are fed through their cells in both engines and are never passed as
        // columns.
        for (auto* cells : {&rowCells, &singleCells}) {
            if (cells->count("b"))
                *(*cells)["b"] = 2.5f;  // fed by its cell, not by a column
            if (cells->count("f"))
                *(*cells)["f"] = 3;
        }
        std::vector<float> out(count);
        rows.calculateRows({{"a", a.data()}, {"time", time.data()}, {"x", x.data()}}, count, out.data());
        for (std::size_t i = 0; i < count; ++i) {
            // The single engine gets the columns row by row in the same order, so its sum(a) total
            // advances the same way as in the batch.
            for (const auto& [name, column] : std::map<std::string, const float*>{
                     {"a", a.data()}, {"time", time.data()}, {"x", x.data()}})
                if (singleCells.count(name))
                    *singleCells[name] = column[i];
            const float expected = single.calculate();
            // NaN never compares equal, so a NaN expected value is matched with isnan.
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(out[i])) << formula << " row " << i;
            else
                ASSERT_FLOAT_EQ(out[i], expected) << formula << " row " << i;
        }
    }
    CMathCore empty;
    std::vector<float> out(3, 1.0f);
    // The output starts at 1, so the NaN values show that an engine without a formula writes to
    // each row.
    empty.calculateRows({}, out.size(), out.data());
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[2]));
}

TEST(MathCoreTest, ExportsTheCatalogueInByteOrder)
{
    const CMathCore engine;
    const auto catalogue = engine.getFunctionCatalogue();
    const auto& functions = catalogue.get_child("functions");
    std::vector<std::string> texts;
    // The functions child is an array, so every item has an empty key, and each item lists its
    // keys in the fixed order checked here.
    for (const auto& item : functions) {
        EXPECT_EQ(item.first, "");
        std::vector<std::string> keys;
        for (const auto& key : item.second)
            keys.push_back(key.first);
        EXPECT_EQ(keys, (std::vector<std::string>{"text", "render", "html", "kind", "js"}));
        texts.push_back(item.second.get<std::string>("text"));
    }
    // The texts follow byte order, so punctuation (0x25 to 0x2F) comes before the capitals in Hz
    // and PI, then '^' (0x5E), then lowercase, with log before log10 as its prefix.
    EXPECT_EQ(texts, (std::vector<std::string>{"%",   "(",   ")",     "*",   "+",    "-",   "/",      "Hz",
                                               "PI",  "^",   "abs",   "cos", "exp",  "fac", "index",  "ln",
                                               "log", "log10", "sin", "sqrt", "sum", "tan", "time",   "xsqrty"}));
    auto object = [&](const std::string& text) {
        for (const auto& item : functions)
            if (item.second.get<std::string>("text") == text)
                return item.second;
        // An unknown text yields an empty tree, so the get calls below would throw for it.
        return boost::property_tree::ptree();
    };
    const auto pi = object("PI");
    EXPECT_EQ(pi.get<std::string>("render"), "");
    EXPECT_EQ(pi.get<std::string>("html"), "&pi;");
    EXPECT_EQ(pi.get<std::string>("kind"), "1");
    EXPECT_EQ(pi.get<std::string>("js"), "Math.PI");
    EXPECT_EQ(object("ln").get<std::string>("js"), "Math.log(");
    EXPECT_EQ(object("log").get<std::string>("render"), "log(_1,_2)");
    EXPECT_EQ(object("sum").get<std::string>("html"), "&Sigma;");
    EXPECT_EQ(object("time").get<std::string>("kind"), "3");
    EXPECT_EQ(object("xsqrty").get<std::string>("html"),
              "<sup>x</sup>\xE2\x88\x9A<span style='text-decoration: overline;'>y</span>");
}

TEST(MathCoreTest, BuiltInVariablesAreIndexAndTime)
{
    // A fresh engine reports exactly two built-in names, and the test checks the kind and render
    // fields taken from the exported metadata.
    const auto names = CMathCore().getVariableNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.begin()->first, "index");
    EXPECT_EQ(names.at("index").kind, 3);
    EXPECT_EQ(names.at("time").render, "0");
}

}  // namespace
