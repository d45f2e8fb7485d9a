#pragma once
// Arithmetic of the terrain metrics, written once for both backends: the CUDA
// kernel evaluates terrain_pixel for one pixel per thread from a shared-memory
// tile, the CPU backend runs one metric at a time along a row with the same
// per-metric functions (their method and unit arguments constant there, so its
// loops vectorise).
//
// The window of a pixel is a b c / d e f / g h i: the row above (north), the
// pixel's own row, the row below (south). Gradients are rises per ground unit:
// p eastwards, q southwards.
#include <math.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/host_device.hpp"
#include "neighbourhood/clamped_cells.hpp"
#include "neighbourhood/terrain_options.hpp"

namespace pf {

// Value of the aspect on ground too flat to have a direction.
constexpr float kTerrainFlatAspect = -9999.0f;
// Below this slope (radians) the ground counts as flat for the aspect.
constexpr float kTerrainFlatSlope = 1e-6f;
// Below this P^2 + Q^2 the profile and plan curvatures, which divide by it, are 0.
constexpr float kTerrainFlatCurvature = 1e-10f;
constexpr float kTerrainDegreesPerRadian = 57.295776f;
// Extremes of float: the starting values of the roughness's min and max, so NaN
// cells, which compare false, never replace them.
constexpr float kTerrainFloatMax = 3.4028235e38f;

struct TerrainWindow {
    float a, b, c;
    float d, e, f;
    float g, h, i;
};

struct TerrainGradient {
    float p, q;
};

// Quadratic-surface coefficients; p, q, g are P, Q and G = P^2 + Q^2. r and t
// are half the second derivatives along x (east) and y (south); s is the
// cross derivative with y taken northwards, so along the south-pointing Q it
// enters the curvatures with its sign turned.
struct TerrainCurvature {
    float r, s, t, p, q, g;
};

// Per-launch constants. Denominators are formed once here rather than per
// pixel; each is the same float product either way.
struct TerrainSetup {
    std::uint32_t metric_mask;                   // OR of the metrics requested
    std::int32_t metric_count;                   // output planes
    std::uint32_t metrics[kTerrainMetricKinds];  // the metric of each plane, in plane order
    std::int8_t plane[kTerrainMetricKinds];      // plane of metric 1 << k, -1 when not requested
    std::int32_t unit;
    bool zevenbergen;
    float horn_x, horn_y;                             // 8 xs, 8 ys
    float zt_x, zt_y;                                 // 2 xs, 2 ys
    float curv_xx, curv_xy, curv_yy, curv_x, curv_y;  // 3 xs^2, 4 xs ys, 3 ys^2, 6 xs, 6 ys
    // Hillshade as (shade_flat + shade_east p + shade_south q) / sqrt(1 + p^2 + q^2).
    float shade_flat, shade_east, shade_south;
};

// Index k of a metric code 1 << k; -1 for anything but one metric's bit. A
// constant argument folds to a constant.
PF_HOST_DEVICE inline int terrain_metric_index(std::uint32_t metric) {
    for (int k = 0; k < kTerrainMetricKinds; ++k)
        if (metric == (1u << k)) return k;
    return -1;
}

// On the host, once per launch: `metrics` lists the metric of each output
// plane, in plane order. Throws std::invalid_argument for a code that is not
// a metric and for a metric listed twice (which would leave a plane unwritten).
// Sun azimuth (compass bearing) and altitude in radians.
inline TerrainSetup make_terrain_setup(const std::uint32_t* metrics, int metric_count,
                                       float cell_size_x, float cell_size_y, float sun_azimuth,
                                       float sun_altitude, bool zevenbergen, int unit) {
    TerrainSetup s{};
    if (metric_count < 0 || metric_count > kTerrainMetricKinds)
        throw std::invalid_argument("Terrain launch with " + std::to_string(metric_count) +
                                    " metrics (at most " + std::to_string(kTerrainMetricKinds) +
                                    ")");
    for (int k = 0; k < kTerrainMetricKinds; ++k) s.plane[k] = -1;
    for (int k = 0; k < metric_count; ++k) {
        const int index = terrain_metric_index(metrics[k]);
        if (index < 0 || s.plane[index] >= 0)
            throw std::invalid_argument("Terrain launch with metric code " +
                                        std::to_string(metrics[k]) +
                                        (index < 0 ? ", which is no metric" : " listed twice"));
        s.plane[index] = std::int8_t(k);
        s.metrics[k] = metrics[k];
        s.metric_mask |= metrics[k];
    }
    s.metric_count = metric_count;
    const float xs = cell_size_x;
    const float ys = cell_size_y;
    // 255 (cos Z cos S + sin Z sin S cos(beta - theta)) with cos S = 1 / sqrt(1 + p^2 + q^2),
    // sin S cos theta = p / sqrt(...) and sin S sin theta = -q / sqrt(...): no trigonometry
    // per pixel. beta turns the compass bearing into theta's angle, counter-clockwise from
    // east; theta = beta faces its downhill side to the sun.
    const double zenith = 1.5707963267948966 - double(sun_altitude);
    const double beta = 4.71238898038469 - double(sun_azimuth);
    s.unit = unit;
    s.zevenbergen = zevenbergen;
    s.horn_x = 8.0f * xs;
    s.horn_y = 8.0f * ys;
    s.zt_x = 2.0f * xs;
    s.zt_y = 2.0f * ys;
    s.curv_xx = 3.0f * xs * xs;
    s.curv_xy = 4.0f * xs * ys;
    s.curv_yy = 3.0f * ys * ys;
    s.curv_x = 6.0f * xs;
    s.curv_y = 6.0f * ys;
    s.shade_flat = float(255.0 * cos(zenith));
    s.shade_east = float(255.0 * sin(zenith) * cos(beta));
    s.shade_south = float(-255.0 * sin(zenith) * sin(beta));
    return s;
}

// atan on [-tan(pi/8), tan(pi/8)]: odd polynomial, within about 2e-7 relative.
PF_HOST_DEVICE inline float terrain_atan_core(float x) {
    const float z = x * x;
    return (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z -
            3.33329491539e-1f) *
               z * x +
           x;
}

// atan of x >= 0 (a gradient's length). A polynomial with selects instead of
// libm's atanf, so that CPU loops vectorise and both backends share the
// arithmetic. atan(+inf) = pi/2; NaN stays NaN.
PF_HOST_DEVICE inline float terrain_atan(float x) {
    const bool steep = x > 2.41421356f;   // tan(3 pi / 8): atan(x) = pi/2 + atan(-1/x)
    const bool middle = x > 0.41421356f;  // tan(pi / 8): atan(x) = pi/4 + atan((x-1)/(x+1))
    const float num = steep ? -1.0f : (middle ? x - 1.0f : x);
    const float den = steep ? x : (middle ? x + 1.0f : 1.0f);
    const float base = steep ? 1.57079637f : (middle ? 0.785398185f : 0.0f);
    return base + terrain_atan_core(num / den);
}

// atan2(y, x) in [-pi, pi] from the same polynomial: NaN if either is NaN,
// 0 for (0, 0).
PF_HOST_DEVICE inline float terrain_atan2(float y, float x) {
    const float ax = fabsf(x);
    const float ay = fabsf(y);
    const bool y_major = ax < ay;
    const float lo = y_major ? ax : ay;
    const float hi = y_major ? ay : ax;
    // In [0, 1]; hi = 0 means lo = 0 (or NaN), which the 1 keeps.
    const float ratio = lo / (hi == 0.0f ? 1.0f : hi);
    const bool middle = ratio > 0.41421356f;
    const float reduced = middle ? (ratio - 1.0f) / (ratio + 1.0f) : ratio;
    float r = (middle ? 0.785398185f : 0.0f) + terrain_atan_core(reduced);
    r = y_major ? 1.57079637f - r : r;
    r = x < 0.0f ? 3.14159274f - r : r;
    return y < 0.0f ? -r : r;
}

PF_HOST_DEVICE inline TerrainGradient terrain_gradient(const TerrainWindow& w,
                                                       const TerrainSetup& s, bool zevenbergen) {
    if (zevenbergen) return {(w.f - w.d) / s.zt_x, (w.h - w.b) / s.zt_y};
    return {((w.c + 2.0f * w.f + w.i) - (w.a + 2.0f * w.d + w.g)) / s.horn_x,
            ((w.g + 2.0f * w.h + w.i) - (w.a + 2.0f * w.b + w.c)) / s.horn_y};
}

// Slope angle S in radians.
PF_HOST_DEVICE inline float terrain_slope_angle(TerrainGradient d) {
    return terrain_atan(sqrtf(d.p * d.p + d.q * d.q));
}

// Slope in `unit`: degrees (0), percent (2), radians (anything else). Percent is
// 100 tan(S), taken as 100 |gradient| itself: the same value, and a cliff stays
// large instead of wrapping through tan near pi/2.
PF_HOST_DEVICE inline float terrain_slope(TerrainGradient d, int unit) {
    const float length = sqrtf(d.p * d.p + d.q * d.q);
    if (unit == kTerrainPercent) return 100.0f * length;
    const float angle = terrain_atan(length);
    return unit == kTerrainDegrees ? angle * kTerrainDegreesPerRadian : angle;
}

// Compass bearing in degrees of the uphill direction, [0, 360); flat ground
// has none.
PF_HOST_DEVICE inline float terrain_aspect(TerrainGradient d) {
    float theta = terrain_atan2(-d.q, d.p);  // counter-clockwise from east
    theta = theta < 0.0f ? theta + 6.28318548f : theta;
    float aspect = 90.0f - theta * kTerrainDegreesPerRadian;
    aspect = aspect < 0.0f ? aspect + 360.0f : aspect;
    return terrain_slope_angle(d) < kTerrainFlatSlope ? kTerrainFlatAspect : aspect;
}

// 0 ... 255; NaN stays NaN rather than passing for shadow.
PF_HOST_DEVICE inline float terrain_hillshade(TerrainGradient d, const TerrainSetup& s) {
    const float lit = (s.shade_flat + s.shade_east * d.p + s.shade_south * d.q) /
                      sqrtf(1.0f + d.p * d.p + d.q * d.q);
    return lit < 0.0f ? 0.0f : lit;
}

PF_HOST_DEVICE inline float terrain_tri(const TerrainWindow& w) {
    const float da = w.a - w.e, db = w.b - w.e, dc = w.c - w.e, dd = w.d - w.e;
    const float df = w.f - w.e, dg = w.g - w.e, dh = w.h - w.e, di = w.i - w.e;
    return sqrtf(da * da + db * db + dc * dc + dd * dd + df * df + dg * dg + dh * dh + di * di);
}

PF_HOST_DEVICE inline float terrain_tpi(const TerrainWindow& w) {
    return w.e - (w.a + w.b + w.c + w.d + w.f + w.g + w.h + w.i) / 8.0f;
}

// max - min of the nine cells, NaN cells ignored.
PF_HOST_DEVICE inline float terrain_roughness(const TerrainWindow& w) {
    const float cells[9] = {w.a, w.b, w.c, w.d, w.e, w.f, w.g, w.h, w.i};
    float lo = kTerrainFloatMax;
    float hi = -kTerrainFloatMax;
    for (int k = 0; k < 9; ++k) {
        lo = cells[k] < lo ? cells[k] : lo;
        hi = cells[k] > hi ? cells[k] : hi;
    }
    return hi - lo;
}

// Always from all nine cells, whichever gradient method the slope uses.
PF_HOST_DEVICE inline TerrainCurvature terrain_curvature(const TerrainWindow& w,
                                                         const TerrainSetup& s) {
    TerrainCurvature k;
    k.r = ((w.a + w.c + w.d + w.f + w.g + w.i) / 2.0f - (w.b + w.e + w.h)) / s.curv_xx;
    k.s = (w.c - w.a + w.g - w.i) / s.curv_xy;
    k.t = ((w.a + w.b + w.c + w.g + w.h + w.i) / 2.0f - (w.d + w.e + w.f)) / s.curv_yy;
    k.p = (w.c + w.f + w.i - w.a - w.d - w.g) / s.curv_x;
    k.q = (w.g + w.h + w.i - w.a - w.b - w.c) / s.curv_y;
    k.g = k.p * k.p + k.q * k.q;
    return k;
}

// Zevenbergen-Thorne: minus the second derivative along the slope, divided
// by G once (with D = r, E = t, F = s, G = P and H = -Q of their 3 x 3 fit).
// Negative where the slope is concave upwards.
PF_HOST_DEVICE inline float terrain_profile_curvature(const TerrainCurvature& k) {
    const float value = -2.0f * (k.r * k.p * k.p - k.s * k.p * k.q + k.t * k.q * k.q) / k.g;
    return k.g <= kTerrainFlatCurvature ? 0.0f : value;
}

// Minus the second derivative along the contour, divided by G: positive
// where the contours bend around a ridge (laterally convex).
PF_HOST_DEVICE inline float terrain_plan_curvature(const TerrainCurvature& k) {
    const float value = -2.0f * (k.r * k.q * k.q + k.s * k.p * k.q + k.t * k.p * k.p) / k.g;
    return k.g <= kTerrainFlatCurvature ? 0.0f : value;
}

PF_HOST_DEVICE inline float terrain_total_curvature(const TerrainCurvature& k) {
    return 2.0f * (k.r + k.t);
}

// One metric, by its bit, with the setup's method and unit.
PF_HOST_DEVICE inline float terrain_metric(std::uint32_t metric, const TerrainWindow& w,
                                           const TerrainSetup& s) {
    switch (metric) {
        case kTerrainSlope:
            return terrain_slope(terrain_gradient(w, s, s.zevenbergen), s.unit);
        case kTerrainAspect:
            return terrain_aspect(terrain_gradient(w, s, s.zevenbergen));
        case kTerrainHillshade:
            return terrain_hillshade(terrain_gradient(w, s, s.zevenbergen), s);
        case kTerrainTri:
            return terrain_tri(w);
        case kTerrainTpi:
            return terrain_tpi(w);
        case kTerrainRoughness:
            return terrain_roughness(w);
        case kTerrainProfileCurvature:
            return terrain_profile_curvature(terrain_curvature(w, s));
        case kTerrainPlanCurvature:
            return terrain_plan_curvature(terrain_curvature(w, s));
        default:
            return terrain_total_curvature(terrain_curvature(w, s));
    }
}

// The window of column x whose rows start at above, own and below; columns
// outside [0, width - 1] repeat the edge column.
PF_HOST_DEVICE inline TerrainWindow terrain_window_clamped(const float* above, const float* own,
                                                           const float* below, int x, int width) {
    const int last = width - 1;
    const int west = x - 1 < 0 ? 0 : (x - 1 > last ? last : x - 1);
    const int mid = x > last ? last : x;
    const int east = x + 1 > last ? last : x + 1;
    return {above[west], above[mid],  above[east], own[west],  own[mid],
            own[east],   below[west], below[mid],  below[east]};
}

// The window whose north-west cell is `corner`, in rows `pitch` floats apart
// (a staged tile, whose cells are already clamped).
PF_HOST_DEVICE inline TerrainWindow terrain_window_at(const float* corner, int pitch) {
    const float* own = corner + pitch;
    const float* below = own + pitch;
    return {corner[0], corner[1], corner[2], own[0], own[1], own[2], below[0], below[1], below[2]};
}

// Every metric of the setup to its plane: metric k of the setup's list to
// out + k plane_stride. Each value is terrain_metric's; the gradient and the
// curvature coefficients are formed once for all the metrics that share them.
PF_HOST_DEVICE inline void terrain_pixel(const TerrainWindow& w, const TerrainSetup& s, float* out,
                                         std::uint64_t plane_stride) {
    const std::uint32_t mask = s.metric_mask;
    const auto put = [&](std::uint32_t metric, float value) {
        out[std::uint64_t(s.plane[terrain_metric_index(metric)]) * plane_stride] = value;
    };
    if (mask & (kTerrainSlope | kTerrainAspect | kTerrainHillshade)) {
        const TerrainGradient d = terrain_gradient(w, s, s.zevenbergen);
        if (mask & kTerrainSlope) put(kTerrainSlope, terrain_slope(d, s.unit));
        if (mask & kTerrainAspect) put(kTerrainAspect, terrain_aspect(d));
        if (mask & kTerrainHillshade) put(kTerrainHillshade, terrain_hillshade(d, s));
    }
    if (mask & kTerrainTri) put(kTerrainTri, terrain_tri(w));
    if (mask & kTerrainTpi) put(kTerrainTpi, terrain_tpi(w));
    if (mask & kTerrainRoughness) put(kTerrainRoughness, terrain_roughness(w));
    if (mask & (kTerrainProfileCurvature | kTerrainPlanCurvature | kTerrainTotalCurvature)) {
        const TerrainCurvature k = terrain_curvature(w, s);
        if (mask & kTerrainProfileCurvature)
            put(kTerrainProfileCurvature, terrain_profile_curvature(k));
        if (mask & kTerrainPlanCurvature) put(kTerrainPlanCurvature, terrain_plan_curvature(k));
        if (mask & kTerrainTotalCurvature) put(kTerrainTotalCurvature, terrain_total_curvature(k));
    }
}

}  // namespace pf
