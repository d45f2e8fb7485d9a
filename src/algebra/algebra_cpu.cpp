// CPU backend of the raster algebra evaluator: a block-wise VM. Each register
// holds a block of pixels, so an instruction is decoded once per block and its
// arithmetic is a plain loop over the block that the compiler vectorises. The
// per-element arithmetic and the rule for skipping instructions that do not
// fit the stack come from algebra_math.hpp, so the results are bit for bit
// those of evaluate_program_pixel.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "algebra/algebra_kernels.hpp"
#include "algebra/algebra_math.hpp"
#include "engine/device_cpu.hpp"
#include "engine/flush_denormals.hpp"

namespace pf {
namespace {

constexpr int kBlock = detail::kAlgebraCpuBlockPixels;
using FullBlock = std::integral_constant<int, kBlock>;

// Registers of the VM. A stack entry is a view of the block: a band's own
// floats (LOAD_BAND copies nothing) or the entry's scratch block, which an
// operator writes its result into. Nothing outlives one launch, so concurrent
// launches share no state.
struct BlockStack {
    alignas(64) float scratch[kAlgebraStackDepth][kBlock];
    const float* entry[kAlgebraStackDepth];
    int depth = 0;
};

// `len` is FullBlock for whole blocks, so the loops have a constant trip count
// and vectorise without a scalar epilogue; a plain int for the tail. Each op
// writes the scratch block of its lowest operand's entry, r; that operand is
// either r itself (the loop then runs in place) or a band, and the operands
// above it are bands or the scratch blocks above r, so inputs other than r
// never alias the output.
template <std::int32_t Op, class Len>
inline void unary_into(float* __restrict r, const float* __restrict a, Len len) {
    for (int j = 0; j < static_cast<int>(len); ++j) r[j] = apply_algebra_unary(Op, a[j]);
}

template <std::int32_t Op, class Len>
inline void unary_in_place(float* __restrict r, Len len) {
    for (int j = 0; j < static_cast<int>(len); ++j) r[j] = apply_algebra_unary(Op, r[j]);
}

template <std::int32_t Op, class Len>
inline void binary_into(float* __restrict r, const float* __restrict a, const float* __restrict b,
                        Len len) {
    for (int j = 0; j < static_cast<int>(len); ++j) r[j] = apply_algebra_op(Op, a[j], b[j]);
}

template <std::int32_t Op, class Len>
inline void binary_in_place(float* __restrict r, const float* __restrict b, Len len) {
    for (int j = 0; j < static_cast<int>(len); ++j) r[j] = apply_algebra_op(Op, r[j], b[j]);
}

template <std::int32_t Op, class Len>
inline void ternary_into(float* __restrict r, const float* __restrict c, const float* __restrict a,
                         const float* __restrict b, Len len) {
    for (int j = 0; j < static_cast<int>(len); ++j)
        r[j] = apply_algebra_ternary(Op, c[j], a[j], b[j]);
}

template <std::int32_t Op, class Len>
inline void ternary_in_place(float* __restrict r, const float* __restrict a,
                             const float* __restrict b, Len len) {
    for (int j = 0; j < static_cast<int>(len); ++j)
        r[j] = apply_algebra_ternary(Op, r[j], a[j], b[j]);
}

// One instruction over one block; `ins` already fits the stack. The op table
// instantiates this once per opcode, so the opcode is a constant in the loops.
template <std::int32_t Op, int Pops, class Len>
inline void execute(BlockStack& s, const Instruction& ins, const float* const* bands,
                    std::uint64_t base, Len len) {
    if constexpr (Op == LOAD_BAND) {
        s.entry[s.depth++] = bands[ins.band] + base;
    } else if constexpr (Op == PUSH_CONST) {
        float* r = s.scratch[s.depth];
        const float value = ins.value;
        for (int j = 0; j < static_cast<int>(len); ++j) r[j] = value;
        s.entry[s.depth++] = r;
    } else {
        const int low = s.depth - Pops;
        float* r = s.scratch[low];
        const float* const* operand = s.entry + low;
        if constexpr (Pops == 1) {
            if (operand[0] == r)
                unary_in_place<Op>(r, len);
            else
                unary_into<Op>(r, operand[0], len);
        } else if constexpr (Pops == 2) {
            if (operand[0] == r)
                binary_in_place<Op>(r, operand[1], len);
            else
                binary_into<Op>(r, operand[0], operand[1], len);
        } else {
            static_assert(Pops == 3, "ops of the op table pop one to three operands");
            if (operand[0] == r)
                ternary_in_place<Op>(r, operand[1], operand[2], len);
            else
                ternary_into<Op>(r, operand[0], operand[1], operand[2], len);
        }
        s.entry[low] = r;
        s.depth = low + 1;
    }
}

template <class Len>
void evaluate_block(BlockStack& s, const Instruction* program, int count, const float* const* bands,
                    float* output, std::uint64_t base, Len len) {
    s.depth = 0;
    for (int pc = 0; pc < count; ++pc) {
        const Instruction ins = program[pc];
        if (!algebra_instruction_fits(ins, s.depth)) continue;
        switch (ins.op) {
#define PF_OP_EXECUTE(name, value, text, pops)         \
    case name:                                         \
        execute<name, pops>(s, ins, bands, base, len); \
        break;
            PF_ALGEBRA_OPS(PF_OP_EXECUTE)
#undef PF_OP_EXECUTE
            default:
                break;  // unreachable: unknown opcodes do not fit
        }
    }
    float* out = output + base;
    const std::size_t bytes = static_cast<std::size_t>(len) * sizeof(float);
    // The bottom entry, as in the per-pixel interpreter. memmove: when the
    // program is a lone band and output is that band, source and target meet.
    if (s.depth > 0)
        std::memmove(out, s.entry[0], bytes);
    else
        std::memset(out, 0, bytes);  // all-zero bits are 0.0f
}

void evaluate_program_blocks(const Instruction* program, int count, const float* const* bands,
                             float* output, std::uint64_t n) {
    if (n == 0) return;
    FlushDenormalsScope flush;
    BlockStack stack;
    const std::uint64_t whole = n - n % kBlock;
    for (std::uint64_t base = 0; base < whole; base += kBlock)
        evaluate_block(stack, program, count, bands, output, base, FullBlock{});
    if (whole < n)
        evaluate_block(stack, program, count, bands, output, whole, static_cast<int>(n - whole));
}

}  // namespace

namespace cpu {

void launch_raster_algebra(const Instruction* program, int instruction_count,
                           const float* const* band_table, float* output, std::uint64_t n,
                           device::Stream stream) {
    device::run_on_stream(stream, [=] {
        evaluate_program_blocks(program, instruction_count, band_table, output, n);
    });
}

}  // namespace cpu

}  // namespace pf
