#pragma once
#include <cstdint>

namespace pf {

// One op table for the compiler, the plan's program checker and the evaluators:
// X(name, value, source text, operands popped). Every op pops its operands and
// pushes one result, so a program can stand in for any band another program
// loads. A text that starts with a letter names a function, written
// name(arguments); any other text is an operator ("-" is both SUB, popping
// two, and NEG, popping one). Entries without text are never written: the
// *_MISSING ops are what a masked chain runs instead of the op they follow
// (see missing_aware_opcode). Values are fixed once given: tests and programs
// built by hand name them.
#define PF_ALGEBRA_OPS(X)     \
    X(ADD, 0, "+", 2)         \
    X(SUB, 1, "-", 2)         \
    X(MUL, 2, "*", 2)         \
    X(DIV, 3, "/", 2)         \
    X(LOAD_BAND, 4, "B", 0)   \
    X(PUSH_CONST, 5, "", 0)   \
    X(GT, 6, ">", 2)          \
    X(LT, 7, "<", 2)          \
    X(GE, 8, ">=", 2)         \
    X(LE, 9, "<=", 2)         \
    X(EQ, 10, "==", 2)        \
    X(NE, 11, "!=", 2)        \
    X(GT_MISSING, 12, "", 2)  \
    X(LT_MISSING, 13, "", 2)  \
    X(GE_MISSING, 14, "", 2)  \
    X(LE_MISSING, 15, "", 2)  \
    X(EQ_MISSING, 16, "", 2)  \
    X(NE_MISSING, 17, "", 2)  \
    X(NEG, 18, "-", 1)        \
    X(POW, 19, "**", 2)       \
    X(MOD, 20, "%", 2)        \
    X(AND, 21, "&", 2)        \
    X(OR, 22, "|", 2)         \
    X(NOT, 23, "~", 1)        \
    X(SQRT, 24, "sqrt", 1)    \
    X(ABS, 25, "abs", 1)      \
    X(LOG, 26, "log", 1)      \
    X(LOG10, 27, "log10", 1)  \
    X(EXP, 28, "exp", 1)      \
    X(SIN, 29, "sin", 1)      \
    X(COS, 30, "cos", 1)      \
    X(TAN, 31, "tan", 1)      \
    X(FLOOR, 32, "floor", 1)  \
    X(CEIL, 33, "ceil", 1)    \
    X(MIN, 34, "min", 2)      \
    X(MAX, 35, "max", 2)      \
    X(WHERE, 36, "where", 3)  \
    X(AND_MISSING, 37, "", 2) \
    X(OR_MISSING, 38, "", 2)  \
    X(NOT_MISSING, 39, "", 1) \
    X(WHERE_MISSING, 40, "", 3)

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

// The op a masked chain runs for `op`, where a missing pixel (NaN) must give a
// missing result rather than a truth value: the comparisons, & | ~ and where's
// condition. Arithmetic and the functions need no variant: NaN flows through
// them by itself. Other opcodes, the variants included, stay as they are.
inline std::int32_t missing_aware_opcode(std::int32_t op) {
    switch (op) {
        case GT:
        case LT:
        case GE:
        case LE:
        case EQ:
        case NE:
            return op - GT + GT_MISSING;
        case AND:
            return AND_MISSING;
        case OR:
            return OR_MISSING;
        case NOT:
            return NOT_MISSING;
        case WHERE:
            return WHERE_MISSING;
        default:
            return op;
    }
}

// Entries of the evaluator's private stack.
constexpr int kAlgebraStackDepth = 24;

}  // namespace pf
