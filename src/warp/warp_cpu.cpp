// CPU backend of the warp: one pass over the chunk's pixels, row by row, each
// position interpolated from the lattice and every band sampled there through
// the device layer's texture emulation (the texture unit's arithmetic).
#include "engine/device_cpu.hpp"
#include "engine/flush_denormals.hpp"
#include "warp/warp_kernels.hpp"
#include "warp/warp_math.hpp"

namespace pf::cpu {

void launch_warp(const float* grid_x, const float* grid_y, const device::TextureObject* textures,
                 float* output, int window_width, int window_height, int output_width,
                 int lattice_rows, int first_row, int rows, int band_count, float nodata,
                 std::uint64_t band_stride, device::Stream stream) {
    device::run_on_stream(stream, [=] {
        FlushDenormalsScope flush;
        for (int py = 0; py < rows; ++py) {
            for (int px = 0; px < output_width; ++px) {
                float sx = 0, sy = 0;
                const bool valid = warp_position(grid_x, grid_y, px, first_row + py, output_width,
                                                 lattice_rows, sx, sy);
                const std::uint64_t index = std::uint64_t(py) * output_width + px;
                for (int b = 0; b < band_count; ++b)
                    output[b * band_stride + index] = warp_sample(
                        textures[b], valid, sx, sy, window_width, window_height, nodata);
            }
        }
    });
}

}  // namespace pf::cpu
