#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "algebra/instruction.hpp"

namespace pf {

// One token of an expression and the byte offset where it starts.
struct Token {
    std::string text;
    std::size_t position;
};

// Splits an algebra expression into tokens: words, one-character operator
// tokens, and the two-character comparisons >= <= == != formed from adjacent
// one-character tokens (even when blanks separated them). A number's exponent
// keeps its sign: 1e-3 and 2.5E+4 are one token each.
std::vector<Token> split_expression(const std::string& expression);

// The texts of split_expression's tokens.
std::vector<std::string> tokenize_expression(const std::string& expression);

// std::invalid_argument("Invalid expression '<expression>': <problem>"), the
// expression shortened to its first characters when it is long.
std::invalid_argument invalid_expression(const std::string& expression, const std::string& problem);

// Binding strength of a binary operator token: 2 for * /, 1 for + -, 0 for the
// comparisons; -1 for anything that is not a binary operator (including parens).
int operator_precedence(const std::string& token);

// Translates an expression into a postfix program for the stack evaluator.
// band_list is in/out: band numbers already listed are reused, new ones are
// appended, so several expressions of one chain can share a list. Every token
// must be a band reference (B followed by digits only), a complete number, an
// operator or a parenthesis; anything else, a malformed or out-of-range number
// and a band number beyond int32 raise invalid_expression naming the token and
// its position. band_list is left untouched when compilation fails.
// Malformed programs (missing operands, too deep) are accepted here; use
// program_shape to reject them.
std::vector<Instruction> compile_expression(const std::string& expression,
                                            std::vector<std::int32_t>& band_list);

// Stack behaviour of a program, found without running it, so a plan can refuse
// programs the evaluator's fixed stack cannot hold before any pixel is read.
struct ProgramShape {
    int max_depth;    // highest stack depth reached
    bool underflows;  // some op found fewer operands than it pops
    int final_depth;  // depth after the last instruction
};

// Walks the program's stack depth using the op table's operand counts; every op
// pushes one result. A missing operand counts as an underflow and the walk goes
// on as if the stack had been empty. Throws std::invalid_argument
// ("program_shape: unknown opcode N") for an op outside the table.
ProgramShape program_shape(const std::vector<Instruction>& program);

// Name of an opcode ("ADD", "LOAD_BAND", ...) for messages; "UNKNOWN" otherwise.
const char* opcode_name(std::int32_t op);

}  // namespace pf
