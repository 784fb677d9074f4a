/*
 * Compiles a formula text into a flat list of steps and evaluates it, either one sample at a time
 * or over arrays of rows. The tokeniser splits the text, and FormulaCompiler parses it by
 * recursive descent into a Program whose steps refer to float cells held by shared pointers.
 * bind() then fixes each step's operand and result addresses. calculate() walks the steps in order
 * for each sample, while calculateRows() runs each step over chunks of rows and spreads scalars
 * into scratch rows. The Hz cell lives in the engine and outlives formulas; variables, literals
 * and sum() totals belong to each compiled Program.
 */
#include "mathcore/MathCore.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace mathcore {
namespace {

// setFormula() refuses longer texts before tokenising them.
constexpr std::size_t kMaxFormulaLength = 4096;
// Bounds the compiler's recursion: each bracket, call and leading sign adds one level, and enter()
// throws once the depth passes this value.
constexpr int kMaxNesting = 64;
// Rows a batch evaluation runs each step over before it moves to the next chunk.
constexpr std::size_t kChunk = 256;

// The float nearest to pi; the name PI compiles straight to a literal with this value.
const float kPi = 3.14159274f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The order matters: Program::usesLeft() treats every value up to Pow as a two-operand operator,
// and the values are stored as ints in the operation map and cast back in call().
enum class Op : std::uint8_t { Add, Sub, Mul, Mod, Div, Pow, Abs, Cos, Exp, Fac, Ln, Log, Log10, Sin, Sqrt, Sum, Tan, XsqrtY, Square };

// One built-in vocabulary entry; hasOp says whether op means anything, since rows without an
// operation still fill op with Add.
struct CatalogueRow {
    const char* text;
    const char* render;
    const char* html;
    int kind;
    const char* js;
    bool hasOp;
    Op op;
};

// In byte order of the names; kind 0 rows carry their operation.
const CatalogueRow kCatalogue[] = {
    {"%", "_1%_2", "%", 0, "%", true, Op::Mod},
    {"(", "", "(", 2, "(", false, Op::Add},
    {")", "", ")", 2, ")", false, Op::Add},
    {"*", "_1*_2", "*", 0, "*", true, Op::Mul},
    {"+", "_1+_2", "+", 0, "+", true, Op::Add},
    {"-", "_1-_2", "-", 0, "-", true, Op::Sub},
    {"/", "_1/_2", "/", 0, "/", true, Op::Div},
    {"Hz", "", "Hz", 1, "2", false, Op::Add},
    {"PI", "", "&pi;", 1, "Math.PI", false, Op::Add},
    {"^", "_1^_2", "x<sup>y</sup>", 0, "^", true, Op::Pow},
    {"abs", "(_1)", "abs", 0, "Math.abs(", true, Op::Abs},
    {"cos", "(_1)", "cos", 0, "Math.cos(", true, Op::Cos},
    {"exp", "(_1)", "e<sup>y</sup>", 0, "Math.exp(", true, Op::Exp},
    {"fac", "(_1)", "fac", 0, "fac(", true, Op::Fac},
    {"index", "1", "index", 3, "2", false, Op::Add},
    {"ln", "(_1)", "ln", 0, "Math.log(", true, Op::Ln},
    {"log", "log(_1,_2)", "log<sub>x</sub>", 0, "Math.log(", true, Op::Log},
    {"log10", "(_1)", "log<sub>10</sub>", 0, "Math.log10(", true, Op::Log10},
    {"sin", "(_1)", "sin", 0, "Math.sin(", true, Op::Sin},
    {"sqrt", "(_1)", "&radic;", 0, "Math.sqrt(", true, Op::Sqrt},
    {"sum", "(_1)", "&Sigma;", 0, "Math.abs(", true, Op::Sum},
    {"tan", "(_1)", "tan", 0, "Math.tan(", true, Op::Tan},
    {"time", "0", "time", 3, "1", false, Op::Add},
    {"xsqrty", "sqrt(_1,_2)", "<sup>x</sup>\u221A<span style='text-decoration: overline;'>y</span>", 0, "xsqrty(", true,
     Op::XsqrtY},
};

// True where truncation to int32 is defined, -2^31 <= v < 2^31; NaN and the infinities fail.
bool inIntRange(float v)
{
    return v >= -2147483648.0f && v < 2147483648.0f;
}

// Remainder of the operands truncated to 32-bit integers (sign of the dividend);
// NaN where that remainder is undefined.
float modulo(float a, float b)
{
    if (!inIntRange(a) || !inIntRange(b))  // NaN fails both compares
        return kNaN;
    const auto n = static_cast<std::int32_t>(a);
    const auto d = static_cast<std::int32_t>(b);
    if (d == 0)
        return kNaN;
    // n % -1 is 0 for every n, and INT_MIN % -1 is undefined behaviour in C++, so the result is
    // returned without dividing.
    if (d == -1)
        return 0.0f;
    // Example: modulo(7.9, -3.2) truncates to 7 % -3 = 1; modulo(-7, 3) gives -1.
    return static_cast<float>(n % d);
}

// n! of the argument truncated toward zero: 1 up to n = 0, the value
// rounded to single precision up to 34!, inf beyond the float range. NaN
// where the argument has no 32-bit integer part (NaN, infinities, |b| >= 2^31).
float factorial(float b)
{
    constexpr int kLargest = 34;  // 35! exceeds the float range
    static const std::array<float, kLargest + 1> kValues = [] {
        std::array<float, kLargest + 1> values{};
        // In double the product stays so close to n! that its cast is n! rounded to float.
        double product = 1.0;
        for (int n = 0; n <= kLargest; ++n) {
            // Entries 0 and 1 both stay 1; from 2 on, each entry multiplies in n.
            product *= n > 1 ? n : 1;
            values[std::size_t(n)] = static_cast<float>(product);
        }
        return values;
    }();
    if (!inIntRange(b))  // NaN fails it too
        return kNaN;
    // Truncation toward zero: 3.7 gives 3! = 6, and every value below 1 gives 1 through the next
    // test.
    const auto n = static_cast<std::int32_t>(b);
    if (n <= 0)
        return 1.0f;
    return n <= kLargest ? kValues[std::size_t(n)] : std::numeric_limits<float>::infinity();
}

// Evaluates one step on scalars. One-argument operations read only b, the right operand, because
// call() puts a single argument on the right and leaves a as an unread left slot. Log is log base
// b of a, so log(8,2) = ln 8 / ln 2 = 3, and xsqrty(8,3) = 8^(1/3) = 2.
inline float apply(Op op, float a, float b)
{
    switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
    case Op::Mod: return modulo(a, b);
    case Op::Div: return a / b;
    case Op::Pow: return std::pow(a, b);
    case Op::Abs: return std::fabs(b);
    case Op::Cos: return std::cos(b);
    case Op::Exp: return std::exp(b);
    case Op::Fac: return factorial(b);
    case Op::Ln: return std::log(b);
    case Op::Log: return std::log(a) / std::log(b);
    case Op::Log10: return std::log10(b);
    case Op::Sin: return std::sin(b);
    case Op::Sqrt: return std::sqrt(b);
    case Op::Sum: return a + b;  // the caller also keeps the total
    case Op::Tan: return std::tan(b);
    case Op::XsqrtY: return std::pow(a, 1.0f / b);
    case Op::Square: return b * b;  // b^2, exact as the power function gives it
    }
    // Reached only for a value outside the listed operations.
    return kNaN;
}

// __restrict lets the compiler vectorise the loop; r must not overlap a or b, which the batch
// caller keeps by writing to scratch rows or to out.
template <class F>
void each(const float* __restrict a, const float* __restrict b, float* __restrict r, std::size_t n, F f)
{
    for (std::size_t i = 0; i < n; ++i)
        r[i] = f(a[i], b[i]);
}

template <class F>
void eachRight(const float* __restrict b, float* __restrict r, std::size_t n, F f)
{
    for (std::size_t i = 0; i < n; ++i)
        r[i] = f(b[i]);
}

// One step over n rows. Sum is left to the caller: it runs row by row.
void applyArrays(Op op, const float* a, const float* b, float* r, std::size_t n)
{
    // Each case must compute what apply() computes for the same operation, so that calculate() and
    // calculateRows() agree row by row.
    switch (op) {
    case Op::Add: each(a, b, r, n, [](float x, float y) { return x + y; }); return;
    case Op::Sub: each(a, b, r, n, [](float x, float y) { return x - y; }); return;
    case Op::Mul: each(a, b, r, n, [](float x, float y) { return x * y; }); return;
    case Op::Div: each(a, b, r, n, [](float x, float y) { return x / y; }); return;
    case Op::Mod: each(a, b, r, n, modulo); return;
    case Op::Pow: each(a, b, r, n, [](float x, float y) { return std::pow(x, y); }); return;
    case Op::Log: each(a, b, r, n, [](float x, float y) { return std::log(x) / std::log(y); }); return;
    case Op::XsqrtY: each(a, b, r, n, [](float x, float y) { return std::pow(x, 1.0f / y); }); return;
    case Op::Abs: eachRight(b, r, n, [](float y) { return std::fabs(y); }); return;
    case Op::Cos: eachRight(b, r, n, [](float y) { return std::cos(y); }); return;
    case Op::Exp: eachRight(b, r, n, [](float y) { return std::exp(y); }); return;
    case Op::Fac: eachRight(b, r, n, factorial); return;
    case Op::Ln: eachRight(b, r, n, [](float y) { return std::log(y); }); return;
    case Op::Log10: eachRight(b, r, n, [](float y) { return std::log10(y); }); return;
    case Op::Sin: eachRight(b, r, n, [](float y) { return std::sin(y); }); return;
    case Op::Sqrt: eachRight(b, r, n, [](float y) { return std::sqrt(y); }); return;
    case Op::Tan: eachRight(b, r, n, [](float y) { return std::tan(y); }); return;
    case Op::Square: eachRight(b, r, n, [](float y) { return y * y; }); return;
    // Sum's running total depends on the previous row, so it cannot be split into independent rows
    // here.
    case Op::Sum: return;
    }
}

bool isOperatorChar(char c)
{
    return c == '+' || c == '-' || c == '*' || c == '%' || c == '/' || c == '^';
}

bool isSpace(char c)
{
    // Space and the five ASCII white-space controls \t \n \v \f \r, independent of the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isControl(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above are not controls, so UTF-8 letters can be part of a name.
    return u < 0x20 || u == 0x7F;
}

// Names and numbers are runs of every other character: {5.0.0}, U[V], a&b, x'.
bool isNameChar(char c)
{
    return !isOperatorChar(c) && c != '(' && c != ')' && c != ',' && !isSpace(c) && !isControl(c);
}

// Digits with an optional decimal point and an optional signed exponent, or
// nan, inf, infinity in any letter case; the whole text or nothing.
bool readNumber(const std::string& word, float& value)
{
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "nan") {
        value = kNaN;
        return true;
    }
    if (lower == "inf" || lower == "infinity") {
        value = std::numeric_limits<float>::infinity();
        return true;
    }
    // Example: '.5' and '5.' each count one digit and pass; '.' alone has none and is refused;
    // '1e' and '1e+' are refused for lacking exponent digits.
    std::size_t i = 0, digits = 0;
    while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])))
        ++i, ++digits;
    if (i < word.size() && word[i] == '.')
        ++i;
    while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])))
        ++i, ++digits;
    if (digits == 0)
        return false;
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
        ++i;
        if (i < word.size() && (word[i] == '+' || word[i] == '-'))
            ++i;
        std::size_t expDigits = 0;
        while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])))
            ++i, ++expDigits;
        if (expDigits == 0)
            return false;
    }
    // Trailing text, such as the '.0}' of '{5.0.0}', makes the whole word a name instead.
    if (i != word.size())
        return false;
    // The scan above already matched the syntax, so strtof consumes the whole word; values past
    // the float range come back as infinity.
    value = std::strtof(word.c_str(), nullptr);
    return true;
}

}  // namespace

// The compiled formula: steps over cells bound once, so that an evaluation is
// one pass without look-ups.
struct CMathCore::Program {
    // Where a step operand lives: Literal cells come from literals, Scalar from the engine's
    // constants (Hz), Variable from variables, and Temp is the result of an earlier step.
    enum class Kind : std::uint8_t { Literal, Scalar, Variable, Temp };
    struct Slot {
        Kind kind = Kind::Literal;
        float* cell = nullptr;  // all kinds but Temp
        int index = -1;         // Variable: ordinal in variableNames; Temp: step index
    };
    struct Step {
        Op op;
        Slot left, right;
        // Set by bind(). a is writable because a Sum step accumulates its running total into its
        // left cell; r is this step's cell in temps.
        float* a = nullptr;
        const float* b = nullptr;
        float* r = nullptr;
        // Batch evaluation: where a scalar operand is spread over a chunk, or -1.
        int leftBroadcast = -1;
        int rightBroadcast = -1;
    };

    std::vector<Cell> literals;  // also the left cell of every sum() call
    // Shared with literals; initConstants() sets these totals to 0.
    std::vector<Cell> stateCells;
    Variables variables;
    // Kept in first-appearance order; a Variable slot's index points here, and calculateRows()
    // maps columns by it.
    std::vector<std::string> variableNames;
    std::vector<Step> steps;
    std::vector<float> temps;  // one result cell per step
    // The whole formula's value: the Temp of the last step, or a literal, Hz or a variable cell
    // when no step was needed.
    Slot result;
    const float* resultCell = nullptr;

    // Scratch of the batch evaluation, kept between calls.
    std::vector<float> chunkTemps;
    std::vector<float> broadcasts;

    int broadcastCount = 0;

    // Cells are heap floats held by shared pointers, so these addresses stay valid when the
    // vectors of cells reallocate; only temps must not resize after binding.
    float* scalarOf(const Slot& slot)
    {
        return slot.kind == Kind::Temp ? &temps[std::size_t(slot.index)] : slot.cell;
    }

    void bind()
    {
        // Sized once, before any address into it is taken, after compiling has ended. Example: for
        // x+2 the single Add step gets leftBroadcast 0 and rightBroadcast 1, so broadcastCount
        // ends at 2.
        temps.assign(steps.size(), 0.0f);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& step = steps[i];
            step.a = scalarOf(step.left);
            step.b = scalarOf(step.right);
            step.r = &temps[i];
            // Temp operands never get a broadcast row, because their rows already exist in
            // chunkTemps.
            if (step.left.kind != Kind::Temp && usesLeft(step.op))
                step.leftBroadcast = broadcastCount++;
            if (step.right.kind != Kind::Temp)
                step.rightBroadcast = broadcastCount++;
        }
        resultCell = scalarOf(result);
    }

    // Relies on the Op order: Add through Pow are the six binary operators, while Square and the
    // one-argument functions leave their left operand unread.
    static bool usesLeft(Op op)
    {
        return op <= Op::Pow || op == Op::Log || op == Op::XsqrtY;
    }
};

namespace {

enum class TokenKind { Number, Name, Operator, Open, Close, Comma, End };

// value is set only for Number tokens; position is the byte offset, which at() reports 1-based.
struct Token {
    TokenKind kind;
    std::size_t position;
    std::string text;
    float value = 0.0f;
};

std::string at(std::size_t position)
{
    return " at position " + std::to_string(position + 1);
}

// Splits the text into operators, brackets, commas and words; a word is a Number if readNumber()
// accepts all of it, else a Name. The list always ends with an End token positioned after the last
// byte.
std::vector<Token> tokenise(const std::string& formula)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < formula.size()) {
        const char c = formula[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        if (isOperatorChar(c)) {
            tokens.push_back({TokenKind::Operator, start, std::string(1, c)});
            ++i;
        } else if (c == '(' || c == ')' || c == ',') {
            tokens.push_back({c == '(' ? TokenKind::Open : c == ')' ? TokenKind::Close : TokenKind::Comma, start,
                              std::string(1, c)});
            ++i;
        } else if (isNameChar(c)) {
            while (i < formula.size() && isNameChar(formula[i]))
                ++i;
            // A signed exponent continues a number: 1e-3.
            if (i + 1 < formula.size() && (formula[i] == '+' || formula[i] == '-') &&
                (formula[i - 1] == 'e' || formula[i - 1] == 'E') &&
                std::isdigit(static_cast<unsigned char>(formula[i + 1]))) {
                // Example: 1e-3 is scanned up to 1e, and the e before plus the digit after extend
                // it to 1e-3, which readNumber() accepts. In time-1 the same test extends it to
                // time-1, which is no number, so the token falls back to the name time and the
                // minus stays an operator.
                std::size_t end = i + 1;
                while (end < formula.size() && isNameChar(formula[end]))
                    ++end;
                float value = 0.0f;
                const std::string word = formula.substr(start, end - start);
                if (readNumber(word, value)) {
                    tokens.push_back({TokenKind::Number, start, word, value});
                    i = end;
                    continue;
                }
            }
            Token token{TokenKind::Name, start, formula.substr(start, i - start)};
            if (readNumber(token.text, token.value))
                token.kind = TokenKind::Number;
            tokens.push_back(std::move(token));
        } else {
            throw std::invalid_argument("Unexpected control character (code " +
                                        std::to_string(static_cast<unsigned char>(c)) + ") in the formula" +
                                        at(start));
        }
    }
    tokens.push_back({TokenKind::End, formula.size(), ""});
    return tokens;
}

// Operator levels, loosest to tightest; every level groups from the left.
int levelOf(const std::string& op)
{
    // Each operator gets its own level, its index here: + 0, - 1, * 2, % 3, / 4, ^ 5. Example:
    // a-b+c parses as (a-b)+c because - (1) is tighter than + (0). Only operator texts reach this,
    // so find never returns npos.
    static const char kLevels[] = "+-*%/^";
    return int(std::string(kLevels).find(op[0]));
}

Op binaryOp(char c)
{
    switch (c) {
    case '+': return Op::Add;
    case '-': return Op::Sub;
    case '*': return Op::Mul;
    case '%': return Op::Mod;
    case '/': return Op::Div;
    // Only ^ reaches the default, since only operator characters are passed in.
    default: return Op::Pow;
    }
}

}  // namespace

// Recursive descent over the tokens, appending each step once its operands
// are known, so children always come before their parents.
class FormulaCompiler {
public:
    using Program = CMathCore::Program;
    using Slot = Program::Slot;
    using Cell = CMathCore::Cell;
    using Variables = CMathCore::Variables;

    // Tokenises in the constructor, so a control character throws before parsing starts. The
    // catalogue, operations, constants and program are borrowed and must outlive run().
    FormulaCompiler(const std::string& formula, const std::map<std::string, FunctionEntry>& catalogue,
                    const std::map<std::string, int>& operations, Variables& constants, Program& program)
        : m_tokens(tokenise(formula)), m_catalogue(catalogue), m_operations(operations), m_constants(constants),
          m_program(program)
    {
    }

    void run()
    {
        // Only the End token is left: the text was empty or all white space.
        if (m_tokens.size() == 1)
            throw std::invalid_argument("The formula is empty");
        m_program.result = expression(0, 0);
        // A finished parse stops at the first token it could not use; anything but End is an
        // error.
        const Token& rest = m_tokens[m_next];
        if (rest.kind == TokenKind::Close)
            throw std::invalid_argument("Unbalanced ')' in the formula" + at(rest.position));
        if (rest.kind != TokenKind::End)
            throw std::invalid_argument("Operator expected before '" + rest.text + "' in the formula" +
                                        at(rest.position));
    }

private:
    using Kind = Program::Kind;

    const Token& peek() const { return m_tokens[m_next]; }

    // Every literal gets a new cell, even for a repeated value, so each sum() call has its own
    // total cell.
    Slot literal(float value)
    {
        m_program.literals.push_back(std::make_shared<float>(value));
        return {Kind::Literal, m_program.literals.back().get(), -1};
    }

    Slot emit(Op op, Slot left, Slot right)
    {
        // Operations on literals alone are done once, here.
        if (left.kind == Kind::Literal && right.kind == Kind::Literal && op != Op::Sum)
            return literal(apply(op, *left.cell, *right.cell));
        // x^2 becomes a Square step whose literal left operand is never read. Example: x^2 emits
        // Square(0, x), while 2^2 was already folded to 4 by the test above.
        if (op == Op::Pow && right.kind == Kind::Literal && *right.cell == 2.0f)
            return emit(Op::Square, literal(0.0f), left);
        // Steps are appended as their operands complete, so every Temp operand names an earlier
        // step and the root step is appended last.
        m_program.steps.push_back({op, left, right});
        return {Kind::Temp, nullptr, int(m_program.steps.size() - 1)};
    }

    void enter(int depth)
    {
        // depth counts brackets, calls and signs; operator chains loop instead of recursing and do
        // not count.
        if (depth > kMaxNesting)
            throw std::invalid_argument("The formula is nested deeper than " + std::to_string(kMaxNesting) +
                                        " levels");
    }

    // Operators of `level` and tighter.
    Slot expression(int level, int depth)
    {
        // Levels 0 to 5 are the six operators; past them comes an operand.
        if (level > 5)
            return signedOperand(depth);
        Slot left = expression(level + 1, depth);
        while (peek().kind == TokenKind::Operator && levelOf(peek().text) == level) {
            const char op = peek().text[0];
            ++m_next;
            // A sign may follow any operator; it belongs to the operand after it.
            Slot right = level == 5 ? signedOperand(depth) : expression(level + 1, depth);
            // Folding each result into left makes every level group from the left: 2^3^2 is
            // (2^3)^2 = 64.
            left = emit(binaryOp(op), left, right);
        }
        return left;
    }

    // A leading sign covers the powers that follow it: -2^2 is -(2^2).
    Slot signedOperand(int depth)
    {
        const Token& token = peek();
        if (token.kind == TokenKind::Operator && (token.text == "+" || token.text == "-")) {
            enter(depth + 1);
            ++m_next;
            const bool minus = token.text == "-";
            Slot operand = power(depth + 1);
            // Negation is emitted as 0 - operand, which folds for literals: -3 becomes the literal
            // -3, and -0 becomes the literal +0.
            return minus ? emit(Op::Sub, literal(0.0f), operand) : operand;
        }
        return primary(depth);
    }

    Slot power(int depth)
    {
        Slot left = signedOperand(depth);
        while (peek().kind == TokenKind::Operator && peek().text == "^") {
            ++m_next;
            left = emit(Op::Pow, left, signedOperand(depth));
        }
        return left;
    }

    void expectClose(std::size_t openPosition)
    {
        // At the end of the text the message points to the unmatched '('; otherwise it points to
        // the token found instead.
        if (peek().kind != TokenKind::Close)
            throw std::invalid_argument(peek().kind == TokenKind::End
                                            ? "Missing ')' for the '(' in the formula" + at(openPosition)
                                            : "')' expected in the formula" + at(peek().position));
        ++m_next;
    }

    Slot primary(int depth)
    {
        const Token token = peek();
        switch (token.kind) {
        case TokenKind::Number:
            ++m_next;
            return literal(token.value);
        // Brackets add no step; they only restart at level 0 and deepen the nesting count.
        case TokenKind::Open: {
            enter(depth + 1);
            ++m_next;
            Slot inner = expression(0, depth + 1);
            expectClose(token.position);
            return inner;
        }
        case TokenKind::Name:
            ++m_next;
            return name(token, depth);
        case TokenKind::End:
            throw std::invalid_argument("Operand missing at the end of the formula");
        // Operators other than a sign, ')' and ',' cannot start an operand.
        default:
            throw std::invalid_argument("Operand expected before '" + token.text + "' in the formula" +
                                        at(token.position));
        }
    }

    // A catalogue function where its name is directly followed by '('; any
    // other name (cost, tank) is a constant or a variable. A function's own
    // name is no variable.
    Slot name(const Token& token, int depth)
    {
        // called needs '(' right after the name, with no space: sin(x) is a call. In f (x), f
        // becomes a variable, and run() then reports the '(' as a missing operator.
        const bool called = peek().kind == TokenKind::Open && peek().position == token.position + token.text.size();
        const auto operation = m_operations.find(token.text);
        if (operation != m_operations.end()) {
            if (!called)
                throw std::invalid_argument("'" + token.text + "' needs its argument in brackets directly after "
                                            "its name in the formula" + at(token.position));
            return call(token, operation->second, depth);
        }
        if (called)
            throw std::invalid_argument("Unknown function '" + token.text + "' in the formula" + at(token.position));
        const auto entry = m_catalogue.find(token.text);
        // PI is checked before the constant branch, so of the kind 1 entries only Hz reaches that
        // branch.
        if (token.text == "PI")
            return literal(kPi);
        if (entry != m_catalogue.end() && entry->second.kind == 1) {
            // The Hz cell is created on first use in m_constants and kept across formulas; it
            // holds 0 until setHz() writes it.
            Cell& cell = m_constants[token.text];
            if (!cell)
                cell = std::make_shared<float>(0.0f);
            return {Kind::Scalar, cell.get(), -1};
        }
        // Names are found or added here; time and index arrive here too, since their entries are
        // kind 3.
        auto found = m_program.variables.find(token.text);
        if (found == m_program.variables.end()) {
            found = m_program.variables.emplace(token.text, std::make_shared<float>(0.0f)).first;
            m_program.variableNames.push_back(token.text);
        }
        // A linear search by name over the first-appearance order; together with the map it keeps
        // one cell and one ordinal per name.
        const auto ordinal = std::find(m_program.variableNames.begin(), m_program.variableNames.end(), token.text) -
                             m_program.variableNames.begin();
        return {Kind::Variable, found->second.get(), int(ordinal)};
    }

    Slot call(const Token& function, int op, int depth)
    {
        const FunctionEntry& entry = m_catalogue.at(function.text);
        // The count of '_' placeholders in the render text decides the number of arguments:
        // log(_1,_2) has two, (_1) has one.
        const bool twoArguments = std::count(entry.render.begin(), entry.render.end(), '_') >= 2;
        const Token open = peek();  // the '(' that name() found
        enter(depth + 1);
        ++m_next;
        // Each argument restarts at level 0; a comma is no operator, so parsing stops at it.
        Slot first = expression(0, depth + 1);
        Slot left, right;
        if (twoArguments) {
            if (peek().kind != TokenKind::Comma)
                throw std::invalid_argument("'" + function.text + "' takes two arguments separated by ','" +
                                            at(function.position));
            ++m_next;
            left = first;
            // With two arguments the first is the left operand: log(8,2) is the log of 8 in base
            // 2.
            right = expression(0, depth + 1);
        } else {
            if (peek().kind == TokenKind::Comma)
                throw std::invalid_argument("'" + function.text + "' takes one argument" + at(function.position));
            right = first;
            // The left operand of sum() is its running total.
            left = literal(0.0f);
            // stateOperand is 1 only for sum(); its total cell is also listed in stateCells so
            // that initConstants() can set it to 0.
            if (entry.stateOperand == 1)
                m_program.stateCells.push_back(m_program.literals.back());
        }
        // A third argument fails here: log(8,2,3) reports ')' expected at the second comma.
        expectClose(open.position);
        return emit(Op(op), left, right);
    }

    std::vector<Token> m_tokens;
    // Index of the next token; the End token is never consumed, so peek() stays inside m_tokens.
    std::size_t m_next = 0;
    const std::map<std::string, FunctionEntry>& m_catalogue;
    const std::map<std::string, int>& m_operations;
    Variables& m_constants;
    Program& m_program;
};

CMathCore::CMathCore()
{
    // m_catalogue is keyed by the entry text, so it reads back in byte order of the names.
    for (const CatalogueRow& row : kCatalogue) {
        FunctionEntry entry;
        entry.text = row.text;
        entry.render = row.render;
        entry.html = row.html;
        entry.kind = row.kind;
        entry.js = row.js;
        entry.stateOperand = row.op == Op::Sum && row.hasOp ? 1 : -1;
        m_catalogue.emplace(row.text, std::move(entry));
        // Operator characters are read by the parser itself; the names are calls.
        if (row.hasOp && std::isalpha(static_cast<unsigned char>(row.text[0])))
            m_operations.emplace(row.text, int(row.op));
    }
}

CMathCore::~CMathCore() = default;

void CMathCore::setFormula(std::string formula)
{
    // Checked before tokenising, so an oversized text is refused without being scanned.
    if (formula.size() > kMaxFormulaLength)
        throw std::invalid_argument("The formula is longer than " + std::to_string(kMaxFormulaLength) +
                                    " characters");
    // Compiled into a fresh Program that is swapped in only after compiling and binding succeed,
    // so a throw keeps the previous program and formula.
    auto program = std::make_unique<Program>();
    FormulaCompiler(formula, m_catalogue, m_operations, m_constants, *program).run();
    program->bind();
    m_program = std::move(program);
    m_formula = std::move(formula);
    // Sets the new program's sum() totals to 0.
    initConstants();
}

bool CMathCore::hasFormula() const
{
    return m_program != nullptr;
}

void CMathCore::initConstants()
{
    // PI is compiled as a literal and never changes.
    if (m_program)
        for (const Cell& cell : m_program->stateCells)
            *cell = 0.0f;
}

void CMathCore::setHz(float rate)
{
    const auto hz = m_constants.find("Hz");
    // Only a cell created by a compiled formula that names Hz is written, so a rate is stored only
    // once such a formula has been set; later formulas naming Hz reuse that cell and its rate.
    if (hz != m_constants.end())
        *hz->second = rate;
}

float CMathCore::calculate()
{
    if (!m_program)
        return kNaN;
    // Steps run in creation order, so every Temp operand already holds this sample's value when
    // read. Sum adds into its left cell across calls: sum(x) with x set to 1, 2 and 3 before three
    // calls returns 1, 3 and 6.
    for (const Program::Step& step : m_program->steps)
        *step.r = step.op == Op::Sum ? (*step.a += *step.b) : apply(step.op, *step.a, *step.b);
    // With no steps this reads the literal, Hz or variable cell directly.
    return *m_program->resultCell;
}

void CMathCore::calculateRows(const std::map<std::string, const float*>& columns, std::size_t count, float* out)
{
    if (!m_program) {
        std::fill(out, out + count, kNaN);
        return;
    }
    Program& p = *m_program;
    using Kind = Program::Kind;
    // columnOf[v] is the column for variable ordinal v, or null where the caller gave none.
    std::vector<const float*> columnOf(p.variableNames.size(), nullptr);
    for (std::size_t v = 0; v < p.variableNames.size(); ++v) {
        const auto found = columns.find(p.variableNames[v]);
        if (found != columns.end())
            columnOf[v] = found->second;
    }
    const std::size_t steps = p.steps.size();
    // With no steps the result is a literal, Hz or a variable, so its column is copied or its
    // cell's value repeated.
    if (steps == 0) {
        const Program::Slot& slot = p.result;
        if (slot.kind == Kind::Variable && columnOf[std::size_t(slot.index)])
            std::copy(columnOf[std::size_t(slot.index)], columnOf[std::size_t(slot.index)] + count, out);
        else
            std::fill(out, out + count, *slot.cell);
        return;
    }
    // Scalars and the variables without a column are spread over a chunk once.
    p.chunkTemps.resize(steps * kChunk);
    p.broadcasts.resize(std::size_t(p.broadcastCount) * kChunk);
    auto columnFor = [&](const Program::Slot& slot) -> const float* {
        return slot.kind == Kind::Variable ? columnOf[std::size_t(slot.index)] : nullptr;
    };
    // Scalars and column-less variables are read once per call here, so their cells must be
    // written before the call; each row is filled to full chunk length and reused by every chunk.
    for (const Program::Step& step : p.steps) {
        if (step.leftBroadcast >= 0 && !columnFor(step.left))
            std::fill_n(&p.broadcasts[std::size_t(step.leftBroadcast) * kChunk], kChunk, *step.left.cell);
        if (step.rightBroadcast >= 0 && !columnFor(step.right))
            std::fill_n(&p.broadcasts[std::size_t(step.rightBroadcast) * kChunk], kChunk, *step.right.cell);
    }
    for (std::size_t start = 0; start < count; start += kChunk) {
        // The last chunk may be short: 600 rows run as 256, 256 and 88.
        const std::size_t n = std::min(kChunk, count - start);
        auto source = [&](const Program::Slot& slot, int broadcast) -> const float* {
            if (slot.kind == Kind::Temp)
                return &p.chunkTemps[std::size_t(slot.index) * kChunk];
            if (const float* column = columnFor(slot))
                return column + start;
            // Null only for the left operand of a one-argument operation, which applyArrays never
            // reads.
            return broadcast >= 0 ? &p.broadcasts[std::size_t(broadcast) * kChunk] : nullptr;
        };
        for (std::size_t s = 0; s < steps; ++s) {
            const Program::Step& step = p.steps[s];
            // The last step is the root, so its rows go straight into out; every other step writes
            // its own row in chunkTemps.
            float* r = s + 1 == steps ? out + start : &p.chunkTemps[s * kChunk];
            const float* b = source(step.right, step.rightBroadcast);
            if (step.op == Op::Sum) {
                // The total carries from chunk to chunk and from call to call through the left
                // cell: a column of 1, 2, 3 starting from 0 writes 1, 3, 6 and leaves 6.
                float total = *step.a;
                for (std::size_t i = 0; i < n; ++i)
                    r[i] = total += b[i];
                *step.a = total;
            } else {
                applyArrays(step.op, source(step.left, step.leftBroadcast), b, r, n);
            }
        }
    }
}

void CMathCore::getVariables(Variables& out) const
{
    // The copied map shares the program's cells, so writing through it sets the variables that
    // calculate() reads.
    out = m_program ? m_program->variables : Variables{};
}

std::map<std::string, FunctionEntry> CMathCore::getVariableNames() const
{
    std::map<std::string, FunctionEntry> names;
    // The kind 3 entries of the catalogue are index and time.
    for (const auto& [name, entry] : m_catalogue)
        if (entry.kind == 3)
            names.emplace(name, entry);
    return names;
}

boost::property_tree::ptree CMathCore::getFunctionCatalogue() const
{
    boost::property_tree::ptree list;
    for (const auto& [name, entry] : m_catalogue) {
        boost::property_tree::ptree item;
        item.put("text", entry.text);
        item.put("render", entry.render);
        item.put("html", entry.html);
        item.put("kind", entry.kind);
        item.put("js", entry.js);
        // Empty keys make the children an array when Boost's JSON writer writes the tree.
        list.push_back({"", item});
    }
    boost::property_tree::ptree tree;
    tree.add_child("functions", list);
    return tree;
}

}  // namespace mathcore
