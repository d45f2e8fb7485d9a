// CUDA backend of the warp: one thread per output pixel over the shared warp
// arithmetic, sampling the hardware texture units.
#include "engine/launch_cuda.cuh"
#include "warp/warp_kernels.hpp"
#include "warp/warp_math.hpp"

namespace pf::cuda {
namespace {

struct WarpPixel {
    const float* grid_x;
    const float* grid_y;
    const device::TextureObject* textures;
    float* output;
    int window_width, window_height, output_width, lattice_rows, first_row, band_count;
    float nodata;
    std::uint64_t band_stride;

    __device__ void operator()(std::uint64_t i) const {
        const int px = int(i % std::uint64_t(output_width));
        const int py = int(i / std::uint64_t(output_width));
        float sx = 0, sy = 0;
        const bool valid =
            warp_position(grid_x, grid_y, px, first_row + py, output_width, lattice_rows, sx, sy);
        for (int b = 0; b < band_count; ++b)
            output[b * band_stride + i] =
                warp_sample(textures[b], valid, sx, sy, window_width, window_height, nodata);
    }
};

}  // namespace

void launch_warp(const float* grid_x, const float* grid_y, const device::TextureObject* textures,
                 float* output, int window_width, int window_height, int output_width,
                 int lattice_rows, int first_row, int rows, int band_count, float nodata,
                 std::uint64_t band_stride, device::Stream stream) {
    const std::uint64_t n = std::uint64_t(output_width) * std::uint64_t(rows);
    if (n == 0) return;
    launch_for_each_index(
        n,
        WarpPixel{grid_x, grid_y, textures, output, window_width, window_height, output_width,
                  lattice_rows, first_row, band_count, nodata, band_stride},
        stream);
}

}  // namespace pf::cuda
