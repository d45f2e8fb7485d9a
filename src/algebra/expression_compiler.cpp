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

// Marks an open parenthesis on the operator stack; no opcode is negative.
constexpr std::int32_t kOpenParen = -1;

const OpInfo* find_op(std::int32_t op) {
    for (const OpInfo& info : kOps)
        if (info.value == op) return &info;
    return nullptr;
}

// The binary operators are exactly the table's two-operand entries, so the
// source text of an operator is looked up there rather than listed again.
std::int32_t binary_opcode(const std::string& token) {
    for (const OpInfo& info : kOps)
        if (info.pops == 2 && token == info.text) return info.value;
    return -1;
}

int opcode_precedence(std::int32_t op) {
    switch (op) {
        case MUL:
        case DIV:
            return 2;
        case ADD:
        case SUB:
            return 1;
        case GT:
        case LT:
        case GE:
        case LE:
        case EQ:
        case NE:
            return 0;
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
            return true;
        default:
            return false;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_pair(const std::string& joined) {
    return joined == ">=" || joined == "<=" || joined == "==" || joined == "!=";
}

Instruction operator_instruction(std::int32_t op) { return Instruction{op, 0.0f, -1}; }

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
        if (i + 1 < split.size()) {
            std::string joined = split[i].text + split[i + 1].text;
            if (is_pair(joined)) {
                tokens.push_back(Token{std::move(joined), split[i].position});
                ++i;
                continue;
            }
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

int operator_precedence(const std::string& token) {
    return opcode_precedence(binary_opcode(token));
}

std::vector<Instruction> compile_expression(const std::string& expression,
                                            std::vector<std::int32_t>& band_list) {
    // Work on a copy so a conversion error leaves the caller's list as it was.
    std::vector<std::int32_t> bands = band_list;
    std::vector<Instruction> program;
    std::vector<std::int32_t> operators;  // opcodes and kOpenParen

    for (const Token& token : split_expression(expression)) {
        const std::string& text = token.text;
        if (is_band_reference(text)) {
            // B1 is band 0, so B0 names band -1 (refused when the plan checks bands).
            std::int32_t number = 0;
            try {
                number = parse_stoi(text.substr(1));
            } catch (const std::out_of_range&) {
                throw invalid_expression(
                    expression, "band reference " + at_position(token) + " is out of range");
            }
            program.push_back(Instruction{LOAD_BAND, 0.0f, band_slot(bands, number - 1)});
        } else if (is_digit(text[0]) || text[0] == '.') {
            program.push_back(Instruction{PUSH_CONST, number_value(expression, token), -1});
        } else if (text == "(") {
            operators.push_back(kOpenParen);
        } else if (text == ")") {
            // An unmatched ")" simply drains the stack.
            while (!operators.empty() && operators.back() != kOpenParen) {
                program.push_back(operator_instruction(operators.back()));
                operators.pop_back();
            }
            if (!operators.empty()) operators.pop_back();
        } else {
            const std::int32_t op = binary_opcode(text);
            if (op < 0) throw invalid_expression(expression, "unknown token " + at_position(token));
            // ">=" on the stack's strength makes every operator left-associative.
            const int strength = opcode_precedence(op);
            while (!operators.empty() && operators.back() != kOpenParen &&
                   opcode_precedence(operators.back()) >= strength) {
                program.push_back(operator_instruction(operators.back()));
                operators.pop_back();
            }
            operators.push_back(op);
        }
    }
    // Unclosed "(" are dropped as if closed at the end.
    while (!operators.empty()) {
        if (operators.back() != kOpenParen)
            program.push_back(operator_instruction(operators.back()));
        operators.pop_back();
    }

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
