#pragma once
// Arithmetic of the raster algebra evaluator, written once for both backends:
// the CPU block VM applies these functions to blocks of pixels, the CUDA kernel
// to one or four pixels per thread, so the two compute the same values (up to
// the GPU's approximate division and square root).
#include <cmath>
#include <cstdint>

#include "algebra/instruction.hpp"
#include "common/host_device.hpp"

namespace pf {

// Stands in for a divisor that is exactly zero (either sign), so x / 0 gives
// about x * 10^6 and 0 / 0 gives 0 instead of an infinity or NaN; every other
// quotient is plain IEEE division. The single-precision value nearest 10^-6.
constexpr float kAlgebraZeroDivisor = 0.000001f;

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

// The evaluators know pushes (LOAD_BAND, PUSH_CONST) and ops of one, two or
// three operands. A new kind in the op table must be taught to them.
#define PF_OP_KIND_CHECK(name, value, text, pops)                                           \
    static_assert(                                                                          \
        (name == LOAD_BAND || name == PUSH_CONST) == (pops == 0) && pops >= 0 && pops <= 3, \
        "algebra evaluators handle pushes and ops of 1 to 3 operands");
PF_ALGEBRA_OPS(PF_OP_KIND_CHECK)
#undef PF_OP_KIND_CHECK

// Whether `ins` may run on a stack currently `depth` entries deep. Programs are
// checked before they reach a kernel; this is the evaluator's own guard, so
// that no program can make it read below its stack or write past its
// kAlgebraStackDepth entries. An instruction that does not fit is skipped and
// leaves the stack as it was: an op with fewer operands than it pops, a push
// onto a full stack, a LOAD_BAND of a negative slot, an opcode outside the
// table. The answer depends on the program alone, never on pixel values, so
// every evaluator skips the same instructions for every pixel.
PF_HOST_DEVICE inline bool algebra_instruction_fits(const Instruction& ins, int depth) {
    const int pops = algebra_op_pops(ins.op);
    if (pops < 0) return false;
    if (pops == 0) return depth < kAlgebraStackDepth && (ins.op != LOAD_BAND || ins.band >= 0);
    return depth >= pops;  // every op pushes one result, so it cannot overflow
}

PF_HOST_DEVICE inline float algebra_divide(float a, float b) {
    return a / (b == 0.0f ? kAlgebraZeroDivisor : b);
}

PF_HOST_DEVICE inline float algebra_truth(bool b) { return b ? 1.0f : 0.0f; }

// The library functions. The CUDA build uses fast math, which turns the
// single-precision sinf, cosf, tanf, expf, logf, log10f and powf into
// intrinsics that are far off for large arguments (sin, cos, tan, exp, pow),
// relative to small results (log near 1) or wrong outright (powf of a negative
// base is NaN even for whole exponents); the device takes these in double
// precision, which fast math leaves alone, and rounds once. sqrt, fabs, floor,
// ceil and fmod keep their single-precision forms. The host calls the float
// overloads of <cmath>.
#if defined(__CUDA_ARCH__)
#define PF_DEVICE_OR_HOST(device, host) device
#else
#define PF_DEVICE_OR_HOST(device, host) host
#endif
#define PF_IN_DOUBLE(f, x) static_cast<float>(::f(static_cast<double>(x)))
PF_HOST_DEVICE inline float algebra_log(float a) {
    return PF_DEVICE_OR_HOST(PF_IN_DOUBLE(log, a), std::log(a));
}
PF_HOST_DEVICE inline float algebra_log10(float a) {
    return PF_DEVICE_OR_HOST(PF_IN_DOUBLE(log10, a), std::log10(a));
}
PF_HOST_DEVICE inline float algebra_exp(float a) {
    return PF_DEVICE_OR_HOST(PF_IN_DOUBLE(exp, a), std::exp(a));
}
PF_HOST_DEVICE inline float algebra_sin(float a) {
    return PF_DEVICE_OR_HOST(PF_IN_DOUBLE(sin, a), std::sin(a));
}
PF_HOST_DEVICE inline float algebra_cos(float a) {
    return PF_DEVICE_OR_HOST(PF_IN_DOUBLE(cos, a), std::cos(a));
}
PF_HOST_DEVICE inline float algebra_tan(float a) {
    return PF_DEVICE_OR_HOST(PF_IN_DOUBLE(tan, a), std::tan(a));
}
PF_HOST_DEVICE inline float algebra_pow(float a, float b) {
    return PF_DEVICE_OR_HOST(
        static_cast<float>(::pow(static_cast<double>(a), static_cast<double>(b))), std::pow(a, b));
}
PF_HOST_DEVICE inline float algebra_fmod(float a, float b) {
    return PF_DEVICE_OR_HOST(::fmodf(a, b), std::fmod(a, b));
}
PF_HOST_DEVICE inline float algebra_sqrt(float a) {
    return PF_DEVICE_OR_HOST(::sqrtf(a), std::sqrt(a));
}
PF_HOST_DEVICE inline float algebra_fabs(float a) {
    return PF_DEVICE_OR_HOST(::fabsf(a), std::fabs(a));
}
PF_HOST_DEVICE inline float algebra_floor(float a) {
    return PF_DEVICE_OR_HOST(::floorf(a), std::floor(a));
}
PF_HOST_DEVICE inline float algebra_ceil(float a) {
    return PF_DEVICE_OR_HOST(::ceilf(a), std::ceil(a));
}
#undef PF_IN_DOUBLE
#undef PF_DEVICE_OR_HOST

// Result of one-operand opcode `op` on a. Logical not gives 1.0f where a is 0,
// else 0.0f (NaN, being non-zero, gives 0.0f); its missing-aware form gives
// NaN for NaN. Other values of `op` give 0.0f (evaluators never pass them).
PF_HOST_DEVICE inline float apply_algebra_unary(std::int32_t op, float a) {
    switch (op) {
        case NEG:
            return -a;
        case NOT:
            return algebra_truth(a == 0.0f);
        case NOT_MISSING:
            return a != a ? a : algebra_truth(a == 0.0f);
        case SQRT:
            return algebra_sqrt(a);
        case ABS:
            return algebra_fabs(a);
        case LOG:
            return algebra_log(a);
        case LOG10:
            return algebra_log10(a);
        case EXP:
            return algebra_exp(a);
        case SIN:
            return algebra_sin(a);
        case COS:
            return algebra_cos(a);
        case TAN:
            return algebra_tan(a);
        case FLOOR:
            return algebra_floor(a);
        case CEIL:
            return algebra_ceil(a);
        default:
            return 0.0f;
    }
}

// Result of two-operand opcode `op` with a the lower and b the top stack
// entry. Comparisons, & and | give 1.0f or 0.0f; the ordered comparisons are
// false when either operand is NaN and != is true; & and | take any non-zero
// value, NaN included, as true. The *_MISSING forms give NaN when either
// operand is NaN. % is C's fmod: the remainder has the sign of a, and x % 0 is
// NaN. min and max give NaN when either operand is NaN. Other values of `op`
// give 0.0f (evaluators never pass them).
PF_HOST_DEVICE inline float apply_algebra_op(std::int32_t op, float a, float b) {
    // A missing operand makes a missing-aware op missing: a + b is NaN then.
    const bool missing = a != a || b != b;
    switch (op) {
        case ADD:
            return a + b;
        case SUB:
            return a - b;
        case MUL:
            return a * b;
        case DIV:
            return algebra_divide(a, b);
        case POW:
            return algebra_pow(a, b);
        case MOD:
            return algebra_fmod(a, b);
        case GT:
            return algebra_truth(a > b);
        case LT:
            return algebra_truth(a < b);
        case GE:
            return algebra_truth(a >= b);
        case LE:
            return algebra_truth(a <= b);
        case EQ:
            return algebra_truth(a == b);
        case NE:
            return algebra_truth(a != b);
        case AND:
            return algebra_truth(a != 0.0f && b != 0.0f);
        case OR:
            return algebra_truth(a != 0.0f || b != 0.0f);
        case GT_MISSING:
            return missing ? a + b : algebra_truth(a > b);
        case LT_MISSING:
            return missing ? a + b : algebra_truth(a < b);
        case GE_MISSING:
            return missing ? a + b : algebra_truth(a >= b);
        case LE_MISSING:
            return missing ? a + b : algebra_truth(a <= b);
        case EQ_MISSING:
            return missing ? a + b : algebra_truth(a == b);
        case NE_MISSING:
            return missing ? a + b : algebra_truth(a != b);
        case AND_MISSING:
            return missing ? a + b : algebra_truth(a != 0.0f && b != 0.0f);
        case OR_MISSING:
            return missing ? a + b : algebra_truth(a != 0.0f || b != 0.0f);
        // Written out rather than fminf/fmaxf, which return the other operand
        // for a NaN: here a missing pixel stays missing.
        case MIN:
            return a < b || a != a ? a : b;
        case MAX:
            return a > b || a != a ? a : b;
        default:
            return 0.0f;
    }
}

// Result of three-operand opcode `op` with c the lowest, a the middle and b
// the top stack entry: where(c, a, b) is a where c is non-zero (NaN included),
// else b; its missing-aware form gives NaN where c is NaN. Other values of
// `op` give 0.0f (evaluators never pass them).
PF_HOST_DEVICE inline float apply_algebra_ternary(std::int32_t op, float c, float a, float b) {
    switch (op) {
        case WHERE:
            return c != 0.0f ? a : b;
        case WHERE_MISSING:
            return c != c ? c : (c != 0.0f ? a : b);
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
        if (ins.op == LOAD_BAND) {
            stack[depth++] = bands[ins.band][pixel];
        } else if (ins.op == PUSH_CONST) {
            stack[depth++] = ins.value;
        } else {
            const int pops = algebra_op_pops(ins.op);
            float* top = stack + depth - 1;
            if (pops == 1)
                top[0] = apply_algebra_unary(ins.op, top[0]);
            else if (pops == 2)
                top[-1] = apply_algebra_op(ins.op, top[-1], top[0]);
            else
                top[-2] = apply_algebra_ternary(ins.op, top[-2], top[-1], top[0]);
            depth -= pops - 1;
        }
    }
    return depth > 0 ? stack[0] : 0.0f;
}

}  // namespace pf
