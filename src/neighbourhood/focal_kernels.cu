// CUDA backend of the focal statistics, in its direct form: one thread per
// output pixel running focal_pixel, the arithmetic the CPU loops reproduce,
// so the two backends agree by construction. Threads read their windows
// straight from global memory (neighbours' reads overlap and mostly hit the
// caches); the median's histogram is 1 KB of per-thread local memory.
#include <cstdint>

#include "engine/launch_cuda.cuh"
#include "neighbourhood/focal_kernels.hpp"
#include "neighbourhood/focal_math.hpp"

namespace pf {
namespace {

struct FocalPixel {
    const float* input;
    float* output;
    std::int32_t input_width;
    std::int32_t input_height;
    std::int32_t output_width;
    std::int32_t radius;
    std::int32_t stat;
    std::int32_t circle;

    __device__ void operator()(std::uint64_t i) const {
        const auto width = static_cast<std::uint64_t>(output_width);
        const auto y = static_cast<int>(i / width);
        const auto x = static_cast<int>(i % width);
        output[i] = focal_pixel(input, input_width, input_height, x, y, radius, stat, circle);
    }
};

}  // namespace

namespace cuda {

void launch_focal(const float* input, float* output, int input_width, int input_height,
                  int output_width, int output_height, int radius, int stat, int circle,
                  device::Stream stream) {
    // As on the CPU: non-positive sizes describe no pixels (and an empty input
    // has no edge to repeat), so nothing is written.
    if (input_width <= 0 || input_height <= 0 || output_width <= 0 || output_height <= 0) return;
    const std::uint64_t n =
        static_cast<std::uint64_t>(output_width) * static_cast<std::uint64_t>(output_height);
    launch_for_each_index(
        n, FocalPixel{input, output, input_width, input_height, output_width, radius, stat, circle},
        stream);
}

}  // namespace cuda
}  // namespace pf
