// CUDA backend of the raster algebra evaluator. Each thread runs the program
// on four neighbouring pixels at once: one 16-byte load per band and one
// 16-byte store, and the program's instructions are decoded once per four
// pixels. Arithmetic and the skipping of instructions that do not fit the
// stack come from algebra_math.hpp, as on the CPU, so both compute the same.
#include <cuda_runtime.h>

#include <cstdint>

#include "algebra/algebra_kernels.hpp"
#include "algebra/algebra_math.hpp"
#include "engine/launch_cuda.cuh"

namespace pf {
namespace {

constexpr int kAlgebraBlock = 256;
constexpr int kPixelsPerThread = 4;
// The grid limit of every supported GPU; the kernel's loop covers any excess.
constexpr std::uint64_t kAlgebraMaxBlocks = 0x7fffffff;

__device__ __forceinline__ bool aligned_16(const void* address) {
    return (reinterpret_cast<std::uintptr_t>(address) & 15u) == 0;
}

// Every thread of the grid reads the same instruction at the same step, so
// these loads are broadcasts served by the read-only cache.
__device__ __forceinline__ Instruction load_instruction(const Instruction* program, int pc) {
    const Instruction* ins = program + pc;
    return Instruction{__ldg(&ins->op), __ldg(&ins->value), __ldg(&ins->band)};
}

__device__ __forceinline__ const float* load_band_pointer(const float* const* bands, int slot) {
    const auto bits = __ldg(reinterpret_cast<const unsigned long long*>(bands + slot));
    return reinterpret_cast<const float*>(static_cast<std::uintptr_t>(bits));
}

// Four pixels of `band` from pixel p on, p a multiple of 4. The pipelines hand
// over 16-byte aligned slices, which makes this one vector load; a slice that
// is not aligned is read in four scalar loads rather than faulting. The test
// depends on the band alone, so a warp never diverges on it.
__device__ __forceinline__ float4 load_quad(const float* band, std::uint64_t p) {
    const float* at = band + p;
    if (aligned_16(band)) return __ldg(reinterpret_cast<const float4*>(at));
    return make_float4(__ldg(at), __ldg(at + 1), __ldg(at + 2), __ldg(at + 3));
}

__device__ __forceinline__ void store_quad(float* output, bool aligned, std::uint64_t p, float4 v) {
    float* at = output + p;
    if (aligned) {
        *reinterpret_cast<float4*>(at) = v;
    } else {
        at[0] = v.x;
        at[1] = v.y;
        at[2] = v.z;
        at[3] = v.w;
    }
}

template <std::int32_t Op>
__device__ __forceinline__ float4 apply_quad(float4 a) {
    return make_float4(apply_algebra_unary(Op, a.x), apply_algebra_unary(Op, a.y),
                       apply_algebra_unary(Op, a.z), apply_algebra_unary(Op, a.w));
}

template <std::int32_t Op>
__device__ __forceinline__ float4 apply_quad(float4 a, float4 b) {
    return make_float4(apply_algebra_op(Op, a.x, b.x), apply_algebra_op(Op, a.y, b.y),
                       apply_algebra_op(Op, a.z, b.z), apply_algebra_op(Op, a.w, b.w));
}

template <std::int32_t Op>
__device__ __forceinline__ float4 apply_quad(float4 c, float4 a, float4 b) {
    return make_float4(
        apply_algebra_ternary(Op, c.x, a.x, b.x), apply_algebra_ternary(Op, c.y, a.y, b.y),
        apply_algebra_ternary(Op, c.z, a.z, b.z), apply_algebra_ternary(Op, c.w, a.w, b.w));
}

// One instruction that fits the stack, on four pixels. Instantiated once per
// opcode through the op table, so each op is straight-line code.
template <std::int32_t Op, int Pops>
__device__ __forceinline__ void execute_quad(float4* stack, int& depth, const Instruction& ins,
                                             const float* const* bands, std::uint64_t p) {
    if constexpr (Op == LOAD_BAND) {
        stack[depth++] = load_quad(load_band_pointer(bands, ins.band), p);
    } else if constexpr (Op == PUSH_CONST) {
        stack[depth++] = make_float4(ins.value, ins.value, ins.value, ins.value);
    } else if constexpr (Pops == 1) {
        stack[depth - 1] = apply_quad<Op>(stack[depth - 1]);
    } else if constexpr (Pops == 2) {
        --depth;
        stack[depth - 1] = apply_quad<Op>(stack[depth - 1], stack[depth]);
    } else {
        static_assert(Pops == 3, "ops of the op table pop one to three operands");
        depth -= 2;
        stack[depth - 1] = apply_quad<Op>(stack[depth - 1], stack[depth], stack[depth + 1]);
    }
}

// evaluate_program_pixel on pixels p ... p + 3. The stack depth depends on the
// program alone, so every thread of a warp takes the same branches.
__device__ __forceinline__ float4 evaluate_program_quad(const Instruction* program, int count,
                                                        const float* const* bands,
                                                        std::uint64_t p) {
    float4 stack[kAlgebraStackDepth];
    int depth = 0;
    for (int pc = 0; pc < count; ++pc) {
        const Instruction ins = load_instruction(program, pc);
        if (!algebra_instruction_fits(ins, depth)) continue;
        switch (ins.op) {
#define PF_OP_EXECUTE_QUAD(name, value, text, pops)            \
    case name:                                                 \
        execute_quad<name, pops>(stack, depth, ins, bands, p); \
        break;
            PF_ALGEBRA_OPS(PF_OP_EXECUTE_QUAD)
#undef PF_OP_EXECUTE_QUAD
            default:
                break;  // unreachable: unknown opcodes do not fit
        }
    }
    return depth > 0 ? stack[0] : make_float4(0.0f, 0.0f, 0.0f, 0.0f);
}

// Thread t of T handles the quads at pixels 4t, 4t + 4T, ..., then pixel
// t + (n rounded down to a multiple of 4) alone if that is below n, so the
// last one to three pixels need no vector access past the end. `output` may
// be one of the bands: each pixel is read only by the thread that writes it,
// and before it does.
__global__ void __launch_bounds__(kAlgebraBlock)
    kernel_raster_algebra(const Instruction* program, int count, const float* const* bands,
                          float* output, std::uint64_t n) {
    const std::uint64_t thread = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::uint64_t threads = std::uint64_t(gridDim.x) * blockDim.x;
    const std::uint64_t whole = n - n % kPixelsPerThread;
    const bool wide_store = aligned_16(output);
    for (std::uint64_t p = kPixelsPerThread * thread; p < whole; p += kPixelsPerThread * threads)
        store_quad(output, wide_store, p, evaluate_program_quad(program, count, bands, p));
    const std::uint64_t q = whole + thread;
    if (q < n) output[q] = evaluate_program_pixel(program, count, bands, q);
}

}  // namespace

namespace cuda {

void launch_raster_algebra(const Instruction* program, int instruction_count,
                           const float* const* band_table, float* output, std::uint64_t n,
                           device::Stream stream) {
    if (n == 0) return;
    const std::uint64_t quads = (n + kPixelsPerThread - 1) / kPixelsPerThread;
    std::uint64_t blocks = (quads + kAlgebraBlock - 1) / kAlgebraBlock;
    if (blocks > kAlgebraMaxBlocks) blocks = kAlgebraMaxBlocks;
    kernel_raster_algebra<<<unsigned(blocks), kAlgebraBlock, 0, to_cuda_stream(stream)>>>(
        program, instruction_count, band_table, output, n);
    check_launch();
}

}  // namespace cuda
}  // namespace pf
