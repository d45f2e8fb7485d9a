// Terrain metrics of the CPU backend: windows and planes whose values are
// worked out by hand, the order of the output planes, edge replication, and an
// independent double-precision evaluation of the definitions over rough chunks
// of many shapes (edge columns, vector loop bodies and tails alike).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/device.hpp"
#include "neighbourhood/terrain_kernels.hpp"
#include "neighbourhood/terrain_math.hpp"
#include "neighbourhood/terrain_options.hpp"

namespace pf {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSentinel = 12345.0f;
// Every metric, in code order.
const std::vector<std::uint32_t> kEveryMetric = {
    kTerrainSlope,         kTerrainAspect,    kTerrainHillshade,        kTerrainTri,
    kTerrainTpi,           kTerrainRoughness, kTerrainProfileCurvature, kTerrainPlanCurvature,
    kTerrainTotalCurvature};

double radians(double degrees) { return degrees * kPi / 180.0; }
double degrees(double radians) { return radians * 180.0 / kPi; }

struct Options {
    std::vector<std::uint32_t> metrics = {kTerrainSlope};  // one output plane each, in order
    int unit = kTerrainDegrees;
    bool zevenbergen = false;
    float xs = 1.0f;
    float ys = 1.0f;
    double azimuth = 315.0;  // degrees
    double altitude = 45.0;  // degrees
};

// Input rows of `width` floats; output row y is input row y + 1.
struct Chunk {
    int width = 0;
    int input_height = 0;
    int output_width = 0;
    int output_height = 0;
    std::vector<float> values;
};

// Runs the CPU launcher and returns one vector per output plane. The planes sit
// a few floats apart and the gaps, like everything past the last plane, must
// come back untouched.
std::vector<std::vector<float>> run(const Chunk& chunk, const Options& o) {
    const std::uint64_t pixels = std::uint64_t(chunk.output_width) * chunk.output_height;
    const std::uint64_t stride = pixels + 3;
    const int planes = int(o.metrics.size());
    std::vector<float> output(stride * (planes + 1), kSentinel);
    cpu::launch_terrain(chunk.values.data(), output.data(), chunk.width, chunk.input_height,
                        chunk.output_width, chunk.output_height, o.metrics.data(), planes, o.xs,
                        o.ys, float(radians(o.azimuth)), float(radians(o.altitude)), o.zevenbergen,
                        o.unit, stride, nullptr);
    device::stream_synchronize(nullptr);
    std::vector<std::vector<float>> result;
    for (int k = 0; k < planes; ++k) {
        const float* plane = output.data() + k * stride;
        result.emplace_back(plane, plane + pixels);
        for (std::uint64_t j = pixels; j < stride; ++j)
            EXPECT_EQ(plane[j], kSentinel) << "gap after plane " << k;
    }
    for (std::uint64_t j = planes * stride; j < output.size(); ++j)
        EXPECT_EQ(output[j], kSentinel) << "past the last plane, float " << j;
    return result;
}

// a b c / d e f / g h i: row above (north), own row, row below (south).
using Window = std::array<float, 9>;

Chunk window_chunk(const Window& w) { return {3, 3, 3, 1, std::vector<float>(w.begin(), w.end())}; }

// The first metric of `o` at the centre of the window.
float centre(const Window& w, const Options& o) { return run(window_chunk(w), o).at(0).at(1); }

// Plane rising `east` per ground unit eastwards and `south` southwards.
Window plane(double east, double south, float xs = 1.0f, float ys = 1.0f) {
    Window w{};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            w[row * 3 + col] = float(east * xs * col + south * ys * row);
    return w;
}

// Plane rising at `slope` degrees towards compass bearing `bearing`.
Window rising(double slope, double bearing) {
    const double g = std::tan(radians(slope));
    return plane(g * std::sin(radians(bearing)), -g * std::cos(radians(bearing)));
}

// z(X, Y) at ground offsets X = xs * (col - 1), Y = ys * (row - 1) from the centre.
template <class Surface>
Window sample(Surface z, float xs = 1.0f, float ys = 1.0f) {
    Window w{};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            w[row * 3 + col] = float(z(xs * (col - 1.0), ys * (row - 1.0)));
    return w;
}

struct WindowCase {
    std::string name;
    Window window;
    Options options;
    float expected;
    float tolerance;
};

Options with(std::uint32_t metric, int unit = kTerrainDegrees) {
    Options o;
    o.metrics = {metric};
    o.unit = unit;
    return o;
}

Options sun(std::uint32_t metric, double azimuth, double altitude) {
    Options o = with(metric);
    o.azimuth = azimuth;
    o.altitude = altitude;
    return o;
}

Options cells(std::uint32_t metric, float xs, float ys, int unit = kTerrainDegrees) {
    Options o = with(metric, unit);
    o.xs = xs;
    o.ys = ys;
    return o;
}

void check_cases(const std::vector<WindowCase>& cases) {
    for (const WindowCase& c : cases) {
        const float value = centre(c.window, c.options);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(value)) << c.name << ": " << value;
        else
            EXPECT_NEAR(value, c.expected, c.tolerance) << c.name;
    }
}

const Window kFlat = {7, 7, 7, 7, 7, 7, 7, 7, 7};

TEST(TerrainWindow, flat_ground) {
    const float lit = float(255.0 * std::sin(radians(45.0)));  // 180.3
    check_cases({
        {"slope", kFlat, with(kTerrainSlope), 0.0f, 0.0f},
        {"aspect", kFlat, with(kTerrainAspect), -9999.0f, 0.0f},
        {"hillshade", kFlat, with(kTerrainHillshade), lit, 1e-3f},
        {"hillshade, sun at 20 degrees", kFlat, sun(kTerrainHillshade, 100.0, 20.0),
         float(255.0 * std::sin(radians(20.0))), 1e-3f},
        {"tri", kFlat, with(kTerrainTri), 0.0f, 0.0f},
        {"tpi", kFlat, with(kTerrainTpi), 0.0f, 0.0f},
        {"roughness", kFlat, with(kTerrainRoughness), 0.0f, 0.0f},
        {"profile curvature", kFlat, with(kTerrainProfileCurvature), 0.0f, 0.0f},
        {"plan curvature", kFlat, with(kTerrainPlanCurvature), 0.0f, 0.0f},
        {"total curvature", kFlat, with(kTerrainTotalCurvature), 0.0f, 0.0f},
    });
}

TEST(TerrainWindow, slope_units_and_cell_sizes) {
    // Rises 2 per column on 2-unit cells: gradient 1.
    const Window east = plane(1.0, 0.0, 2.0f, 1.0f);
    const Window cliff = plane(1e8, 0.0);
    check_cases({
        {"degrees", east, cells(kTerrainSlope, 2, 1), 45.0f, 1e-4f},
        {"percent", east, cells(kTerrainSlope, 2, 1, kTerrainPercent), 100.0f, 1e-4f},
        {"radians", east, cells(kTerrainSlope, 2, 1, kTerrainRadians), float(kPi / 4), 1e-6f},
        {"unknown unit is radians", east, cells(kTerrainSlope, 2, 1, 7), float(kPi / 4), 1e-6f},
        {"rows 2 apart halve the southward rise", plane(0.0, 1.0, 1.0f, 2.0f),
         cells(kTerrainSlope, 1, 2), float(degrees(std::atan(1.0))), 1e-4f},
        {"Zevenbergen on a plane", east,
         [] {
             Options o = cells(kTerrainSlope, 2, 1);
             o.zevenbergen = true;
             return o;
         }(),
         45.0f, 1e-4f},
        {"30 degrees towards 200", rising(30.0, 200.0), with(kTerrainSlope), 30.0f, 1e-4f},
        {"89 degrees", rising(89.0, 10.0), with(kTerrainSlope), 89.0f, 1e-3f},
        {"cliff in degrees", cliff, with(kTerrainSlope), 90.0f, 1e-4f},
        {"cliff in percent stays positive", cliff, with(kTerrainSlope, kTerrainPercent), 1e10f,
         1e4f},
        {"NaN cell", {1, 2, 3, 4, 5, 6, 7, 8, kNaN}, with(kTerrainSlope), kNaN, 0.0f},
    });
}

TEST(TerrainWindow, slope_angle_is_accurate_across_its_range) {
    // Gradients either side of where the arctangent changes its reduction
    // (tan(pi/8) and tan(3 pi/8)) and far beyond.
    const std::vector<double> gradients = {1e-4,   0.1,    0.4, 0.4142, 0.4143, 0.7,  1.0, 1.5,
                                           2.4142, 2.4143, 2.9, 3.4,    5.0,    40.0, 1e4};
    for (const double g : gradients) {
        const float slope = centre(plane(g, 0.0), with(kTerrainSlope, kTerrainRadians));
        EXPECT_NEAR(slope, std::atan(g), 4e-7 * std::atan(g)) << "gradient " << g;
        const float turned = centre(plane(0.0, g), with(kTerrainSlope, kTerrainRadians));
        EXPECT_EQ(turned, slope) << "gradient " << g << " southwards";
    }
}

TEST(TerrainWindow, aspect_is_the_bearing_uphill) {
    check_cases({
        {"east", plane(1.0, 0.0), with(kTerrainAspect), 90.0f, 1e-3f},
        {"north: the row above is higher",
         {2, 2, 2, 1, 1, 1, 0, 0, 0},
         with(kTerrainAspect),
         0.0f,
         1e-3f},
        {"south", {0, 0, 0, 1, 1, 1, 2, 2, 2}, with(kTerrainAspect), 180.0f, 1e-3f},
        {"west", {2, 1, 0, 2, 1, 0, 2, 1, 0}, with(kTerrainAspect), 270.0f, 1e-3f},
        {"south-east", rising(45.0, 135.0), with(kTerrainAspect), 135.0f, 1e-3f},
        {"north-west", rising(10.0, 315.0), with(kTerrainAspect), 315.0f, 1e-3f},
        {"bearing 20", rising(5.0, 20.0), with(kTerrainAspect), 20.0f, 1e-3f},
        {"bearing 250", rising(60.0, 250.0), with(kTerrainAspect), 250.0f, 1e-3f},
        {"barely sloping still has one", rising(0.01, 100.0), with(kTerrainAspect), 100.0f, 1e-2f},
        {"under 1e-6 radians is flat", plane(4e-7, 4e-7), with(kTerrainAspect), -9999.0f, 0.0f},
    });
}

TEST(TerrainWindow, hillshade_follows_the_sun) {
    const std::uint32_t hs = kTerrainHillshade;
    // Sun in the north at 45 degrees over 30 degree slopes: facing it straight
    // gives 255 cos(Z - S), facing away 255 cos(Z + S).
    const float toward = float(255.0 * std::cos(radians(45.0 - 30.0)));
    const float away = float(255.0 * std::cos(radians(45.0 + 30.0)));
    check_cases({
        {"default sun, 45 degrees rising south-east", rising(45.0, 135.0), with(hs), 255.0f, 1e-2f},
        {"default sun, rising north-west: dark", rising(45.0, 315.0), with(hs), 0.0f, 1e-2f},
        {"north sun, rising south (faces north)", rising(30.0, 180.0), sun(hs, 0.0, 45.0), toward,
         1e-2f},
        {"north sun, rising north (faces south)", rising(30.0, 0.0), sun(hs, 0.0, 45.0), away,
         1e-2f},
        {"east sun lights a west-rising slope", rising(45.0, 270.0), sun(hs, 90.0, 45.0), 255.0f,
         1e-2f},
        {"east sun, east-rising slope", rising(45.0, 90.0), sun(hs, 90.0, 45.0), 0.0f, 1e-2f},
        {"south sun lights a north-rising slope", rising(20.0, 0.0), sun(hs, 180.0, 70.0), 255.0f,
         1e-2f},
        {"west sun lights an east-rising slope", rising(45.0, 90.0), sun(hs, 270.0, 45.0), 255.0f,
         1e-2f},
        {"sun across the slope", rising(30.0, 0.0), sun(hs, 90.0, 45.0),
         float(255.0 * std::cos(radians(45.0)) * std::cos(radians(30.0))), 1e-2f},
        {"shadow clamps to 0", rising(60.0, 0.0), sun(hs, 0.0, 10.0), 0.0f, 0.0f},
        {"NaN cell", {kNaN, 2, 3, 4, 5, 6, 7, 8, 9}, with(hs), kNaN, 0.0f},
    });
}

TEST(TerrainWindow, neighbourhood_statistics) {
    const Window spike = {0, 0, 0, 0, 10, 0, 0, 0, 0};
    const Window ramp = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Window pit = {1, 1, 1, 1, -3, 1, 1, 1, 1};
    check_cases({
        {"tri spike", spike, with(kTerrainTri), std::sqrt(800.0f), 1e-4f},
        {"tri ramp", ramp, with(kTerrainTri), std::sqrt(60.0f), 1e-5f},
        {"tri pit", pit, with(kTerrainTri), std::sqrt(128.0f), 1e-5f},
        {"tpi spike", spike, with(kTerrainTpi), 10.0f, 0.0f},
        {"tpi ramp", ramp, with(kTerrainTpi), 0.0f, 0.0f},
        {"tpi pit", pit, with(kTerrainTpi), -4.0f, 0.0f},
        {"tpi uneven ring", {1, 2, 3, 4, 0, 5, 6, 7, 12}, with(kTerrainTpi), -5.0f, 0.0f},
        {"roughness spike", spike, with(kTerrainRoughness), 10.0f, 0.0f},
        {"roughness ramp", ramp, with(kTerrainRoughness), 8.0f, 0.0f},
        {"roughness pit", pit, with(kTerrainRoughness), 4.0f, 0.0f},
        {"roughness, max in a corner",
         {-2, 0, 0, 0, 0, 0, 0, 0, 5},
         with(kTerrainRoughness),
         7.0f,
         0.0f},
        {"roughness skips NaN first",
         {kNaN, 2, 3, 4, 5, 6, 7, 8, 9},
         with(kTerrainRoughness),
         7.0f,
         0.0f},
        {"roughness skips NaN centre",
         {1, 2, 3, 4, kNaN, 6, 7, 8, 9},
         with(kTerrainRoughness),
         8.0f,
         0.0f},
        {"roughness skips NaN last",
         {1, 2, 3, 4, 5, 6, 7, 8, kNaN},
         with(kTerrainRoughness),
         7.0f,
         0.0f},
    });
}

TEST(TerrainWindow, curvature_of_quadratic_surfaces) {
    // On z = k (X^2 + Y^2) the window formulas are exact: r = t = k (half the
    // second derivative), s = 0, P = 2 k X, Q = 2 k Y. Two cells east of the
    // centre of the bowl (X = 2): G = 16 k^2, so profile = -2 r P^2 / G = -2 k
    // (Zevenbergen-Thorne divide by G once), plan = -2 t P^2 / G = -2 k,
    // total = 2 (r + t) = 4 k.
    const auto bowl = [](double k, double x0, double y0) {
        return [=](double x, double y) { return k * ((x0 + x) * (x0 + x) + (y0 + y) * (y0 + y)); };
    };
    const Window bowl_side = sample(bowl(0.5, 2.0, 0.0));
    const Window dome_side = sample(bowl(-0.5, 2.0, 0.0));
    const Window bowl_bottom = sample(bowl(0.5, 0.0, 0.0));
    // Same bowl on 2 x 3 cells, 4 units east of its centre: G = 16, profile -1,
    // whatever the gradient.
    const Window wide_bowl = sample(bowl(0.5, 4.0, 0.0), 2.0f, 3.0f);
    // Saddle z = X Y one cell south-east of its centre (Y southwards): P = Q = 1,
    // r = t = 0, G = 2. Along the gradient (1, 1) / sqrt 2 the surface is
    // (1 + u / sqrt 2)^2, second derivative 1, so profile -1; along the contour
    // (1, -1) / sqrt 2 it is 1 - u^2 / 2, so plan (minus that) +1.
    const Window saddle = sample([](double x, double y) { return (1 + x) * (1 + y); });
    // Two cells south of the bottom of a bowl with k = 1/4: P = 0, Q = 1, so t
    // carries the profile and r the plan curvature.
    const Window bowl_north = sample(bowl(0.25, 0.0, 2.0));
    const std::uint32_t prof = kTerrainProfileCurvature;
    const std::uint32_t plan = kTerrainPlanCurvature;
    const std::uint32_t total = kTerrainTotalCurvature;
    std::vector<WindowCase> cases = {
        {"bowl side, profile", bowl_side, with(prof), -1.0f, 1e-6f},
        {"bowl side, plan", bowl_side, with(plan), -1.0f, 1e-6f},
        {"bowl side, total", bowl_side, with(total), 2.0f, 1e-6f},
        {"dome side, profile", dome_side, with(prof), 1.0f, 1e-6f},
        {"dome side, plan", dome_side, with(plan), 1.0f, 1e-6f},
        {"dome side, total", dome_side, with(total), -2.0f, 1e-6f},
        {"bowl bottom has no direction: profile", bowl_bottom, with(prof), 0.0f, 0.0f},
        {"bowl bottom has no direction: plan", bowl_bottom, with(plan), 0.0f, 0.0f},
        {"bowl bottom, total", bowl_bottom, with(total), 2.0f, 1e-6f},
        {"wide cells, profile", wide_bowl, cells(prof, 2, 3), -1.0f, 1e-6f},
        {"wide cells, plan", wide_bowl, cells(plan, 2, 3), -1.0f, 1e-6f},
        {"wide cells, total", wide_bowl, cells(total, 2, 3), 2.0f, 1e-6f},
        {"saddle, profile", saddle, with(prof), -1.0f, 1e-6f},
        {"saddle, plan", saddle, with(plan), 1.0f, 1e-6f},
        {"saddle, total", saddle, with(total), 0.0f, 1e-6f},
        {"bowl north, profile", bowl_north, with(prof), -0.5f, 1e-6f},
        {"bowl north, plan", bowl_north, with(plan), -0.5f, 1e-6f},
        {"plane, profile", rising(30.0, 70.0), with(prof), 0.0f, 1e-6f},
        {"plane, plan", rising(30.0, 70.0), with(plan), 0.0f, 1e-6f},
        {"plane, total", rising(30.0, 70.0), with(total), 0.0f, 1e-6f},
    };
    // Curvatures do not depend on which way the ground faces: z = a u^2 + b u
    // + c v^2 with u turned `angle` from east towards north and v across it.
    // At u = v = 0 the gradient runs along u, so profile = -2 a and plan =
    // -2 c however it is turned (a sign slip in the cross term shows at any
    // angle but multiples of 90 degrees).
    for (const double angle : {0.0, 30.0, 45.0, 120.0, 200.0}) {
        const double cu = std::cos(radians(angle)), su = std::sin(radians(angle));
        const Window turned = sample([=](double x, double y) {
            const double north = -y;
            const double u = x * cu + north * su;
            const double v = -x * su + north * cu;
            return 0.3 * u * u + 2.0 * u + 0.1 * v * v;
        });
        const std::string at = " at " + std::to_string(int(angle)) + " degrees";
        cases.push_back({"turned trough, profile" + at, turned, with(prof), -0.6f, 1e-5f});
        cases.push_back({"turned trough, plan" + at, turned, with(plan), -0.2f, 1e-5f});
        cases.push_back({"turned trough, total" + at, turned, with(total), 0.8f, 1e-5f});
    }
    check_cases(cases);
}

TEST(TerrainWindow, zevenbergen_uses_the_cross_only) {
    // z = X Y^2: the centre row and column are flat, the corners are not.
    const Window curved = sample([](double x, double y) { return x * y * y; });
    // Horn and Zevenbergen agree on any plane.
    const Window tilted = plane(0.3, -0.4, 2.0f, 0.5f);
    for (const bool zt : {false, true}) {
        Options o;
        o.zevenbergen = zt;
        const std::string method = zt ? "Zevenbergen" : "Horn";
        EXPECT_NEAR(centre(curved, o), zt ? 0.0 : degrees(std::atan(0.5)), 1e-4) << method;
        o.metrics = {kTerrainAspect};
        if (zt)
            EXPECT_EQ(centre(curved, o), -9999.0f) << method;
        else
            EXPECT_NEAR(centre(curved, o), 90.0, 1e-3) << method;
        // Curvature reads all nine cells whichever method the slope uses.
        o.metrics = {kTerrainTotalCurvature};
        EXPECT_NEAR(centre(curved, o), 0.0, 1e-6) << method;
        o.metrics = {kTerrainPlanCurvature};
        EXPECT_NEAR(centre(curved, o), 0.0, 1e-6) << method;
        o.metrics = {kTerrainSlope};
        o.unit = kTerrainPercent;
        o.xs = 2.0f;
        o.ys = 0.5f;
        EXPECT_NEAR(centre(tilted, o), 50.0, 1e-4) << method;
    }
}

// ---------------------------------------------------------------- planes

// Uneven heights with no symmetry, so that no metric vanishes by accident.
const Window kLumpy = {3, 9, 4, 1, 6, 8, 2, 7, 12};

TEST(TerrainPlanes, follow_the_listed_order) {
    // Total curvature, slope and TPI of a spike, in the order listed, which is
    // not the order of their codes.
    Options o = with(kTerrainTotalCurvature);
    o.metrics = {kTerrainTotalCurvature, kTerrainSlope, kTerrainTpi};
    const auto planes = run(window_chunk({0, 0, 0, 0, 10, 0, 0, 0, 0}), o);
    ASSERT_EQ(planes.size(), 3u);
    EXPECT_NEAR(planes[0][1], -40.0f / 3.0f, 1e-5f);
    EXPECT_EQ(planes[1][1], 0.0f);
    EXPECT_EQ(planes[2][1], 10.0f);
}

TEST(TerrainPlanes, every_subset_in_any_order_matches_its_metrics_one_by_one) {
    Chunk chunk{5, 4, 5, 2, {}};
    for (int j = 0; j < 20; ++j) chunk.values.push_back(float((j * 7) % 11) + kLumpy[j % 9]);
    std::vector<std::vector<float>> single;
    for (const std::uint32_t metric : kEveryMetric) single.push_back(run(chunk, with(metric))[0]);
    std::mt19937 random(5);
    for (std::uint32_t subset = 1; subset < (1u << kTerrainMetricKinds); ++subset) {
        Options o;
        o.metrics.clear();
        std::vector<int> index;
        for (int b = 0; b < kTerrainMetricKinds; ++b)
            if (subset & (1u << b)) index.push_back(b);
        std::shuffle(index.begin(), index.end(), random);
        for (const int b : index) o.metrics.push_back(kEveryMetric[std::size_t(b)]);
        const auto planes = run(chunk, o);
        ASSERT_EQ(planes.size(), index.size()) << "subset " << subset;
        for (std::size_t k = 0; k < index.size(); ++k)
            EXPECT_EQ(planes[k], single[std::size_t(index[k])])
                << "subset " << subset << ", plane " << k;
    }
}

TEST(TerrainPlanes, an_empty_list_writes_nothing) {
    Options o;
    o.metrics.clear();
    EXPECT_TRUE(run(window_chunk(kLumpy), o).empty());  // run checks every sentinel
}

// A metric twice would leave a plane unwritten, and a code that is no metric
// has nothing to compute: the launch refuses both before running.
TEST(TerrainPlanes, refuses_repeated_and_unknown_codes) {
    const std::vector<std::vector<std::uint32_t>> lists = {
        {kTerrainSlope, kTerrainSlope},
        {kTerrainTpi, kTerrainAspect, kTerrainTpi},
        {3},
        {0},
        {512},
        std::vector<std::uint32_t>(10, kTerrainSlope)};
    const Window w = kLumpy;
    float output[16] = {};
    for (const auto& list : lists)
        EXPECT_THROW(
            cpu::launch_terrain(w.data(), output, 3, 3, 3, 1, list.data(), int(list.size()), 1.0f,
                                1.0f, 0.0f, 0.5f, false, kTerrainDegrees, 3, nullptr),
            std::invalid_argument)
            << list.size() << " codes, the first " << list[0];
}

// terrain_pixel is what the CUDA kernel runs per pixel; on the host it must
// put every listed metric on its plane with the value the CPU loops give.
TEST(TerrainPlanes, per_pixel_path_writes_the_listed_planes) {
    const std::vector<std::vector<std::uint32_t>> lists = {
        {kTerrainAspect, kTerrainSlope, kTerrainTpi},
        {kTerrainTotalCurvature, kTerrainHillshade, kTerrainProfileCurvature, kTerrainRoughness},
        {kTerrainPlanCurvature, kTerrainTri},
        kEveryMetric,
        {kTerrainRoughness, kTerrainTotalCurvature, kTerrainAspect, kTerrainPlanCurvature,
         kTerrainTri, kTerrainHillshade, kTerrainProfileCurvature, kTerrainSlope, kTerrainTpi}};
    for (const auto& list : lists) {
        Options o = cells(kTerrainSlope, 2.0f, 3.0f, kTerrainPercent);
        o.metrics = list;
        const auto planes = run(window_chunk(kLumpy), o);
        const TerrainSetup setup =
            make_terrain_setup(list.data(), int(list.size()), o.xs, o.ys, float(radians(o.azimuth)),
                               float(radians(o.altitude)), o.zevenbergen, o.unit);
        std::vector<float> out(list.size() * 2, kSentinel);  // planes 2 floats apart
        terrain_pixel(terrain_window_at(kLumpy.data(), 3), setup, out.data(), 2);
        for (std::size_t k = 0; k < list.size(); ++k) {
            EXPECT_EQ(out[2 * k], planes[k][1]) << "plane " << k << " of " << list.size();
            EXPECT_EQ(out[2 * k + 1], kSentinel) << "plane " << k << " of " << list.size();
        }
    }
}

// ---------------------------------------------------------------- edges

struct EdgeCase {
    std::string name;
    int width;
    int input_height;
    int output_width;
    int output_height;
    bool east;                   // plane rising 1 per cell eastwards, else southwards
    std::vector<float> percent;  // expected slope, row-major
};

TEST(TerrainEdges, repeat_the_outermost_cells) {
    // A missing neighbour repeats the edge cell, so the window spans one cell
    // less and the gradient halves there (both methods).
    const std::vector<EdgeCase> cases = {
        {"first and last column", 5, 3, 5, 1, true, {50, 100, 100, 100, 50}},
        {"narrower output keeps its right neighbour", 6, 3, 4, 1, true, {50, 100, 100, 100}},
        {"wider output repeats the last column", 3, 3, 5, 1, true, {50, 100, 50, 0, 0}},
        {"two columns", 2, 3, 2, 1, true, {50, 50}},
        {"one column", 1, 3, 1, 1, true, {0}},
        {"halo rows present", 1, 5, 1, 3, false, {100, 100, 100}},
        {"no row below the last", 1, 4, 1, 3, false, {100, 100, 50}},
        {"no halo below at all", 1, 3, 1, 3, false, {100, 50, 0}},
        {"wide chunk short of its last halo row",
         9,
         3,
         9,
         2,
         false,
         {100, 100, 100, 100, 100, 100, 100, 100, 100, 50, 50, 50, 50, 50, 50, 50, 50, 50}},
    };
    for (const EdgeCase& c : cases) {
        Chunk chunk{c.width, c.input_height, c.output_width, c.output_height, {}};
        for (int row = 0; row < c.input_height; ++row)
            for (int col = 0; col < c.width; ++col)
                chunk.values.push_back(float(c.east ? col : row));
        for (const bool zt : {false, true}) {
            Options o = with(kTerrainSlope, kTerrainPercent);
            o.zevenbergen = zt;
            const auto planes = run(chunk, o);
            ASSERT_EQ(planes[0].size(), c.percent.size()) << c.name;
            for (std::size_t j = 0; j < c.percent.size(); ++j)
                EXPECT_NEAR(planes[0][j], c.percent[j], 1e-4)
                    << c.name << (zt ? ", Zevenbergen" : ", Horn") << ", pixel " << j;
        }
    }
}

// ---------------------------------------------------------------- reference

// The definitions evaluated in double with libm's atan, atan2 and cosines,
// the hillshade in its angular form.
double reference_metric(std::uint32_t metric, const std::array<double, 9>& w, const Options& o) {
    const auto [a, b, c, d, e, f, g, h, i] = w;
    const double xs = o.xs, ys = o.ys;
    double p = ((c + 2 * f + i) - (a + 2 * d + g)) / (8 * xs);
    double q = ((g + 2 * h + i) - (a + 2 * b + c)) / (8 * ys);
    if (o.zevenbergen) {
        p = (f - d) / (2 * xs);
        q = (h - b) / (2 * ys);
    }
    const double slope = std::atan(std::hypot(p, q));
    double theta = std::atan2(-q, p);
    if (theta < 0) theta += 2 * kPi;
    const double r = ((a + c + d + f + g + i) / 2 - (b + e + h)) / (3 * xs * xs);
    const double s = (c - a + g - i) / (4 * xs * ys);
    const double t = ((a + b + c + g + h + i) / 2 - (d + e + f)) / (3 * ys * ys);
    const double pp = (c + f + i - a - d - g) / (6 * xs);
    const double qq = (g + h + i - a - b - c) / (6 * ys);
    const double gg = pp * pp + qq * qq;
    switch (metric) {
        case kTerrainSlope:
            if (o.unit == kTerrainDegrees) return degrees(slope);
            if (o.unit == kTerrainPercent) return 100 * std::tan(slope);
            return slope;
        case kTerrainAspect: {
            if (slope < 1e-6) return -9999;
            const double aspect = 90 - degrees(theta);
            return aspect < 0 ? aspect + 360 : aspect;
        }
        case kTerrainHillshade: {
            const double zenith = kPi / 2 - radians(o.altitude);
            const double beta = 3 * kPi / 2 - radians(o.azimuth);
            const double lit = 255 * (std::cos(zenith) * std::cos(slope) +
                                      std::sin(zenith) * std::sin(slope) * std::cos(beta - theta));
            return lit < 0 ? 0 : lit;
        }
        case kTerrainTri: {
            double sum = 0;
            for (double v : w) sum += (v - e) * (v - e);
            return std::sqrt(sum);
        }
        case kTerrainTpi:
            return e - (a + b + c + d + f + g + h + i) / 8;
        case kTerrainRoughness: {
            double lo = w[0], hi = w[0];
            for (double v : w) lo = std::min(lo, v), hi = std::max(hi, v);
            return hi - lo;
        }
        // Zevenbergen-Thorne's D, E, F, G, H have y northwards: D = r, E = t,
        // F = s, G = P, H = -Q. Plan curvature is reported with the opposite
        // sign to their formula: positive on laterally convex ground.
        case kTerrainProfileCurvature: {
            const double zg = pp, zh = -qq;
            return gg <= 1e-10
                       ? 0
                       : -2 * (r * zg * zg + t * zh * zh + s * zg * zh) / (zg * zg + zh * zh);
        }
        case kTerrainPlanCurvature: {
            const double zg = pp, zh = -qq;
            return gg <= 1e-10
                       ? 0
                       : -2 * (r * zh * zh + t * zg * zg - s * zg * zh) / (zg * zg + zh * zh);
        }
        default:
            return 2 * (r + t);
    }
}

// Tolerance of a float result against the double reference.
double tolerance(std::uint32_t metric, double expected) {
    switch (metric) {
        case kTerrainSlope:
        case kTerrainAspect:
            return 2e-3;  // degrees; radians and percent are well inside too
        case kTerrainHillshade:
            return 2e-2;
        case kTerrainTri:
        case kTerrainTpi:
        case kTerrainRoughness:
            return 1e-5 * (1 + std::fabs(expected));
        default:  // the curvatures divide by P^2 + Q^2
            return 1e-4 * (1 + std::fabs(expected));
    }
}

TEST(TerrainReference, rough_chunks_of_many_shapes) {
    struct Shape {
        int width, input_height, output_height;
    };
    // Single columns, the SIMD widths and their neighbours, a long ragged row,
    // and buffers short of their lower halo rows.
    const std::vector<Shape> shapes = {{1, 3, 1},  {2, 4, 2},  {3, 5, 3}, {4, 3, 1},
                                       {5, 6, 4},  {8, 3, 1},  {9, 4, 2}, {17, 5, 3},
                                       {37, 6, 4}, {70, 5, 4}, {6, 4, 4}};
    std::vector<Options> settings;
    for (const int unit : {kTerrainDegrees, kTerrainRadians, kTerrainPercent}) {
        for (const bool zt : {false, true}) {
            Options o = with(kTerrainSlope, unit);
            o.metrics = kEveryMetric;
            o.zevenbergen = zt;
            o.xs = zt ? 2.0f : 1.0f;
            o.ys = zt ? 0.5f : 3.0f;
            o.azimuth = zt ? 100.0 : 315.0;
            o.altitude = zt ? 30.0 : 45.0;
            settings.push_back(o);
        }
    }
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> height(0.0f, 20.0f);
    for (const Shape& shape : shapes) {
        Chunk chunk{shape.width, shape.input_height, shape.width, shape.output_height, {}};
        for (int j = 0; j < shape.width * shape.input_height; ++j)
            chunk.values.push_back(height(random));
        const auto at = [&](int row, int col) {
            row = std::min(row, shape.input_height - 1);
            col = std::max(0, std::min(col, shape.width - 1));
            return double(chunk.values[std::size_t(row) * shape.width + col]);
        };
        for (const Options& o : settings) {
            const auto planes = run(chunk, o);
            for (int y = 0; y < shape.output_height; ++y) {
                for (int x = 0; x < shape.width; ++x) {
                    std::array<double, 9> w{};
                    for (int dy = 0; dy < 3; ++dy)
                        for (int dx = 0; dx < 3; ++dx) w[dy * 3 + dx] = at(y + dy, x + dx - 1);
                    for (std::size_t k = 0; k < kEveryMetric.size(); ++k) {
                        const std::uint32_t bit = kEveryMetric[k];
                        const double expected = reference_metric(bit, w, o);
                        double value = planes[k][std::size_t(y) * shape.width + x];
                        // Aspects either side of north are close.
                        if (bit == kTerrainAspect && std::fabs(value - expected) > 180)
                            value += value < expected ? 360 : -360;
                        ASSERT_NEAR(value, expected, tolerance(bit, expected))
                            << "metric " << bit << ", unit " << o.unit << ", zevenbergen "
                            << o.zevenbergen << ", " << shape.width << " x " << shape.output_height
                            << ", pixel " << x << ", " << y;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace pf
