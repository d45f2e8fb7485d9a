#pragma once
// Arithmetic of the warp, written once for both backends: where an output pixel
// falls in the source window, interpolated from the chunk's 32 x 32 lattice, and
// the value sampled there.
#include <cstdint>

#include "common/host_device.hpp"
#include "engine/texture_sample.hpp"

namespace pf {

constexpr int kWarpLatticeSide = 32;

// Window-relative source position of output pixel (px, py) of a chunk of
// `width` x `rows` pixels. The lattice holds the positions of the chunk's pixel
// centres at its 32 x 32 points (NaN where the coordinate transformation
// failed); pixels between them are interpolated bilinearly. False when a
// lattice point of the pixel's cell failed.
PF_HOST_DEVICE inline bool warp_position(const float* grid_x, const float* grid_y, int px, int py,
                                         int width, int rows, float& sx, float& sy) {
    constexpr int last = kWarpLatticeSide - 1;
    const float gx = width < 2 ? 0.0f : float(px) / float(width - 1) * float(last);
    const float gy = rows < 2 ? 0.0f : float(py) / float(rows - 1) * float(last);
    const int ix = gx < float(last - 1) ? int(gx) : last - 1;
    const int iy = gy < float(last - 1) ? int(gy) : last - 1;
    const float fx = gx - float(ix);
    const float fy = gy - float(iy);
    const int c = iy * kWarpLatticeSide + ix;
    const float x00 = grid_x[c], x10 = grid_x[c + 1];
    const float x01 = grid_x[c + kWarpLatticeSide], x11 = grid_x[c + kWarpLatticeSide + 1];
    const float y00 = grid_y[c], y10 = grid_y[c + 1];
    const float y01 = grid_y[c + kWarpLatticeSide], y11 = grid_y[c + kWarpLatticeSide + 1];
    // NaN fails every comparison: one failed corner poisons the sum.
    const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
    sx = x00 * w00 + x10 * w10 + x01 * w01 + x11 * w11;
    sy = y00 * w00 + y10 * w10 + y01 * w01 + y11 * w11;
    return (x00 == x00) && (x10 == x10) && (x01 == x01) && (x11 == x11) && (y00 == y00) &&
           (y10 == y10) && (y01 == y01) && (y11 == y11);
}

// The value of band texture `texture` at window position (sx, sy), where pixel
// i covers [i, i + 1): point sampling takes the pixel containing the position,
// linear sampling the four pixels whose centres surround it. Outside the
// window (or at a failed position) the value is `nodata`.
PF_HOST_DEVICE inline float warp_sample(device::TextureObject texture, bool valid, float sx,
                                        float sy, int window_width, int window_height,
                                        float nodata) {
    const bool inside =
        valid && sx >= 0.0f && sy >= 0.0f && sx < float(window_width) && sy < float(window_height);
    return inside ? texture_sample(texture, sx, sy) : nodata;
}

}  // namespace pf
