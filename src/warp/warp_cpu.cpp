// CPU backend of the warp: one pass over the chunk's pixels, row by row, each
// source point interpolated from the lattice once and every band resampled
// there by the warp arithmetic the CUDA kernel runs.
#include "engine/device_cpu.hpp"
#include "engine/flush_denormals.hpp"
#include "warp/warp_kernels.hpp"
#include "warp/warp_math.hpp"

namespace pf::cpu {

void launch_warp(const float* grid_x, const float* grid_y, const WarpLaunch& warp, float* output,
                 int output_width, int lattice_rows, int first_row, int rows,
                 std::uint64_t band_stride, device::Stream stream) {
    device::run_on_stream(stream, [=] {
        FlushDenormalsScope flush;
        for (int py = 0; py < rows; ++py) {
            for (int px = 0; px < output_width; ++px) {
                const WarpPoint point = warp_point(warp.resampling, grid_x, grid_y, px,
                                                   first_row + py, output_width, lattice_rows);
                const std::uint64_t index = std::uint64_t(py) * output_width + px;
                for (int b = 0; b < warp.band_count; ++b) {
                    const WarpWindow window{warp.textures[b], warp.window_width, warp.window_height,
                                            warp.skip_missing, warp.nodata};
                    output[b * band_stride + index] = warp_sample(warp.resampling, point, window);
                }
            }
        }
    });
}

}  // namespace pf::cpu
