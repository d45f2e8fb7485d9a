#pragma once
// Arithmetic of the GLCM texture kernels, written once for both backends: how
// a value becomes a grey level, and the eighteen features of one window's
// symmetric co-occurrence matrix.
//
// The feature pass never walks the levels x levels matrix. A caller feeds
// GlcmFeatureSums what the window touched: its present levels with their
// marginal counts, the pairs of present marginals for HXY2 (a caller may merge
// levels that share a marginal count, since their terms are equal, and pass
// how many ordered level pairs each stands for), and its nonzero cells on and
// above the diagonal. Sums that can be kept in integer counts are, so the
// moments (correlation, variance, sum variance) come out of exact numerators
// rather than float cancellations.
#include <math.h>

#include <cstdint>

#include "common/host_device.hpp"

namespace pf {

// Probabilities at or below this carry no entropy term; also the offset inside
// the logarithms of HXY1 and HXY2 and the floor of the variances.
constexpr float kGlcmTiny = 1e-10f;
// What the log scale makes of zero and negative values (and of NaN).
constexpr float kGlcmLogOfNonPositive = -100.0f;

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

// -p log2 p of a cell or bin holding `count` of the window's `total` counts.
// Callers may tabulate it per count; the table must be filled by this function.
PF_HOST_DEVICE inline float glcm_entropy_term(int count, float total) {
    const float p = float(count) / total;
    return p > kGlcmTiny ? -p * log2f(p) : 0.0f;
}

// Marginal probability of a level with `count` marginal counts.
PF_HOST_DEVICE inline float glcm_marginal(int count, float total) { return float(count) / total; }

// Scratch of the sum and difference histograms (p+ and p-): `sum` holds
// 2 * levels - 1 and `diff` `levels` counts, all zero on entry and left zero by
// finish(). Each list needs one entry more than its histogram (appends are
// branch-free, so a slot past the last is written) and no initial contents.
struct GlcmBins {
    int* sum;
    int* sum_list;
    int* diff;
    int* diff_list;
};

// Accumulates one window's features. Use: add_level for every present level,
// add_level_pair for every pair of marginal probabilities (its result is the
// log HXY1 needs for cells on those levels), add_cell for every nonzero cell,
// then finish.
//
// A caller that builds the p+ and p- histograms itself may split the work over
// several accumulators instead: each takes a share of the levels, level pairs
// and cells (add_cell_terms), and of the histogram bins (add_sum_bin and
// add_diff_bin, which need the whole window's level sum); combine gathers
// them, and write_features reads the result.
class GlcmFeatureSums {
public:
    // `total` is N, the sum of the whole symmetric matrix. `entropy_table`, when
    // not null, holds glcm_entropy_term(c, total) for c = 0 .. total. `bins` is
    // only used by add_cell and finish.
    PF_HOST_DEVICE GlcmFeatureSums(int total, const float* entropy_table, GlcmBins bins)
        : total_(total),
          n_(float(total)),
          inverse_n_(1.0f / float(total)),
          entropy_table_(entropy_table),
          bins_(bins) {}

    // A level with marginal count `count` > 0 (its row sum, which is also its
    // column sum: the matrix is symmetric, so px = py throughout).
    PF_HOST_DEVICE void add_level(int level, int count) {
        level_sum_ += std::int64_t(level) * count;
        level_squares_ += std::int64_t(level) * level * count;
        hx_ += entropy(count);
    }

    // `multiplicity` ordered level pairs whose marginals are pa and pb, all
    // nonzero. Returns log2(pa pb + tiny).
    PF_HOST_DEVICE float add_level_pair(float pa, float pb, float multiplicity) {
        const float t = pa * pb + kGlcmTiny;
        const float lg = log2f(t);
        if (t > kGlcmTiny) hxy2_ -= multiplicity * t * lg;
        return lg;
    }

    // Cell (i, j), i <= j, holding `count` > 0; off the diagonal it also stands
    // for its twin (j, i). `product_log2` is log2(px(i) py(j) + tiny).
    PF_HOST_DEVICE void add_cell(int i, int j, int count, float product_log2) {
        add_cell_terms(i, j, count, product_log2);
        const int weighted = (2 - int(i == j)) * count;
        add_bin(bins_.sum, bins_.sum_list, sum_used_, i + j, weighted);
        add_bin(bins_.diff, bins_.diff_list, diff_used_, j - i, weighted);
    }

    // add_cell without the p+ and p- histograms.
    PF_HOST_DEVICE void add_cell_terms(int i, int j, int count, float product_log2) {
        // Written without branches: whether a cell is diagonal or raises the
        // maximum is data-dependent and unpredictable.
        const int twins = 2 - int(i == j);
        const int weighted = twins * count;
        squares_ += std::int64_t(weighted) * count;
        cross_ += std::int64_t(i) * j * weighted;
        max_count_ = count > max_count_ ? count : max_count_;
        entropy_ += float(twins) * entropy(count);
        hxy1_ -= float(weighted) * inverse_n_ * product_log2;
    }

    // Sum of level x marginal count over the levels added so far.
    PF_HOST_DEVICE std::int64_t level_sum() const { return level_sum_; }

    // Mean of p+ (mu_x + mu_y) of a window whose levels sum to `level_sum`.
    PF_HOST_DEVICE float sum_mean(std::int64_t level_sum) const {
        return float(2 * level_sum) / n_;
    }

    // Bin k of p+ holding `count` > 0; `mean` is sum_mean of the whole window.
    PF_HOST_DEVICE void add_sum_bin(int k, int count, float mean) {
        sum_squares_ += std::int64_t(k) * k * count;
        const float p = float(count) * inverse_n_;
        const float d = float(k) - mean;
        const float d3 = d * d * d;
        shade_ += d3 * p;
        prominence_ += d3 * d * p;
        sum_entropy_ += entropy(count);
    }

    // Bin k of p- holding `count` > 0.
    PF_HOST_DEVICE void add_diff_bin(int k, int count) {
        diff_squares_ += std::int64_t(k) * k * count;
        diff_abs_ += std::int64_t(k) * count;
        homogeneity_ += float(count) * inverse_n_ / float(1 + k * k);
        diff_entropy_ += entropy(count);
    }

    // Hands every partial sum to c.add (totals) or c.max (the largest count),
    // by reference, so that shares of one window held apart can be combined.
    template <class Combine>
    PF_HOST_DEVICE void combine(Combine& c) {
        c.add(level_sum_);
        c.add(level_squares_);
        c.add(squares_);
        c.add(cross_);
        c.add(sum_squares_);
        c.add(diff_squares_);
        c.add(diff_abs_);
        c.max(max_count_);
        c.add(entropy_);
        c.add(hx_);
        c.add(hxy1_);
        c.add(hxy2_);
        c.add(shade_);
        c.add(prominence_);
        c.add(sum_entropy_);
        c.add(homogeneity_);
        c.add(diff_entropy_);
    }

    // Walks the histograms add_cell built, then writes the eighteen features
    // (in GlcmFeature order) to `features` and clears the histograms.
    PF_HOST_DEVICE void finish(float* features) {
        const float mean = sum_mean(level_sum_);
        for (int b = 0; b < sum_used_; ++b) {
            const int k = bins_.sum_list[b];
            const int count = bins_.sum[k];
            bins_.sum[k] = 0;
            add_sum_bin(k, count, mean);
        }
        for (int b = 0; b < diff_used_; ++b) {
            const int k = bins_.diff_list[b];
            const int count = bins_.diff[k];
            bins_.diff[k] = 0;
            add_diff_bin(k, count);
        }
        sum_used_ = 0;
        diff_used_ = 0;
        write_features(features);
    }

    // The eighteen features (in GlcmFeature order) of sums that cover the
    // whole window, histogram bins included.
    PF_HOST_DEVICE void write_features(float* features) const {
        const std::int64_t n = total_;
        const float n2 = n_ * n_;

        // N^2 var = N sum i^2 m - (sum i m)^2, exactly, and likewise the covariance.
        const float variance = float(n * level_squares_ - level_sum_ * level_sum_) / n2;
        const float sigma = sqrtf(variance > kGlcmTiny ? variance : kGlcmTiny);
        const float sigma_product = sigma * sigma;
        const float covariance = float(n * cross_ - level_sum_ * level_sum_) / n2;

        // p+ over k = i + j: its mean is mu_x + mu_y = 2 mu.
        const std::int64_t twice_level_sum = 2 * level_sum_;
        const float sum_variance = float(n * sum_squares_ - twice_level_sum * twice_level_sum) / n2;
        // p- over k = |i - j|: sum k^2 p-(k), uncentred, is the contrast; centred
        // on mu- = sum k p-(k) (the dissimilarity) it is the difference variance,
        // N^2 var- = N sum k^2 c-(k) - (sum k c-(k))^2 exactly.
        const float contrast = float(diff_squares_) / n_;
        const float diff_variance = float(n * diff_squares_ - diff_abs_ * diff_abs_) / n2;

        features[kGlcmAsm] = float(squares_) / n2;
        features[kGlcmContrast] = contrast;
        features[kGlcmCorrelation] = sigma_product > kGlcmTiny ? covariance / sigma_product : 0.0f;
        features[kGlcmVariance] = variance;
        features[kGlcmHomogeneity] = homogeneity_;
        features[kGlcmSumAverage] = sum_mean(level_sum_);
        features[kGlcmSumVariance] = sum_variance;
        features[kGlcmSumEntropy] = sum_entropy_;
        features[kGlcmEntropy] = entropy_;
        features[kGlcmDiffVariance] = diff_variance;
        features[kGlcmDiffEntropy] = diff_entropy_;
        features[kGlcmDissimilarity] = float(diff_abs_) / n_;
        features[kGlcmAutocorrelation] = float(cross_) / n_;
        features[kGlcmMaxProbability] = float(max_count_) / n_;
        features[kGlcmClusterShade] = shade_;
        features[kGlcmClusterProminence] = prominence_;
        // HY = HX, so max(HX, HY) is HX.
        features[kGlcmImc1] = hx_ > kGlcmTiny ? (entropy_ - hxy1_) / hx_ : 0.0f;
        const float radicand = 1.0f - expf(-2.0f * (hxy2_ - entropy_));
        features[kGlcmImc2] = radicand > 0.0f ? sqrtf(radicand) : 0.0f;
    }

private:
    PF_HOST_DEVICE float entropy(int count) const {
        return entropy_table_ != nullptr ? entropy_table_[count] : glcm_entropy_term(count, n_);
    }

    PF_HOST_DEVICE static void add_bin(int* bins, int* list, int& used, int k, int weighted) {
        list[used] = k;  // kept only if the bin was empty
        used += int(bins[k] == 0);
        bins[k] += weighted;
    }

    int total_;
    float n_;
    float inverse_n_;
    const float* entropy_table_;
    GlcmBins bins_;
    int sum_used_ = 0;
    int diff_used_ = 0;
    std::int64_t level_sum_ = 0;      // sum of i m(i)
    std::int64_t level_squares_ = 0;  // sum of i^2 m(i)
    std::int64_t squares_ = 0;        // sum of C(i, j)^2
    std::int64_t cross_ = 0;          // sum of i j C(i, j)
    std::int64_t sum_squares_ = 0;    // sum of k^2 over p+ counts
    std::int64_t diff_squares_ = 0;   // sum of k^2 over p- counts
    std::int64_t diff_abs_ = 0;       // sum of k over p- counts
    int max_count_ = 0;
    float entropy_ = 0.0f;  // HXY
    float hx_ = 0.0f;
    float hxy1_ = 0.0f;
    float hxy2_ = 0.0f;
    float shade_ = 0.0f;
    float prominence_ = 0.0f;
    float sum_entropy_ = 0.0f;
    float homogeneity_ = 0.0f;
    float diff_entropy_ = 0.0f;
};

}  // namespace pf
