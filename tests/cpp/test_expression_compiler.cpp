/*
 * Pins the path from expression text to stack program: text is split into tokens, operators are
 * ordered by precedence, and the result is a postfix list of instructions. compile_expression also
 * extends a band list owned by the caller, and a load refers to a slot in that list, so program
 * and list are checked together. Refused text must throw std::invalid_argument with an exact
 * message and leave the list untouched. The finished program then goes to program_shape, which
 * measures its stack use, while the last tests fix the opcode numbers, their names and the mapping
 * to missing-aware forms.
 */
#include "algebra/expression_compiler.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pf {

// Lets gtest print programs readably when a comparison fails.
void PrintTo(const Instruction& ins, std::ostream* os) {
    *os << opcode_name(ins.op) << "{value=" << ins.value << ", band=" << ins.band << "}";
}

// Declared in pf so that argument-dependent lookup finds it when vectors of instructions are
// compared. Values are compared exactly, without a tolerance, so expected constants have to be
// written as the same float. By the rules of float comparison, 0 and -0 count as equal.
bool operator==(const Instruction& a, const Instruction& b) {
    return a.op == b.op && a.value == b.value && a.band == b.band;
}

}  // namespace pf

namespace {

using pf::Instruction;
using Program = std::vector<Instruction>;
using Bands = std::vector<std::int32_t>;

// Instructions as the compiler must emit them: loads carry value 0, constants
// and operators carry band -1, operators value 0.
Instruction load(std::int32_t slot) { return {pf::LOAD_BAND, 0.0f, slot}; }
Instruction push(float value) { return {pf::PUSH_CONST, value, -1}; }
// Serves unary, binary and three-operand ops alike: an instruction does not store how many
// operands it takes, which follows from its opcode.
Instruction op(pf::OpCode code) { return {code, 0.0f, -1}; }

// These names are whole instructions, while pf::ADD and the others are bare opcodes. The file does
// not import the pf namespace as a whole, since the unqualified names would then be ambiguous.
const Instruction ADD = op(pf::ADD);
const Instruction SUB = op(pf::SUB);
const Instruction MUL = op(pf::MUL);
const Instruction DIV = op(pf::DIV);
const Instruction GT = op(pf::GT);
const Instruction LT = op(pf::LT);
const Instruction GE = op(pf::GE);
const Instruction LE = op(pf::LE);
const Instruction EQ = op(pf::EQ);
const Instruction NE = op(pf::NE);
const Instruction NEG = op(pf::NEG);
const Instruction POW = op(pf::POW);
const Instruction MOD = op(pf::MOD);
const Instruction AND = op(pf::AND);
const Instruction OR = op(pf::OR);
const Instruction NOT = op(pf::NOT);
const Instruction SQRT = op(pf::SQRT);
const Instruction ABS = op(pf::ABS);
const Instruction LOG10 = op(pf::LOG10);
const Instruction MIN = op(pf::MIN);
const Instruction MAX = op(pf::MAX);
const Instruction WHERE = op(pf::WHERE);

// "(1+(1+(...(1+1)...)))" with `levels` parentheses: levels + 1 constants are
// pushed before the first ADD can run.
std::string nested_sum(int levels) {
    // For two levels this gives "(1+(1+1))", which pushes three constants and then runs two ADDs.
    std::string text;
    for (int i = 0; i < levels; ++i) text += "(1+";
    text += "1";
    text += std::string(static_cast<std::size_t>(levels), ')');
    return text;
}

// The message compiling `expression` is refused with ("<no exception>" when it
// compiles); a refused compilation leaves the band list as it was.
std::string refusal_of(const std::string& expression) {
    // The list starts with an entry that no expression here asks for, so both clearing it and
    // appending to it would show. "B5 * 0x1p200" is such a case: a valid band comes before the
    // number that is refused.
    Bands bands = {9};
    std::string message = "<no exception>";
    // Only std::invalid_argument counts as a refusal; another exception type passes through and
    // fails the test.
    try {
        pf::compile_expression(expression, bands);
    } catch (const std::invalid_argument& e) {
        message = e.what();
    }
    EXPECT_EQ(bands, Bands{9}) << "band list changed by a failed compilation";
    return message;
}

TEST(TokenizeExpression, splits_words_operators_and_pairs_comparisons) {
    struct Case {
        std::string expression;
        std::vector<std::string> tokens;
    };
    // Splitting does not judge: "<>", "===" or a lone "!" come out as tokens and are left for the
    // compiler to refuse. The halves of a comparison join across blanks, so "> =" becomes ">=",
    // whereas two stars with a blank between them stay apart.
    const std::vector<Case> cases = {
        {"(B4 - B3) / (B4 + B3)", {"(", "B4", "-", "B3", ")", "/", "(", "B4", "+", "B3", ")"}},
        {"B1>=B2", {"B1", ">=", "B2"}},
        {"B1 > = B2", {"B1", ">=", "B2"}},
        {"B1<=B2 B1==B2 B1!=B2", {"B1", "<=", "B2", "B1", "==", "B2", "B1", "!=", "B2"}},
        {"B1 <> B2", {"B1", "<", ">", "B2"}},
        {"a = b ! c", {"a", "=", "b", "!", "c"}},
        {"> x =", {">", "x", "="}},  // a word between them keeps them apart
        {"!==", {"!=", "="}},        // pairs from the left
        {"=!=", {"=", "!="}},
        {"===", {"==", "="}},
        {"f(x,y)", {"f", "(", "x", ",", "y", ")"}},
        // ** only when the stars touch; % & | ~ are operators of their own.
        {"B1**2", {"B1", "**", "2"}},
        {"B1 * *2", {"B1", "*", "*", "2"}},
        {"2***3", {"2", "**", "*", "3"}},
        {"2**-1", {"2", "**", "-", "1"}},
        {"B1%B2&B3|~B4", {"B1", "%", "B2", "&", "B3", "|", "~", "B4"}},
        {"where(B1>0,B2,-B3)", {"where", "(", "B1", ">", "0", ",", "B2", ",", "-", "B3", ")"}},
        // A number's exponent keeps its sign; a sign not followed by a digit does not join.
        {"1e-3", {"1e-3"}},
        {"2.5E+4-B1", {"2.5E+4", "-", "B1"}},
        {"B1e-3", {"B1e", "-", "3"}},
        {"1e-B1", {"1e", "-", "B1"}},
        {"0x1e-3", {"0x1e", "-", "3"}},  // a hexadecimal digit e, not an exponent
        {"1e5e-3", {"1e5e", "-", "3"}},
        {".5*B1_x.y", {".5", "*", "B1_x.y"}},
        {" \tB1\n*\r\vB2\f ", {"B1", "*", "B2"}},
        // Bytes above 0x7f are word bytes, even 0xa0 (a blank in Latin-1).
        {"B1\xa0"
         "B2 \xc3\xa9",
         {"B1\xa0"
          "B2",
          "\xc3\xa9"}},
        {"", {}},
        {" \t\n\r\v\f", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("expression: \"" + c.expression + "\"");
        // This form returns the token texts alone; positions come from split_expression, tested
        // below.
        EXPECT_EQ(pf::tokenize_expression(c.expression), c.tokens);
    }
}

TEST(TokenizeExpression, tokens_know_where_they_start) {
    // Positions are zero-based offsets into the original text, with blanks counted. The two
    // leading spaces put B1 at 2, and ">" stands at 5.
    const std::vector<pf::Token> tokens = pf::split_expression("  B1 >\t= 1e-3");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].position, 2u);
    EXPECT_EQ(tokens[1].text, ">=");
    // A pair joined across a blank keeps the position of its first character, not that of the "="
    // at 7.
    EXPECT_EQ(tokens[1].position, 5u);
    EXPECT_EQ(tokens[2].position, 9u);
}

TEST(OperatorPrecedence, ranks_binary_operators_from_or_to_power) {
    struct Case {
        std::string token;
        int strength;
    };
    // A higher number binds tighter, and -1 means that the token is not a binary operator. That
    // includes "~", which is only a prefix, while "-" is ranked here by its binary use. No token
    // has rank 5; in the compile tests unary minus and ~ bind between "*" at 4 and "**" at 6.
    const std::vector<Case> cases = {
        {"|", 0},   {"&", 1},  {">", 2},   {"<", 2},     {">=", 2},   {"<=", 2},
        {"==", 2},  {"!=", 2}, {"+", 3},   {"-", 3},     {"*", 4},    {"/", 4},
        {"%", 4},   {"**", 6}, {"~", -1},  {"(", -1},    {")", -1},   {"=", -1},
        {"!", -1},  {",", -1}, {"B1", -1}, {"2", -1},    {"", -1},    {"<>", -1},
        {"=>", -1}, {"B", -1}, {"^", -1},  {"sqrt", -1}, {"min", -1}, {"where", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("token: \"" + c.token + "\"");
        EXPECT_EQ(pf::operator_precedence(c.token), c.strength);
    }
}

// One successful compilation with its effect on the band list. Both lists hold zero-based bands,
// so B4 appears as 3, and the load slots in `program` are indices into `bands_after`.
struct CompileCase {
    std::string expression;
    Bands bands_before;
    Bands bands_after;
    Program program;
};

void expect_compiles(const std::vector<CompileCase>& cases) {
    for (const CompileCase& c : cases) {
        SCOPED_TRACE("expression: \"" + c.expression + "\"");
        // A copy, because compile_expression changes the list it is given and the case is const.
        Bands bands = c.bands_before;
        EXPECT_EQ(pf::compile_expression(c.expression, bands), c.program);
        EXPECT_EQ(bands, c.bands_after);
    }
}

TEST(CompileExpression, worked_example_and_band_list_reuse) {
    // A band is appended at its first use and looked up afterwards. In the first case B4 takes
    // slot 0 and B3 slot 1, and the second half reuses both. Entries already in the list keep
    // their place: with {7, 3}, B4 is index 3 and is found in slot 1, while with {5}, B1 is new
    // and is appended as slot 1.
    expect_compiles({
        {"(B4 - B3) / (B4 + B3)", {}, {3, 2}, {load(0), load(1), SUB, load(0), load(1), ADD, DIV}},
        {"B3 * B3", {}, {2}, {load(0), load(0), MUL}},
        {"B2 + B1", {0}, {0, 1}, {load(1), load(0), ADD}},
        {"B4", {7, 3}, {7, 3}, {load(1)}},
        {"B1", {5}, {5, 0}, {load(1)}},
    });
}

TEST(CompileExpression, precedence_and_associativity) {
    // The order of the instructions shows the grouping. "1 - 2 - 3" runs SUB before 3 is pushed,
    // giving -4 and not 2, while "2 ** 3 ** 2" pushes all three constants before the first POW,
    // giving 2 ** 9 = 512 and not 64. Arithmetic between constants is not folded, so the pushes
    // and operators all stay visible.
    expect_compiles({
        {"1 - 2 - 3", {}, {}, {push(1), push(2), SUB, push(3), SUB}},
        {"8 / 4 / 2", {}, {}, {push(8), push(4), DIV, push(2), DIV}},
        {"8 / 4 % 3 * 2", {}, {}, {push(8), push(4), DIV, push(3), MOD, push(2), MUL}},
        {"2 + 3 * 4", {}, {}, {push(2), push(3), push(4), MUL, ADD}},
        {"2 * 3 + 4", {}, {}, {push(2), push(3), MUL, push(4), ADD}},
        {"2 + 7 % 4", {}, {}, {push(2), push(7), push(4), MOD, ADD}},
        {"2 * (3 + 4)", {}, {}, {push(2), push(3), push(4), ADD, MUL}},
        // The closed group must not shield the "*" from the "-" that follows it.
        {"2 * (3 + 4) - 5", {}, {}, {push(2), push(3), push(4), ADD, MUL, push(5), SUB}},
        {"B1 + 1 > B2 * 2", {}, {0, 1}, {load(0), push(1), ADD, load(1), push(2), MUL, GT}},
        {"B1 - 2 != 3 / B1", {}, {0}, {load(0), push(2), SUB, push(3), load(0), DIV, NE}},
        // ** is right-associative and binds tighter than unary minus, as in Python.
        {"2 ** 3 ** 2", {}, {}, {push(2), push(3), push(2), POW, POW}},
        {"-2 ** 2", {}, {}, {push(2), push(2), POW, NEG}},
        {"-B1 ** 2", {}, {0}, {load(0), push(2), POW, NEG}},
        {"2 ** -B1", {}, {0}, {push(2), load(0), NEG, POW}},
        {"2 * 3 ** 2", {}, {}, {push(2), push(3), push(2), POW, MUL}},
        {"(2 * 3) ** 2", {}, {}, {push(2), push(3), MUL, push(2), POW}},
        // Comparisons bind tighter than & and |, & tighter than |.
        {"B1 > 1 & B2 < 2", {}, {0, 1}, {load(0), push(1), GT, load(1), push(2), LT, AND}},
        {"B1 | B2 & B3", {}, {0, 1, 2}, {load(0), load(1), load(2), AND, OR}},
        {"B1 & B2 | B3", {}, {0, 1, 2}, {load(0), load(1), AND, load(2), OR}},
        {"B1 | B2 | B3", {}, {0, 1, 2}, {load(0), load(1), OR, load(2), OR}},
        {"(1 < 2) == 3", {}, {}, {push(1), push(2), LT, push(3), EQ}},
        // Unary minus and ~ bind tighter than * and the comparisons.
        {"~B1 & B2", {}, {0, 1}, {load(0), NOT, load(1), AND}},
        {"~B1 > 0", {}, {0}, {load(0), NOT, push(0), GT}},
        {"~(B1 > 0)", {}, {0}, {load(0), push(0), GT, NOT}},
        {"-B1 * 2", {}, {0}, {load(0), NEG, push(2), MUL}},
        {"~~B1", {}, {0}, {load(0), NOT, NOT}},
    });
}

TEST(CompileExpression, unary_minus_and_negative_literals) {
    // A minus whose operand is a single constant is folded into that constant instead of emitting
    // NEG. Parentheses do not prevent this, and two signs cancel, so "- -2" pushes 2. A band, or a
    // group that ends in an operator such as "(1 + 2)", still needs NEG. The fold must wait for a
    // following power: "-2 ** 2" in the test above is -(2 ** 2) = -4, and folding first would give
    // 4.
    expect_compiles({
        {"B1 * -1", {}, {0}, {load(0), push(-1), MUL}},
        {"-B1 + 2", {}, {0}, {load(0), NEG, push(2), ADD}},
        {"2 - -3", {}, {}, {push(2), push(-3), SUB}},
        {"2--3", {}, {}, {push(2), push(-3), SUB}},
        {"-(B1)", {}, {0}, {load(0), NEG}},
        {"-(2)", {}, {}, {push(-2)}},
        {"- -2", {}, {}, {push(2)}},
        {"-0", {}, {}, {push(-0.0f)}},
        {"-1e-3", {}, {}, {push(-1e-3f)}},
        {"-(1 + 2)", {}, {}, {push(1), push(2), ADD, NEG}},
        {"B1 - 2", {}, {0}, {load(0), push(2), SUB}},  // binary, not a -2 after B1
    });
}

TEST(CompileExpression, comparisons) {
    // The six comparisons have no special case for blanks inside the operator: "B1 > = B2" and
    // "B1>=B2" compile to the same program.
    expect_compiles({
        {"B1 > 0.5", {}, {0}, {load(0), push(0.5f), GT}},
        {"B1>=B2", {}, {0, 1}, {load(0), load(1), GE}},
        {"B1 > = B2", {}, {0, 1}, {load(0), load(1), GE}},
        {"B1<B2", {}, {0, 1}, {load(0), load(1), LT}},
        {"B1 <= B2", {}, {0, 1}, {load(0), load(1), LE}},
        {"B1 == B2", {}, {0, 1}, {load(0), load(1), EQ}},
        {"B1 ! = B2", {}, {0, 1}, {load(0), load(1), NE}},
    });
}

TEST(CompileExpression, functions) {
    // Arguments are compiled from left to right and the function's op follows the last one, so a
    // comma has to finish the pending operators of its argument. In "log10(B2 + 1)" the closing
    // parenthesis does the same, which puts ADD before LOG10. where() is no jump: the condition
    // and both choices are on the stack when WHERE runs. A call is one operand to the operators
    // around it, so "-sqrt(4) ** 2" is -(2 ** 2) = -4.
    expect_compiles({
        {"sqrt(B1)", {}, {0}, {load(0), SQRT}},
        {"abs(-B1)", {}, {0}, {load(0), NEG, ABS}},
        {"min(B1, 2)", {}, {0}, {load(0), push(2), MIN}},
        {"max(B2,B1)", {}, {1, 0}, {load(0), load(1), MAX}},
        {"where(B1 > 0, B1, -B1)", {}, {0}, {load(0), push(0), GT, load(0), load(0), NEG, WHERE}},
        {"max(abs(B1), log10(B2 + 1)) * 2",
         {},
         {0, 1},
         {load(0), ABS, load(1), push(1), ADD, LOG10, MAX, push(2), MUL}},
        {"-sqrt(4) ** 2", {}, {}, {push(4), SQRT, push(2), POW, NEG}},
        {"min((B1), ((2)))", {}, {0}, {load(0), push(2), MIN}},
    });
}

// Every entry of the op table that has source text is reachable from an
// expression, and compiles to that entry: the compiler knows no op the
// evaluators do not, and misses none.
TEST(CompileExpression, reaches_every_written_op_of_the_table) {
    // The columns of the op table that this test needs; the name column is dropped by the macro
    // below.
    struct Entry {
        std::int32_t value;
        std::string text;
        int pops;
    };
    // Expanding the op table itself, and not a list typed here, brings a newly added op into this
    // test without further edits.
    const std::vector<Entry> table = {
#define PF_TEST_ENTRY(name, value, text, pops) {value, text, pops},
        PF_ALGEBRA_OPS(PF_TEST_ENTRY)
#undef PF_TEST_ENTRY
    };
    int reached = 0;
    for (const Entry& e : table) {
        if (e.text.empty() || e.pops == 0) continue;  // pushes and masked variants
        // Tells the two notations apart by the first character: function names start with a
        // lowercase letter, operators with a symbol.
        const bool function = e.text[0] >= 'a' && e.text[0] <= 'z';
        std::string expression;
        if (function)
            expression = e.text + (e.pops == 1   ? "(B1)"
                                   : e.pops == 2 ? "(B1, B2)"
                                                 : "(B1, B2, B3)");
        else
            expression = e.pops == 1 ? e.text + "B1" : "B1 " + e.text + " B2";
        SCOPED_TRACE("expression: \"" + expression + "\"");
        Bands bands;
        Program want;
        // The operands are B1, B2 and B3 in order and the list starts empty, so slot and operand
        // index agree. Loads in another order would fail.
        for (int k = 0; k < e.pops; ++k) want.push_back(load(k));
        want.push_back(op(static_cast<pf::OpCode>(e.value)));
        EXPECT_EQ(pf::compile_expression(expression, bands), want);
        ++reached;
    }
    // comparisons, + - * /, ** % & |, unary - and ~, the functions
    EXPECT_EQ(reached, 6 + 4 + 4 + 2 + 13);
}

TEST(CompileExpression, refuses_malformed_expressions_naming_the_position) {
    struct Case {
        std::string expression;
        std::string problem;  // the message after "Invalid expression '<expression>': "
    };
    // Positions are zero-based. When two operators meet, the first one is blamed: "B1 + * 2" names
    // the "+" at 3, because what follows it is no operand. For a comparison chain the later
    // operator is named first. The nesting limit is 100 levels for parentheses and for prefix
    // operators, so the 101st, at position 100, is the one reported.
    const std::vector<Case> cases = {
        {"", "the expression is empty"},
        {" \t\n\r", "the expression is empty"},
        {"B4 B3", "missing operator before 'B3' at position 3"},
        {"1 2", "missing operator before '2' at position 2"},
        {"B1 (B2)", "missing operator before '(' at position 3"},
        {"sqrt(B1) B2", "missing operator before 'B2' at position 9"},
        {"min(B1 B2)", "missing operator before 'B2' at position 7"},
        {"B1 ~ B2", "missing operator before '~' at position 3"},
        {"(B4 - B3) / (B4 + B3", "'(' at position 12 is not closed"},
        {"((B1)", "'(' at position 0 is not closed"},
        {"(", "'(' at position 0 is not closed"},
        {"min(B1, ", "'(' at position 3 is not closed"},
        {"B4 - B3)", "')' at position 7 has no matching '('"},
        {"B1 + 3))) * 2", "')' at position 6 has no matching '('"},
        {")(", "')' at position 0 has no matching '('"},
        {"()", "empty parentheses at position 0"},
        {"B1 * ()", "empty parentheses at position 5"},
        {"B1 +", "operator '+' at position 3 is missing an operand"},
        {"B1 + * 2", "operator '+' at position 3 is missing an operand"},
        {"B1 * * 2", "operator '*' at position 3 is missing an operand"},
        {"* B1", "operator '*' at position 0 is missing an operand"},
        {"(> B1)", "operator '>' at position 1 is missing an operand"},
        {"-", "operator '-' at position 0 is missing an operand"},
        {"~)", "operator '~' at position 0 is missing an operand"},
        {"2 **", "operator '**' at position 2 is missing an operand"},
        {"+B1", "operator '+' at position 0 is missing an operand"},
        {"B1 <> B2", "operator '<' at position 3 is missing an operand"},
        {"B1 && B2", "operator '&' at position 3 is missing an operand"},
        {"B1 , B2", "',' at position 3 is outside a function's arguments"},
        {"(B1, B2)", "',' at position 3 is outside a function's arguments"},
        {",", "',' at position 0 is outside a function's arguments"},
        {"min(B1,,B2)", "expected an operand at position 7, found ','"},
        {"max(B1, )", "expected an operand at position 8, found ')'"},
        {"min(, B1)", "expected an operand at position 4, found ','"},
        {"sqrt()", "function 'sqrt' at position 0 takes 1 argument, got 0"},
        {"sqrt(B1, B2)", "function 'sqrt' at position 0 takes 1 argument, got 2"},
        {"1 + min(B1)", "function 'min' at position 4 takes 2 arguments, got 1"},
        {"where(B1, 2)", "function 'where' at position 0 takes 3 arguments, got 2"},
        {"where(B1, 2, 3, 4)", "function 'where' at position 0 takes 3 arguments, got 4"},
        {"sqrt", "function 'sqrt' at position 0 needs its arguments in parentheses"},
        {"abs B1", "function 'abs' at position 0 needs its arguments in parentheses"},
        {"foo(B1)",
         "unknown function 'foo' at position 0; the functions are abs, ceil, cos, exp, floor, "
         "log, log10, max, min, sin, sqrt, tan, where"},
        {"B1 + Sqrt (B1)",
         "unknown function 'Sqrt' at position 5; the functions are abs, ceil, cos, exp, floor, "
         "log, log10, max, min, sin, sqrt, tan, where"},
        {"1 < B1 < 3",
         "comparisons do not chain: '<' at position 7 follows '<' at position 2; write (a < b) & "
         "(b < c)"},
        {"B1 == B2 != 0",
         "comparisons do not chain: '!=' at position 9 follows '==' at position 3; write (a < b) "
         "& (b < c)"},
        {std::string(101, '(') + "B1" + std::string(101, ')'),
         "'(' at position 100 nests deeper than 100 levels"},
        {std::string(101, '-') + "B1", "'-' at position 100 nests deeper than 100 levels"},
        // Token errors come first, wherever they stand.
        {"B1 B2 ^", "unknown token '^' at position 6"},
        {"(3abc", "malformed number '3abc' at position 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("expression: \"" + c.expression.substr(0, 40) + "\"");
        const std::string message = refusal_of(c.expression);
        // The expected text is built with the library's own invalid_expression, so the way a long
        // expression is shortened is not tested here; the test with literal messages further down
        // covers that.
        EXPECT_EQ(message, std::string(pf::invalid_expression(c.expression, c.problem).what()));
        // Both sides of the comparison above share one source for the opening words, so they are
        // pinned here as a literal.
        EXPECT_EQ(message.rfind("Invalid expression '", 0), 0u);
    }
}

TEST(CompileExpression, band_references) {
    // The compiler knows nothing of the raster and subtracts one from the number as written: B0
    // becomes -1, and refusing it is left to compile_plan. Leading zeros do not matter, so B01 is
    // B1. The largest number accepted is 2147483647, stored as 2147483646; one more is refused as
    // out of range.
    expect_compiles({
        {"B01", {}, {0}, {load(0)}},
        {"B0", {}, {-1}, {load(0)}},
        {"B12", {}, {11}, {load(0)}},
        {"B2147483647", {}, {INT_MAX - 1}, {load(0)}},
    });
}

TEST(CompileExpression, number_literals) {
    // Literals become float constants, so 0.1 has to equal 0.1f exactly. Hexadecimal is read,
    // including a binary exponent: 0x1p3 is 1 * 2 ** 3 = 8. A leading zero does not mean octal. In
    // "1e-3-1" the first minus belongs to the exponent and the second is a subtraction.
    expect_compiles({
        {".5", {}, {}, {push(0.5f)}},
        {"1e-3", {}, {}, {push(1e-3f)}},
        {"B1 * 1e-3", {}, {0}, {load(0), push(1e-3f), MUL}},
        {"1e+3", {}, {}, {push(1000)}},
        {"1e3", {}, {}, {push(1000)}},
        {"2.5E+4", {}, {}, {push(25000)}},
        {"2.5e+1", {}, {}, {push(25)}},
        {"1e-3-1", {}, {}, {push(1e-3f), push(1), SUB}},
        {"0x10", {}, {}, {push(16)}},
        {"0x1p3", {}, {}, {push(8)}},
        {"0.1", {}, {}, {push(0.1f)}},
        {"007", {}, {}, {push(7)}},
        {"1e-50", {}, {}, {push(0.0f)}},  // below the float range: a zero, not an error
    });
}

TEST(CompileExpression, refuses_every_token_it_cannot_read_and_keeps_band_list) {
    // Long enough to show that the size of a message does not grow with the size of the input.
    const std::string long_name(100000, 'x');
    struct Case {
        std::string expression;
        std::string message;
    };
    // The messages are written out in full here, so their wording and shortening are pinned
    // independently of the library. A shortened text keeps 57 characters before the dots: "B1 + "
    // takes 5 of them and leaves 52 for the name, while the token, quoted by itself, shows 57.
    // Since "^" is no operator it does not split words either, which makes "B1^2" a single unknown
    // token at 0 but "B1 ^ 2" an unknown "^" at 3.
    const std::vector<Case> cases = {
        {"B1 ^ 2", "Invalid expression 'B1 ^ 2': unknown token '^' at position 3"},
        {"foo", "Invalid expression 'foo': unknown token 'foo' at position 0"},
        {"b1 + 2", "Invalid expression 'b1 + 2': unknown token 'b1' at position 0"},
        {"nan", "Invalid expression 'nan': unknown token 'nan' at position 0"},
        {"B", "Invalid expression 'B': unknown token 'B' at position 0"},
        {"B2x", "Invalid expression 'B2x': unknown token 'B2x' at position 0"},
        {"B1 = 2", "Invalid expression 'B1 = 2': unknown token '=' at position 3"},
        {"B1 and B2", "Invalid expression 'B1 and B2': unknown token 'and' at position 3"},
        {"B1^2", "Invalid expression 'B1^2': unknown token 'B1^2' at position 0"},
        {"sqrt2(B1)",
         "Invalid expression 'sqrt2(B1)': unknown function 'sqrt2' at position 0; the "
         "functions are abs, ceil, cos, exp, floor, log, log10, max, min, sin, sqrt, "
         "tan, where"},
        {"!B1", "Invalid expression '!B1': unknown token '!' at position 0"},
        {"3abc", "Invalid expression '3abc': malformed number '3abc' at position 0"},
        {"0x", "Invalid expression '0x': malformed number '0x' at position 0"},
        {".", "Invalid expression '.': malformed number '.' at position 0"},
        {".e", "Invalid expression '.e': malformed number '.e' at position 0"},
        {"B1 + .", "Invalid expression 'B1 + .': malformed number '.' at position 5"},
        {"1e40",
         "Invalid expression '1e40': number '1e40' at position 0 is out of the float range"},
        {"B5 * 0x1p200",
         "Invalid expression 'B5 * 0x1p200': number '0x1p200' at position 5 is out of the float "
         "range"},
        {"B99999999999",
         "Invalid expression 'B99999999999': band reference 'B99999999999' at position 0 is out of "
         "range"},
        {"B7 + B2147483648",
         "Invalid expression 'B7 + B2147483648': band reference 'B2147483648' at position 5 is out "
         "of range"},
        // A huge expression is quoted by its start only, and so is the token.
        {"B1 + " + long_name, "Invalid expression 'B1 + " + std::string(52, 'x') +
                                  "...': unknown token '" + std::string(57, 'x') +
                                  "...' at position 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("expression: \"" + c.expression.substr(0, 40) + "\"");
        EXPECT_EQ(refusal_of(c.expression), c.message);
    }
}

TEST(CompileExpression, deep_nesting_pushes_every_operand_first) {
    Bands bands;
    // This program needs 25 stack entries, one more than the evaluator has, and still compiles.
    // The compiler limits only nesting; the stack limit is applied by compile_plan.
    const Program program = pf::compile_expression(nested_sum(24), bands);
    // Checked with ASSERT because the loop below interprets indices by this size: 0 to 24 are
    // pushes and 25 to 48 are ADDs.
    ASSERT_EQ(program.size(), 25u + 24u);
    for (std::size_t i = 0; i < program.size(); ++i)
        EXPECT_EQ(program[i], i < 25 ? push(1) : ADD) << "at " << i;
    EXPECT_TRUE(bands.empty());
}

TEST(ProgramShape, tracks_depth_and_underflow) {
    struct Case {
        std::string label;
        Program program;
        // The highest number of values on the stack at one time, which is what compile_plan holds
        // against the evaluator's limit.
        int max_depth;
        bool underflows;
        // Values left after the last instruction; 1 for a complete expression.
        int final_depth;
    };
    // Shared by the compiled cases, so the list grows from one to the next and slots depend on
    // earlier cases. Depth does not depend on slot numbers, so this does not affect the results.
    Bands bands;
    auto compiled = [&bands](const std::string& text) {
        return pf::compile_expression(text, bands);
    };
    // An op removes its operands and adds one result. In the nested where, B1, B2, 1 and 2 make 4;
    // the inner WHERE leaves 2, the 3 makes 3, and the outer one leaves 1. An underflowing op
    // takes what is there and still adds its result, so a lone ADD ends at depth 1, and after {1,
    // 2, ADD, SUB} the depth is 1 before the last push makes it 2. A flat sum stays at 2 because
    // its ADD runs before the next constant is pushed.
    const std::vector<Case> cases = {
        {"empty", {}, 0, false, 0},
        {"B1", compiled("B1"), 1, false, 1},
        {"worked example", compiled("(B4 - B3) / (B4 + B3)"), 3, false, 1},
        {"flat sum of 40 terms stays shallow",
         compiled("1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1"
                  "+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1"),
         2, false, 1},
        {"two constants left on the stack", {push(1), push(2)}, 2, false, 2},
        {"-B1", compiled("-B1"), 1, false, 1},
        {"B1 + * 2 as the old compiler left it", {load(0), push(2), MUL, ADD}, 2, true, 1},
        {"lone operator", {ADD}, 1, true, 1},
        {"lone unary op", {NEG}, 1, true, 1},
        {"where pops three", compiled("where(B1, B2, B3)"), 3, false, 1},
        {"where a operand short", {push(1), push(2), WHERE}, 2, true, 1},
        {"unary ops keep the depth", compiled("-sqrt(~abs(B1))"), 1, false, 1},
        {"nested where", compiled("where(B1, where(B2, 1, 2), 3)"), 4, false, 1},
        {"underflow after a good start", {push(1), push(2), ADD, SUB, push(3)}, 2, true, 2},
        {"depth at the evaluator's limit", compiled(nested_sum(pf::kAlgebraStackDepth - 1)),
         pf::kAlgebraStackDepth, false, 1},
        {"depth one past the limit", compiled(nested_sum(pf::kAlgebraStackDepth)),
         pf::kAlgebraStackDepth + 1, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An underflow is reported in the result and does not throw, so the depths can still be
        // checked for such programs.
        const pf::ProgramShape shape = pf::program_shape(c.program);
        EXPECT_EQ(shape.max_depth, c.max_depth);
        EXPECT_EQ(shape.underflows, c.underflows);
        EXPECT_EQ(shape.final_depth, c.final_depth);
    }
}

TEST(ProgramShape, rejects_unknown_opcode) {
    // The values just outside the table on both sides: the last opcode is WHERE_MISSING, 40, and
    // the first is ADD, 0.
    for (const std::int32_t code : {41, -1}) {
        // A valid instruction comes first, so the check has to reach beyond the start of the
        // program.
        const Program program = {push(1), Instruction{code, 0.0f, -1}};
        try {
            pf::program_shape(program);
            // Without this line a program_shape that accepted the code would let the test pass.
            ADD_FAILURE() << "no exception for opcode " << code;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "program_shape: unknown opcode " + std::to_string(code));
        }
    }
}

TEST(OpcodeName, names_every_opcode_of_the_table) {
    struct Case {
        std::int32_t op;
        const char* name;
    };
    // The numbers are written out instead of using the enum, so renumbering an op fails here.
    // Order matters elsewhere: the plan test computes a masked comparison by offset and needs 6 to
    // 11 and 12 to 17 to run in parallel. Codes outside the table give "UNKNOWN" here, whereas
    // program_shape throws for them.
    const std::vector<Case> cases = {
        {0, "ADD"},
        {1, "SUB"},
        {2, "MUL"},
        {3, "DIV"},
        {4, "LOAD_BAND"},
        {5, "PUSH_CONST"},
        {6, "GT"},
        {7, "LT"},
        {8, "GE"},
        {9, "LE"},
        {10, "EQ"},
        {11, "NE"},
        {12, "GT_MISSING"},
        {13, "LT_MISSING"},
        {14, "GE_MISSING"},
        {15, "LE_MISSING"},
        {16, "EQ_MISSING"},
        {17, "NE_MISSING"},
        {18, "NEG"},
        {19, "POW"},
        {20, "MOD"},
        {21, "AND"},
        {22, "OR"},
        {23, "NOT"},
        {24, "SQRT"},
        {25, "ABS"},
        {26, "LOG"},
        {27, "LOG10"},
        {28, "EXP"},
        {29, "SIN"},
        {30, "COS"},
        {31, "TAN"},
        {32, "FLOOR"},
        {33, "CEIL"},
        {34, "MIN"},
        {35, "MAX"},
        {36, "WHERE"},
        {37, "AND_MISSING"},
        {38, "OR_MISSING"},
        {39, "NOT_MISSING"},
        {40, "WHERE_MISSING"},
        {41, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    // STREQ compares the characters; a plain comparison of the two pointers would depend on where
    // the strings are stored.
    for (const Case& c : cases) EXPECT_STREQ(pf::opcode_name(c.op), c.name) << "op " << c.op;
}

// A masked chain runs the missing-aware form of exactly the ops whose result
// would otherwise turn a missing operand into a truth value.
TEST(MissingAwareOpcode, maps_comparisons_logic_and_where_only) {
    // Listed as pairs because the distance is not the same for all: GT to GT_MISSING is 6, AND to
    // AND_MISSING is 16 and WHERE to WHERE_MISSING is 4.
    const std::vector<std::pair<pf::OpCode, pf::OpCode>> mapped = {
        {pf::GT, pf::GT_MISSING},       {pf::LT, pf::LT_MISSING}, {pf::GE, pf::GE_MISSING},
        {pf::LE, pf::LE_MISSING},       {pf::EQ, pf::EQ_MISSING}, {pf::NE, pf::NE_MISSING},
        {pf::AND, pf::AND_MISSING},     {pf::OR, pf::OR_MISSING}, {pf::NOT, pf::NOT_MISSING},
        {pf::WHERE, pf::WHERE_MISSING},
    };
    // Covers the 41 opcodes and one code beyond either end. A code without a pair has to come back
    // unchanged, which includes the missing-aware forms, the arithmetic ops and the two unknown
    // codes.
    for (std::int32_t code = -1; code <= 41; ++code) {
        std::int32_t want = code;
        for (const auto& m : mapped)
            if (m.first == code) want = m.second;
        EXPECT_EQ(pf::missing_aware_opcode(code), want) << pf::opcode_name(code);
        // Applying it twice changes nothing more, as composed programs do.
        EXPECT_EQ(pf::missing_aware_opcode(pf::missing_aware_opcode(code)), want);
    }
}

}  // namespace
