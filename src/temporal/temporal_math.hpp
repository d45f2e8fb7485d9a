#pragma once
// Arithmetic of the temporal reduction, written once for both backends: one
// pixel's values over the S scenes of a stack reduce to one value. Sums are
// taken in double precision and the trend uses centred time values, so real
// time values (years, day numbers) and values far from zero lose nothing.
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

// Stands in for a ratio's divisor that is exactly zero (either sign), so x / 0
// gives about x * 10^6 and 0 / 0 gives 0; every other ratio is plain IEEE
// division. The single-precision value nearest 10^-6.
constexpr float kTemporalZeroDivisor = 0.000001f;

// Added to the op for a masked stack: NaN values are missing scenes, which the
// reductions leave out (the trend with the time values of the scenes left);
// with no valid scene (for the trend, none at two distinct times) the pixel is
// missing.
constexpr std::int32_t kTemporalSkipMissing = 0x100;

// The reductions over the valid scenes of a masked stack.
PF_HOST_DEVICE inline float temporal_valid_pixel(const float* const* scenes, std::uint64_t i,
                                                 int scene_count, int op, int t0, const double* x) {
    int n = 0;
    double sum = 0, xsum = 0;
    float lo = 3.4028235e38f, hi = -3.4028235e38f;
    double first_time = 0;
    bool one_time = true;  // every valid scene at the same time
    for (int s = 0; s < scene_count; ++s) {
        const float v = scenes[s][i];
        if (v != v) continue;
        if (n == 0) first_time = x[s];
        one_time = one_time && x[s] == first_time;
        ++n;
        sum += double(v);
        xsum += x[s];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    if (n == 0 || (op == kTemporalTrend && one_time)) return missing_pixel();
    const double mean = sum / double(n);
    switch (op) {
        case kTemporalMin:
            return lo;
        case kTemporalMax:
            return hi;
        case kTemporalMean:
            return float(mean);
        case kTemporalAnomalyMean:
            return float(double(scenes[t0][i]) - mean);  // missing when scene t0 is
        case kTemporalStd: {
            double squares = 0;
            for (int s = 0; s < scene_count; ++s) {
                const float v = scenes[s][i];
                if (v != v) continue;
                const double d = double(v) - mean;
                squares += d * d;
            }
            return float(sqrt(squares / double(n)));
        }
        case kTemporalTrend: {
            // Least squares over the valid scenes, their times centred anew.
            const double xm = xsum / double(n);
            double sxx = 0, sxv = 0;
            for (int s = 0; s < scene_count; ++s) {
                const float v = scenes[s][i];
                if (v != v) continue;
                const double d = x[s] - xm;
                sxx += d * d;
                sxv += d * (double(v) - mean);
            }
            return sxx > 0 ? float(sxv / sxx) : missing_pixel();
        }
        default:
            return 0.0f;
    }
}

// `scenes[s][i]` is scene s's value at pixel i. For the trend, `x` holds the
// centred time values (x_s minus their mean) and `sxx` their sum of squares.
PF_HOST_DEVICE inline float temporal_pixel(const float* const* scenes, std::uint64_t i,
                                           int scene_count, int op, int t0, int t1, const double* x,
                                           double sxx) {
    if ((op & kTemporalSkipMissing) != 0) {
        op &= ~kTemporalSkipMissing;
        // diff, ratio and the baseline anomaly read two scenes: a missing one
        // makes them missing by itself.
        if (op != kTemporalDiff && op != kTemporalRatio && op != kTemporalAnomalyBaseline)
            return temporal_valid_pixel(scenes, i, scene_count, op, t0, x);
    }
    switch (op) {
        case kTemporalDiff:
            return scenes[t1][i] - scenes[t0][i];
        case kTemporalRatio: {
            const float divisor = scenes[t0][i];
            return scenes[t1][i] / (divisor == 0.0f ? kTemporalZeroDivisor : divisor);
        }
        case kTemporalAnomalyBaseline:
            return scenes[t0][i] - scenes[t1][i];
        case kTemporalMin:
        case kTemporalMax: {
            float best = op == kTemporalMin ? 3.4028235e38f : -3.4028235e38f;
            for (int s = 0; s < scene_count; ++s) {
                const float v = scenes[s][i];
                if (op == kTemporalMin ? v < best : v > best) best = v;  // NaN never wins
            }
            return best;
        }
        default:
            break;
    }
    double sum = 0;
    for (int s = 0; s < scene_count; ++s) sum += double(scenes[s][i]);
    const double mean = sum / double(scene_count);
    switch (op) {
        case kTemporalMean:
            return float(mean);
        case kTemporalAnomalyMean:
            return float(double(scenes[t0][i]) - mean);
        case kTemporalStd: {
            // Two passes: the deviations from the mean, not sum of squares - mean^2.
            double squares = 0;
            for (int s = 0; s < scene_count; ++s) {
                const double d = double(scenes[s][i]) - mean;
                squares += d * d;
            }
            return float(sqrt(squares / double(scene_count)));
        }
        case kTemporalTrend: {
            // Scenes all at one time have no slope: NaN, not 0. Equal times
            // centre to equal values, which need not be exactly 0.
            bool one_time = true;
            double sxv = 0;
            for (int s = 0; s < scene_count; ++s) {
                one_time = one_time && x[s] == x[0];
                sxv += x[s] * double(scenes[s][i]);
            }
            return one_time || !(sxx > 0) ? missing_pixel() : float(sxv / sxx);
        }
        default:
            return 0.0f;
    }
}

}  // namespace pf
