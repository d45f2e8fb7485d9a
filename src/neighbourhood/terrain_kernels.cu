// CUDA backend of the terrain metrics: one thread per output pixel, each
// gathering its clamped 3 x 3 window and writing every requested metric. The
// arithmetic is terrain_math.hpp's, as on the CPU.
#include <cstdint>

#include "engine/launch_cuda.cuh"
#include "neighbourhood/terrain_kernels.hpp"
#include "neighbourhood/terrain_math.hpp"

namespace pf {
namespace {

struct TerrainPixel {
    const float* input;
    float* output;
    std::int32_t input_width;
    std::int32_t input_height;
    std::int32_t output_width;
    std::uint64_t plane_stride;
    TerrainSetup setup;

    __device__ const float* row_start(std::int32_t row) const {
        const std::int32_t clamped = row < input_height ? row : input_height - 1;
        return input + std::uint64_t(clamped) * std::uint64_t(input_width);
    }

    __device__ void operator()(std::uint64_t i) const {
        const auto row_width = static_cast<std::uint64_t>(output_width);
        const auto y = static_cast<std::int32_t>(i / row_width);
        const auto x = static_cast<std::int32_t>(i % row_width);
        // Output row y is input row y + 1, between its halo rows.
        const TerrainWindow w = terrain_window_clamped(row_start(y), row_start(y + 1),
                                                       row_start(y + 2), x, input_width);
        terrain_pixel(w, setup, output + i, plane_stride);
    }
};

}  // namespace

namespace cuda {

void launch_terrain(const float* input, float* output, int input_width, int input_height,
                    int output_width, int output_height, std::uint32_t metric_mask,
                    float cell_size_x, float cell_size_y, float sun_azimuth, float sun_altitude,
                    bool zevenbergen, int unit, std::uint64_t plane_stride, device::Stream stream) {
    // As on the CPU: an empty buffer has no window to read, an empty mask nothing to write.
    if (input_width <= 0 || input_height <= 0 || output_width <= 0 || output_height <= 0) return;
    const TerrainSetup setup = make_terrain_setup(metric_mask, cell_size_x, cell_size_y,
                                                  sun_azimuth, sun_altitude, zevenbergen, unit);
    if (setup.metric_mask == 0) return;
    const std::uint64_t n = std::uint64_t(output_width) * std::uint64_t(output_height);
    launch_for_each_index(
        n,
        TerrainPixel{input, output, input_width, input_height, output_width, plane_stride, setup},
        stream);
}

}  // namespace cuda
}  // namespace pf
