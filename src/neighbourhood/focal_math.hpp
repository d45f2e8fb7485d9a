#pragma once
// Per-pixel arithmetic of the focal statistics, written once for both
// backends. focal_window_statistic is the reference semantics, over any
// window accessor: focal_pixel reads the input buffer through it, the tiled
// CUDA kernels a shared-memory tile; the CPU loops are restructured for speed
// but are built from the same step functions, in the same order, so all give
// these values bit for bit (up to the GPU's fast-math division and root).
#include <cmath>
#include <cstdint>

#include "common/host_device.hpp"
#include "neighbourhood/clamped_cells.hpp"
#include "neighbourhood/focal_options.hpp"

namespace pf {

// Start of the running minimum and maximum: the largest finite float, so a
// window holding only NaN reports the extremes rather than NaN.
constexpr float kFocalLargest = 3.4028235e38f;
// Bins of the approximate median's histogram (radius other than 1, which is exact).
constexpr int kFocalBins = 256;
// A window whose values span less than this has its minimum as median; the
// histogram would only divide by (almost) nothing.
constexpr float kFocalFlatSpan = 1e-10f;

// Whether cell (dx, dy) of a window of `radius` takes part. The circle is
// compared in single precision; for any practical radius both sides convert
// exactly, so this is the integer test dx^2 + dy^2 <= radius^2.
PF_HOST_DEVICE inline bool focal_in_window(int dx, int dy, int radius, int circle) {
    if (!circle) return true;
    return static_cast<float>(dx * dx + dy * dy) <= static_cast<float>(radius * radius);
}

// The smaller / larger of a running value `m` and a new value `v`. Only a
// strictly smaller (larger) `v` replaces `m`, so NaN never enters; written as
// a select so the CPU compiler maps it to one minps / maxps.
PF_HOST_DEVICE inline float focal_lower(float m, float v) { return v < m ? v : m; }
PF_HOST_DEVICE inline float focal_upper(float m, float v) { return v > m ? v : m; }

// A product that is never fused into a following addition. nvcc contracts
// a * b + c into one FMA by default, which rounds once instead of twice and
// would make the GPU's M2 differ from the CPU's.
PF_HOST_DEVICE inline float focal_product(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}

// One Welford step with `v` the n-th value (n counted from 1, as a float).
PF_HOST_DEVICE inline void focal_welford_step(float& mean, float& m2, float v, float n) {
    const float d = v - mean;
    mean += d / n;
    m2 += focal_product(d, v - mean);
}

// Sample variance from Welford's M2 over n values; 0 below two values.
PF_HOST_DEVICE inline float focal_variance(float m2, int n) {
    return n < 2 ? 0.0f : m2 / static_cast<float>(n - 1);
}

// Sorts three values with compare-exchanges of focal_lower / focal_upper.
PF_HOST_DEVICE inline void focal_sort3(float& a, float& b, float& c) {
    float lo = focal_lower(a, b);
    float hi = focal_upper(a, b);
    a = lo;
    b = hi;
    lo = focal_lower(b, c);
    hi = focal_upper(b, c);
    b = lo;
    c = hi;
    lo = focal_lower(a, b);
    hi = focal_upper(a, b);
    a = lo;
    b = hi;
}

PF_HOST_DEVICE inline float focal_median3(float a, float b, float c) {
    return focal_upper(focal_lower(a, b), focal_lower(focal_upper(a, b), c));
}

// Exact median of a 3x3 block given row by row: sort each row; the median is
// the median of the largest row minimum, the median of the row medians and
// the smallest row maximum. Branch-free, so it vectorises across pixels.
PF_HOST_DEVICE inline float focal_median9(float a0, float a1, float a2, float b0, float b1,
                                          float b2, float c0, float c1, float c2) {
    focal_sort3(a0, a1, a2);
    focal_sort3(b0, b1, b2);
    focal_sort3(c0, c1, c2);
    const float low = focal_upper(focal_upper(a0, b0), c0);
    const float middle = focal_median3(a1, b1, c1);
    const float high = focal_lower(focal_lower(a2, b2), c2);
    return focal_median3(low, middle, high);
}

// Exact median of five values: the smallest and the largest of the first
// four (min of the pair minima, max of the pair maxima) cannot be the
// median, which is then the median of the other two and the fifth value.
// For the radius-1 circle, whose five cells have no 3x3 block to sort.
PF_HOST_DEVICE inline float focal_median5(float a, float b, float c, float d, float e) {
    const float low = focal_upper(focal_lower(a, b), focal_lower(c, d));
    const float high = focal_lower(focal_upper(a, b), focal_upper(c, d));
    return focal_median3(low, high, e);
}

// Histogram bin of `v` in a window spanning [lo, lo + span]. The clamp is
// written so that NaN (a NaN cell, or inf / inf) lands in bin 0 instead of
// reaching an undefined float-to-int conversion; its two selects are one
// maxps and one minps on the CPU.
PF_HOST_DEVICE inline int focal_histogram_bin(float v, float lo, float span) {
    const float t = (v - lo) / span * static_cast<float>(kFocalBins);
    const float low = t > 0.0f ? t : 0.0f;
    const float top = static_cast<float>(kFocalBins - 1);
    return static_cast<int>(low < top ? low : top);
}

// Value reported for the median falling in `bin`: the bin's centre. The
// division by 256 is exact, so a GPU that fuses it with the addition (as a
// multiplication by 2^-8) rounds the same.
PF_HOST_DEVICE inline float focal_bin_value(float lo, float span, int bin) {
    return lo + span * (static_cast<float>(bin) + 0.5f) / static_cast<float>(kFocalBins);
}

// Rank (from 1) of the median among n values, the lower one when n is even.
PF_HOST_DEVICE inline int focal_median_rank(int n) { return (n + 1) / 2; }

// Window accessors: cells(dx, dy) is the cell at offset (dx, dy) from the
// window's centre. This one reads the input buffer around input cell
// (column, row), clamped.
struct FocalClampedCells {
    const float* input;
    int input_width;
    int input_height;
    int column;
    int row;

    PF_HOST_DEVICE float operator()(int dx, int dy) const {
        return clamped_cell(input, input_width, input_height, column + dx, row + dy);
    }
};

// A window staged in a row-major tile of rows `Pitch` floats apart, `centre`
// at its centre cell. A compile-time pitch turns every cell of an unrolled
// window into a fixed offset.
template <int Pitch>
struct FocalTileCells {
    const float* centre;

    PF_HOST_DEVICE float operator()(int dx, int dy) const { return centre[dy * Pitch + dx]; }
};

// Calls visit(v) for every included cell of the window, dy outer and dx inner,
// both from -radius to radius: the order fixes the rounding of sum and Welford.
// With `skip`, NaN cells (missing pixels) are not visited.
template <class Cells, class Visit>
PF_HOST_DEVICE inline void focal_visit(const Cells& cells, int radius, int circle, Visit&& visit,
                                       bool skip = false) {
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (focal_in_window(dx, dy, radius, circle)) {
                const float v = cells(dx, dy);
                if (!(skip && v != v)) visit(v);
            }
}

// The median's bin: the smallest b with at least `rank` cells in bins <= b,
// which is where a walk over the 256-bin histogram first reaches the rank.
// Found without the histogram: each pass counts the cells below three
// quarter points of the remaining range and keeps the quarter holding b, so
// four passes pin down one of 256 bins with three counters of state. The
// caller guarantees rank <= the cell count, so b exists.
template <class Cells>
PF_HOST_DEVICE inline int focal_median_bin(const Cells& cells, int radius, int circle, float lo,
                                           float span, int rank, bool skip = false) {
    int first = 0;  // b lies in [first, first + 4 * quarter)
    for (int quarter = kFocalBins / 4; quarter > 0; quarter /= 4) {
        const int q1 = first + quarter;
        const int q2 = q1 + quarter;
        const int q3 = q2 + quarter;
        int below1 = 0;
        int below2 = 0;
        int below3 = 0;
        focal_visit(
            cells, radius, circle,
            [&](float v) {
                const int bin = focal_histogram_bin(v, lo, span);
                below1 += bin < q1;
                below2 += bin < q2;
                below3 += bin < q3;
            },
            skip);
        // The counts grow with the quarter point, so those short of the rank
        // are the first few: skip that many quarters.
        first += quarter * ((below1 < rank) + (below2 < rank) + (below3 < rank));
    }
    return first;
}

// Largest window of the exact median of a window's valid cells (radius 1).
constexpr int kFocalSmallWindow = 9;

// Exact median of the window's valid cells, radius 1: the middle one, or the
// mean of the middle two for an even count (as numpy's nanmedian); NaN when
// none is valid. An insertion sort of at most nine values.
template <class Cells>
PF_HOST_DEVICE inline float focal_small_median(const Cells& cells, int circle) {
    float sorted[kFocalSmallWindow] = {};  // zeroed only to quiet nvcc: every read follows a write
    int n = 0;
    focal_visit(
        cells, 1, circle,
        [&](float v) {
            int at = n++;
            for (; at > 0 && sorted[at - 1] > v; --at) sorted[at] = sorted[at - 1];
            sorted[at] = v;
        },
        true);
    if (n == 0) return missing_pixel();
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0f;
}

// Median of a window of radius other than 1: the centre of the histogram bin
// holding the median's rank, in 256 bins between the window's extremes; the
// minimum when they (nearly) meet. An empty window (negative radius) has
// span -inf and so reports its minimum's start value.
template <class Cells>
PF_HOST_DEVICE inline float focal_window_median(const Cells& cells, int radius, int circle,
                                                bool skip = false) {
    int n = 0;
    float lo = kFocalLargest;
    float hi = -kFocalLargest;
    focal_visit(
        cells, radius, circle,
        [&](float v) {
            ++n;
            lo = focal_lower(lo, v);
            hi = focal_upper(hi, v);
        },
        skip);
    if (skip && n == 0) return missing_pixel();
    const float span = hi - lo;
    if (span < kFocalFlatSpan) return lo;
    return focal_bin_value(
        lo, span, focal_median_bin(cells, radius, circle, lo, span, focal_median_rank(n), skip));
}

// The statistic over the window's cells, NaN cells left out with `skip`.
template <class Cells>
PF_HOST_DEVICE inline float focal_statistic_of(const Cells& cells, int radius, std::int32_t stat,
                                               int circle, bool skip) {
    switch (stat) {
        case kFocalMean: {
            float mean = 0.0f;
            float n = 0.0f;
            focal_visit(
                cells, radius, circle,
                [&](float v) {
                    float unused = 0.0f;  // M2 of the mean alone, dropped by the compiler
                    n += 1.0f;
                    focal_welford_step(mean, unused, v, n);
                },
                skip);
            return mean;
        }
        case kFocalSum: {
            float sum = 0.0f;
            focal_visit(
                cells, radius, circle, [&](float v) { sum += v; }, skip);
            return sum;
        }
        case kFocalMin:
        case kFocalMax:
        case kFocalRange: {
            float lo = kFocalLargest;
            float hi = -kFocalLargest;
            focal_visit(
                cells, radius, circle,
                [&](float v) {
                    lo = focal_lower(lo, v);
                    hi = focal_upper(hi, v);
                },
                skip);
            return stat == kFocalMin ? lo : (stat == kFocalMax ? hi : hi - lo);
        }
        case kFocalVariance:
        case kFocalStd: {
            int count = 0;
            float n = 0.0f;
            float mean = 0.0f;
            float m2 = 0.0f;
            focal_visit(
                cells, radius, circle,
                [&](float v) {
                    ++count;
                    n += 1.0f;
                    focal_welford_step(mean, m2, v, n);
                },
                skip);
            const float variance = focal_variance(m2, count);
            return stat == kFocalVariance ? variance : sqrtf(variance);
        }
        case kFocalMedian:
            if (radius != 1) return focal_window_median(cells, radius, circle, skip);
            if (skip) return focal_small_median(cells, circle);
            if (circle)
                return focal_median5(cells(0, -1), cells(-1, 0), cells(0, 0), cells(1, 0),
                                     cells(0, 1));
            return focal_median9(cells(-1, -1), cells(0, -1), cells(1, -1), cells(-1, 0),
                                 cells(0, 0), cells(1, 0), cells(-1, 1), cells(0, 1), cells(1, 1));
        default:
            return 0.0f;
    }
}

// Statistic `stat` of the window that `cells` reads; unknown codes give 0.
// Each statistic folds only what it needs, with the same steps a single pass
// accumulating everything would take, so the values are the same. The mean is
// Welford's running mean, not sum / n, which rounds differently; min and max
// skip NaN (a window of only NaN reports their start values).
//
// With kFocalSkipMissing added to `stat` (a masked chain), NaN cells are
// missing: every statistic is taken over the valid cells, and a window
// without one gives NaN. The radius-1 median stays exact: the median of the
// valid cells, the mean of the middle two for an even count.
template <class Cells>
PF_HOST_DEVICE inline float focal_window_statistic(const Cells& cells, int radius,
                                                   std::int32_t stat, int circle) {
    const bool skip = (stat & kFocalSkipMissing) != 0;
    stat &= ~kFocalSkipMissing;
    if (skip) {
        int valid = 0;
        bool missing = false;
        focal_visit(cells, radius, circle, [&](float v) {
            valid += v == v;
            missing = missing || v != v;
        });
        if (valid == 0) return missing_pixel();
        if (missing) return focal_statistic_of(cells, radius, stat, circle, true);
    }
    return focal_statistic_of(cells, radius, stat, circle, false);
}

// Statistic `stat` of the window around output pixel (x, y) of a buffer whose
// output row y is input row y + radius.
PF_HOST_DEVICE inline float focal_pixel(const float* input, int input_width, int input_height,
                                        int x, int y, int radius, std::int32_t stat, int circle) {
    return focal_window_statistic(
        FocalClampedCells{input, input_width, input_height, x, y + radius}, radius, stat, circle);
}

}  // namespace pf
