#include "algebra/expression_compiler.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/strict_numbers.hpp"

namespace pf {
namespace {

struct OpInfo {
    const char* name;
    std::int32_t value;
    const char* text;
    int pops;
};

constexpr OpInfo kOps[] = {
#define PF_OP_INFO(name, value, text, pops) {#name, value, text, pops},
    PF_ALGEBRA_OPS(PF_OP_INFO)
#undef PF_OP_INFO
};

const OpInfo* find_op(std::int32_t op) {
    for (const OpInfo& info : kOps)
        if (info.value == op) return &info;
    return nullptr;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A table entry that is written as name(arguments).
bool is_function(const OpInfo& info) { return info.pops > 0 && is_letter(info.text[0]); }

// The operator of the table with this source text and operand count, so that
// the compiler knows no operator the evaluators do not; -1 when there is none.
std::int32_t operator_opcode(const std::string& text, int pops) {
    for (const OpInfo& info : kOps)
        if (info.pops == pops && !is_function(info) && info.text[0] != '\0' && text == info.text)
            return info.value;
    return -1;
}

const OpInfo* find_function(const std::string& text) {
    for (const OpInfo& info : kOps)
        if (is_function(info) && text == info.text) return &info;
    return nullptr;
}

// "abs, ceil, ..., where": the table's functions for messages.
std::string function_names() {
    std::vector<std::string> names;
    for (const OpInfo& info : kOps)
        if (is_function(info)) names.push_back(info.text);
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

// Binding strengths of the binary operators, weakest first. Unary - and ~
// bind at 5, between * and **, which the grammar itself expresses (see
// compile_expression).
constexpr int kComparisonLevel = 2;
constexpr int kPowerLevel = 6;

int opcode_precedence(std::int32_t op) {
    switch (op) {
        case OR:
            return 0;
        case AND:
            return 1;
        case GT:
        case LT:
        case GE:
        case LE:
        case EQ:
        case NE:
            return kComparisonLevel;
        case ADD:
        case SUB:
            return 3;
        case MUL:
        case DIV:
        case MOD:
            return 4;
        case POW:
            return kPowerLevel;
        default:
            return -1;
    }
}

// The C locale's white space, spelled out so that a locale set by the host
// process cannot turn bytes above 0x7f into separators.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_operator_char(char c) {
    switch (c) {
        case '!':
        case '%':
        case '&':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case '-':
        case '/':
        case '<':
        case '=':
        case '>':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether two one-character operator tokens form one operator: a comparison
// even across blanks, ** only when the stars touch ("2 * * 3" is a product
// missing an operand, as in Python).
bool is_pair(const Token& first, const Token& second) {
    const std::string joined = first.text + second.text;
    if (joined == "**") return second.position == first.position + 1;
    return joined == ">=" || joined == "<=" || joined == "==" || joined == "!=";
}

// Messages quote at most this many characters of an expression or token.
constexpr std::size_t kQuotedLength = 60;

std::string shortened(const std::string& text) {
    if (text.size() <= kQuotedLength) return text;
    return text.substr(0, kQuotedLength - 3) + "...";
}

// True when `word` is a number whose exponent has just begun (1e, 2.5E) and the
// sign at expression[i] is followed by a digit: the sign is the exponent's.
bool continues_exponent(const std::string& word, const std::string& expression, std::size_t i) {
    const char c = expression[i];
    if ((c != '+' && c != '-') || word.size() < 2 || i + 1 >= expression.size()) return false;
    if (!(is_digit(word[0]) || word[0] == '.') || !is_digit(expression[i + 1])) return false;
    const char last = word.back();
    return (last == 'e' || last == 'E') && word.find_first_of("eExX") == word.size() - 1;
}

bool is_band_reference(const std::string& text) {
    if (text.size() < 2 || text[0] != 'B') return false;
    for (std::size_t i = 1; i < text.size(); ++i)
        if (!is_digit(text[i])) return false;
    return true;
}

std::string at_position(const Token& token) {
    return "'" + shortened(token.text) + "' at position " + std::to_string(token.position);
}

std::int32_t band_slot(std::vector<std::int32_t>& bands, std::int32_t band) {
    const auto found = std::find(bands.begin(), bands.end(), band);
    if (found != bands.end()) return static_cast<std::int32_t>(found - bands.begin());
    bands.push_back(band);
    return static_cast<std::int32_t>(bands.size() - 1);
}

// The value of a number token, which must be a complete literal within the
// float range (digits, an optional fraction and exponent, or a hexadecimal float).
float number_value(const std::string& expression, const Token& token) {
    const char* begin = token.text.c_str();
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(begin, &end);
    if (end == begin || *end != '\0')
        throw invalid_expression(expression, "malformed number " + at_position(token));
    if (errno == ERANGE && std::isinf(value))
        throw invalid_expression(expression,
                                 "number " + at_position(token) + " is out of the float range");
    return value;
}

}  // namespace

std::vector<Token> split_expression(const std::string& expression) {
    std::vector<Token> split;
    std::string word;
    std::size_t word_start = 0;
    auto end_word = [&]() {
        if (!word.empty()) {
            split.push_back(Token{word, word_start});
            word.clear();
        }
    };
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (is_space(c)) {
            end_word();
        } else if (continues_exponent(word, expression, i)) {
            word.push_back(c);  // the sign of 1e-3 belongs to the number
        } else if (is_operator_char(c)) {
            end_word();
            split.push_back(Token{std::string(1, c), i});
        } else {
            if (word.empty()) word_start = i;
            word.push_back(c);
        }
    }
    end_word();

    // Words never hold operator characters, so only two one-character
    // operator tokens can join here, whatever blanks stood between them.
    std::vector<Token> tokens;
    tokens.reserve(split.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
        if (i + 1 < split.size() && is_pair(split[i], split[i + 1])) {
            tokens.push_back(Token{split[i].text + split[i + 1].text, split[i].position});
            ++i;
            continue;
        }
        tokens.push_back(split[i]);
    }
    return tokens;
}

std::vector<std::string> tokenize_expression(const std::string& expression) {
    std::vector<std::string> texts;
    for (Token& token : split_expression(expression)) texts.push_back(std::move(token.text));
    return texts;
}

std::invalid_argument invalid_expression(const std::string& expression,
                                         const std::string& problem) {
    return std::invalid_argument("Invalid expression '" + shortened(expression) + "': " + problem);
}

namespace {

// Parentheses, unary operators and right operands of ** may nest this deep:
// far beyond any expression the evaluator's stack can run, and shallow enough
// that the parser's recursion cannot exhaust a thread's stack.
constexpr int kMaxNesting = 100;

enum class Kind { number, band, function, op, open, close, comma, end };

// A token after lexical analysis, its number or band already converted.
struct Lexeme {
    Kind kind;
    Token token;
    float value = 0.0f;     // number
    std::int32_t band = 0;  // band, 0 for B1
    const OpInfo* function = nullptr;
    bool call = false;  // open: the parenthesis of a function call
};

std::string at_position(const Lexeme& lexeme) { return at_position(lexeme.token); }

// Converts every token, raising for the first one that is not part of the
// language, before any grammar is checked: a token error is reported as such
// wherever it stands.
std::vector<Lexeme> lex(const std::string& expression) {
    const std::vector<Token> tokens = split_expression(expression);
    std::vector<Lexeme> lexemes;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        const std::string& text = token.text;
        Lexeme lexeme{Kind::op, token};
        if (is_band_reference(text)) {
            // B1 is band 0, so B0 names band -1 (refused when the plan checks bands).
            try {
                lexeme.band = parse_stoi(text.substr(1)) - 1;
            } catch (const std::out_of_range&) {
                throw invalid_expression(
                    expression, "band reference " + at_position(token) + " is out of range");
            }
            lexeme.kind = Kind::band;
        } else if (is_digit(text[0]) || text[0] == '.') {
            lexeme.kind = Kind::number;
            lexeme.value = number_value(expression, token);
        } else if (text == "(") {
            lexeme.kind = Kind::open;
            lexeme.call = !lexemes.empty() && lexemes.back().kind == Kind::function;
        } else if (text == ")") {
            lexeme.kind = Kind::close;
        } else if (text == ",") {
            lexeme.kind = Kind::comma;
        } else if (const OpInfo* function = find_function(text)) {
            lexeme.kind = Kind::function;
            lexeme.function = function;
        } else if (operator_opcode(text, 1) < 0 && operator_opcode(text, 2) < 0) {
            const bool called =
                is_letter(text[0]) && i + 1 < tokens.size() && tokens[i + 1].text == "(";
            if (called)
                throw invalid_expression(expression, "unknown function " + at_position(token) +
                                                         "; the functions are " + function_names());
            throw invalid_expression(expression, "unknown token " + at_position(token));
        }
        lexemes.push_back(std::move(lexeme));
    }
    return lexemes;
}

// Recursive descent by precedence climbing over the binary operators, emitting
// postfix code as it goes. Each parse function takes `asked_by`, the lexeme
// that wants the operand about to be parsed (an operator, a parenthesis or a
// comma; null at the start), so that a missing operand is blamed on it.
class Parser {
public:
    Parser(const std::string& expression, std::vector<Lexeme> lexemes,
           std::vector<std::int32_t>& bands)
        : expression_(expression), lexemes_(std::move(lexemes)), bands_(bands) {
        end_.token.position = expression.size();
    }

    std::vector<Instruction> parse() {
        binary(0, nullptr);
        const Lexeme& after = peek();
        if (after.kind == Kind::close) fail(at_position(after) + " has no matching '('");
        if (after.kind != Kind::end) unexpected_after_operand();
        return std::move(program_);
    }

private:
    [[noreturn]] void fail(const std::string& problem) const {
        throw invalid_expression(expression_, problem);
    }

    const Lexeme& peek() const { return next_ < lexemes_.size() ? lexemes_[next_] : end_; }
    const Lexeme& take() { return lexemes_[next_++]; }

    bool peek_is(const char* text) const {
        return peek().kind == Kind::op && peek().token.text == text;
    }

    // The binding strength of the next lexeme as a binary operator, -1 if it
    // is none (** is taken by power(), not by the climbing loop).
    int peek_level() const {
        if (peek().kind != Kind::op) return -1;
        const int level = opcode_precedence(operator_opcode(peek().token.text, 2));
        return level == kPowerLevel ? -1 : level;
    }

    void emit(std::int32_t op) { program_.push_back(Instruction{op, 0.0f, -1}); }

    void enter(const Lexeme& lexeme) {
        if (++nesting_ > kMaxNesting)
            fail(at_position(lexeme) + " nests deeper than " + std::to_string(kMaxNesting) +
                 " levels");
    }

    // An operand ends here but the next lexeme neither continues nor ends
    // the enclosing construct.
    [[noreturn]] void unexpected_after_operand() const {
        const Lexeme& next = peek();
        if (next.kind == Kind::comma)
            fail(at_position(next) + " is outside a function's arguments");
        fail("missing operator before " + at_position(next));
    }

    // Where an operand must start, the next lexeme cannot start one.
    [[noreturn]] void missing_operand(const Lexeme* asked_by) const {
        const Lexeme& next = peek();
        if (asked_by != nullptr && asked_by->kind == Kind::op)
            fail("operator " + at_position(*asked_by) + " is missing an operand");
        if (next.kind == Kind::op) fail("operator " + at_position(next) + " is missing an operand");
        if (next.kind == Kind::end) {
            if (opens_.empty()) fail("the expression is empty");
            fail(at_position(*opens_.back()) + " is not closed");
        }
        if (next.kind == Kind::close && asked_by == nullptr)
            fail(at_position(next) + " has no matching '('");
        if (next.kind == Kind::close && asked_by->kind == Kind::open)
            fail("empty parentheses at position " + std::to_string(asked_by->token.position));
        if (next.kind == Kind::comma &&
            (asked_by == nullptr || (asked_by->kind == Kind::open && !asked_by->call)))
            fail(at_position(next) + " is outside a function's arguments");
        fail("expected an operand at position " + std::to_string(next.token.position) +
             ", found '" + shortened(next.token.text) + "'");
    }

    // An operand followed by binary operators at least `min_level` strong.
    void binary(int min_level, const Lexeme* asked_by) {
        unary(asked_by);
        for (int level = peek_level(); level >= min_level; level = peek_level()) {
            const Lexeme& op = take();
            binary(level + 1, &op);
            emit(operator_opcode(op.token.text, 2));
            if (level == kComparisonLevel && peek_level() == kComparisonLevel)
                fail("comparisons do not chain: " + at_position(peek()) + " follows " +
                     at_position(op) + "; write (a < b) & (b < c)");
        }
    }

    void unary(const Lexeme* asked_by) {
        if (!peek_is("-") && !peek_is("~")) {
            power(asked_by);
            return;
        }
        const Lexeme& op = take();
        enter(op);
        const std::size_t start = program_.size();
        unary(&op);
        const bool literal = program_.size() == start + 1 && program_.back().op == PUSH_CONST;
        if (op.token.text == "-" && literal)
            program_.back().value = -program_.back().value;  // a negative number
        else
            emit(operator_opcode(op.token.text, 1));
        --nesting_;
    }

    void power(const Lexeme* asked_by) {
        primary(asked_by);
        if (!peek_is("**")) return;
        const Lexeme& op = take();
        enter(op);
        unary(&op);  // right-associative, and 2 ** -1 is a power of a negative
        emit(POW);
        --nesting_;
    }

    void primary(const Lexeme* asked_by) {
        const Lexeme& next = peek();
        switch (next.kind) {
            case Kind::number:
                program_.push_back(Instruction{PUSH_CONST, take().value, -1});
                return;
            case Kind::band:
                program_.push_back(Instruction{LOAD_BAND, 0.0f, band_slot(bands_, take().band)});
                return;
            case Kind::function:
                call(take());
                return;
            case Kind::open: {
                const Lexeme& open = take();
                enter(open);
                opens_.push_back(&open);
                binary(0, &open);
                close();
                --nesting_;
                return;
            }
            default:
                missing_operand(asked_by);
        }
    }

    // The ")" that ends the innermost open parenthesis.
    void close() {
        if (peek().kind == Kind::close) {
            take();
            opens_.pop_back();
            return;
        }
        if (peek().kind == Kind::end) fail(at_position(*opens_.back()) + " is not closed");
        unexpected_after_operand();
    }

    void call(const Lexeme& name) {
        const OpInfo& function = *name.function;
        if (peek().kind != Kind::open)
            fail("function " + at_position(name) + " needs its arguments in parentheses");
        const Lexeme& open = take();
        enter(open);
        opens_.push_back(&open);
        int arguments = 0;
        if (peek().kind != Kind::close) {
            binary(0, &open);
            for (arguments = 1; peek().kind == Kind::comma; ++arguments) binary(0, &take());
        }
        close();
        --nesting_;
        if (arguments != function.pops)
            fail("function " + at_position(name) + " takes " + std::to_string(function.pops) +
                 (function.pops == 1 ? " argument" : " arguments") + ", got " +
                 std::to_string(arguments));
        emit(function.value);
    }

    const std::string& expression_;
    const std::vector<Lexeme> lexemes_;
    std::vector<std::int32_t>& bands_;
    Lexeme end_{Kind::end, Token{"", 0}};
    std::size_t next_ = 0;
    int nesting_ = 0;
    std::vector<const Lexeme*> opens_;  // parentheses not yet closed
    std::vector<Instruction> program_;
};

}  // namespace

int operator_precedence(const std::string& token) {
    return opcode_precedence(operator_opcode(token, 2));
}

std::vector<Instruction> compile_expression(const std::string& expression,
                                            std::vector<std::int32_t>& band_list) {
    // Work on a copy so that a failure leaves the caller's list as it was.
    std::vector<std::int32_t> bands = band_list;
    std::vector<Instruction> program = Parser(expression, lex(expression), bands).parse();
    band_list = std::move(bands);
    return program;
}

ProgramShape program_shape(const std::vector<Instruction>& program) {
    ProgramShape shape{0, false, 0};
    int depth = 0;
    for (const Instruction& instruction : program) {
        const OpInfo* info = find_op(instruction.op);
        if (info == nullptr)
            throw std::invalid_argument("program_shape: unknown opcode " +
                                        std::to_string(instruction.op));
        if (depth < info->pops) {
            shape.underflows = true;
            depth = 0;
        } else {
            depth -= info->pops;
        }
        ++depth;
        shape.max_depth = std::max(shape.max_depth, depth);
    }
    shape.final_depth = depth;
    return shape;
}

const char* opcode_name(std::int32_t op) {
    const OpInfo* info = find_op(op);
    return info != nullptr ? info->name : "UNKNOWN";
}

}  // namespace pf
