#pragma once
// Arithmetic of the raster algebra evaluator, written once for both backends:
// the CPU block VM applies these functions to blocks of pixels, the CUDA kernel
// to one or four pixels per thread, so the two compute the same values (up to
// the GPU's approximate division).
#include <cstdint>

#include "algebra/instruction.hpp"
#include "common/host_device.hpp"

namespace pf {

// Added to every divisor before dividing, so x / 0 gives about x * 10^6 instead
// of an infinity; the single-precision value nearest 10^-6.
constexpr float kAlgebraDivisorShift = 0.000001f;

// Operands an opcode pops, from the op table; -1 for a value outside the table.
PF_HOST_DEVICE inline int algebra_op_pops(std::int32_t op) {
    switch (op) {
#define PF_OP_POPS(name, value, text, pops) \
    case name:                              \
        return pops;
        PF_ALGEBRA_OPS(PF_OP_POPS)
#undef PF_OP_POPS
        default:
            return -1;
    }
}

// The evaluators know two kinds of instruction: pushes (LOAD_BAND, PUSH_CONST)
// and binary operators. A new kind in the op table must be taught to them.
#define PF_OP_KIND_CHECK(name, value, text, pops)                                             \
    static_assert(                                                                            \
        (name == LOAD_BAND || name == PUSH_CONST) == (pops == 0) && (pops == 0 || pops == 2), \
        "algebra evaluators handle pushes and binary operators only");
PF_ALGEBRA_OPS(PF_OP_KIND_CHECK)
#undef PF_OP_KIND_CHECK

// Whether `ins` may run on a stack currently `depth` entries deep. Programs are
// checked before they reach a kernel; this is the evaluator's own guard, so
// that no program can make it read below its stack or write past its
// kAlgebraStackDepth entries. An instruction that does not fit is skipped and
// leaves the stack as it was: an operator with fewer operands than it pops, a
// push onto a full stack, a LOAD_BAND of a negative slot, an opcode outside
// the table. The answer depends on the program alone, never on pixel values,
// so every evaluator skips the same instructions for every pixel.
PF_HOST_DEVICE inline bool algebra_instruction_fits(const Instruction& ins, int depth) {
    const int pops = algebra_op_pops(ins.op);
    if (pops < 0) return false;
    if (pops == 0) return depth < kAlgebraStackDepth && (ins.op != LOAD_BAND || ins.band >= 0);
    return depth >= pops;  // every operator pushes one result, so it cannot overflow
}

// Result of binary opcode `op` with a the lower and b the top stack entry.
// Comparisons give 1.0f or 0.0f; the ordered ones are false when either
// operand is NaN and != is true. Values of `op` that are not binary opcodes
// give 0.0f (evaluators never pass them).
PF_HOST_DEVICE inline float apply_algebra_op(std::int32_t op, float a, float b) {
    switch (op) {
        case ADD:
            return a + b;
        case SUB:
            return a - b;
        case MUL:
            return a * b;
        case DIV:
            return a / (b + kAlgebraDivisorShift);
        case GT:
            return a > b ? 1.0f : 0.0f;
        case LT:
            return a < b ? 1.0f : 0.0f;
        case GE:
            return a >= b ? 1.0f : 0.0f;
        case LE:
            return a <= b ? 1.0f : 0.0f;
        case EQ:
            return a == b ? 1.0f : 0.0f;
        case NE:
            return a != b ? 1.0f : 0.0f;
        // A missing operand (NaN) makes the comparison missing: a + b is NaN then.
        case GT_MISSING:
            return a != a || b != b ? a + b : (a > b ? 1.0f : 0.0f);
        case LT_MISSING:
            return a != a || b != b ? a + b : (a < b ? 1.0f : 0.0f);
        case GE_MISSING:
            return a != a || b != b ? a + b : (a >= b ? 1.0f : 0.0f);
        case LE_MISSING:
            return a != a || b != b ? a + b : (a <= b ? 1.0f : 0.0f);
        case EQ_MISSING:
            return a != a || b != b ? a + b : (a == b ? 1.0f : 0.0f);
        case NE_MISSING:
            return a != a || b != b ? a + b : (a != b ? 1.0f : 0.0f);
        default:
            return 0.0f;
    }
}

// Runs `count` instructions of `program` on one pixel: `bands` holds one pointer
// per band_list slot and the pixel is read at index `pixel` of each. The value
// is the bottom stack entry (the first value pushed), which a well-formed
// program leaves as its only entry; an empty stack gives 0.0f. This is the
// reference semantics every evaluator of either backend reproduces.
PF_HOST_DEVICE inline float evaluate_program_pixel(const Instruction* program, int count,
                                                   const float* const* bands, std::uint64_t pixel) {
    float stack[kAlgebraStackDepth];
    int depth = 0;
    for (int pc = 0; pc < count; ++pc) {
        const Instruction ins = program[pc];
        if (!algebra_instruction_fits(ins, depth)) continue;
        switch (ins.op) {
            case LOAD_BAND:
                stack[depth++] = bands[ins.band][pixel];
                break;
            case PUSH_CONST:
                stack[depth++] = ins.value;
                break;
            default:
                --depth;
                stack[depth - 1] = apply_algebra_op(ins.op, stack[depth - 1], stack[depth]);
                break;
        }
    }
    return depth > 0 ? stack[0] : 0.0f;
}

}  // namespace pf
