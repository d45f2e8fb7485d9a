#pragma once
// Launcher of the warp kernel, called by the warp pipeline once per chunk on the
// chunk worker's stream.
#include <cstdint>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"

namespace pf {

namespace cpu {
void launch_warp(const float* grid_x, const float* grid_y, const device::TextureObject* textures,
                 float* output, int window_width, int window_height, int output_width,
                 int lattice_rows, int first_row, int rows, int band_count, float nodata,
                 std::uint64_t band_stride, device::Stream stream);
}  // namespace cpu

namespace cuda {
void launch_warp(const float* grid_x, const float* grid_y, const device::TextureObject* textures,
                 float* output, int window_width, int window_height, int output_width,
                 int lattice_rows, int first_row, int rows, int band_count, float nodata,
                 std::uint64_t band_stride, device::Stream stream);
}  // namespace cuda

// Samples every band texture (device table `textures`, one per band) at the
// source position of the `output_width` x `rows` pixels that start `first_row`
// rows into a band of `lattice_rows` rows, interpolated from that band's
// 32 x 32 lattice (`grid_x`, `grid_y`, device memory, window-relative); band
// b's pixels go to output + b * band_stride.
inline void launch_warp(const float* grid_x, const float* grid_y,
                        const device::TextureObject* textures, float* output, int window_width,
                        int window_height, int output_width, int lattice_rows, int first_row,
                        int rows, int band_count, float nodata, std::uint64_t band_stride,
                        device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_warp, grid_x, grid_y, textures, output, window_width,
                                window_height, output_width, lattice_rows, first_row, rows,
                                band_count, nodata, band_stride, stream);
}

}  // namespace pf
