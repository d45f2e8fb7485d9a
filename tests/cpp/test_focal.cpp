// Focal statistics on the CPU backend: hand-worked windows, an independent
// double-precision reference, and bit-for-bit agreement of every CPU form of
// the extremes and the median with the per-pixel arithmetic the CUDA kernel
// runs; cancellation of a launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/device.hpp"
#include "engine/flush_denormals.hpp"
#include "neighbourhood/focal_kernels.hpp"
#include "neighbourhood/focal_math.hpp"
#include "neighbourhood/focal_options.hpp"

namespace pf {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kFloatMax = 3.4028235e38f;

constexpr std::int32_t kAllStats[] = {kFocalMean, kFocalSum,      kFocalMin,    kFocalMax,
                                      kFocalStd,  kFocalVariance, kFocalMedian, kFocalRange};

const char* stat_name(std::int32_t stat) {
    switch (stat) {
        case kFocalMean:
            return "mean";
        case kFocalSum:
            return "sum";
        case kFocalMin:
            return "min";
        case kFocalMax:
            return "max";
        case kFocalStd:
            return "std";
        case kFocalVariance:
            return "variance";
        case kFocalMedian:
            return "median";
        case kFocalRange:
            return "range";
        default:
            return "unknown";
    }
}

// An input buffer: `height` rows of `width` floats.
struct Raster {
    int width = 0;
    int height = 0;
    std::vector<float> values;

    float at(int column, int row) const {
        column = std::clamp(column, 0, width - 1);
        row = std::clamp(row, 0, height - 1);
        return values[static_cast<std::size_t>(row) * width + column];
    }
};

Raster random_raster(int width, int height, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-50.0f, 50.0f);
    Raster r{width, height, {}};
    r.values.resize(static_cast<std::size_t>(width) * height);
    for (float& v : r.values) v = dist(gen);
    return r;
}

// Runs the public launcher on a stream of its own; `output_height` output rows
// as wide as the input.
std::vector<float> run_focal(const Raster& in, int output_height, int radius, std::int32_t stat,
                             int circle) {
    std::vector<float> out(static_cast<std::size_t>(in.width) * output_height, -12345.0f);
    device::Stream stream = device::stream_create();
    launch_focal(in.values.data(), out.data(), in.width, in.height, in.width, output_height, radius,
                 stat, circle, stream);
    device::stream_synchronize(stream);
    device::stream_destroy(stream);
    return out;
}

// A square input with exactly the rows the window needs around `output_height`
// output rows: the shape the pipeline hands over.
std::vector<float> run_with_halo(const Raster& in, int radius, std::int32_t stat, int circle) {
    return run_focal(in, in.height - 2 * radius, radius, stat, circle);
}

// ---------------------------------------------------------------- reference

// The window's values in visiting order (dy outer, dx inner), edges repeated.
std::vector<float> window(const Raster& in, int x, int y, int radius, bool circle) {
    std::vector<float> cells;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (!circle || dx * dx + dy * dy <= radius * radius)
                cells.push_back(in.at(x + dx, y + radius + dy));
    return cells;
}

// Straightforward statistics of a window: moments in double, two passes; the
// extremes ignore NaN; the median of radius 1 sorts the window's cells (the
// 3x3 square or the circle's five), any other radius follows the 256-bin
// histogram rule in single precision.
double reference(const Raster& in, int x, int y, int radius, std::int32_t stat, bool circle) {
    const std::vector<float> cells = window(in, x, y, radius, circle);
    const double n = static_cast<double>(cells.size());
    double sum = 0.0;
    float lo = kFloatMax;
    float hi = -kFloatMax;
    for (float v : cells) {
        sum += v;
        if (!std::isnan(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (float v : cells) squares += (v - mean) * (v - mean);
    const double variance = cells.size() < 2 ? 0.0 : squares / (n - 1.0);
    switch (stat) {
        case kFocalMean:
            return mean;
        case kFocalSum:
            return sum;
        case kFocalMin:
            return lo;
        case kFocalMax:
            return hi;
        case kFocalRange:
            return hi - lo;
        case kFocalVariance:
            return variance;
        case kFocalStd:
            return std::sqrt(variance);
        case kFocalMedian:
            break;
        default:
            return 0.0;
    }
    if (radius == 1) {
        std::vector<float> sorted = cells;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    const float span = hi - lo;
    if (span < 1e-10f) return lo;
    std::array<int, 256> histogram{};
    for (float v : cells) {
        const float t = (v - lo) / span * 256.0f;
        ++histogram[t <= 0.0f ? 0 : (t >= 255.0f ? 255 : static_cast<int>(t))];
    }
    const int target = (static_cast<int>(cells.size()) + 1) / 2;
    int running = 0;
    for (int b = 0; b < 256; ++b) {
        running += histogram[b];
        if (running >= target) return lo + span * (b + 0.5f) / 256.0f;
    }
    return 0.0;
}

// What single-precision accumulation may lose against the double reference:
// a few parts in 10^5 of the window's magnitude, scaled as the statistic
// scales. Far below what one wrong, missing or extra cell changes.
double rounding_allowance(const Raster& in, int x, int y, int radius, std::int32_t stat,
                          bool circle) {
    const std::vector<float> cells = window(in, x, y, radius, circle);
    double magnitude = 1.0;
    for (float v : cells) magnitude = std::max(magnitude, static_cast<double>(std::abs(v)));
    switch (stat) {
        case kFocalSum:
            return 1e-5 * magnitude * static_cast<double>(cells.size());
        case kFocalVariance:
            return 1e-5 * magnitude * magnitude;
        default:
            return 1e-5 * magnitude;
    }
}

// ---------------------------------------------------------------- hand-worked windows

TEST(FocalRadiusZero, each_pixel_is_its_own_window) {
    const Raster in = random_raster(13, 5, 7);
    struct Case {
        std::int32_t stat;
        bool is_pixel;  // else 0
    };
    const Case cases[] = {
        {kFocalMean, true},      {kFocalSum, true},    {kFocalMin, true},
        {kFocalMax, true},       {kFocalMedian, true}, {kFocalStd, false},
        {kFocalVariance, false}, {kFocalRange, false}, {99, false},
    };
    for (int circle = 0; circle <= 1; ++circle) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(stat_name(c.stat)) + (circle ? " circle" : " square"));
            const std::vector<float> out = run_focal(in, in.height, 0, c.stat, circle);
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], c.is_pixel ? in.values[i] : 0.0f) << "pixel " << i;
        }
    }
}

// The centre of a 3x3 input holding 1 ... 9.
TEST(FocalWindow, one_to_nine) {
    const Raster in{3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    struct Case {
        std::int32_t stat;
        float expected;
    };
    const Case cases[] = {
        {kFocalMean, 5.0f},
        {kFocalSum, 45.0f},
        {kFocalMin, 1.0f},
        {kFocalMax, 9.0f},
        {kFocalRange, 8.0f},
        {kFocalVariance, 7.5f},
        {kFocalStd, std::sqrt(7.5f)},
        {kFocalMedian, 5.0f},
        {-1, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(stat_name(c.stat));
        EXPECT_FLOAT_EQ(run_with_halo(in, 1, c.stat, 0)[1], c.expected);
    }
}

// Corners far from the cross: the radius-1 circle keeps the five cells of the
// cross for every statistic, the median included.
TEST(FocalWindow, circle_of_radius_one) {
    const Raster in{3, 3, {100, 1, 100, 2, 3, 4, 100, 5, 100}};
    struct Case {
        std::int32_t stat;
        float circle;
        float square;
    };
    const Case cases[] = {
        {kFocalMean, 3.0f, 415.0f / 9.0f},
        {kFocalSum, 15.0f, 415.0f},
        {kFocalMin, 1.0f, 1.0f},
        {kFocalMax, 5.0f, 100.0f},
        {kFocalRange, 4.0f, 99.0f},
        // Square: (40055 - 415^2 / 9) / 8
        {kFocalVariance, 2.5f, 188270.0f / 72.0f},
        // Circle: 1 2 3 4 5; square: 1 2 3 4 5 100 100 100 100.
        {kFocalMedian, 3.0f, 5.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(stat_name(c.stat));
        EXPECT_FLOAT_EQ(run_with_halo(in, 1, c.stat, 1)[1], c.circle);
        EXPECT_FLOAT_EQ(run_with_halo(in, 1, c.stat, 0)[1], c.square);
    }
}

// Cell (c, r) holds c + 1 + 10 r in a 3x3 input; three output rows need input
// rows up to 4, so rows 3 and 4 repeat row 2, and columns -1 and 3 repeat
// columns 0 and 2.
TEST(FocalWindow, edges_repeat) {
    const Raster in{3, 3, {1, 2, 3, 11, 12, 13, 21, 22, 23}};
    struct Case {
        std::int32_t stat;
        int x;
        int y;
        float expected;
    };
    const Case cases[] = {
        {kFocalSum, 0, 0, 102.0f},  // rows 0-2, columns 0 0 1
        {kFocalSum, 2, 0, 114.0f},  // rows 0-2, columns 1 2 2
        {kFocalSum, 1, 1, 168.0f},  // rows 1 2 2
        {kFocalSum, 0, 2, 192.0f},  // rows 2 2 2
        {kFocalSum, 2, 2, 204.0f},   {kFocalMin, 0, 0, 1.0f},     {kFocalMax, 2, 2, 23.0f},
        {kFocalMax, 0, 2, 22.0f},    {kFocalMedian, 0, 0, 11.0f},  // 1 1 2 11 11 12 21 21 22
        {kFocalMedian, 2, 2, 23.0f},                               // 22 x3, 23 x6
        {kFocalMean, 1, 2, 22.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(stat_name(c.stat)) + " at " + std::to_string(c.x) + "," +
                     std::to_string(c.y));
        const std::vector<float> out = run_focal(in, 3, 1, c.stat, 0);
        EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(c.y) * 3 + c.x], c.expected);
    }
}

// A single input pixel fills every window of every radius.
TEST(FocalWindow, one_pixel_input) {
    const Raster in{1, 1, {2.5f}};
    for (int radius : {1, 2, 4}) {
        for (const std::int32_t stat : kAllStats) {
            SCOPED_TRACE(std::string(stat_name(stat)) + " radius " + std::to_string(radius));
            const int cells = (2 * radius + 1) * (2 * radius + 1);
            const float expected =
                stat == kFocalSum                                                    ? 2.5f * cells
                : stat == kFocalStd || stat == kFocalVariance || stat == kFocalRange ? 0.0f
                                                                                     : 2.5f;
            EXPECT_FLOAT_EQ(run_focal(in, 1, radius, stat, 0)[0], expected);
        }
    }
}

TEST(FocalMedian, constant_window_is_the_constant) {
    for (int radius : {1, 2, 4, 5}) {
        for (int circle = 0; circle <= 1; ++circle) {
            SCOPED_TRACE("radius " + std::to_string(radius) + (circle ? " circle" : " square"));
            Raster in{9, 9 + 2 * radius, {}};
            in.values.assign(static_cast<std::size_t>(in.width) * in.height, 7.25f);
            for (float v : run_with_halo(in, radius, kFocalMedian, circle)) ASSERT_EQ(v, 7.25f);
        }
    }
}

// A masked chain's radius-1 median is exact over the valid cells: the middle
// one, the mean of the middle two for an even count, NaN for none.
TEST(FocalMedian, masked_radius_one_is_exact) {
    struct Case {
        const char* name;
        std::vector<float> values;  // 3x3 window
        float square;
        float circle;  // the cross b d e f h
    };
    const Case cases[] = {
        {"odd count", {1, kNaN, 3, kNaN, 10, kNaN, 2, kNaN, 4}, 3.0f, 10.0f},
        {"even count", {8, 1, kNaN, 2, kNaN, 6, kNaN, kNaN, kNaN}, 4.0f, 2.0f},
        {"even count, close values",
         {0.1f, kNaN, kNaN, kNaN, 0.2f, 0.7f, kNaN, kNaN, 0.3f},
         (0.2f + 0.3f) / 2.0f,
         (0.2f + 0.7f) / 2.0f},
        {"only the corners", {5, kNaN, 7, kNaN, kNaN, kNaN, 1, kNaN, 2}, 3.5f, kNaN},
        {"nothing valid", std::vector<float>(9, kNaN), kNaN, kNaN},
        {"nothing missing", {9, 8, 7, 6, 5, 4, 3, 2, 1}, 5.0f, 5.0f},
    };
    for (const Case& c : cases) {
        for (int circle = 0; circle <= 1; ++circle) {
            SCOPED_TRACE(std::string(c.name) + (circle ? " circle" : " square"));
            const float want = circle ? c.circle : c.square;
            const float got = run_with_halo(Raster{3, 3, c.values}, 1,
                                            kFocalMedian | kFocalSkipMissing, circle)[1];
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got)) << got;
            else
                EXPECT_EQ(got, want);
        }
    }
}

// The same over random chunks with many holes, against a sort of the valid
// cells (numpy's nanmedian rule).
TEST(FocalMedian, masked_radius_one_matches_nanmedian) {
    std::mt19937 gen(77);
    Raster in = random_raster(37, 9, 5);
    for (float& v : in.values)
        if (gen() % 3 == 0) v = kNaN;
    for (int circle = 0; circle <= 1; ++circle) {
        SCOPED_TRACE(circle ? "circle" : "square");
        const std::vector<float> out =
            run_with_halo(in, 1, kFocalMedian | kFocalSkipMissing, circle);
        for (int y = 0; y < in.height - 2; ++y)
            for (int x = 0; x < in.width; ++x) {
                std::vector<double> valid;
                for (float v : window(in, x, y, 1, circle))
                    if (!std::isnan(v)) valid.push_back(v);
                std::sort(valid.begin(), valid.end());
                const std::size_t n = valid.size();
                const float got = out[static_cast<std::size_t>(y) * in.width + x];
                if (n == 0) {
                    ASSERT_TRUE(std::isnan(got)) << x << "," << y;
                    continue;
                }
                const double want = n % 2 ? valid[n / 2] : (valid[n / 2 - 1] + valid[n / 2]) / 2.0;
                ASSERT_EQ(got, static_cast<float>(want)) << x << "," << y << ", " << n << " valid";
            }
    }
}

// Beyond radius 1 the median is the centre of its histogram bin: resolution
// span / 256, not the exact middle value.
TEST(FocalMedian, histogram_bin_centre) {
    struct Case {
        const char* name;
        int radius;
        int circle;
        std::vector<float> values;  // the (2r+1)^2 window, row by row
        float expected;
    };
    std::vector<float> ramp(25);
    for (int i = 0; i < 25; ++i) ramp[i] = static_cast<float>(i);
    std::vector<float> outlier(25, 0.0f);
    outlier[24] = 1000.0f;
    // Thirteen cells of the radius-2 circle: 0 ... 12 in visiting order, the
    // twelve corner cells 1000; the circle sees 0 ... 12, median 6.
    std::vector<float> corners(25, 1000.0f);
    const int inside[] = {2, 6, 7, 8, 10, 11, 12, 13, 14, 16, 17, 18, 22};
    for (int k = 0; k < 13; ++k) corners[inside[k]] = static_cast<float>(k);
    const Case cases[] = {
        // Rank 13 of 0 ... 24 is 12, bin 128 of span 24: 24 * 128.5 / 256.
        {"ramp", 2, 0, ramp, 12.046875f},
        // Rank 13 sits in bin 0 of span 1000: 1000 * 0.5 / 256.
        {"outlier", 2, 0, outlier, 1.953125f},
        // Span 12; rank 7 is 6, bin 128: 12 * 128.5 / 256.
        {"circle", 2, 1, corners, 6.0234375f},
        // Square over the same cells: rank 13 of twelve small values and
        // 1000 x12 is 12, bin 3 of span 1000.
        {"square", 2, 0, corners, 13.671875f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Raster in{5, 5, c.values};
        EXPECT_FLOAT_EQ(run_with_halo(in, c.radius, kFocalMedian, c.circle)[2], c.expected);
    }
}

// NaN spreads through sums and moments but never becomes an extreme.
TEST(FocalNaN, extremes_skip_nan) {
    struct Case {
        const char* name;
        std::vector<float> values;  // 3x3 window
        std::int32_t stat;
        float expected;  // NaN: expect NaN
    };
    const std::vector<float> all_nan(9, kNaN);
    const std::vector<float> one_nan = {4, 2, 8, 1, kNaN, 9, 3, 5, 6};
    const Case cases[] = {
        {"all NaN", all_nan, kFocalMin, kFloatMax}, {"all NaN", all_nan, kFocalMax, -kFloatMax},
        {"all NaN", all_nan, kFocalRange, -kInf},   {"all NaN", all_nan, kFocalMean, kNaN},
        {"all NaN", all_nan, kFocalStd, kNaN},      {"one NaN", one_nan, kFocalMin, 1.0f},
        {"one NaN", one_nan, kFocalMax, 9.0f},      {"one NaN", one_nan, kFocalRange, 8.0f},
        {"one NaN", one_nan, kFocalSum, kNaN},      {"one NaN", one_nan, kFocalMean, kNaN},
        {"one NaN", one_nan, kFocalVariance, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + stat_name(c.stat));
        const float got = run_with_halo(Raster{3, 3, c.values}, 1, c.stat, 0)[1];
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << got;
        else
            EXPECT_EQ(got, c.expected);
    }
    // A radius-2 window of NaN is flat as far as the median can tell: its minimum.
    const Raster nan5{5, 5, std::vector<float>(25, kNaN)};
    EXPECT_EQ(run_with_halo(nan5, 2, kFocalMedian, 0)[2], kFloatMax);
}

// ---------------------------------------------------------------- against the reference

TEST(FocalReference, every_stat_radius_and_shape) {
    struct Shape {
        int width;
        int output_height;
    };
    // 300 columns cross a block boundary of the CPU loops; 3 columns are
    // narrower than the window.
    const Shape shapes[] = {{300, 4}, {3, 7}};
    for (const Shape& shape : shapes) {
        for (int radius : {1, 2, 4, 5}) {
            const Raster in = random_raster(shape.width, shape.output_height + 2 * radius,
                                            static_cast<std::uint32_t>(radius * 31 + shape.width));
            for (int circle = 0; circle <= 1; ++circle) {
                for (const std::int32_t stat : kAllStats) {
                    SCOPED_TRACE(std::string(stat_name(stat)) + " radius " +
                                 std::to_string(radius) + (circle ? " circle" : " square") +
                                 " width " + std::to_string(shape.width));
                    const std::vector<float> out = run_with_halo(in, radius, stat, circle);
                    const bool exact = stat == kFocalMin || stat == kFocalMax ||
                                       stat == kFocalRange || stat == kFocalMedian;
                    for (int y = 0; y < shape.output_height; ++y) {
                        for (int x = 0; x < shape.width; ++x) {
                            const double want = reference(in, x, y, radius, stat, circle);
                            const float got = out[static_cast<std::size_t>(y) * shape.width + x];
                            if (exact)
                                ASSERT_EQ(got, static_cast<float>(want)) << x << "," << y;
                            else
                                ASSERT_NEAR(got, want,
                                            rounding_allowance(in, x, y, radius, stat, circle))
                                    << x << "," << y;
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------- CPU loops vs per-pixel
// arithmetic

// Equal bits, or NaN both: which NaN payload survives an operation with two
// NaN operands depends on operand order, which compilers may swap (and the GPU
// has a single NaN), so a NaN's bits carry no meaning.
bool same_value(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Mixed data: ordinary values with unusual ones among them. Ties: nothing but
// values whose order or bits the extremes and the median could get wrong
// (signed zeros tie, NaN never compares, infinities and the extremes' own
// starting values).
// `huge`: the largest ordinary values of mixed data.
Raster unusual_raster(int width, int height, bool only_unusual, std::mt19937& gen,
                      float huge = 1e30f) {
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    const std::vector<float> mixed = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1.0f, huge, -huge};
    const std::vector<float> ties = {kNaN, 0.0f, -0.0f, kFloatMax, -kFloatMax, kInf, -kInf, 1.0f};
    Raster in{width, height, {}};
    in.values.resize(static_cast<std::size_t>(width) * height);
    for (float& v : in.values) {
        const unsigned pick = gen() % 16;
        if (only_unusual)
            v = ties[pick % ties.size()];
        else
            v = pick < 8 ? mixed[pick] : (pick < 10 ? std::round(dist(gen)) : dist(gen));
    }
    return in;
}

struct Shape {
    int width;
    int input_height;
    int output_height;
};
// Odd layouts too: more or fewer input rows than the windows need, so rows clamp.
constexpr Shape kShapes[] = {{1, 3, 3}, {17, 12, 5}, {300, 9, 6}};
// Radii of every form of the CPU: window by window, running sums, folds of
// row folds, moving and sliding-column median counts.
constexpr int kRadii[] = {0, 1, 2, 3, 5, 6, 9, 12, 20, 48};

// Minimum, maximum, range and median, whichever form computes them, must be
// focal_pixel's values bit for bit (including NaN, infinities, signed zeros,
// ties and windows wider than the input), so the backends never disagree.
TEST(FocalCpu, exact_statistics_bitwise_equal_to_per_pixel_arithmetic) {
    std::mt19937 gen(2024);
    for (const bool only_unusual : {false, true}) {
        for (const Shape& shape : kShapes) {
            const Raster in = unusual_raster(shape.width, shape.input_height, only_unusual, gen);
            for (int radius : kRadii) {
                for (int circle = 0; circle <= 1; ++circle) {
                    for (const std::int32_t stat :
                         {kFocalMin, kFocalMax, kFocalRange, kFocalMedian}) {
                        SCOPED_TRACE(std::string(stat_name(stat)) + " radius " +
                                     std::to_string(radius) + (circle ? " circle" : " square") +
                                     " width " + std::to_string(shape.width) +
                                     (only_unusual ? " ties" : " mixed"));
                        const std::vector<float> out =
                            run_focal(in, shape.output_height, radius, stat, circle);
                        FlushDenormalsScope flush;  // as the launcher computes
                        for (int y = 0; y < shape.output_height; ++y) {
                            for (int x = 0; x < shape.width; ++x) {
                                const float want =
                                    focal_pixel(in.values.data(), in.width, in.height, x, y, radius,
                                                stat, circle);
                                const float got =
                                    out[static_cast<std::size_t>(y) * shape.width + x];
                                ASSERT_TRUE(same_value(got, want))
                                    << x << "," << y << ": " << got << " vs " << want;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Mean, sum, variance and std of every form against the double-precision
// reference, on data with NaN, infinities and large values (whose squares
// still fit a float, as the window-by-window forms hold them): NaN and infinities
// exactly where exact arithmetic puts them (a running sum must not turn an
// infinity it drops into inf - inf), finite values within rounding.
TEST(FocalCpu, moments_of_every_form_follow_exact_arithmetic) {
    std::mt19937 gen(77);
    for (const Shape& shape : kShapes) {
        const Raster in = unusual_raster(shape.width, shape.input_height, false, gen, 1e15f);
        for (int radius : kRadii) {
            for (int circle = 0; circle <= 1; ++circle) {
                for (const std::int32_t stat : {kFocalMean, kFocalSum, kFocalVariance, kFocalStd}) {
                    SCOPED_TRACE(std::string(stat_name(stat)) + " radius " +
                                 std::to_string(radius) + (circle ? " circle" : " square") +
                                 " width " + std::to_string(shape.width));
                    const std::vector<float> out =
                        run_focal(in, shape.output_height, radius, stat, circle);
                    for (int y = 0; y < shape.output_height; ++y) {
                        for (int x = 0; x < shape.width; ++x) {
                            const double want = reference(in, x, y, radius, stat, circle);
                            const float got = out[static_cast<std::size_t>(y) * shape.width + x];
                            if (!std::isfinite(static_cast<float>(want))) {
                                ASSERT_TRUE(same_value(got, static_cast<float>(want)))
                                    << x << "," << y << ": " << got << " vs " << want;
                            } else {
                                ASSERT_NEAR(got, want,
                                            rounding_allowance(in, x, y, radius, stat, circle))
                                    << x << "," << y;
                            }
                        }
                    }
                }
            }
        }
    }
}

// A wide chunk under a large circle: the extremes' sparse tables over 61
// window rows of 4096 columns, and the moving median's counts, with rows
// rising by 100 so the first few hundred cells of a window lie below its median.
TEST(FocalCpu, large_circle_on_a_wide_chunk) {
    const int radius = 30;
    Raster in = random_raster(4096, 2 + 2 * radius, 11);
    for (int row = 0; row < in.height; ++row)
        for (int column = 0; column < in.width; ++column) {
            float& v = in.values[static_cast<std::size_t>(row) * in.width + column];
            v = 100.0f * row + (column % 7 == 0 ? std::round(v) : v);
        }
    for (const std::int32_t stat : {kFocalMin, kFocalMax, kFocalRange, kFocalMedian}) {
        SCOPED_TRACE(stat_name(stat));
        const std::vector<float> out = run_with_halo(in, radius, stat, 1);
        FlushDenormalsScope flush;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < in.width; x += 5) {
                const float want =
                    focal_pixel(in.values.data(), in.width, in.height, x, y, radius, stat, 1);
                ASSERT_TRUE(same_value(out[static_cast<std::size_t>(y) * in.width + x], want))
                    << x << "," << y;
            }
    }
}

// Chunks wider than one tile of the sliding median: tiles meet at columns
// 1947 and 3894 for radius 50, so windows there read cells of both sides. A
// masked chain's holes change every window's count. Every fifth pixel of two
// rows against focal_pixel, plus the pixels either side of each seam.
TEST(FocalCpu, median_counts_across_tiles) {
    Raster in = random_raster(4200, 2, 21);
    std::mt19937 gen(5);
    for (const int radius : {50, 30}) {
        in = random_raster(4200, 2 + 2 * radius, std::uint32_t(radius));
        for (float& v : in.values)
            if (gen() % 9 == 0) v = kNaN;
        for (int circle = 0; circle <= 1; ++circle) {
            for (const std::int32_t stat :
                 {std::int32_t(kFocalMedian), kFocalMedian | kFocalSkipMissing}) {
                SCOPED_TRACE("radius " + std::to_string(radius) + (circle ? " circle" : " square") +
                             (stat == kFocalMedian ? "" : " masked"));
                const std::vector<float> out = run_with_halo(in, radius, stat, circle);
                FlushDenormalsScope flush;
                std::vector<int> columns;
                for (int x = 0; x < in.width; x += 5) columns.push_back(x);
                for (int seam : {1947, 3894, 2048 - 2 * radius, 4096 - 4 * radius})
                    for (int x = seam - 2; x <= seam + 2; ++x) columns.push_back(x);
                for (int y = 0; y < 2; ++y)
                    for (int x : columns) {
                        const float want = focal_pixel(in.values.data(), in.width, in.height, x, y,
                                                       radius, stat, circle);
                        ASSERT_TRUE(
                            same_value(out[static_cast<std::size_t>(y) * in.width + x], want))
                            << x << "," << y;
                    }
            }
        }
    }
}

// A stop query that answers true ends a launch before it writes a row,
// whichever form computes the statistic; one that never does changes nothing.
TEST(FocalCpu, a_stop_query_ends_the_launch) {
    const Raster in = random_raster(64, 40, 9);
    for (const int radius : {1, 12}) {
        for (const std::int32_t stat : kAllStats) {
            for (int circle = 0; circle <= 1; ++circle) {
                SCOPED_TRACE(std::string(stat_name(stat)) + " radius " + std::to_string(radius) +
                             (circle ? " circle" : " square"));
                const int rows = in.height - 2 * radius;
                int asked = 0;
                std::vector<float> out(static_cast<std::size_t>(in.width) * rows, -12345.0f);
                device::Stream stream = device::stream_create();
                launch_focal(in.values.data(), out.data(), in.width, in.height, in.width, rows,
                             radius, stat, circle, stream, [&] { return ++asked > 0; });
                device::stream_synchronize(stream);
                EXPECT_GT(asked, 0);
                for (float v : out) ASSERT_EQ(v, -12345.0f);
                launch_focal(in.values.data(), out.data(), in.width, in.height, in.width, rows,
                             radius, stat, circle, stream, [] { return false; });
                device::stream_synchronize(stream);
                device::stream_destroy(stream);
                EXPECT_EQ(out, run_with_halo(in, radius, stat, circle));
            }
        }
    }
}

TEST(FocalCpu, empty_sizes_write_nothing) {
    const Raster in = random_raster(4, 4, 3);
    struct Case {
        int input_width;
        int input_height;
        int output_width;
        int output_height;
    };
    const Case cases[] = {{4, 4, 0, 2}, {4, 4, 4, 0}, {0, 4, 4, 2}, {4, 0, 4, 2}};
    for (const Case& c : cases) {
        std::vector<float> out(8, -1.0f);
        device::Stream stream = device::stream_create();
        launch_focal(in.values.data(), out.data(), c.input_width, c.input_height, c.output_width,
                     c.output_height, 1, kFocalMean, 0, stream);
        device::stream_synchronize(stream);
        device::stream_destroy(stream);
        for (float v : out) ASSERT_EQ(v, -1.0f);
    }
}

}  // namespace
}  // namespace pf
