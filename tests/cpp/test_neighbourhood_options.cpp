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

// The message of the std::invalid_argument `call` throws (Python's ValueError).
std::string error_of(const std::function<void()>& call) {
    // The handler for std::invalid_argument has to stand before the one for its base
    // std::exception, or the base would take both. An exception of another standard type comes
    // back with a prefix, so a comparison with the expected message fails even when the text is
    // the same.
    try {
        call();
    } catch (const std::invalid_argument& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("<not invalid_argument> ") + error.what();
    }
    return "<no error>";
}

// Follows one full set of options into the parsed struct, then checks refusals. Names are compared
// with case, and radius 0 is the lowest value accepted.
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
    // "Mean" and "Circle" differ from accepted names only in their capital, so a comparison that
    // ignored case would fail here. Radius -1 is the first value below the accepted range.
    const std::vector<Case> cases = {
        {"Mean", "square", 1,
         "Unknown focal stat: Mean (stats: mean, sum, min, max, std, variance, median, range)"},
        // The statistic is checked before the shape.
        {"mode", "disk", 1,
         "Unknown focal stat: mode (stats: mean, sum, min, max, std, variance, median, range)"},
        {"mean", "Circle", 1, "Unknown focal shape: Circle (shapes: square, circle)"},
        {"mean", "square", -1, "Invalid focal radius: -1 (it must be 0 or more)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { parse_focal_options(c.stat, c.radius, c.shape, true); }),
                  c.message);
}

// Covers the two things the parser derives: the codes and band names in the caller's order, and
// the ground size of a cell in metres, taken from the dataset's grid and CRS.
TEST(TerrainOptions, metrics_keep_their_order_and_cells_are_metres) {
    const DatasetInfo utm = fixtures::utm_grid(1);  // 30 m pixels
    struct Case {
        std::vector<std::string> metrics;
        std::vector<std::uint32_t> codes;
        std::vector<std::string> band_names;
    };
    // An empty list stands for slope alone. The pair aspect, slope reverses the order in which the
    // error message lists them, so codes sorted into a fixed order would fail.
    const std::vector<Case> cases = {
        {{}, {kTerrainSlope}, {"slope"}},
        {{"aspect", "slope"}, {kTerrainAspect, kTerrainSlope}, {"aspect", "slope"}},
        {{"total_curv", "tri", "hillshade"},
         {kTerrainTotalCurvature, kTerrainTri, kTerrainHillshade},
         {"total_curv", "tri", "hillshade"}},
        {{"plan_curv", "prof_curv", "roughness", "tpi"},
         {kTerrainPlanCurvature, kTerrainProfileCurvature, kTerrainRoughness, kTerrainTpi},
         {"plan_curv", "prof_curv", "roughness", "tpi"}},
    };
    for (const Case& c : cases) {
        // A new struct for each case, so codes left by the previous one cannot pass for this
        // one's.
        TerrainParams params;
        parse_terrain_options(params, c.metrics, "degrees", 315, 45, "horn", utm);
        EXPECT_EQ(params.metric_codes, c.codes);
        EXPECT_EQ(terrain_band_names(params), c.band_names);
        EXPECT_FLOAT_EQ(params.cell_size_x, 30.0f);
        EXPECT_FLOAT_EQ(params.cell_size_y, 30.0f);
    }

    // Square pixels of 0.001 degree around latitude 60: a column step is half a
    // row step on the ground.
    DatasetInfo geographic;
    // The centre row fixes the latitude: 60.05 - 50 x 0.001 = 60.0 degrees. Moving the origin or
    // the height alone would change the expected column step.
    geographic.width = 100;
    geographic.height = 100;
    const double gt[6] = {10.0, 0.001, 0, 60.05, 0, -0.001};
    std::copy(gt, gt + 6, geographic.geotransform);
    geographic.projection_wkt = fixtures::wkt_of_epsg(4326);
    TerrainParams params;
    parse_terrain_options(params, {}, "degrees", 315, 45, "horn", geographic);
    // With 111320 m to a degree, a row step is 0.001 x 111320 = 111.32 m. It is positive although
    // the geotransform's row step is negative. A column step shrinks by cos 60 = 0.5, to 55.66 m.
    EXPECT_NEAR(params.cell_size_y, 111.32f, 1e-3);
    EXPECT_NEAR(params.cell_size_x, 111.32 * std::cos(60.0 * M_PI / 180.0), 1e-3);
}

TEST(TerrainOptions, units_and_methods_are_named_exactly) {
    const DatasetInfo utm = fixtures::utm_grid(1);
    struct Case {
        std::string unit, method;
        std::int32_t unit_code;
        bool zevenbergen;
    };
    // Each row varies the unit and the method together. The lookup terrain_unit_code must give the
    // same code for a name as the parser stores, since both are called on it.
    for (const Case& c : {Case{"degrees", "horn", kTerrainDegrees, false},
                          Case{"radians", "zevenbergen", kTerrainRadians, true},
                          Case{"percent", "horn", kTerrainPercent, false}}) {
        TerrainParams params;
        parse_terrain_options(params, {"slope"}, c.unit, 315, 45, c.method, utm);
        EXPECT_EQ(params.unit_code, c.unit_code) << c.unit;
        EXPECT_EQ(params.zevenbergen, c.zevenbergen) << c.method;
        EXPECT_EQ(terrain_unit_code(c.unit), c.unit_code) << c.unit;
    }
}

TEST(TerrainOptions, unknown_and_repeated_names_are_refused) {
    const DatasetInfo utm = fixtures::utm_grid(1);
    // The list of metrics ends every unknown-metric message, so a metric added to the parser's
    // message has to be added here too.
    const std::string metrics =
        "(metrics: slope, aspect, hillshade, tri, tpi, roughness, prof_curv, plan_curv, "
        "total_curv)";
    struct Case {
        std::vector<std::string> metrics;
        std::string unit, method, message;
    };
    // The repeated slope has tpi between its two places, so comparing neighbours alone would miss
    // it. An empty method is refused like a misspelt one, which leaves two spaces in its message.
    const std::vector<Case> cases = {
        {{"slope", "Aspect"}, "degrees", "horn", "Unknown terrain metric: Aspect " + metrics},
        {{"curvature"}, "degrees", "horn", "Unknown terrain metric: curvature " + metrics},
        {{"slope", "tpi", "slope"},
         "degrees",
         "horn",
         "Duplicate terrain metric: slope (each metric may be listed once)"},
        {{"slope"},
         "percnt",
         "horn",
         "Unknown terrain unit: percnt (units: degrees, radians, percent)"},
        {{"slope"},
         "Percent",
         "horn",
         "Unknown terrain unit: Percent (units: degrees, radians, percent)"},
        {{"slope"},
         "degrees",
         "zevenberg",
         "Unknown terrain method: zevenberg (methods: horn, zevenbergen)"},
        {{"slope"}, "degrees", "", "Unknown terrain method:  (methods: horn, zevenbergen)"},
        // Metrics are checked before the unit and the unit before the method.
        {{"ridge"}, "percnt", "zevenberg", "Unknown terrain metric: ridge " + metrics},
        {{"slope"},
         "percnt",
         "zevenberg",
         "Unknown terrain unit: percnt (units: degrees, radians, percent)"},
    };
    for (const Case& c : cases) {
        TerrainParams params;
        // A marker the parser would overwrite if it stored the metrics before all its checks had
        // passed. It matters most for the bad unit and bad method rows, where the metrics
        // themselves are valid.
        params.metrics = {"kept"};
        EXPECT_EQ(error_of([&] {
                      parse_terrain_options(params, c.metrics, c.unit, 315, 45, c.method, utm);
                  }),
                  c.message);
        EXPECT_EQ(params.metrics, std::vector<std::string>{"kept"}) << "left as it was";
    }
    EXPECT_EQ(error_of([] { terrain_unit_code("deg"); }),
              "Unknown terrain unit: deg (units: degrees, radians, percent)");
}

// Covers the derived fields first, then both ends of each accepted range, then the refusals just
// outside them.
TEST(GlcmOptions, windows_are_odd_and_levels_fit_the_matrix) {
    // No features means all 18, and averaging over directions leaves one band for each. A value
    // range of 0 to 0 is accepted.
    const GlcmParams defaults = parse_glcm_options({}, 11, 32, "average", false, 0, 0);
    EXPECT_EQ(defaults.features.size(), 18u);
    EXPECT_EQ(defaults.output_bands, 18);
    // An even window is raised to the next odd size, 10 to 11, rather than refused. Separate
    // directions give four bands a feature, so one feature makes 4 bands.
    const GlcmParams even = parse_glcm_options({"entropy"}, 10, 8, "separate", true, 1, 5);
    EXPECT_EQ(even.window, 11);
    EXPECT_FALSE(even.average);
    EXPECT_EQ(even.output_bands, 4);
    EXPECT_TRUE(even.log_scale);
    // Window 1 and 2 levels are the smallest accepted values; 18 features x 4 directions = 72
    // bands.
    EXPECT_EQ(parse_glcm_options({}, 1, 2, "separate", false, 0, 0).output_bands, 72);
    EXPECT_EQ(parse_glcm_options({}, 3, 128, "average", false, 0, 0).levels, 128);
    const std::string features =
        "(features: asm, contrast, correlation, variance, homogeneity, sum_average, "
        "sum_variance, sum_entropy, entropy, diff_variance, diff_entropy, dissimilarity, "
        "autocorrelation, max_probability, cluster_shade, cluster_prominence, imc1, imc2)";
    struct Case {
        std::vector<std::string> features;
        int window, levels;
        std::string mode, message;
    };
    // The bad values sit directly beside the accepted ones: window 0 under 1, levels 1 under 2 and
    // 129 over 128. An empty mode is an unknown name, unlike an empty feature list, which selects
    // everything.
    const std::vector<Case> cases = {
        {{"contrast", "Entropy"}, 11, 32, "average", "Unknown GLCM feature: Entropy " + features},
        {{"contrast", "entropy", "contrast"},
         11,
         32,
         "average",
         "Duplicate GLCM feature: contrast (each feature may be listed once)"},
        {{},
         11,
         32,
         "Separate",
         "Unknown texture direction mode: Separate (modes: average, separate)"},
        {{}, 11, 32, "", "Unknown texture direction mode:  (modes: average, separate)"},
        {{}, 0, 32, "average", "Invalid texture window: 0 (it must be 1 or more)"},
        {{}, -3, 32, "average", "Invalid texture window: -3 (it must be 1 or more)"},
        {{}, 11, 1, "average", "Invalid texture levels: 1 (they must be 2 to 128)"},
        {{}, 11, 129, "average", "Invalid texture levels: 129 (they must be 2 to 128)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] {
                      parse_glcm_options(c.features, c.window, c.levels, c.mode, false, 0, 0);
                  }),
                  c.message);
}

// Numbers that would turn every output pixel into NaN, and windows whose pair
// counts would wrap, are refused by name.
TEST(NeighbourhoodOptions, non_finite_angles_and_ranges_and_oversized_windows_are_refused) {
    const DatasetInfo utm = fixtures::utm_grid(1);
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Shared by all the shade calls, which hold it by reference, so it has to outlive the table of
    // cases.
    TerrainParams terrain;
    // Returns a call to be run later by error_of. The angles are captured by value because they
    // are parameters of this lambda and end when it returns; a reference to them would dangle.
    const auto shade = [&](double azimuth, double altitude) {
        return [&terrain, &utm, azimuth, altitude] {
            parse_terrain_options(terrain, {"hillshade"}, "degrees", azimuth, altitude, "horn",
                                  utm);
        };
    };
    const auto texture = [](int window, double lo, double hi) {
        return [=] { parse_glcm_options({}, window, 32, "average", false, lo, hi); };
    };
    // The window limit follows from the pair count: 2 x 32767^2 = 2147352578 is below 2^31, while
    // 2 x 32768^2 is exactly 2^31, one more than a signed 32-bit integer holds.
    const std::vector<Case> cases = {
        {shade(nan, 45), "Invalid terrain sun_azimuth: nan (it must be finite)"},
        {shade(315, nan), "Invalid terrain sun_altitude: nan (it must be finite)"},
        {shade(-inf, 45), "Invalid terrain sun_azimuth: -inf (it must be finite)"},
        {texture(11, nan, 5), "Invalid texture val_min: nan (it must be finite)"},
        {texture(11, 0, nan), "Invalid texture val_max: nan (it must be finite)"},
        {texture(11, 0, inf), "Invalid texture val_max: inf (it must be finite)"},
        {texture(100000, 0, 0),
         "Invalid texture window: 100000 (at most 32767: a window's 2 x window^2 pairs are "
         "counted in 32 bits)"},
        {texture(32768, 0, 0),
         "Invalid texture window: 32768 (at most 32767: a window's 2 x window^2 pairs are "
         "counted in 32 bits)"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.message);
    // The edges of what is accepted.
    EXPECT_EQ(parse_glcm_options({}, 32767, 32, "average", false, -1e30, 1e30).window, 32767);
    // Only finiteness is asked of the angles: two full turns backwards is accepted, and the value
    // is stored as given rather than wrapped into 0 to 360.
    parse_terrain_options(terrain, {"hillshade"}, "degrees", -720, 90, "horn", utm);
    EXPECT_EQ(terrain.sun_azimuth, -720);
}

// Ties together three views of one choice that must agree: the number of output bands, the indices
// into the full feature list, and the band names.
TEST(GlcmOptions, features_choose_and_order_the_bands) {
    struct Case {
        std::vector<std::string> features;
        std::string mode;
        std::vector<int> indices;
        std::vector<std::string> band_names;
    };
    // Indices are places in the full list, so diff_variance is 9 and contrast 1 whatever order
    // they are asked in. With separate directions the features vary fastest: both bands of one
    // direction come before the next direction starts, 2 x 4 = 8 names.
    const std::vector<Case> cases = {
        {{"diff_variance", "contrast"}, "average", {9, 1}, {"diff_variance", "contrast"}},
        {{"imc2", "asm"},
         "separate",
         {17, 0},
         {"imc2_dx1_dy0", "asm_dx1_dy0", "imc2_dx1_dy1", "asm_dx1_dy1", "imc2_dx0_dy1",
          "asm_dx0_dy1", "imc2_dx-1_dy1", "asm_dx-1_dy1"}},
    };
    for (const Case& c : cases) {
        const GlcmParams params = parse_glcm_options(c.features, 5, 8, c.mode, false, 0, 0);
        EXPECT_EQ(params.output_bands, int(c.band_names.size()));
        EXPECT_EQ(glcm_feature_indices(params), c.indices);
        EXPECT_EQ(texture_band_names(params), c.band_names);
    }
    // No features: all eighteen in their documented order, or 72 bands.
    const GlcmParams all = parse_glcm_options({}, 5, 8, "average", false, 0, 0);
    std::vector<std::string> names(std::begin(kGlcmFeatureNames), std::end(kGlcmFeatureNames));
    EXPECT_EQ(texture_band_names(all), names);
    const std::vector<std::string> separate =
        texture_band_names(parse_glcm_options({}, 5, 8, "separate", false, 0, 0));
    // Stops the test on a wrong size, because the lines below index up to element 71.
    ASSERT_EQ(separate.size(), 72u);
    EXPECT_EQ(separate[0], "asm_dx1_dy0");
    // Band = 18 x direction + feature, so 18 + 9 is feature 9 of the second direction, and 71 = 3
    // x 18 + 17 is the last feature of the fourth.
    EXPECT_EQ(separate[18 + 9], "diff_variance_dx1_dy1");
    EXPECT_EQ(separate[71], "imc2_dx-1_dy1");
}

}  // namespace
}  // namespace pf
