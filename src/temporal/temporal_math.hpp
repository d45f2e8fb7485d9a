#pragma once
// Arithmetic of the temporal reduction, written once for both backends: one
// pixel's values over the S scenes of a stack reduce, in one pass, to every
// requested value. Sums are taken in double precision of each value less the
// first one counted (and each time less its time), so values far from zero and
// real time values (years, day numbers) lose nothing to cancellation.
#include <cstdint>

#include <cmath>

#include "common/host_device.hpp"

namespace pf {

enum TemporalOp : std::int32_t {
    kTemporalDiff = 0,
    kTemporalRatio = 1,
    kTemporalAnomalyMean = 2,
    kTemporalAnomalyBaseline = 3,
    kTemporalTrend = 4,
    kTemporalMean = 5,
    kTemporalStd = 6,
    kTemporalMin = 7,
    kTemporalMax = 8,
};
constexpr int kTemporalOpCount = 9;

// Stands in for a ratio's divisor that is exactly zero (either sign), so x / 0
// gives about x * 10^6 and 0 / 0 gives 0; every other ratio is plain IEEE
// division. The single-precision value nearest 10^-6.
constexpr float kTemporalZeroDivisor = 0.000001f;

// The reductions one pass computes, each into its own output (an op appears
// at most once). Passed to the kernels by value.
struct TemporalOutputs {
    int count = 0;
    std::int32_t op[kTemporalOpCount] = {};
    float* out[kTemporalOpCount] = {};
};

// What a pass over one pixel's scenes gathers for every reduction. With
// `skip_missing` (a masked stack) NaN values are missing scenes, left out of
// everything (the trend with the time values of the scenes left).
struct TemporalSums {
    int n = 0;           // scenes counted
    float first = 0;     // the first counted value if finite; the sums are of v - first
    double first_x = 0;  // its time; the time sums are of x - first_x
    double sum = 0, squares = 0;
    double x_sum = 0, x_squares = 0, xv_sum = 0;  // of dx, dx^2 and dx * dv
    float lo = 3.4028235e38f, hi = -3.4028235e38f;

    PF_HOST_DEVICE void add(float v, double x, bool skip_missing) {
        lo = v < lo ? v : lo;  // NaN never wins
        hi = v > hi ? v : hi;
        if (skip_missing && v != v) return;
        if (n == 0) {
            first = v - v == 0.0f ? v : 0.0f;  // an infinite value is no offset
            first_x = x;
        }
        ++n;
        const double dv = double(v) - double(first), dx = x - first_x;
        sum += dv;
        squares += dv * dv;
        x_sum += dx;
        x_squares += dx * dx;
        xv_sum += dx * dv;
    }
};

// `scenes[s][i]` is scene s's value at pixel i, `x` the scenes' time values.
// Without a counted scene (a masked pixel missing everywhere) every reduction
// over the scenes is missing; diff, ratio and the anomalies are missing where
// an operand is, by NaN arithmetic.
PF_HOST_DEVICE inline float temporal_value(const TemporalSums& a, int op,
                                           const float* const* scenes, std::uint64_t i, int t0,
                                           int t1) {
    switch (op) {
        case kTemporalDiff:
            return scenes[t1][i] - scenes[t0][i];
        case kTemporalRatio: {
            const float divisor = scenes[t0][i];
            return scenes[t1][i] / (divisor == 0.0f ? kTemporalZeroDivisor : divisor);
        }
        case kTemporalAnomalyBaseline:
            return scenes[t0][i] - scenes[t1][i];
        default:
            break;
    }
    if (a.n == 0) return missing_pixel();
    const double n = double(a.n), mean_offset = a.sum / n;
    switch (op) {
        case kTemporalMean:
            return float(double(a.first) + mean_offset);
        case kTemporalAnomalyMean:
            return float(double(scenes[t0][i]) - double(a.first) - mean_offset);
        case kTemporalStd: {
            // The sums of squares are of deviations from the first value, which
            // are small beside a value far from zero; rounding may still leave
            // identical scenes a variance a hair below 0.
            const double variance = (a.squares - a.sum * mean_offset) / n;
            return float(sqrt(variance < 0 ? 0.0 : variance));  // NaN stays
        }
        case kTemporalTrend: {
            // Least squares over the counted scenes: with all of them at one
            // time (x_squares exactly 0) there is no slope.
            const double sxx = a.x_squares - a.x_sum * a.x_sum / n;
            const double sxv = a.xv_sum - a.x_sum * mean_offset;
            return sxx > 0 ? float(sxv / sxx) : missing_pixel();
        }
        case kTemporalMin:
            return a.lo;
        case kTemporalMax:
            return a.hi;
        default:
            return 0.0f;
    }
}

// Every reduction of `outputs` at pixel i, from one pass over its scenes.
PF_HOST_DEVICE inline void temporal_pixel(const float* const* scenes,
                                          const TemporalOutputs& outputs, std::uint64_t i,
                                          int scene_count, int t0, int t1, const double* x,
                                          bool skip_missing) {
    TemporalSums sums;
    for (int s = 0; s < scene_count; ++s) sums.add(scenes[s][i], x[s], skip_missing);
    for (int k = 0; k < outputs.count; ++k)
        outputs.out[k][i] = temporal_value(sums, outputs.op[k], scenes, i, t0, t1);
}

}  // namespace pf
