#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace mathcore {

// One item of the formula vocabulary, with the texts the formula editor shows.
struct FunctionEntry {
    std::string text;
    std::string render;
    std::string html;
    int kind = 0;  // 0 operator or function, 1 constant, 2 bracket, 3 variable
    std::string js;
    int stateOperand = -1;
};

// The formula engine: compiles a formula text once and evaluates it per
// sample over float cells the caller writes the variables into. Not safe for
// concurrent use; each user serialises its calls.
//
// The language: numbers (2, 1.5, 1e-3, nan, inf); names, which are runs of
// every character but the operators, brackets, comma, white space and control
// characters ({12.3.1}, U[V], a&b, cost), where PI and Hz are constants and
// every other name, "time" and "index" included, is a variable; calls of the
// catalogue's functions, whose name is directly followed by '(' (the names of
// functions are no variables), with two arguments for log and xsqrty and one
// for the rest; brackets; and the operators + - * % / ^, loosest to tightest,
// each grouping from the left. Spaces between these are ignored. A sign
// before an operand covers the powers after it: -2^2 is -4, 3*-2 is -6.
// Division by zero is IEEE; % of operands outside the int range or by 0 is
// NaN; fac(b) is n! of b truncated (inf from 35 on, NaN outside the int range).
class CMathCore {
public:
    using Cell = std::shared_ptr<float>;
    using Variables = std::map<std::string, Cell>;

    CMathCore();
    virtual ~CMathCore();

    // Parses and compiles; throws std::invalid_argument with a clear text for
    // a formula that cannot be parsed or is too long or too deeply nested.
    // The variables come back fresh (0). A refused formula leaves the
    // engine as it was.
    void setFormula(std::string formula);
    bool hasFormula() const;
    // PI, and every running total of sum() back to 0.
    void initConstants();
    void setHz(float rate);
    // NaN before a successful setFormula.
    float calculate();
    // Replaces out's content by the formula's variables; the cells are the engine's own.
    void getVariables(Variables& out) const;
    // The built-in variables ("index", "time").
    std::map<std::string, FunctionEntry> getVariableNames() const;
    // {"functions": [{"text", "render", "html", "kind", "js"}, ...]} in catalogue order.
    boost::property_tree::ptree getFunctionCatalogue() const;

    // Evaluates the formula for `count` rows at once, each step over a run of
    // rows: columns maps variable names to arrays of count values; a variable
    // not named there reads its cell. Running totals of sum() advance row by
    // row as with calculate(). out (count values) must not overlap a column.
    // NaN rows before a successful setFormula.
    void calculateRows(const std::map<std::string, const float*>& columns, std::size_t count, float* out);

private:
    friend class FormulaCompiler;
    struct Program;

    std::map<std::string, FunctionEntry> m_catalogue;
    std::map<std::string, int> m_operations;  // function names to their operation
    Variables m_constants;                    // Hz once used; kept across formulas
    std::unique_ptr<Program> m_program;
    std::string m_formula;
};

}  // namespace mathcore
