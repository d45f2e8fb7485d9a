#pragma once
// Arithmetic of the warp, written once for both backends: where an output
// pixel falls in the source window, interpolated from the 32 x 32 lattice of
// its band of rows, and the value each resampling method takes there. The
// rules follow gdalwarp's: exact bilinear weights, the 4 x 4 cubic convolution
// kernel (a = -0.5), and the area-weighted average over the source rectangle
// the pixel's corners span.
#include <cmath>
#include <cstdint>

#include "common/host_device.hpp"
#include "engine/texture_sample.hpp"
#include "warp/resampling.hpp"

namespace pf {

constexpr int kWarpLatticeSide = 32;

// Window-relative source position of the output position (x, y), counted in
// output pixels from the top-left corner of a band of `width` x `rows` pixels
// (pixel (px, py) spans [px, px + 1) x [py, py + 1)). The lattice holds the
// source positions of 32 x 32 points spanning the band's outline, its corners
// included (NaN where the coordinate transformation failed); positions between
// them are interpolated bilinearly, so pixel centres and corners alike stay
// within the lattice's bounds. False when a lattice point of the cell failed.
PF_HOST_DEVICE inline bool warp_position(const float* grid_x, const float* grid_y, float x, float y,
                                         int width, int rows, float& sx, float& sy) {
    constexpr int last = kWarpLatticeSide - 1;
    const float gx = x / float(width) * float(last);
    const float gy = y / float(rows) * float(last);
    const int ix = gx < float(last - 1) ? int(gx) : last - 1;
    const int iy = gy < float(last - 1) ? int(gy) : last - 1;
    const float fx = gx - float(ix);
    const float fy = gy - float(iy);
    const int c = iy * kWarpLatticeSide + ix;
    const float x00 = grid_x[c], x10 = grid_x[c + 1];
    const float x01 = grid_x[c + kWarpLatticeSide], x11 = grid_x[c + kWarpLatticeSide + 1];
    const float y00 = grid_y[c], y10 = grid_y[c + 1];
    const float y01 = grid_y[c + kWarpLatticeSide], y11 = grid_y[c + kWarpLatticeSide + 1];
    const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
    sx = x00 * w00 + x10 * w10 + x01 * w01 + x11 * w11;
    sy = y00 * w00 + y10 * w10 + y01 * w01 + y11 * w11;
    // NaN fails every comparison: one failed corner marks the cell.
    return (x00 == x00) && (x10 == x10) && (x01 == x01) && (x11 == x11) && (y00 == y00) &&
           (y10 == y10) && (y01 == y01) && (y11 == y11);
}

// Where an output pixel reads the source: its centre, and for the average the
// rectangle spanned by its upper-left and lower-right corners (gdalwarp's
// footprint; on a rotated grid it is not the pixel's whole outline).
struct WarpPoint {
    bool valid;
    float x, y;
    float x_lo, x_hi, y_lo, y_hi;
};

// Where pixel (px, py) of a `width` x `rows` band reads the source window.
PF_HOST_DEVICE inline WarpPoint warp_point(std::int32_t resampling, const float* grid_x,
                                           const float* grid_y, int px, int py, int width,
                                           int rows) {
    WarpPoint p{};
    if (resampling != kResampleAverage) {
        p.valid = warp_position(grid_x, grid_y, float(px) + 0.5f, float(py) + 0.5f, width, rows,
                                p.x, p.y);
        return p;
    }
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    p.valid = warp_position(grid_x, grid_y, float(px), float(py), width, rows, x0, y0) &&
              warp_position(grid_x, grid_y, float(px + 1), float(py + 1), width, rows, x1, y1);
    p.x_lo = x0 < x1 ? x0 : x1;
    p.x_hi = x0 < x1 ? x1 : x0;
    p.y_lo = y0 < y1 ? y0 : y1;
    p.y_hi = y0 < y1 ? y1 : y0;
    return p;
}

// A band's source window as the samplers see it. The window is cut at the
// raster's edges and elsewhere reaches two pixels past every lattice position,
// so a tap outside it is a tap outside the raster.
struct WarpWindow {
    device::TextureObject texture;  // made with the point filter
    int width, height;
    // A masked chain's NaN is a missing source pixel, left out as gdalwarp leaves
    // out source nodata; otherwise NaN is a value and the arithmetic carries it.
    bool skip_missing;
    float nodata;  // the value of an output pixel without a source
};

namespace warp_detail {

PF_HOST_DEVICE inline float texel(const WarpWindow& w, int x, int y) {
    return texture_texel(w.texture, x, y);
}

PF_HOST_DEVICE inline bool left_out(const WarpWindow& w, float v) {
    return w.skip_missing && v != v;
}

PF_HOST_DEVICE inline bool centre_inside(const WarpWindow& w, float sx, float sy) {
    return sx >= 0.0f && sy >= 0.0f && sx < float(w.width) && sy < float(w.height);
}

// Keys' cubic convolution weights (a = -0.5) of the taps at -1, 0, 1, 2 from a
// position `t` (0 <= t < 1) past tap 0.
PF_HOST_DEVICE inline void cubic_weights(float t, float* w) {
    const float t2 = t * t, t3 = t2 * t;
    w[0] = -0.5f * t3 + t2 - 0.5f * t;
    w[1] = 1.5f * t3 - 2.5f * t2 + 1.0f;
    w[2] = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
    w[3] = 0.5f * t3 - 0.5f * t2;
}

// The length of [lo, hi] within source pixel i of `extent`; the edge pixels
// reach outward without end (the raster extended by its edge pixels).
PF_HOST_DEVICE inline float coverage(float lo, float hi, int i, int extent) {
    const float start = i == 0 ? lo : (lo > float(i) ? lo : float(i));
    const float end = i == extent - 1 ? hi : (hi < float(i + 1) ? hi : float(i + 1));
    return end - start;
}

}  // namespace warp_detail

// Nearest: the source pixel under the centre.
PF_HOST_DEVICE inline float sample_nearest(const WarpWindow& w, float sx, float sy) {
    using namespace warp_detail;
    return centre_inside(w, sx, sy) ? texel(w, int(sx), int(sy)) : w.nodata;
}

// Bilinear: the four source pixels whose centres surround the position, with
// exact weights. Taps outside the raster (and missing ones) are left out and
// the weights of the others renormalised, which at the raster's edge equals
// repeating the edge pixel. A missing pixel under the centre is a missing
// output, as in gdalwarp.
PF_HOST_DEVICE inline float sample_bilinear(const WarpWindow& w, float sx, float sy) {
    using namespace warp_detail;
    if (!centre_inside(w, sx, sy)) return w.nodata;
    const float xb = sx - 0.5f, yb = sy - 0.5f;
    const float fx = floorf(xb), fy = floorf(yb);
    const float a = xb - fx, b = yb - fy;
    const int x0 = int(fx), y0 = int(fy);  // -1 at the raster's first half pixel
    if (x0 >= 0 && y0 >= 0 && x0 + 1 < w.width && y0 + 1 < w.height) {
        // Away from the edge with no tap missing, the plain blend: the common case.
        const float v00 = texel(w, x0, y0), v10 = texel(w, x0 + 1, y0);
        const float v01 = texel(w, x0, y0 + 1), v11 = texel(w, x0 + 1, y0 + 1);
        if (!(left_out(w, v00) || left_out(w, v10) || left_out(w, v01) || left_out(w, v11)))
            return (1.0f - b) * ((1.0f - a) * v00 + a * v10) + b * ((1.0f - a) * v01 + a * v11);
    }
    if (left_out(w, texel(w, int(sx), int(sy)))) return w.nodata;
    float sum = 0.0f, weight = 0.0f;
    for (int j = 0; j < 2; ++j) {
        const int y = y0 + j;
        if (y < 0 || y >= w.height) continue;
        const float wy = j ? b : 1.0f - b;
        for (int i = 0; i < 2; ++i) {
            const int x = x0 + i;
            if (x < 0 || x >= w.width) continue;
            const float v = texel(w, x, y);
            if (left_out(w, v)) continue;
            const float wxy = (i ? a : 1.0f - a) * wy;
            sum += wxy * v;
            weight += wxy;
        }
    }
    return sum / weight;  // the pixel under the centre weighs at least 1/4
}

// Cubic: the 4 x 4 cubic convolution around the position; where the 16 taps
// reach past the raster or hold a missing pixel, bilinear, as in gdalwarp.
PF_HOST_DEVICE inline float sample_cubic(const WarpWindow& w, float sx, float sy) {
    using namespace warp_detail;
    if (!centre_inside(w, sx, sy)) return w.nodata;
    const float xb = sx - 0.5f, yb = sy - 0.5f;
    const float fx = floorf(xb), fy = floorf(yb);
    const int x0 = int(fx), y0 = int(fy);
    if (x0 < 1 || y0 < 1 || x0 + 2 >= w.width || y0 + 2 >= w.height)
        return sample_bilinear(w, sx, sy);
    float wx[4], wy[4];
    cubic_weights(xb - fx, wx);
    cubic_weights(yb - fy, wy);
    float sum = 0.0f;
    for (int j = 0; j < 4; ++j) {
        float row = 0.0f;
        for (int i = 0; i < 4; ++i) {
            const float v = texel(w, x0 - 1 + i, y0 - 1 + j);
            if (left_out(w, v)) return sample_bilinear(w, sx, sy);
            row += wx[i] * v;
        }
        sum += wy[j] * row;
    }
    return sum;
}

// Average: the source pixels the footprint [x_lo, x_hi] x [y_lo, y_hi]
// overlaps, each weighted by the area it shares with it; missing pixels are
// left out. Parts of the footprint past the raster's edge count for the edge
// pixels, as in gdalwarp. No value where the footprint misses the raster or
// holds only missing pixels.
PF_HOST_DEVICE inline float sample_average(const WarpWindow& w, float x_lo, float x_hi, float y_lo,
                                           float y_hi) {
    using namespace warp_detail;
    if (!(x_hi > 0.0f && y_hi > 0.0f && x_lo < float(w.width) && y_lo < float(w.height)))
        return w.nodata;
    // Clamped in float first: the int conversions see only window positions.
    const int i0 = int(floorf(x_lo > 0.0f ? x_lo : 0.0f));
    const int j0 = int(floorf(y_lo > 0.0f ? y_lo : 0.0f));
    const int i1 = int(ceilf(x_hi < float(w.width) ? x_hi : float(w.width)));
    const int j1 = int(ceilf(y_hi < float(w.height) ? y_hi : float(w.height)));
    float sum = 0.0f, weight = 0.0f;
    for (int y = j0; y < j1; ++y) {
        const float wy = coverage(y_lo, y_hi, y, w.height);
        for (int x = i0; x < i1; ++x) {
            const float v = texel(w, x, y);
            if (left_out(w, v)) continue;
            const float wxy = coverage(x_lo, x_hi, x, w.width) * wy;
            sum += wxy * v;
            weight += wxy;
        }
    }
    return weight > 0.0f ? sum / weight : w.nodata;
}

// The value of `w` at the source point `p` by `resampling`.
PF_HOST_DEVICE inline float warp_sample(std::int32_t resampling, const WarpPoint& p,
                                        const WarpWindow& w) {
    if (!p.valid) return w.nodata;
    switch (resampling) {
        case kResampleNearest:
            return sample_nearest(w, p.x, p.y);
        case kResampleCubic:
            return sample_cubic(w, p.x, p.y);
        case kResampleAverage:
            return sample_average(w, p.x_lo, p.x_hi, p.y_lo, p.y_hi);
        default:
            return sample_bilinear(w, p.x, p.y);
    }
}

}  // namespace pf
