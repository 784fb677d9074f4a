// Formula evaluations per second for typical calculated channels, through the
// engine one row per calculate(), through its batch evaluation, through
// muparser (one row per Eval), and as the same expression written in C++.
// Every variant reports x_compiled: its time per row over that of the C++
// expression, measured in the same run. (muparser's bulk mode is left out: it
// spreads rows over OpenMP threads, which a per-row cost cannot show.)
#include "mathcore/MathCore.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>
#include <muParser.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Every variant evaluates the same number of rows per iteration, so their per-row times compare
// directly.
constexpr std::size_t kRows = 4096;  // rows per iteration
// Used by the C++ expressions and given to muparser as PI, so those variants compute with the same
// constant.
constexpr float kPi = 3.14159274f;

using Columns = std::vector<std::vector<float>>;

// Column v of the inputs is bound to variables[v], so the order of variables must match the order
// the compiled lambda reads c[0], c[1], ....
struct Formula {
    const char* name;
    const char* text;
    std::vector<const char*> variables;
    // The same expression over the columns, as compiled C++.
    std::function<void(const Columns&, float*)> compiled;
};

// The per-row lambda becomes a loop that writes kRows results; out must hold at least kRows
// floats.
template <class F>
std::function<void(const Columns&, float*)> rows(F f)
{
    return [f](const Columns& c, float* out) {
        for (std::size_t i = 0; i < kRows; ++i)
            out[i] = f(c, i);
    };
}

const std::vector<Formula>& formulas()
{
    static const std::vector<Formula> all = {
        {"force/mass", "force / mass", {"force", "mass"},
         rows([](const Columns& c, std::size_t i) { return c[0][i] / c[1][i]; })},
        {"sqrt(x^2+y^2)", "sqrt(x^2 + y^2)", {"x", "y"},
         rows([](const Columns& c, std::size_t i) { return std::sqrt(c[0][i] * c[0][i] + c[1][i] * c[1][i]); })},
        {"U*I", "U * I", {"U", "I"}, rows([](const Columns& c, std::size_t i) { return c[0][i] * c[1][i]; })},
        {"a*sin(2*PI*f*time)+b", "a*sin(2*PI*f*time)+b", {"a", "f", "time", "b"},
         rows([](const Columns& c, std::size_t i) {
             return c[0][i] * std::sin(2 * kPi * c[1][i] * c[2][i]) + c[3][i];
         })},
    };
    return all;
}

Columns inputs(const Formula& formula)
{
    // Every value lies between 0.5 and 0.5 + 96 × 0.125 = 12.5, so force/mass never divides by
    // zero. The stride (v + 3) gives each variable a different column. For example, v = 1 and i =
    // 10 give (40 + 1) % 97 = 41, so 0.5 + 5.125 = 5.625.
    Columns columns(formula.variables.size(), std::vector<float>(kRows));
    for (std::size_t v = 0; v < columns.size(); ++v)
        for (std::size_t i = 0; i < kRows; ++i)
            columns[v][i] = 0.5f + float((i * (v + 3) + v) % 97) * 0.125f;
    return columns;
}

// Seconds per row of the compiled expression: the fastest of several runs.
double compiledSecondsPerRow(const Formula& formula)
{
    // Cached by formula name, so the baseline is measured once per process and shared by all four
    // variants of a formula.
    static std::map<std::string, double> measured;
    const auto known = measured.find(formula.name);
    if (known != measured.end())
        return known->second;
    const Columns columns = inputs(formula);
    std::vector<float> out(kRows);
    double best = 1e9;
    for (int run = 0; run < 20; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int repeat = 0; repeat < 50; ++repeat) {
            formula.compiled(columns, out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        // The best of 20 runs of 50 passes. For example, 50 passes in 2.048 ms give 2.048e-3 / (50
        // × 4096) = 1e-8 s per row.
        best = std::min(best, benchsupport::seconds(std::chrono::steady_clock::now() - start) / (50.0 * kRows));
    }
    return measured[formula.name] = best;
}

// Runs body once per iteration and reports rows per second and the ratio.
template <class Body>
void measure(benchmark::State& state, const Formula& formula, Body body)
{
    // The baseline is taken before start, so its measurement is not in the timed span.
    const double baseline = compiledSecondsPerRow(formula);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        body();
    const double elapsed = benchsupport::seconds(std::chrono::steady_clock::now() - start);
    const double rowsDone = double(state.iterations()) * kRows;
    state.SetItemsProcessed(int64_t(rowsDone));
    // For example, 40 ns per row against a 10 ns baseline gives 4; the compiled variant itself
    // lands near 1.
    state.counters["x_compiled"] = elapsed / rowsDone / baseline;
}

void compiled(benchmark::State& state, const Formula& formula)
{
    const Columns columns = inputs(formula);
    std::vector<float> out(kRows);
    measure(state, formula, [&] {
        formula.compiled(columns, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    });
}

void engineCalculate(benchmark::State& state, const Formula& formula)
{
    const Columns columns = inputs(formula);
    mathcore::CMathCore engine;
    engine.setFormula(formula.text);
    mathcore::CMathCore::Variables variables;
    engine.getVariables(variables);
    std::vector<float*> cells;
    for (const char* name : formula.variables)
        cells.push_back(variables.at(name).get());
    std::vector<float> out(kRows);
    measure(state, formula, [&] {
        for (std::size_t i = 0; i < kRows; ++i) {
            // All cells of a row are written before calculate reads them.
            for (std::size_t v = 0; v < cells.size(); ++v)
                *cells[v] = columns[v][i];
            out[i] = engine.calculate();
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    });
}

void engineRows(benchmark::State& state, const Formula& formula)
{
    const Columns columns = inputs(formula);
    mathcore::CMathCore engine;
    engine.setFormula(formula.text);
    std::map<std::string, const float*> columnOf;
    for (std::size_t v = 0; v < columns.size(); ++v)
        columnOf[formula.variables[v]] = columns[v].data();
    std::vector<float> out(kRows);
    measure(state, formula, [&] {
        // The engine gets each column by variable name and the row count in a single call.
        engine.calculateRows(columnOf, kRows, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    });
}

void muparserEval(benchmark::State& state, const Formula& formula)
{
    const Columns columns = inputs(formula);
    // muparser's variables are doubles, so each float is widened per row and the result narrowed
    // back.
    std::vector<double> values(formula.variables.size());
    mu::Parser parser;
    for (std::size_t v = 0; v < values.size(); ++v)
        parser.DefineVar(formula.variables[v], &values[v]);
    parser.DefineConst("PI", kPi);
    // PI is defined before SetExpr, so the expression can use it.
    parser.SetExpr(formula.text);
    std::vector<float> out(kRows);
    measure(state, formula, [&] {
        for (std::size_t i = 0; i < kRows; ++i) {
            for (std::size_t v = 0; v < values.size(); ++v)
                values[v] = columns[v][i];
            out[i] = float(parser.Eval());
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    });
}

const bool kRegistered = [] {
    // Each formula gets one benchmark per variant, named like "Formula/U*I/engine_rows",
    // registered during static initialisation through kRegistered.
    const std::pair<const char*, void (*)(benchmark::State&, const Formula&)> variants[] = {
        {"compiled", compiled},       {"engine_calculate", engineCalculate}, {"engine_rows", engineRows},
        {"muparser_eval", muparserEval},
    };
    for (const Formula& formula : formulas())
        for (const auto& [variant, run] : variants)
            benchmark::RegisterBenchmark((std::string("Formula/") + formula.name + "/" + variant).c_str(), run,
                                         formula);
    return true;
}();

}  // namespace
