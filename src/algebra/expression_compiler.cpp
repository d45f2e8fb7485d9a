#include "algebra/expression_compiler.hpp"

#include <algorithm>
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

std::int32_t band_slot(std::vector<std::int32_t>& bands, std::int32_t band) {
    const auto found = std::find(bands.begin(), bands.end(), band);
    if (found != bands.end()) return static_cast<std::int32_t>(found - bands.begin());
    bands.push_back(band);
    return static_cast<std::int32_t>(bands.size() - 1);
}

}  // namespace

std::vector<std::string> tokenize_expression(const std::string& expression) {
    std::vector<std::string> split;
    std::string word;
    auto end_word = [&]() {
        if (!word.empty()) {
            split.push_back(word);
            word.clear();
        }
    };
    for (const char c : expression) {
        if (is_space(c)) {
            end_word();
        } else if (is_operator_char(c)) {
            end_word();
            split.emplace_back(1, c);
        } else {
            word.push_back(c);
        }
    }
    end_word();

    // Words never hold operator characters, so only two one-character
    // operator tokens can join here, whatever blanks stood between them.
    std::vector<std::string> tokens;
    tokens.reserve(split.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
        if (i + 1 < split.size()) {
            std::string joined = split[i] + split[i + 1];
            if (is_pair(joined)) {
                tokens.push_back(std::move(joined));
                ++i;
                continue;
            }
        }
        tokens.push_back(split[i]);
    }
    return tokens;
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

    for (const std::string& token : tokenize_expression(expression)) {
        if (token.size() >= 2 && token[0] == 'B' && is_digit(token[1])) {
            // B1 is band 0, so B0 names band -1; reading stops at the first
            // non-digit, as B2x reads band 2.
            const std::int32_t band = parse_stoi(token.substr(1)) - 1;
            program.push_back(Instruction{LOAD_BAND, 0.0f, band_slot(bands, band)});
        } else if (is_digit(token[0]) || token[0] == '.') {
            // Only the longest readable prefix counts: 3abc is 3, 0x10 is 16.
            program.push_back(Instruction{PUSH_CONST, parse_stof(token), -1});
        } else if (token == "(") {
            operators.push_back(kOpenParen);
        } else if (token == ")") {
            // An unmatched ")" simply drains the stack.
            while (!operators.empty() && operators.back() != kOpenParen) {
                program.push_back(operator_instruction(operators.back()));
                operators.pop_back();
            }
            if (!operators.empty()) operators.pop_back();
        } else {
            const std::int32_t op = binary_opcode(token);
            if (op < 0) continue;  // names, lower-case b1, lone B, = ! , are skipped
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
