// GLCM texture kernels: every feature of every pixel must match a plain dense
// evaluation of the definitions (a full levels x levels matrix in double) for
// random and smooth data, all four directions, several windows and level
// counts; hand-worked cases pin the row mapping, edge clamping, quantisation
// and the degenerate windows without relying on that reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/device.hpp"
#include "neighbourhood/glcm_kernels.hpp"
#include "neighbourhood/glcm_math.hpp"

namespace pf {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSentinel = -4321.5f;
constexpr int kFeatures = kGlcmFeatureCount;

struct Raster {
    int width = 0;
    int height = 0;
    std::vector<float> values;  // row-major

    float at(int column, int row) const {
        column = std::clamp(column, 0, width - 1);
        row = std::clamp(row, 0, height - 1);
        return values[std::size_t(row) * std::size_t(width) + std::size_t(column)];
    }
};

struct Quantiser {
    int levels;
    float lo;
    float hi;
    bool log_scale;
};

struct Launch {
    int output_width;
    int output_height;
    int window;
    Quantiser q;
    int dx;
    int dy;
};

// Planes of `stride` floats, each holding output_width x output_height values
// and then a gap of sentinels that no launch may touch.
std::uint64_t plane_stride(const Launch& l) {
    return std::uint64_t(l.output_width) * std::uint64_t(l.output_height) + 3;
}

std::vector<float> run(const Raster& input, const Launch& l, std::vector<float> planes = {}) {
    const std::uint64_t stride = plane_stride(l);
    if (planes.empty()) {
        planes.assign(stride * kFeatures, kSentinel);
        for (int k = 0; k < kFeatures; ++k)
            std::fill_n(planes.begin() + std::ptrdiff_t(stride * k),
                        l.output_width * l.output_height, 0.0f);
    }
    cpu::launch_glcm(input.values.data(), planes.data(), input.width, input.height, l.output_width,
                     l.output_height, l.window, l.q.levels, l.q.lo, l.q.hi, l.dx, l.dy, stride,
                     glcm_all_planes(), l.q.log_scale, nullptr);
    device::stream_synchronize(nullptr);
    for (int k = 0; k < kFeatures; ++k)
        for (std::uint64_t g = std::uint64_t(l.output_width) * l.output_height; g < stride; ++g)
            EXPECT_EQ(planes[stride * k + g], kSentinel) << "write into the gap after plane " << k;
    return planes;
}

float feature(const std::vector<float>& planes, const Launch& l, int k, int x, int y) {
    return planes[plane_stride(l) * std::uint64_t(k) + std::uint64_t(y) * l.output_width + x];
}

// ---------------------------------------------------------------------------
// The dense reference.

// Test data sits on level centres (or far outside the range), so the level is
// unambiguous and double arithmetic may stand in for the kernel's float.
int reference_level(float value, const Quantiser& q) {
    double v = value;
    if (q.log_scale) v = value > 0.0f ? 10.0 * std::log10(double(value)) : -100.0;
    if (std::isnan(v)) return 0;
    const double span = q.hi > q.lo ? double(q.hi) - double(q.lo) : 1.0;
    const double t = (v - q.lo) / span * q.levels;
    if (t <= 0.0) return 0;
    if (t >= q.levels - 1) return q.levels - 1;
    return int(t);
}

struct Expected {
    double value[kFeatures];
    double tolerance[kFeatures];
};

double plogp(double p) { return p > 1e-10 ? -p * std::log2(p) : 0.0; }

Expected reference(const Raster& input, const Launch& l, int x, int y) {
    const int L = l.q.levels;
    const int half = l.window / 2;
    const int halo = (input.height - l.output_height) / 2;
    std::vector<double> P(std::size_t(L) * L, 0.0);
    for (int wy = 0; wy < l.window; ++wy) {
        for (int wx = 0; wx < l.window; ++wx) {
            const int c = x - half + wx;
            const int r = y + halo - half + wy;
            const int a = reference_level(input.at(c, r), l.q);
            const int b = reference_level(input.at(c + l.dx, r + l.dy), l.q);
            P[std::size_t(a) * L + b] += 1;
            P[std::size_t(b) * L + a] += 1;
        }
    }
    const double N = 2.0 * l.window * l.window;
    for (double& p : P) p /= N;
    auto p = [&](int i, int j) { return P[std::size_t(i) * L + j]; };

    std::vector<double> px(L, 0.0), py(L, 0.0), psum(2 * L, 0.0), pdiff(L, 0.0);
    for (int i = 0; i < L; ++i) {
        for (int j = 0; j < L; ++j) {
            px[i] += p(i, j);
            py[j] += p(i, j);
            psum[i + j] += p(i, j);
            pdiff[std::abs(i - j)] += p(i, j);
        }
    }
    double mux = 0, muy = 0;
    for (int i = 0; i < L; ++i) {
        mux += i * px[i];
        muy += i * py[i];
    }
    double varx = 0, vary = 0, hx = 0, hy = 0;
    for (int i = 0; i < L; ++i) {
        varx += (i - mux) * (i - mux) * px[i];
        vary += (i - muy) * (i - muy) * py[i];
        hx += plogp(px[i]);
        hy += plogp(py[i]);
    }
    const double sx = std::sqrt(std::max(varx, 1e-10));
    const double sy = std::sqrt(std::max(vary, 1e-10));

    double asm_ = 0, contrast = 0, ij = 0, homogeneity = 0, hxy = 0, dissimilarity = 0;
    double max_p = 0, shade = 0, shade_abs = 0, prominence = 0, hxy1 = 0, hxy2 = 0;
    for (int i = 0; i < L; ++i) {
        for (int j = 0; j < L; ++j) {
            const double v = p(i, j);
            asm_ += v * v;
            contrast += (i - j) * (i - j) * v;
            ij += double(i) * j * v;
            homogeneity += v / (1.0 + (i - j) * (i - j));
            hxy += plogp(v);
            dissimilarity += std::abs(i - j) * v;
            max_p = std::max(max_p, v);
            const double d = i + j - mux - muy;
            shade += d * d * d * v;
            shade_abs += std::abs(d * d * d) * v;
            prominence += d * d * d * d * v;
            if (v > 1e-10) hxy1 -= v * std::log2(px[i] * py[j] + 1e-10);
            hxy2 += plogp(px[i] * py[j] + 1e-10);
        }
    }
    double sa = 0, sum_entropy = 0, diff_variance = 0, diff_entropy = 0;
    for (int k = 0; k < 2 * L; ++k) {
        sa += k * psum[k];
        sum_entropy += plogp(psum[k]);
    }
    double sum_variance = 0;
    for (int k = 0; k < 2 * L; ++k) sum_variance += (k - sa) * (k - sa) * psum[k];
    // Haralick's difference variance: the variance of p-, about its own mean.
    double diff_mean = 0;
    for (int k = 0; k < L; ++k) diff_mean += k * pdiff[k];
    for (int k = 0; k < L; ++k) {
        diff_variance += (k - diff_mean) * (k - diff_mean) * pdiff[k];
        diff_entropy += plogp(pdiff[k]);
    }
    const double hmax = std::max(hx, hy);
    const double radicand = 1.0 - std::exp(-2.0 * (hxy2 - hxy));
    const double imc2 = radicand > 0 ? std::sqrt(radicand) : 0.0;

    Expected e{};
    const double values[kFeatures] = {asm_,
                                      contrast,
                                      sx * sy > 1e-10 ? (ij - mux * muy) / (sx * sy) : 0.0,
                                      varx,
                                      homogeneity,
                                      sa,
                                      sum_variance,
                                      sum_entropy,
                                      hxy,
                                      diff_variance,
                                      diff_entropy,
                                      dissimilarity,
                                      ij,
                                      max_p,
                                      shade,
                                      prominence,
                                      hmax > 1e-10 ? (hxy - hxy1) / hmax : 0.0,
                                      imc2};
    std::copy(values, values + kFeatures, e.value);
    // Single precision: a few float epsilons of each feature's natural size.
    // Cluster shade cancels, so its size is that of its terms; imc1 divides a
    // difference of entropies; imc2 = sqrt(1 - exp(-2x)) magnifies an error in
    // x by about 1 / imc2.
    constexpr double rel = 4e-6;
    for (int k = 0; k < kFeatures; ++k) e.tolerance[k] = rel * std::max(1.0, std::abs(values[k]));
    // The difference variance cancels down from the contrast.
    e.tolerance[kGlcmDiffVariance] = rel * std::max(1.0, contrast);
    e.tolerance[kGlcmClusterShade] = rel * (1.0 + shade_abs);
    e.tolerance[kGlcmImc1] = rel * (1.0 + (hxy + hxy1) / std::max(hmax, 1e-3));
    e.tolerance[kGlcmImc2] = rel * (1.0 + (hxy + hxy2) / std::max(imc2, 1e-2));
    return e;
}

// ---------------------------------------------------------------------------
// Data.

float level_centre(int level, const Quantiser& q) {
    const float span = q.hi > q.lo ? q.hi - q.lo : 1.0f;
    const float v = q.lo + (float(level) + 0.5f) * span / float(q.levels);
    return q.log_scale ? std::pow(10.0f, v / 10.0f) : v;
}

// Mostly level centres, with a sprinkling of NaN, infinities and values far
// outside the range (and, on the log scale, zeros and negatives).
Raster random_raster(int width, int height, const Quantiser& q, std::mt19937& rng) {
    Raster r{width, height, {}};
    std::uniform_int_distribution<int> level(0, q.levels - 1);
    std::uniform_int_distribution<int> odd(0, 99);
    const float span = q.hi > q.lo ? q.hi - q.lo : 1.0f;
    for (int i = 0; i < width * height; ++i) {
        const int roll = odd(rng);
        float v = level_centre(level(rng), q);
        if (roll == 0) v = kNaN;
        if (roll == 1) v = kInf;
        if (roll == 2) v = -kInf;
        if (roll == 3) v = q.log_scale ? 0.0f : q.lo - 2.0f * span;
        if (roll == 4) v = q.log_scale ? -3.0f : q.hi + 2.0f * span;
        r.values.push_back(v);
    }
    return r;
}

// Slowly varying levels: few distinct levels per window and many levels
// sharing a marginal count.
Raster smooth_raster(int width, int height, const Quantiser& q) {
    Raster r{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double s = 0.5 + 0.45 * std::sin(0.31 * x + 0.2) * std::cos(0.17 * y - 0.4);
            const int level = std::clamp(int(s * q.levels), 0, q.levels - 1);
            r.values.push_back(level_centre(level, q));
        }
    }
    return r;
}

void expect_matches_reference(const Raster& input, const Launch& l, const std::string& label) {
    const std::vector<float> planes = run(input, l);
    int failures = 0;
    for (int y = 0; y < l.output_height; ++y) {
        for (int x = 0; x < l.output_width; ++x) {
            const Expected e = reference(input, l, x, y);
            for (int k = 0; k < kFeatures && failures < 8; ++k) {
                const double got = feature(planes, l, k, x, y);
                if (std::abs(got - e.value[k]) <= e.tolerance[k]) continue;
                ++failures;
                ADD_FAILURE() << label << " pixel (" << x << ", " << y << ") "
                              << kGlcmFeatureNames[k] << ": got " << got << ", expected "
                              << e.value[k] << " +- " << e.tolerance[k];
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Against the reference.

TEST(GlcmReference, RandomDataAllLevelsWindowsAndDirections) {
    std::mt19937 rng(20240611);
    for (const int levels : {2, 8, 32, 128}) {
        for (const int window : {1, 3, 4, 11}) {
            for (int d = 0; d < 4; ++d) {
                const Quantiser q{levels, -3.5f, 12.25f, false};
                // Wider than the window so it slides and meets both side edges;
                // the halo the pipeline gives, so dy = 1 stays inside.
                const int half = window / 2;
                const Launch l{window + 9,           4, window, q, GLCM_DIRECTIONS[d].dx,
                               GLCM_DIRECTIONS[d].dy};
                const Raster input = random_raster(l.output_width, 4 + 2 * (half + 1), q, rng);
                expect_matches_reference(input, l,
                                         "levels " + std::to_string(levels) + " window " +
                                             std::to_string(window) + " direction " +
                                             std::to_string(d));
            }
        }
    }
}

TEST(GlcmReference, SmoothData) {
    for (const int levels : {8, 32, 128}) {
        for (int d = 0; d < 4; ++d) {
            const Quantiser q{levels, 0.0f, 1.0f, false};
            const Launch l{40, 6, 11, q, GLCM_DIRECTIONS[d].dx, GLCM_DIRECTIONS[d].dy};
            expect_matches_reference(
                smooth_raster(40, 6 + 12, q), l,
                "smooth levels " + std::to_string(levels) + " direction " + std::to_string(d));
        }
    }
}

TEST(GlcmReference, LogScale) {
    std::mt19937 rng(7);
    const Quantiser q{16, -30.0f, 20.0f, true};
    for (int d = 0; d < 4; ++d) {
        const Launch l{12, 3, 3, q, GLCM_DIRECTIONS[d].dx, GLCM_DIRECTIONS[d].dy};
        expect_matches_reference(random_raster(12, 3 + 4, q, rng), l,
                                 "log scale direction " + std::to_string(d));
    }
}

// Chunks narrower than the window, a single row without halo, an image of one
// pixel, an input narrower than the output: every window is mostly clamped edge.
TEST(GlcmReference, ClampedEdges) {
    std::mt19937 rng(99);
    const Quantiser q{8, 0.0f, 8.0f, false};
    struct Shape {
        int input_width, input_height, output_width, output_height, window;
    };
    for (const Shape s : {Shape{3, 2, 3, 2, 11}, Shape{5, 1, 5, 1, 3}, Shape{1, 1, 1, 1, 3},
                          Shape{2, 11, 2, 3, 5}, Shape{2, 5, 6, 1, 1}, Shape{3, 7, 8, 3, 3}}) {
        for (int d = 0; d < 4; ++d) {
            const Launch l{s.output_width,        s.output_height,      s.window, q,
                           GLCM_DIRECTIONS[d].dx, GLCM_DIRECTIONS[d].dy};
            expect_matches_reference(random_raster(s.input_width, s.input_height, q, rng), l,
                                     "input width " + std::to_string(s.input_width) +
                                         " output width " + std::to_string(s.output_width) +
                                         " window " + std::to_string(s.window) + " direction " +
                                         std::to_string(d));
        }
    }
}

// A window of 183 holds 2 * 183^2 = 66978 counts, so on nearly uniform data one
// cell outgrows 16 bits.
TEST(GlcmReference, CountsBeyondSixteenBits) {
    for (const int levels : {8, 100}) {
        const Quantiser q{levels, 0.0f, 1.0f, false};
        Raster input{4, 2 + 2 * (91 + 1), {}};
        for (int i = 0; i < input.width * input.height; ++i)
            input.values.push_back(level_centre(i % 97 == 5 ? levels - 1 : 1, q));
        for (int d = 0; d < 4; ++d) {
            const Launch l{4, 2, 183, q, GLCM_DIRECTIONS[d].dx, GLCM_DIRECTIONS[d].dy};
            expect_matches_reference(
                input, l,
                "window 183 levels " + std::to_string(levels) + " direction " + std::to_string(d));
        }
    }
}

// ---------------------------------------------------------------------------
// Hand-worked cases.

// Every window pixel on one level: a matrix with a single cell.
TEST(GlcmDegenerate, ConstantWindow) {
    const Quantiser q{32, 0.0f, 1.0f, false};
    for (int d = 0; d < 4; ++d) {
        const Launch l{6, 2, 5, q, GLCM_DIRECTIONS[d].dx, GLCM_DIRECTIONS[d].dy};
        const Raster input{6, 2 + 6, std::vector<float>(6 * 8, level_centre(9, q))};
        const std::vector<float> planes = run(input, l);
        struct Want {
            int feature;
            float value;
        };
        for (const Want w :
             {Want{kGlcmAsm, 1}, Want{kGlcmMaxProbability, 1}, Want{kGlcmEntropy, 0},
              Want{kGlcmContrast, 0}, Want{kGlcmHomogeneity, 1}, Want{kGlcmCorrelation, 0},
              Want{kGlcmImc1, 0}, Want{kGlcmImc2, 0}, Want{kGlcmVariance, 0},
              Want{kGlcmSumAverage, 18}, Want{kGlcmAutocorrelation, 81}, Want{kGlcmSumEntropy, 0},
              Want{kGlcmDiffEntropy, 0}, Want{kGlcmClusterShade, 0}}) {
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 6; ++x)
                    EXPECT_NEAR(feature(planes, l, w.feature, x, y), w.value, 1e-6)
                        << kGlcmFeatureNames[w.feature] << " at (" << x << ", " << y
                        << ") direction " << d;
        }
    }
}

// Window 1 on a one-pixel image pairs the pixel with itself, so the sum
// average is twice its level: quantisation seen through the whole launch.
TEST(GlcmQuantise, LevelsThroughTheKernel) {
    struct Case {
        float value;
        Quantiser q;
        int level;
        const char* what;
    };
    const Case cases[] = {
        {0.5f, {8, 0.0f, 1.0f, false}, 4, "middle"},
        {0.0f, {8, 0.0f, 1.0f, false}, 0, "range minimum"},
        {0.2499f, {4, 0.0f, 1.0f, false}, 0, "just below a boundary"},
        {0.25f, {4, 0.0f, 1.0f, false}, 1, "on a boundary"},
        {1.0f, {8, 0.0f, 1.0f, false}, 7, "range maximum takes the top level"},
        {-7.0f, {8, 0.0f, 1.0f, false}, 0, "below the range"},
        {7.0f, {8, 0.0f, 1.0f, false}, 7, "above the range"},
        {kNaN, {8, 0.0f, 1.0f, false}, 0, "NaN"},
        {kInf, {8, 0.0f, 1.0f, false}, 7, "+inf"},
        {-kInf, {8, 0.0f, 1.0f, false}, 0, "-inf"},
        {2.5f, {8, 2.0f, 2.0f, false}, 4, "empty range scales by 1"},
        {2.2f, {8, 2.0f, 2.0f, false}, 1, "empty range scales by 1, truncating"},
        {2.5f, {8, 2.0f, 1.0f, false}, 4, "inverted range scales by 1"},
        {0.0f, {4, -120.0f, -80.0f, true}, 2, "log of zero is -100"},
        {-5.0f, {4, -120.0f, -80.0f, true}, 2, "log of a negative is -100"},
        {kNaN, {4, -120.0f, -80.0f, true}, 2, "log of NaN is -100"},
        {1.0f, {4, -20.0f, 20.0f, true}, 2, "1 is 0 dB"},
        {0.01f, {4, -20.0f, 20.0f, true}, 0, "0.01 is -20 dB"},
        {1000.0f, {4, -20.0f, 20.0f, true}, 3, "1000 is 30 dB"},
    };
    for (const Case& c : cases) {
        const Launch l{1, 1, 1, c.q, 1, 0};
        const std::vector<float> planes = run(Raster{1, 1, {c.value}}, l);
        EXPECT_EQ(feature(planes, l, kGlcmSumAverage, 0, 0), 2.0f * c.level) << c.what;
        EXPECT_EQ(
            glcm_level(c.value, c.q.lo, glcm_scale(c.q.lo, c.q.hi), c.q.levels, c.q.log_scale),
            c.level)
            << c.what;
    }
}

// Window 1, offset (0, 1): each pixel's matrix is the one pair (row y + halo,
// row y + halo + 1), so its contrast is the squared level step between them.
TEST(GlcmMapping, HaloRowsOfWindowOne) {
    const Quantiser q{2, 0.0f, 2.0f, false};
    // Levels by input row; the halo of window 1 is one row each side.
    const std::vector<int> rows = {1, 0, 0, 1, 1, 0, 1};
    Raster input{1, int(rows.size()), {}};
    for (int level : rows) input.values.push_back(level_centre(level, q));
    const Launch l{1, 5, 1, q, 0, 1};
    const std::vector<float> planes = run(input, l);
    const float want[5] = {0, 1, 0, 1, 1};
    for (int y = 0; y < 5; ++y) EXPECT_EQ(feature(planes, l, kGlcmContrast, 0, y), want[y]) << y;
}

// Window 3, offset (0, 1), halo 2: output row y reads rows y + 1 .. y + 3 and
// their neighbours y + 2 .. y + 4. Contrast = (sum of squared steps) / 3.
TEST(GlcmMapping, HaloRowsOfWindowThree) {
    const Quantiser q{2, 0.0f, 2.0f, false};
    const std::vector<int> rows = {1, 0, 0, 1, 1, 0};
    Raster input{1, int(rows.size()), {}};
    for (int level : rows) input.values.push_back(level_centre(level, q));
    const Launch l{1, 2, 3, q, 0, 1};
    const std::vector<float> planes = run(input, l);
    EXPECT_NEAR(feature(planes, l, kGlcmContrast, 0, 0), 1.0f / 3.0f, 1e-7);
    EXPECT_NEAR(feature(planes, l, kGlcmContrast, 0, 1), 2.0f / 3.0f, 1e-7);
}

// The window and its neighbours clamp independently: for window 3, offset
// (1, 0), at x = 0 the window column -1 reads column 0 and its neighbour
// column clamp(-1 + 1) = 0, not 1.
TEST(GlcmMapping, SideEdgesClampEachCoordinate) {
    const Quantiser q{2, 0.0f, 2.0f, false};
    Raster input{3, 5, {}};
    for (int r = 0; r < 5; ++r)
        for (int level : {1, 0, 0}) input.values.push_back(level_centre(level, q));
    const Launch l{3, 1, 3, q, 1, 0};
    const std::vector<float> planes = run(input, l);
    const float want[3] = {1.0f / 3.0f, 1.0f / 3.0f, 0.0f};
    for (int x = 0; x < 3; ++x)
        EXPECT_NEAR(feature(planes, l, kGlcmContrast, x, 0), want[x], 1e-7) << x;
}

// Without halo rows the last row's neighbour below is itself.
TEST(GlcmMapping, BottomEdgeClamps) {
    const Quantiser q{2, 0.0f, 2.0f, false};
    Raster input{1, 3, {level_centre(0, q), level_centre(1, q), level_centre(0, q)}};
    const Launch l{1, 3, 1, q, 0, 1};
    const std::vector<float> planes = run(input, l);
    const float want[3] = {1, 1, 0};
    for (int y = 0; y < 3; ++y) EXPECT_EQ(feature(planes, l, kGlcmContrast, 0, y), want[y]) << y;
}

// ---------------------------------------------------------------------------
// Output handling.

TEST(GlcmOutput, AddsToWhatThePlanesHold) {
    std::mt19937 rng(3);
    const Quantiser q{16, 0.0f, 1.0f, false};
    const Launch l{9, 3, 3, q, 1, 1};
    const Raster input = random_raster(9, 3 + 4, q, rng);
    const std::vector<float> fresh = run(input, l);
    std::vector<float> filled = fresh;
    for (std::size_t i = 0; i < filled.size(); ++i)
        if (filled[i] != kSentinel) filled[i] = 0.25f * float(i % 7) - 1.0f;
    const std::vector<float> before = filled;
    const std::vector<float> after = run(input, l, filled);
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (before[i] == kSentinel) continue;
        EXPECT_EQ(after[i], before[i] + fresh[i]) << "element " << i;
    }
}

// The difference variance is centred: on a window whose level steps are all
// one, p- is a single bin, so its variance is 0 while the contrast is 1.
TEST(GlcmDegenerate, DifferenceVarianceOfEqualSteps) {
    const Quantiser q{4, 0.0f, 4.0f, false};
    // Columns alternate between levels 1 and 2: every (1, 0) pair steps by one.
    Raster input{8, 5, {}};
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 8; ++c) input.values.push_back(level_centre(1 + c % 2, q));
    const Launch l{8, 1, 3, q, 1, 0};
    const std::vector<float> planes = run(input, l);
    for (int x = 1; x < 6; ++x) {  // from x = 6 on the last neighbour clamps onto its pixel
        EXPECT_EQ(feature(planes, l, kGlcmContrast, x, 0), 1.0f) << x;
        EXPECT_EQ(feature(planes, l, kGlcmDiffVariance, x, 0), 0.0f) << x;
    }
}

// A plane map picks and orders the features: each chosen one lands on its
// plane with the value the full launch gives it, and nothing else is written.
TEST(GlcmOutput, PlaneMapSelectsAndOrdersFeatures) {
    std::mt19937 rng(11);
    const Quantiser q{16, 0.0f, 1.0f, false};
    const Launch l{9, 3, 5, q, -1, 1};
    const Raster input = random_raster(9, 3 + 6, q, rng);
    const std::vector<float> full = run(input, l);
    // Each choice counts something else: moments only, cells and marginals,
    // cells, the largest cell, p+, p-.
    const std::vector<std::vector<int>> choices = {{kGlcmDiffVariance, kGlcmContrast},
                                                   {kGlcmImc2},
                                                   {kGlcmEntropy, kGlcmAsm, kGlcmImc1},
                                                   {kGlcmMaxProbability},
                                                   {kGlcmSumEntropy, kGlcmHomogeneity},
                                                   {kGlcmDiffEntropy}};
    const std::uint64_t stride = plane_stride(l);
    const std::uint64_t pixels = std::uint64_t(l.output_width) * l.output_height;
    for (const std::vector<int>& chosen : choices) {
        GlcmPlanes map{};
        for (auto& plane : map.planes) plane = -1;
        for (std::size_t j = 0; j < chosen.size(); ++j) map.planes[chosen[j]] = std::int8_t(j);
        std::vector<float> planes(stride * kFeatures, kSentinel);
        for (std::size_t j = 0; j < chosen.size(); ++j)
            std::fill_n(planes.begin() + std::ptrdiff_t(stride * j), pixels, 0.0f);
        cpu::launch_glcm(input.values.data(), planes.data(), input.width, input.height,
                         l.output_width, l.output_height, l.window, q.levels, q.lo, q.hi, l.dx,
                         l.dy, stride, map, q.log_scale, nullptr);
        device::stream_synchronize(nullptr);
        for (std::size_t i = 0; i < planes.size(); ++i) {
            const std::size_t j = i / stride;
            const std::uint64_t at = i % stride;
            if (j < chosen.size() && at < pixels)
                EXPECT_EQ(planes[i], full[stride * std::size_t(chosen[j]) + at])
                    << kGlcmFeatureNames[chosen[j]] << " on plane " << j << ", element " << at;
            else
                EXPECT_EQ(planes[i], kSentinel) << "element " << i;
        }
    }
}

TEST(GlcmOutput, AverageDivideScalesOnlyTheGivenPlanes) {
    struct Case {
        int planes;
        float divisor;
    };
    for (const Case c : {Case{18, 4.0f}, Case{5, 3.0f}, Case{1, 0.5f}, Case{0, 2.0f}}) {
        const std::uint64_t stride = 7;
        std::vector<float> values(stride * 20);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.75f - 20.0f;
        const std::vector<float> before = values;
        cpu::launch_glcm_avg_divide(values.data(), stride, c.planes, c.divisor, nullptr);
        device::stream_synchronize(nullptr);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const bool scaled = i < stride * std::uint64_t(c.planes);
            EXPECT_EQ(values[i], scaled ? before[i] * (1.0f / c.divisor) : before[i])
                << "element " << i << " of " << c.planes << " planes / " << c.divisor;
        }
    }
}

TEST(GlcmOutput, RefusesLevelsItCannotCount) {
    const float input[1] = {0.0f};
    float output[kFeatures] = {};
    for (const int levels : {0, -3, 257}) {
        EXPECT_THROW(cpu::launch_glcm(input, output, 1, 1, 1, 1, 3, levels, 0.0f, 1.0f, 1, 0, 1,
                                      glcm_all_planes(), false, nullptr),
                     std::invalid_argument)
            << levels;
    }
    EXPECT_THROW(cpu::launch_glcm(input, output, 1, 1, 1, 1, 0, 8, 0.0f, 1.0f, 1, 0, 1,
                                  glcm_all_planes(), false, nullptr),
                 std::invalid_argument);
}

}  // namespace
}  // namespace pf
