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
// tokens, the two-character comparisons >= <= == != formed from adjacent
// one-character tokens (even when blanks separated them) and the power
// operator ** (two stars with nothing between them). A number's exponent keeps
// its sign: 1e-3 and 2.5E+4 are one token each.
std::vector<Token> split_expression(const std::string& expression);

// The texts of split_expression's tokens.
std::vector<std::string> tokenize_expression(const std::string& expression);

// std::invalid_argument("Invalid expression '<expression>': <problem>"), the
// expression shortened to its first characters when it is long.
std::invalid_argument invalid_expression(const std::string& expression, const std::string& problem);

// Binding strength of a binary operator token, weakest first: 0 for |, 1 for
// &, 2 for the comparisons, 3 for + -, 4 for * / %, 6 for ** (unary - and ~
// bind at 5, between * and **); -1 for anything that is not a binary operator
// (including parentheses).
int operator_precedence(const std::string& token);

// Translates an expression into a postfix program for the stack evaluator,
// parsing by this grammar (Python's, except that comparisons bind tighter
// than & and |, and do not chain):
//   expression := or
//   or         := and { "|" and }
//   and        := comparison { "&" comparison }
//   comparison := sum [ (">" | "<" | ">=" | "<=" | "==" | "!=") sum ]
//   sum        := product { ("+" | "-") product }
//   product    := unary { ("*" | "/" | "%") unary }
//   unary      := ("-" | "~") unary | power
//   power      := primary [ "**" unary ]
//   primary    := number | band | function "(" arguments ")" | "(" expression ")"
//   arguments  := expression { "," expression }
// with a band written B<n> (B1 is the first band) and the functions those of
// the op table. A minus before a number literal is folded into the constant.
// band_list is in/out: band numbers already listed are reused, new ones are
// appended, so several expressions of one chain can share a list. A token
// that is not a band reference (B followed by digits only), a complete number,
// an operator, a function name, a parenthesis or a comma, a malformed or
// out-of-range number, a band number beyond int32, nesting deeper than 100
// levels and every expression the grammar does not derive raise
// invalid_expression naming the position (byte offset) of the fault.
// band_list is left untouched when compilation fails. The program may still
// need more stack than the evaluator has; use program_shape to find out.
std::vector<Instruction> compile_expression(const std::string& expression,
                                            std::vector<std::int32_t>& band_list);

// Stack behaviour of a program, found without running it, so a plan can refuse
// programs the evaluator's fixed stack cannot hold before any pixel is read.
struct ProgramShape {
    int max_depth;    // highest stack depth reached
    bool underflows;  // some op found fewer operands than it pops
    int final_depth;  // depth after the last instruction
};

// Walks the program's stack depth using the op table's operand counts (where
// pops three); every op pushes one result. A missing operand counts as an
// underflow and the walk goes on as if the stack had been empty. Throws
// std::invalid_argument ("program_shape: unknown opcode N") for an op outside
// the table.
ProgramShape program_shape(const std::vector<Instruction>& program);

// Name of an opcode ("ADD", "LOAD_BAND", ...) for messages; "UNKNOWN" otherwise.
const char* opcode_name(std::int32_t op);

}  // namespace pf
