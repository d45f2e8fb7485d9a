#pragma once
// Per-pixel arithmetic of the focal statistics, written once for both
// backends. focal_pixel is the reference semantics: the CUDA kernel calls it
// per output pixel; the CPU loops are restructured for speed but are built
// from the same step functions, in the same order, so both give these values
// bit for bit.
#include <cmath>
#include <cstdint>

#include "common/host_device.hpp"
#include "neighbourhood/focal_options.hpp"

namespace pf {

// Start of the running minimum and maximum: the largest finite float, so a
// window holding only NaN reports the extremes rather than NaN.
constexpr float kFocalLargest = 3.4028235e38f;
// Bins of the approximate median's histogram (radius other than 1).
constexpr int kFocalBins = 256;
// A window whose values span less than this has its minimum as median; the
// histogram would only divide by (almost) nothing.
constexpr float kFocalFlatSpan = 1e-10f;

PF_HOST_DEVICE inline int focal_clamp_index(int i, int size) {
    return i < 0 ? 0 : (i > size - 1 ? size - 1 : i);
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

// Everything the non-median statistics need, accumulated in one pass.
struct FocalMoments {
    int n;
    float sum;
    float min;
    float max;
    float mean;
    float m2;
};

PF_HOST_DEVICE inline FocalMoments focal_moments_start() {
    return FocalMoments{0, 0.0f, kFocalLargest, -kFocalLargest, 0.0f, 0.0f};
}

PF_HOST_DEVICE inline void focal_moments_add(FocalMoments& m, float v) {
    m.n += 1;
    m.sum += v;
    m.min = focal_lower(m.min, v);
    m.max = focal_upper(m.max, v);
    focal_welford_step(m.mean, m.m2, v, static_cast<float>(m.n));
}

// Result of a statistic other than the median; unknown codes give 0. The mean
// is Welford's running mean, not sum / n, which rounds differently.
PF_HOST_DEVICE inline float focal_moments_result(std::int32_t stat, const FocalMoments& m) {
    switch (stat) {
        case kFocalMean:
            return m.mean;
        case kFocalSum:
            return m.sum;
        case kFocalMin:
            return m.min;
        case kFocalMax:
            return m.max;
        case kFocalRange:
            return m.max - m.min;
        case kFocalVariance:
            return focal_variance(m.m2, m.n);
        case kFocalStd:
            return sqrtf(focal_variance(m.m2, m.n));
        default:
            return 0.0f;
    }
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

// Input cell (column, row), both clamped to the buffer: edges repeat.
PF_HOST_DEVICE inline float focal_cell(const float* input, int input_width, int input_height,
                                       int column, int row) {
    const int c = focal_clamp_index(column, input_width);
    const int r = focal_clamp_index(row, input_height);
    return input[static_cast<std::int64_t>(r) * input_width + c];
}

// Median of the window centred on input cell (x, row) for a radius other
// than 1: the centre of the histogram bin holding the median's rank, in 256
// bins between the window's extremes; the minimum when they (nearly) meet.
PF_HOST_DEVICE inline float focal_histogram_median(const float* input, int input_width,
                                                   int input_height, int x, int row, int radius,
                                                   int circle) {
    int n = 0;
    float lo = kFocalLargest;
    float hi = -kFocalLargest;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (focal_in_window(dx, dy, radius, circle)) {
                const float v = focal_cell(input, input_width, input_height, x + dx, row + dy);
                ++n;
                lo = focal_lower(lo, v);
                hi = focal_upper(hi, v);
            }
    const float span = hi - lo;
    if (span < kFocalFlatSpan) return lo;
    int histogram[kFocalBins] = {};
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (focal_in_window(dx, dy, radius, circle))
                ++histogram[focal_histogram_bin(
                    focal_cell(input, input_width, input_height, x + dx, row + dy), lo, span)];
    const int target = focal_median_rank(n);
    int running = 0;
    for (int b = 0; b < kFocalBins; ++b) {
        running += histogram[b];
        if (running >= target) return focal_bin_value(lo, span, b);
    }
    return 0.0f;
}

// Statistic `stat` of the window around output pixel (x, y); output row y is
// input row y + radius. Cells are visited with dy outer and dx inner, both
// from -radius to radius; the order fixes the rounding of sum and Welford.
PF_HOST_DEVICE inline float focal_pixel(const float* input, int input_width, int input_height,
                                        int x, int y, int radius, std::int32_t stat, int circle) {
    const int row = y + radius;
    if (stat == kFocalMedian) {
        if (radius != 1)
            return focal_histogram_median(input, input_width, input_height, x, row, radius, circle);
        // Always the full 3x3 square: the five cells of the radius-1 circle
        // have no selection network of their own.
        float v[9];
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                v[(dy + 1) * 3 + dx + 1] =
                    focal_cell(input, input_width, input_height, x + dx, row + dy);
        return focal_median9(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    }
    FocalMoments m = focal_moments_start();
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (focal_in_window(dx, dy, radius, circle))
                focal_moments_add(m,
                                  focal_cell(input, input_width, input_height, x + dx, row + dy));
    return focal_moments_result(stat, m);
}

}  // namespace pf
