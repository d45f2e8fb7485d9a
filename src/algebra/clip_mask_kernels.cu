// CUDA backend of the clip mask: one thread per pixel, each finding its chunk
// row and column from its index. The per-pixel test and multiply come from
// clip_mask_math.hpp, as on the CPU.
#include <cuda_runtime.h>

#include <cstdint>

#include "algebra/clip_mask.hpp"
#include "algebra/clip_mask_math.hpp"
#include "engine/launch_cuda.cuh"

namespace pf {
namespace {

constexpr int kMaskBlock = 256;
// The grid limit of every supported GPU; the kernel's loop covers any excess.
constexpr std::uint64_t kMaskMaxBlocks = 0x7fffffff;

// The span rows are only read, and never overlap the values, so both
// pointers are restrict: the span loads go through the read-only cache. The
// threads of a warp nearly always share one row and scan its runs in step,
// so those loads are broadcasts.
__global__ void __launch_bounds__(kMaskBlock)
    kernel_apply_mask(float* __restrict__ values, std::uint64_t n, std::int32_t width,
                      const GpuSpanRow* __restrict__ spans, float outside) {
    const std::uint64_t stride = std::uint64_t(gridDim.x) * blockDim.x;
    // A chunk is far below 2^32 pixels in practice, and a 32-bit division is
    // several times cheaper than a 64-bit one; the choice is the same for the
    // whole grid.
    const bool narrow = n <= 0xffffffffu;
    const auto row_width = static_cast<std::uint32_t>(width);
    for (std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        std::uint64_t row;
        std::int32_t column;
        if (narrow) {
            const auto i32 = static_cast<std::uint32_t>(i);
            const std::uint32_t r = i32 / row_width;
            row = r;
            column = static_cast<std::int32_t>(i32 - r * row_width);
        } else {
            row = i / row_width;
            column = static_cast<std::int32_t>(i - row * row_width);
        }
        values[i] = apply_mask_value(values[i], inside_spans(spans[row], column), outside);
    }
}

}  // namespace

namespace cuda {

void launch_apply_mask(float* values, std::uint64_t n, std::int32_t width, const GpuSpanRow* spans,
                       float outside, device::Stream stream) {
    // As on the CPU: a non-positive width describes no pixel layout (and would
    // divide by zero), so the values are left alone.
    if (n == 0 || width <= 0 || spans == nullptr) return;
    std::uint64_t blocks = (n + kMaskBlock - 1) / kMaskBlock;
    if (blocks > kMaskMaxBlocks) blocks = kMaskMaxBlocks;
    kernel_apply_mask<<<unsigned(blocks), kMaskBlock, 0, to_cuda_stream(stream)>>>(values, n, width,
                                                                                   spans, outside);
    check_launch();
}

}  // namespace cuda
}  // namespace pf
