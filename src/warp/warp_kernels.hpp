#pragma once
// Launcher of the warp kernel, called by the warp pipeline once per chunk on the
// chunk worker's stream.
#include <cstdint>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"

namespace pf {

// What one launch resamples: every band texture (device table `textures`, one
// per band, made with the point filter) holds a `window_width` x
// `window_height` source window; `skip_missing` leaves NaN source pixels out
// (a masked chain); output pixels without a source get `nodata`.
struct WarpLaunch {
    std::int32_t resampling = 0;
    const device::TextureObject* textures = nullptr;
    int band_count = 0;
    int window_width = 0, window_height = 0;
    bool skip_missing = false;
    float nodata = 0;
};

namespace cpu {
void launch_warp(const float* grid_x, const float* grid_y, const WarpLaunch& warp, float* output,
                 int output_width, int lattice_rows, int first_row, int rows,
                 std::uint64_t band_stride, device::Stream stream);
}  // namespace cpu

namespace cuda {
void launch_warp(const float* grid_x, const float* grid_y, const WarpLaunch& warp, float* output,
                 int output_width, int lattice_rows, int first_row, int rows,
                 std::uint64_t band_stride, device::Stream stream);
}  // namespace cuda

// Resamples the source windows of `warp` at the `output_width` x `rows` pixels
// that start `first_row` rows into a band of `lattice_rows` rows, their source
// positions interpolated from that band's 32 x 32 lattice (`grid_x`, `grid_y`,
// device memory, window-relative); band b's pixels go to output + b * band_stride.
inline void launch_warp(const float* grid_x, const float* grid_y, const WarpLaunch& warp,
                        float* output, int output_width, int lattice_rows, int first_row, int rows,
                        std::uint64_t band_stride, device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_warp, grid_x, grid_y, warp, output, output_width,
                                lattice_rows, first_row, rows, band_stride, stream);
}

}  // namespace pf
