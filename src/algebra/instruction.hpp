#pragma once
#include <cstdint>

namespace pf {

// One op table for the compiler, the plan's program checker and the evaluator:
// X(name, value, source text, operands popped). The *_MISSING comparisons have
// no source text: a masked chain's comparisons compile to them.
#define PF_ALGEBRA_OPS(X)    \
    X(ADD, 0, "+", 2)        \
    X(SUB, 1, "-", 2)        \
    X(MUL, 2, "*", 2)        \
    X(DIV, 3, "/", 2)        \
    X(LOAD_BAND, 4, "B", 0)  \
    X(PUSH_CONST, 5, "", 0)  \
    X(GT, 6, ">", 2)         \
    X(LT, 7, "<", 2)         \
    X(GE, 8, ">=", 2)        \
    X(LE, 9, "<=", 2)        \
    X(EQ, 10, "==", 2)       \
    X(NE, 11, "!=", 2)       \
    X(GT_MISSING, 12, "", 2) \
    X(LT_MISSING, 13, "", 2) \
    X(GE_MISSING, 14, "", 2) \
    X(LE_MISSING, 15, "", 2) \
    X(EQ_MISSING, 16, "", 2) \
    X(NE_MISSING, 17, "", 2)

enum OpCode : std::int32_t {
#define PF_OP_ENUM(name, value, text, pops) name = value,
    PF_ALGEBRA_OPS(PF_OP_ENUM)
#undef PF_OP_ENUM
};

// One step of an algebra program; crosses into kernels as an array, so its
// layout is fixed.
struct Instruction {
    std::int32_t op;
    float value;        // constant of PUSH_CONST, else 0
    std::int32_t band;  // band_list slot of LOAD_BAND, else -1
};
static_assert(sizeof(Instruction) == 12, "Instruction must be 12 bytes");

// The comparison a masked chain runs for `op`: NaN (a missing pixel) when an
// operand is NaN. Other opcodes stay as they are.
inline std::int32_t missing_aware_opcode(std::int32_t op) {
    return op >= GT && op <= NE ? op - GT + GT_MISSING : op;
}

// Entries of the evaluator's private stack.
constexpr int kAlgebraStackDepth = 24;

}  // namespace pf
