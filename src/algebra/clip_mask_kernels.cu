// CUDA backend of the clip mask: one thread per pixel, each finding its chunk
// row and column from its index. The per-pixel test and multiply come from
// clip_mask_math.hpp, as on the CPU.
#include <cstdint>

#include "algebra/clip_mask.hpp"
#include "algebra/clip_mask_math.hpp"
#include "engine/launch_cuda.cuh"

namespace pf {
namespace {

struct ApplyMask {
    float* values;
    std::int32_t width;
    const GpuSpanRow* spans;

    __device__ void operator()(std::uint64_t i) const {
        const auto row_width = static_cast<std::uint64_t>(width);
        const std::uint64_t row = i / row_width;
        const auto column = static_cast<std::int32_t>(i % row_width);
        values[i] = apply_mask_value(values[i], inside_spans(spans[row], column));
    }
};

}  // namespace

namespace cuda {

void launch_apply_mask(float* values, std::uint64_t n, std::int32_t width, const GpuSpanRow* spans,
                       device::Stream stream) {
    // As on the CPU: a non-positive width describes no pixel layout (and would
    // divide by zero), so the values are left alone.
    if (width <= 0 || spans == nullptr) return;
    launch_for_each_index(n, ApplyMask{values, width, spans}, stream);
}

}  // namespace cuda
}  // namespace pf
