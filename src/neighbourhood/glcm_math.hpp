#pragma once
// Arithmetic of the GLCM texture kernels, written once for both backends: how
// a value becomes a grey level, the integer sums a window's symmetric
// co-occurrence matrix reduces to, and the eighteen features of those sums.
//
// Every sum is an integer, so both backends agree on it exactly: the CPU
// keeps a window's sums while the window slides, adding the pairs that enter
// and subtracting those that leave, and the GPU counts each window afresh.
// Linear sums (moments) change by a pair's own terms; sums over cells, level
// marginals and the p+ and p- histograms change by the terms of the one count
// a pair moves. Entropies are sums of c log2 c over counts c in fixed point:
// H = (N log2 N - sum c log2 c) / N for counts that add up to N, whose
// numerator is an exact integer (0 for a distribution with a single count).
//
// The matrix is symmetric, so px = py: HX = HY, HXY1 = HX + HY and HXY2 =
// HX + HY (the logarithm of the marginals' product splits in both), and the
// information measures need only HX and HXY. Only present levels have terms,
// so no offset inside the logarithms is needed either.
#include <math.h>

#include <cstdint>

#include "common/host_device.hpp"

namespace pf {

// Variances at or below this make the correlation 0; entropies at or below
// it make imc1 0.
constexpr double kGlcmTiny = 1e-10;
// What the log scale makes of zero and negative values (and of NaN).
constexpr float kGlcmLogOfNonPositive = -100.0f;
// Fixed-point units per bit of c log2 c, and per unit of homogeneity weight.
// Both leave room in 64 bits: N < 2^31 counts give c log2 c < 2^36.
constexpr double kGlcmEntropyUnit = 16777216.0;   // 2^24
constexpr double kGlcmWeightUnit = 1073741824.0;  // 2^30

// Feature planes, in band order.
enum GlcmFeature {
    kGlcmAsm,
    kGlcmContrast,
    kGlcmCorrelation,
    kGlcmVariance,
    kGlcmHomogeneity,
    kGlcmSumAverage,
    kGlcmSumVariance,
    kGlcmSumEntropy,
    kGlcmEntropy,
    kGlcmDiffVariance,
    kGlcmDiffEntropy,
    kGlcmDissimilarity,
    kGlcmAutocorrelation,
    kGlcmMaxProbability,
    kGlcmClusterShade,
    kGlcmClusterProminence,
    kGlcmImc1,
    kGlcmImc2,
    kGlcmFeatureTotal
};

// What a window must count beyond its moments, by feature: a backend counts
// only what the features asked for need.
enum GlcmNeeds : unsigned {
    kGlcmNeedsCells = 1,     // sum of C^2 and of C log2 C
    kGlcmNeedsMax = 2,       // the largest cell
    kGlcmNeedsLevels = 4,    // HX, over the marginal counts
    kGlcmNeedsSumBins = 8,   // entropy of p+
    kGlcmNeedsDiffBins = 16  // entropy of p-
};

PF_HOST_DEVICE inline unsigned glcm_needs(int feature) {
    switch (feature) {
        case kGlcmAsm:
        case kGlcmEntropy:
            return kGlcmNeedsCells;
        case kGlcmImc1:
        case kGlcmImc2:
            return kGlcmNeedsCells | kGlcmNeedsLevels;
        case kGlcmMaxProbability:
            return kGlcmNeedsMax;
        case kGlcmSumEntropy:
            return kGlcmNeedsSumBins;
        case kGlcmDiffEntropy:
            return kGlcmNeedsDiffBins;
        default:  // moments only
            return 0;
    }
}

// Factor from value offsets to the unit range; a degenerate range scales by 1.
PF_HOST_DEVICE inline float glcm_scale(float range_min, float range_max) {
    return range_max > range_min ? 1.0f / (range_max - range_min) : 1.0f;
}

// Grey level 0 .. levels - 1 of `value`; `scale` comes from glcm_scale.
PF_HOST_DEVICE inline int glcm_level(float value, float range_min, float scale, int levels,
                                     bool log_scale) {
    // NaN is not > 0, so the log scale sends it to -100 with the non-positives.
    if (log_scale) value = value > 0.0f ? 10.0f * log10f(value) : kGlcmLogOfNonPositive;
    float x = (value - range_min) * scale * float(levels);
    // Ordered comparisons are false for NaN, so a NaN takes the first fallback
    // and lands on level 0 on either backend; infinities clamp to the ends.
    x = x > 0.0f ? x : 0.0f;
    const float top = float(levels - 1);
    x = x < top ? x : top;
    return int(x);
}

// c log2 c of a count, in entropy units (0 for counts 0 and 1). Callers may
// tabulate it (or its steps), from this function.
PF_HOST_DEVICE inline std::int64_t glcm_count_entropy(int count) {
    if (count <= 1) return 0;
    const double c = double(count);
    return llrint(c * log2(c) * kGlcmEntropyUnit);
}

// 1 / (1 + k^2) of a level difference k, in weight units.
PF_HOST_DEVICE inline std::int64_t glcm_homogeneity_weight(int k) {
    return llrint(kGlcmWeightUnit / (1.0 + double(k) * double(k)));
}

// Moments of a window's full symmetric matrix C (N counts): sums of a term
// of each value pair (a, b), which puts one count in C(a, b) and one in
// C(b, a), so they add over pairs and over window columns. m(i) is the row
// sum of C; moments of p+ are taken about k = i + j - (levels - 1), which keeps
// them small and centred.
struct GlcmMoments {
    std::int64_t level_sum = 0;      // sum of i m(i)
    std::int64_t level_squares = 0;  // sum of i^2 m(i)
    std::int64_t cross = 0;          // sum of i j C(i, j)
    std::int64_t diff_abs = 0;       // sum of |i - j| C(i, j)
    std::int64_t sum_cubes = 0;      // sum of k^3 C(i, j)
    std::int64_t sum_fourths = 0;    // sum of k^4 C(i, j)
    std::int64_t homogeneity = 0;    // sum of C(i, j) / (1 + (i - j)^2), weight units

    PF_HOST_DEVICE GlcmMoments& operator+=(const GlcmMoments& o) {
        level_sum += o.level_sum;
        level_squares += o.level_squares;
        cross += o.cross;
        diff_abs += o.diff_abs;
        sum_cubes += o.sum_cubes;
        sum_fourths += o.sum_fourths;
        homogeneity += o.homogeneity;
        return *this;
    }
    PF_HOST_DEVICE GlcmMoments& operator-=(const GlcmMoments& o) {
        level_sum -= o.level_sum;
        level_squares -= o.level_squares;
        cross -= o.cross;
        diff_abs -= o.diff_abs;
        sum_cubes -= o.sum_cubes;
        sum_fourths -= o.sum_fourths;
        homogeneity -= o.homogeneity;
        return *this;
    }
};

// The moments of the one value pair (a, b). `centre` is levels - 1 and
// `weight` glcm_homogeneity_weight(|a - b|).
PF_HOST_DEVICE inline GlcmMoments glcm_pair_moments(int a, int b, int centre, std::int64_t weight) {
    const std::int64_t k = a + b - centre;
    const std::int64_t d = a > b ? a - b : b - a;
    GlcmMoments m;
    m.level_sum = a + b;
    m.level_squares = a * a + b * b;
    m.cross = 2 * a * b;
    m.diff_abs = 2 * d;
    m.sum_cubes = 2 * k * k * k;
    m.sum_fourths = 2 * k * k * k * k;
    m.homogeneity = 2 * weight;
    return m;
}

// Everything the features read: the moments, and sums over counts (of the
// cells of C, its marginals m and the p+ and p- histograms), which change by
// the terms of the one count a pair moves.
struct GlcmSums {
    GlcmMoments moments;
    std::int64_t squares = 0;        // sum of C(i, j)^2
    std::int64_t cell_entropy = 0;   // sum of C log2 C, entropy units
    std::int64_t level_entropy = 0;  // sum of m log2 m
    std::int64_t sum_entropy = 0;    // sum of c+ log2 c+ over p+ bins
    std::int64_t diff_entropy = 0;   // sum of c- log2 c- over p- bins
    int max_count = 0;               // the largest C(i, j)

    // Hands every sum to f(total) by reference and the largest cell to
    // g(max_count), so that shares of one window held apart can be combined.
    template <class Add, class Max>
    PF_HOST_DEVICE void combine(Add& f, Max& g) {
        f(moments.level_sum);
        f(moments.level_squares);
        f(moments.cross);
        f(moments.diff_abs);
        f(moments.sum_cubes);
        f(moments.sum_fourths);
        f(moments.homogeneity);
        f(squares);
        f(cell_entropy);
        f(level_entropy);
        f(sum_entropy);
        f(diff_entropy);
        g(max_count);
    }
};

// What the features take from the window's size besides its sums, with the
// reciprocals they scale by.
struct GlcmShape {
    double n;                // N = 2 window^2 counts
    double inverse_n;        // 1 / N
    double inverse_n2;       // 1 / N^2
    double entropy_scale;    // 1 / (N entropy units)
    double weight_scale;     // 1 / (N weight units)
    std::int64_t n_entropy;  // N log2 N, entropy units
    double centre;           // levels - 1
};

PF_HOST_DEVICE inline GlcmShape glcm_shape(int window, int levels) {
    const int count = 2 * window * window;
    const double n = double(count);
    return GlcmShape{n,
                     1.0 / n,
                     1.0 / (n * n),
                     1.0 / (n * kGlcmEntropyUnit),
                     1.0 / (n * kGlcmWeightUnit),
                     glcm_count_entropy(count),
                     double(levels - 1)};
}

// Feature `feature` (a GlcmFeature) of a window's sums. Integer numerators
// are combined in double, where N sum x^2 - (sum x)^2 stays exact for the
// usual windows, before the one rounding to float.
PF_HOST_DEVICE inline float glcm_feature(int feature, const GlcmSums& s, const GlcmShape& w) {
    const double n = w.n;
    const GlcmMoments& mom = s.moments;
    const double level_sum = double(mom.level_sum);
    const double level_squares = double(mom.level_squares);
    const double cross = double(mom.cross);
    // N times an entropy, in entropy units, and the entropy itself.
    auto scaled_entropy = [&](std::int64_t plogp) { return w.n_entropy - plogp; };
    auto entropy = [&](std::int64_t plogp) {
        return double(scaled_entropy(plogp)) * w.entropy_scale;
    };
    switch (feature) {
        case kGlcmAsm:
            return float(double(s.squares) * w.inverse_n2);
        // sum (i - j)^2 C = sum i^2 C + sum j^2 C - 2 sum i j C, both marginals
        // being m.
        case kGlcmContrast:
            return float((2.0 * level_squares - 2.0 * cross) * w.inverse_n);
        case kGlcmCorrelation: {
            // var = sigma_x sigma_y: both marginals are m.
            const double variance = (n * level_squares - level_sum * level_sum) * w.inverse_n2;
            const double covariance = (n * cross - level_sum * level_sum) * w.inverse_n2;
            return variance > kGlcmTiny ? float(covariance / variance) : 0.0f;
        }
        case kGlcmVariance:
            return float((n * level_squares - level_sum * level_sum) * w.inverse_n2);
        case kGlcmHomogeneity:
            return float(double(mom.homogeneity) * w.weight_scale);
        // p+ has mean mu_x + mu_y = 2 mu and sum (i + j)^2 C = 2 sum i^2 m + 2 sum i j C.
        case kGlcmSumAverage:
            return float(2.0 * level_sum * w.inverse_n);
        case kGlcmSumVariance: {
            const double sum_squares = 2.0 * level_squares + 2.0 * cross;
            return float((n * sum_squares - 4.0 * level_sum * level_sum) * w.inverse_n2);
        }
        case kGlcmSumEntropy:
            return float(entropy(s.sum_entropy));
        case kGlcmEntropy:
            return float(entropy(s.cell_entropy));
        // Haralick's: the variance of p- about its own mean (the dissimilarity).
        case kGlcmDiffVariance: {
            const double diff_squares = 2.0 * level_squares - 2.0 * cross;
            const double diff_abs = double(mom.diff_abs);
            return float((n * diff_squares - diff_abs * diff_abs) * w.inverse_n2);
        }
        case kGlcmDiffEntropy:
            return float(entropy(s.diff_entropy));
        case kGlcmDissimilarity:
            return float(double(mom.diff_abs) * w.inverse_n);
        case kGlcmAutocorrelation:
            return float(cross * w.inverse_n);
        case kGlcmMaxProbability:
            return float(double(s.max_count) * w.inverse_n);
        case kGlcmClusterShade:
        case kGlcmClusterProminence: {
            // Central moments of p+ from its raw moments about the centre c:
            // k' = i + j - c, mean mu' = sum k' C / N.
            const double m1 = 2.0 * level_sum - w.centre * n;
            const double m2 = 2.0 * level_squares + 2.0 * cross - 2.0 * w.centre * 2.0 * level_sum +
                              w.centre * w.centre * n;
            const double m3 = double(mom.sum_cubes);
            const double mu = m1 * w.inverse_n;
            if (feature == kGlcmClusterShade)
                return float((m3 - 3.0 * mu * m2 + 2.0 * mu * mu * m1) * w.inverse_n);
            const double m4 = double(mom.sum_fourths);
            return float((m4 - 4.0 * mu * m3 + 6.0 * mu * mu * m2 - 3.0 * mu * mu * mu * m1) *
                         w.inverse_n);
        }
        // HXY1 = HXY2 = HX + HY = 2 HX, and max(HX, HY) = HX.
        // Their differences of entropies are taken exactly, in integers.
        case kGlcmImc1: {
            const std::int64_t hx = scaled_entropy(s.level_entropy);
            const std::int64_t hxy = scaled_entropy(s.cell_entropy);
            return entropy(s.level_entropy) > kGlcmTiny ? float(double(hxy - 2 * hx) / double(hx))
                                                        : 0.0f;
        }
        case kGlcmImc2: {
            const std::int64_t gap =
                2 * scaled_entropy(s.level_entropy) - scaled_entropy(s.cell_entropy);
            const double radicand = 1.0 - exp(-2.0 * double(gap) * w.entropy_scale);
            return radicand > 0.0 ? float(sqrt(radicand)) : 0.0f;
        }
        default:
            return 0.0f;
    }
}

}  // namespace pf
