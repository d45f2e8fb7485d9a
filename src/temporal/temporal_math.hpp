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

// The ratio's divisor shift, the single-precision value nearest 10^-6.
constexpr float kTemporalDivisorShift = 0.000001f;

// `scenes[s][i]` is scene s's value at pixel i. For the trend, `x` holds the
// centred time values (x_s minus their mean) and `sxx` their sum of squares.
PF_HOST_DEVICE inline float temporal_pixel(const float* const* scenes, std::uint64_t i,
                                           int scene_count, int op, int t0, int t1, const double* x,
                                           double sxx) {
    switch (op) {
        case kTemporalDiff:
            return scenes[t1][i] - scenes[t0][i];
        case kTemporalRatio:
            return scenes[t1][i] / (scenes[t0][i] + kTemporalDivisorShift);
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
            if (!(sxx > 1.0e-10)) return 0.0f;
            double sxv = 0;
            for (int s = 0; s < scene_count; ++s) sxv += x[s] * double(scenes[s][i]);
            return float(sxv / sxx);
        }
        default:
            return 0.0f;
    }
}

}  // namespace pf
