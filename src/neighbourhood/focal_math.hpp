#pragma once
// Arithmetic of the focal statistics, written once for both backends.
// focal_window_statistic is the reference semantics, over any window
// accessor: focal_pixel reads the input buffer through it, the tiled CUDA
// kernels a shared-memory tile. Small windows are computed that way on both
// backends (the CPU loops restructured for speed but built from the same step
// functions, so bit for bit the same). Large windows of mean, sum, variance
// and std use running sums (FocalMoments below) on both backends; the CPU's
// extremes and median of large windows come out bit for bit as the reference.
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

// +inf, built from its bits (no library call fast-math device code might fold).
PF_HOST_DEVICE inline float focal_infinity() {
    const unsigned bits = 0x7f800000u;
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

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

// The mean of a window whose finite (or NaN) cells have Welford mean `mean`
// and which also holds `above` cells of +inf and `below` of -inf: NaN stays
// NaN, infinities of one sign win, of both signs give NaN.
PF_HOST_DEVICE inline float focal_infinite_mean(float mean, int above, int below) {
    if (mean != mean || (above > 0 && below > 0)) return missing_pixel();
    if (above > 0) return focal_infinity();
    if (below > 0) return -focal_infinity();
    return mean;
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
            // Infinite cells are only counted: Welford's step would turn an
            // infinity followed by any value into inf - inf.
            float mean = 0.0f;
            float n = 0.0f;
            int above = 0;
            int below = 0;
            focal_visit(
                cells, radius, circle,
                [&](float v) {
                    above += v > kFocalLargest;
                    below += v < -kFocalLargest;
                    if (v > kFocalLargest || v < -kFocalLargest) return;
                    float unused = 0.0f;  // M2 of the mean alone, dropped by the compiler
                    n += 1.0f;
                    focal_welford_step(mean, unused, v, n);
                },
                skip);
            return focal_infinite_mean(mean, above, below);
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

// ---- running sums: mean, sum, variance and std of large windows ----

// Radius from which both backends compute mean, sum, variance and std from
// running sums rather than window by window: the CPU's crossover, measured
// (a circle's running sums cost 2 r + 1 rows a pixel); the GPU follows it so
// the backends agree to the bit.
PF_HOST_DEVICE inline int focal_running_radius(int circle) { return circle ? 5 : 3; }

// Where the moments' cells are measured from. Finite cells fall in two
// classes: near ones, within `bound` of `near`, and far ones (a fill value
// such as -3.4e38 in an unmasked raster, or spikes). Each class is summed
// from its own origin, so the variance keeps its digits on data far from
// zero, and far cells never enter the near sums: a running sum that drops a
// huge value would keep its rounding error, and every later window along the
// row would inherit it.
struct FocalShift {
    double near;
    double far;
    double bound;
};

// What the moments of a set of cells need: per class the sums of the cells'
// offsets from the class's origin and of their squares, and counts. NaN and
// the infinities are only counted, so taking a cell back out of a running sum
// never meets inf - inf, and a window holding an infinity gets the value the
// exact sums would give it. Sums and differences are taken field by field.
struct FocalMoments {
    double sum;          // of v - near over the near cells
    double squares;      // of (v - near)^2 over the near cells
    double far_sum;      // of v - far over the far cells
    double far_squares;  // of (v - far)^2 over the far cells
    int far;             // far cells
    int missing;         // NaN cells
    int above;           // +inf cells
    int below;           // -inf cells
};

PF_HOST_DEVICE inline FocalMoments focal_no_moments() {
    return FocalMoments{0.0, 0.0, 0.0, 0.0, 0, 0, 0, 0};
}

PF_HOST_DEVICE inline bool focal_is_finite(float v) {
    return v >= -kFocalLargest && v <= kFocalLargest;
}

// Whether finite cell v is a far one.
PF_HOST_DEVICE inline bool focal_is_far(float v, const FocalShift& shift) {
    const double d = double(v) - shift.near;
    return d > shift.bound || d < -shift.bound;
}

// Adds cell v to m (sign 1) or takes it out (sign -1).
PF_HOST_DEVICE inline void focal_moments_add(FocalMoments& m, float v, const FocalShift& shift,
                                             int sign) {
    const bool finite = focal_is_finite(v);
    const bool far = finite && focal_is_far(v, shift);
    const double d = finite && !far ? double(v) - shift.near : 0.0;
    const double e = far ? double(v) - shift.far : 0.0;
    m.sum += sign * d;
    m.squares += sign * (d * d);
    m.far_sum += sign * e;
    m.far_squares += sign * (e * e);
    m.far += sign * int(far);
    m.missing += sign * int(v != v);
    m.above += sign * int(v > kFocalLargest);
    m.below += sign * int(v < -kFocalLargest);
}

PF_HOST_DEVICE inline FocalMoments focal_moments_plus(const FocalMoments& a,
                                                      const FocalMoments& b) {
    return FocalMoments{
        a.sum + b.sum, a.squares + b.squares, a.far_sum + b.far_sum, a.far_squares + b.far_squares,
        a.far + b.far, a.missing + b.missing, a.above + b.above,     a.below + b.below};
}

PF_HOST_DEVICE inline FocalMoments focal_moments_minus(const FocalMoments& a,
                                                       const FocalMoments& b) {
    return FocalMoments{
        a.sum - b.sum, a.squares - b.squares, a.far_sum - b.far_sum, a.far_squares - b.far_squares,
        a.far - b.far, a.missing - b.missing, a.above - b.above,     a.below - b.below};
}

// The near origin and bound from nine cells spread over the buffer: the
// median of the finite ones, and 1024 times its magnitude plus the median
// distance of the others from it. The far origin is the median of the far
// ones among them, or NaN when none is far (the caller then takes the first
// far cell of the buffer, so a window of nothing but one fill value has
// variance 0 exactly).
PF_HOST_DEVICE inline FocalShift focal_sample_shift(const float* input, int width, int height) {
    float samples[9] = {};
    int n = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const float v =
                input[std::int64_t(height * (2 * i + 1) / 6) * width + width * (2 * j + 1) / 6];
            if (!focal_is_finite(v)) continue;
            int at = n++;
            for (; at > 0 && samples[at - 1] > v; --at) samples[at] = samples[at - 1];
            samples[at] = v;
        }
    if (n == 0) return FocalShift{0.0, double(missing_pixel()), 0.0};
    const double near = samples[n / 2];
    double distances[9] = {};
    for (int k = 0; k < n; ++k) {
        const double d = samples[k] > near ? samples[k] - near : near - samples[k];
        int at = k;
        for (; at > 0 && distances[at - 1] > d; --at) distances[at] = distances[at - 1];
        distances[at] = d;
    }
    FocalShift shift{near, 0.0, 1024.0 * ((near < 0 ? -near : near) + distances[n / 2])};
    int far = 0;
    float far_samples[9] = {};
    for (int k = 0; k < n; ++k)
        if (focal_is_far(samples[k], shift)) far_samples[far++] = samples[k];  // in order
    shift.far = far > 0 ? double(far_samples[far / 2]) : double(missing_pixel());
    return shift;
}

// Mean and sum of squared deviations of one class: `count` cells whose
// offsets from `origin` sum to `sum` and their squares to `squares`.
PF_HOST_DEVICE inline void focal_class_moments(int count, double origin, double sum, double squares,
                                               double& mean, double& m2) {
    mean = count > 0 ? origin + sum / count : 0.0;
    m2 = count > 0 ? squares - sum * sum / count : 0.0;
}

// Statistic `stat` (mean, sum, variance or std) of a window of `cells` cells
// (edge cells counted as often as they repeat) whose moments are m. With
// `skip` (a masked chain) NaN cells are missing: the statistic is over the
// others, NaN when there are none. Otherwise a NaN cell makes it NaN.
// Infinities give what exact arithmetic gives: +-inf for a sum or mean with
// infinities of one sign, NaN with both, NaN for variance and std. Variance
// is the sample variance, 0 below two values. The two classes combine as
// Chan's parallel formula combines partial moments.
PF_HOST_DEVICE inline float focal_moments_statistic(const FocalMoments& m, int cells,
                                                    const FocalShift& shift, std::int32_t stat,
                                                    bool skip) {
    const int n = skip ? cells - m.missing : cells;
    if (n <= 0) return missing_pixel();
    const bool missing = !skip && m.missing > 0;
    const bool variance = stat == kFocalVariance || stat == kFocalStd;
    if (variance && n < 2) return 0.0f;
    if (missing || (m.above > 0 && (variance || m.below > 0)) || (variance && m.below > 0))
        return missing_pixel();
    if (m.above > 0) return focal_infinity();
    if (m.below > 0) return -focal_infinity();
    const int near = n - m.far;
    double near_mean, near_m2, far_mean, far_m2;
    focal_class_moments(near, shift.near, m.sum, m.squares, near_mean, near_m2);
    focal_class_moments(m.far, shift.far, m.far_sum, m.far_squares, far_mean, far_m2);
    if (stat == kFocalSum) {
        const double near_total = m.sum + near * shift.near;
        return float(m.far > 0 ? near_total + (m.far_sum + m.far * shift.far) : near_total);
    }
    const double delta = far_mean - near_mean;
    const double mean = m.far == 0 ? near_mean : near_mean + delta * m.far / n;
    if (!variance) return float(mean);
    double m2 = near_m2 + far_m2 + (m.far > 0 ? delta * delta * double(near) * m.far / n : 0.0);
    m2 = m2 > 0.0 ? m2 : 0.0;  // rounding may leave a flat window below 0
    const double var = m2 / (n - 1);
    return float(stat == kFocalVariance ? var : sqrt(var));
}

// Half-width of row dy of a window: row dy covers dx in [-w, w] (a circle's
// rows are symmetric runs too, and always hold their centre).
PF_HOST_DEVICE inline int focal_half_width(int dy, int radius, int circle) {
    int w = 0;
    while (w < radius && focal_in_window(w + 1, dy, radius, circle)) ++w;
    return w;
}

// Output columns a circle's running sums take at a time: the 2r + 1 prefix
// rows of one output row's window (sizeof(FocalMoments) a cell) stay near
// 64 MB. Both backends cut the same strips, so their prefix sums start at the
// same cells.
inline int focal_circle_strip(int radius) {
    const long long row_bytes = (long long)sizeof(FocalMoments) * (2 * radius + 1);
    const long long cells = (64ll << 20) / row_bytes - 2ll * radius - 1;
    return int(cells < 64 ? 64 : (cells > (1 << 20) ? (1 << 20) : cells));
}

}  // namespace pf
