// Validation of focal, terrain and texture options at call time.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "neighbourhood/focal_options.hpp"
#include "neighbourhood/glcm_options.hpp"
#include "neighbourhood/terrain_options.hpp"
#include "utm_grid.hpp"

namespace pf {
namespace {

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no error>";
}

TEST(FocalOptions, names_are_exact_and_the_radius_not_negative) {
    const FocalParams circle = parse_focal_options("median", 3, "circle", false);
    EXPECT_EQ(circle.stat, kFocalMedian);
    EXPECT_EQ(circle.radius, 3);
    EXPECT_EQ(circle.shape, kFocalCircle);
    EXPECT_FALSE(circle.clamp_border);
    EXPECT_EQ(parse_focal_options("range", 0, "square", true).stat, kFocalRange);
    struct Case {
        std::string stat, shape;
        int radius;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"Mean", "square", 1, "Unknown focal stat: Mean"},
        // The statistic is checked before the shape.
        {"mode", "disk", 1, "Unknown focal stat: mode"},
        {"mean", "Circle", 1, "Unknown focal shape: Circle"},
        {"mean", "square", -1, "Invalid focal radius: -1 (it must be 0 or more)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { parse_focal_options(c.stat, c.radius, c.shape, true); }),
                  c.message);
}

TEST(TerrainOptions, metrics_count_once_in_bit_order_and_cells_are_metres) {
    const DatasetInfo utm = fixtures::utm_grid(1);  // 30 m pixels
    struct Case {
        std::vector<std::string> metrics;
        std::uint32_t mask;
        int count;
    };
    const std::vector<Case> cases = {
        {{}, kTerrainSlope, 1},
        {{"aspect", "slope"}, kTerrainSlope | kTerrainAspect, 2},
        {{"slope", "slope"}, kTerrainSlope, 1},
        {{"total_curv", "tri", "hillshade"},
         kTerrainTotalCurvature | kTerrainTri | kTerrainHillshade,
         3},
    };
    for (const Case& c : cases) {
        TerrainParams params;
        parse_terrain_options(params, c.metrics, "degrees", 315, 45, "horn", utm);
        EXPECT_EQ(params.metric_mask, c.mask);
        EXPECT_EQ(params.metric_count, c.count);
        EXPECT_FLOAT_EQ(params.cell_size_x, 30.0f);
        EXPECT_FLOAT_EQ(params.cell_size_y, 30.0f);
    }
    TerrainParams params;
    EXPECT_EQ(
        error_of([&] {
            parse_terrain_options(params, {"slope", "Aspect"}, "degrees", 315, 45, "horn", utm);
        }),
        "Unknown terrain metric: Aspect");

    // Square pixels of 0.001 degree around latitude 60: a column step is half a
    // row step on the ground.
    DatasetInfo geographic;
    geographic.width = 100;
    geographic.height = 100;
    const double gt[6] = {10.0, 0.001, 0, 60.05, 0, -0.001};
    std::copy(gt, gt + 6, geographic.geotransform);
    geographic.projection_wkt = fixtures::wkt_of_epsg(4326);
    parse_terrain_options(params, {}, "degrees", 315, 45, "horn", geographic);
    EXPECT_NEAR(params.cell_size_y, 111.32f, 1e-3);
    EXPECT_NEAR(params.cell_size_x, 111.32 * std::cos(60.0 * M_PI / 180.0), 1e-3);

    EXPECT_EQ(terrain_unit_code("radians"), kTerrainRadians);
    EXPECT_EQ(terrain_unit_code("percent"), kTerrainPercent);
    EXPECT_EQ(terrain_unit_code("Percent"), kTerrainDegrees);  // names only select a variant
}

TEST(GlcmOptions, windows_are_odd_and_levels_fit_the_matrix) {
    const GlcmParams defaults = parse_glcm_options({}, 11, 32, "average", false, 0, 0);
    EXPECT_EQ(defaults.features.size(), 18u);
    EXPECT_EQ(defaults.output_bands, 18);
    const GlcmParams even = parse_glcm_options({"entropy"}, 10, 8, "separate", true, 1, 5);
    EXPECT_EQ(even.window, 11);
    EXPECT_FALSE(even.average);
    EXPECT_EQ(even.output_bands, 72);
    EXPECT_TRUE(even.log_scale);
    EXPECT_EQ(parse_glcm_options({}, 1, 2, "Separate", false, 0, 0).output_bands, 18);
    EXPECT_EQ(parse_glcm_options({}, 3, 128, "", false, 0, 0).levels, 128);
    struct Case {
        std::vector<std::string> features;
        int window, levels;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"contrast", "Entropy"}, 11, 32, "Unknown GLCM feature: Entropy"},
        {{}, 0, 32, "Invalid texture window: 0 (it must be 1 or more)"},
        {{}, -3, 32, "Invalid texture window: -3 (it must be 1 or more)"},
        {{}, 11, 1, "Invalid texture levels: 1 (they must be 2 to 128)"},
        {{}, 11, 129, "Invalid texture levels: 129 (they must be 2 to 128)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] {
                      parse_glcm_options(c.features, c.window, c.levels, "average", false, 0, 0);
                  }),
                  c.message);
}

}  // namespace
}  // namespace pf
