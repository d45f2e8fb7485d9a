// Target grids and the output-to-source coordinate machinery.
#include <cpl_conv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/device.hpp"
#include "utm_grid.hpp"
#include "warp/reprojection_planning.hpp"
#include "warp/warp_math.hpp"

using namespace pf;

namespace {

// 200 x 100 UTM 33N pixels of 30 m.
DatasetInfo utm_source() { return fixtures::utm_grid(3); }

// Gives the message of a std::runtime_error, or an empty string when the grid is made. A
// std::invalid_argument is a logic_error, so it passes through here and fails the test; refusals
// of that type go through the `refusal` lambda further down.
std::string error_of(const DatasetInfo& source, const ReprojectParams& params) {
    try {
        compute_reprojected_grid(source, params);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The plain case the others build on: with no resolution, no extent and no change of CRS, the
// derived grid must be the source's own.
TEST(ReprojectedGrid, same_crs_keeps_bounds_and_pixel_count) {
    ReprojectParams params;
    params.target_crs = "EPSG:32633";
    const DatasetInfo grid = compute_reprojected_grid(utm_source(), params);
    EXPECT_EQ(grid.width, 200);
    EXPECT_EQ(grid.height, 100);
    const double want[6] = {500000, 30, 0, 4650000, 0, -30};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(grid.geotransform[i], want[i], 1e-6) << i;
    EXPECT_EQ(grid.band_count, 3);
    EXPECT_EQ(grid.data_type, 6);
    EXPECT_TRUE(grid.tiled);
    EXPECT_EQ(grid.block_width, 512);
    EXPECT_EQ(grid.compression, "NONE");
}

// Rules for choosing the pixel size. Given resolutions count only when both are positive;
// otherwise both are derived. An extent replaces the derived bounds, and the size in pixels is
// rounded to the nearest whole number, with at least one.
TEST(ReprojectedGrid, resolution_and_extent_rules) {
    struct Case {
        const char* name;
        double res_x, res_y;
        bool extent;
        double te[4];
        int width, height;
        double want_res_x, want_res_y;
    };
    // Halves round up: 25 / 10 = 2.5 gives 3 columns and 35 / 10 = 3.5 gives 4 rows. For the 1 m
    // extent, 1 / 10 = 0.1 would round to 0, so the size is raised to 1. The extents are listed as
    // x min, y min, x max, y max.
    const Case cases[] = {
        {"derived", 0, 0, false, {}, 200, 100, 30, 30},
        {"res_x alone is ignored", 60, 0, false, {}, 200, 100, 30, 30},
        {"negative resolution derives both", -60, 60, false, {}, 200, 100, 30, 30},
        {"explicit resolution", 60, 60, false, {}, 100, 50, 60, 60},
        // 6000 / 45 = 133.3 and 3000 / 45 = 66.7 pixels over the derived extent.
        {"resolution alone keeps the derived extent", 45, 45, false, {}, 133, 67, 45, 45},
        {"extent with resolution, halves up",
         10,
         10,
         true,
         {500000, 4640000, 500025, 4640035},
         3,
         4,
         10,
         10},
        {"extent narrower than a pixel",
         10,
         10,
         true,
         {500000, 4640000, 500001, 4640001},
         1,
         1,
         10,
         10},
        // The source's 30 m pixels give 95 / 30 = 3.2 and 50 / 30 = 1.7 pixels,
        // so 3 x 2 pixels stretched over the extent.
        {"extent alone: the source's pixel size, stretched to fit",
         0,
         0,
         true,
         {500000, 4640000, 500095, 4640050},
         3,
         2,
         95.0 / 3,
         25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReprojectParams params;
        params.target_crs = "EPSG:32633";
        params.res_x = c.res_x;
        params.res_y = c.res_y;
        params.has_extent = c.extent;
        params.te_xmin = c.te[0];
        params.te_ymin = c.te[1];
        params.te_xmax = c.te[2];
        params.te_ymax = c.te[3];
        const DatasetInfo grid = compute_reprojected_grid(utm_source(), params);
        EXPECT_EQ(grid.width, c.width);
        EXPECT_EQ(grid.height, c.height);
        // With an extent alone the pixels need not stay square: 95 / 3 = 31.67 m across and 50 / 2
        // = 25 m down. With a resolution given, the pixel size stays exact and the covered area
        // gives way.
        EXPECT_NEAR(grid.geotransform[1], c.want_res_x, 1e-6);
        EXPECT_NEAR(grid.geotransform[5], -c.want_res_y, 1e-6);
        // The top-left corner is held exactly, so rounding shows at the right and bottom edges: 3
        // columns of 10 m cover 30 m of a 25 m wide extent.
        if (c.extent) {
            EXPECT_EQ(grid.geotransform[0], c.te[0]);
            EXPECT_EQ(grid.geotransform[3], c.te[3]);
        }
    }
}

// Checks the derived grid from both sides: large enough to hold the whole outline, and not a full
// pixel larger on any side. A grid built from the four corners alone would cut off the bowed
// edges.
TEST(ReprojectedGrid, default_grid_holds_the_curved_footprint_in_square_pixels) {
    // 600 km x 300 km of UTM 33N across the zone's meridian: in geographic and
    // Mercator coordinates its edges bow out between the corners.
    DatasetInfo source = fixtures::utm_grid(1);
    // Eastings run from 200000 to 800000, centred on 500000, the zone's central meridian.
    // Northings run from 5300000 down to 5000000.
    const double gt[6] = {200000, 3000, 0, 5300000, 0, -3000};
    std::copy(gt, gt + 6, source.geotransform);
    for (const char* crs : {"EPSG:4326", "EPSG:3857"}) {
        SCOPED_TRACE(crs);
        ReprojectParams params;
        params.target_crs = crs;
        const DatasetInfo grid = compute_reprojected_grid(source, params);
        const double* g = grid.geotransform;
        EXPECT_DOUBLE_EQ(g[1], -g[5]);
        const double x_min = g[0], x_max = g[0] + g[1] * grid.width;
        const double y_max = g[3], y_min = g[3] + g[5] * grid.height;
        // Every point of the source's outline, 100 to an edge, lies on the grid,
        // and the outline reaches the grid's last pixel on every side.
        OGRSpatialReference from, to;
        from.importFromEPSG(32633);
        to.SetFromUserInput(crs);
        // Forces x to be longitude for EPSG:4326. By the authority's own axis order GDAL would
        // return latitude first, and x and y would be compared with the wrong bounds.
        from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        // An independent transformation made straight from the library, so the expected outline
        // does not come from the code under test. The deleter releases it even when an assertion
        // leaves the test early.
        std::unique_ptr<OGRCoordinateTransformation, WarpTransform::Destroy> forward(
            OGRCreateCoordinateTransformation(&from, &to));
        std::vector<double> x, y;
        for (int k = 0; k <= 100; ++k) {
            const double f = k / 100.0;
            // One point on each edge for each k, in the order top, right, bottom, left. That makes
            // 101 x 4 = 404 points, with every corner met twice.
            const double px[4] = {f * 200, 200, (1 - f) * 200, 0};
            const double py[4] = {0, f * 100, 100, (1 - f) * 100};
            for (int e = 0; e < 4; ++e) {
                x.push_back(gt[0] + px[e] * gt[1]);
                y.push_back(gt[3] + py[e] * gt[5]);
            }
        }
        // Works in place: x and y hold source coordinates before the call and target coordinates
        // after it. The test stops if it reports failure, as the bounds would then mean nothing.
        ASSERT_TRUE(forward->Transform(int(x.size()), x.data(), y.data()));
        // A billionth of a pixel, for rounding in the transformation only.
        const double slack = 1e-9 * g[1];
        EXPECT_GE(*std::min_element(x.begin(), x.end()), x_min - slack);
        EXPECT_LE(*std::max_element(x.begin(), x.end()), x_max + slack);
        EXPECT_GE(*std::min_element(y.begin(), y.end()), y_min - slack);
        EXPECT_LE(*std::max_element(y.begin(), y.end()), y_max + slack);
        // The tightness half of the check: on each side the outline comes within one pixel of the
        // grid's edge.
        EXPECT_LT(*std::min_element(x.begin(), x.end()), x_min + g[1]);
        EXPECT_GT(*std::max_element(x.begin(), x.end()), x_max - g[1]);
        EXPECT_LT(*std::min_element(y.begin(), y.end()), y_min + g[1]);
        EXPECT_GT(*std::max_element(y.begin(), y.end()), y_max - g[1]);
    }
}

// Names must match exactly. A capital, an empty string and a trailing space are all refused, so
// nothing is trimmed, folded or defaulted.
TEST(Resampling, names_are_parsed_and_unknown_ones_refused) {
    const std::pair<const char*, std::int32_t> known[] = {{"nearest", kResampleNearest},
                                                          {"bilinear", kResampleBilinear},
                                                          {"cubic", kResampleCubic},
                                                          {"average", kResampleAverage}};
    for (const auto& [name, code] : known) EXPECT_EQ(parse_resampling(name), code) << name;
    for (const char* name : {"Nearest", "", "lanczos", "bilinear "}) {
        SCOPED_TRACE(name);
        try {
            parse_resampling(name);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown resampling: " + std::string(name) +
                                                 " (resamplings: nearest, bilinear, cubic, "
                                                 "average)");
        }
    }
}

// Three failures at different stages: a target that cannot be read, a source without a CRS when
// the grid is made, and the same source when the warp's own transformation is made.
TEST(ReprojectedGrid, errors_are_reported_before_any_pixel) {
    ReprojectParams bad;
    bad.target_crs = "EPSG:0";
    EXPECT_EQ(error_of(utm_source(), bad), "Invalid target CRS: EPSG:0");

    DatasetInfo no_crs = utm_source();
    no_crs.projection_wkt.clear();
    ReprojectParams good;
    good.target_crs = "EPSG:4326";
    EXPECT_EQ(error_of(no_crs, good), "Cannot create forward coordinate transformation.");

    // Made from the intact source, so the missing CRS of no_crs is the only thing that can fail in
    // the call below.
    DatasetInfo output = compute_reprojected_grid(utm_source(), good);
    // The inner handler checks the text and throws again, so that EXPECT_THROW still sees the
    // exception and its type.
    EXPECT_THROW(
        {
            try {
                create_warp_transform(no_crs, output);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cannot create coordinate transformation for warp.");
                throw;
            }
        },
        std::runtime_error);
}

// A CRS without a map plane (geocentric X/Y/Z, a vertical datum) cannot hold a
// raster grid: refused by name (ValueError) rather than warped to all nodata.
TEST(ReprojectedGrid, crs_without_a_map_plane_is_refused) {
    // Catches std::invalid_argument alone, so a refusal raised as a runtime_error would escape and
    // fail the test. The type matters because it decides which Python exception the caller sees.
    const auto refusal = [](const DatasetInfo& source, const std::string& target) {
        ReprojectParams params;
        params.target_crs = target;
        try {
            compute_reprojected_grid(source, params);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("<accepted>");
    };
    const DatasetInfo utm = utm_source();
    EXPECT_EQ(refusal(utm, "EPSG:4978"),
              "Cannot reproject to EPSG:4978: it is a geocentric CRS; give a projected or "
              "geographic one");
    EXPECT_EQ(refusal(utm, "EPSG:5773"),
              "Cannot reproject to EPSG:5773: it is a vertical CRS; give a projected or "
              "geographic one");
    // Controls: a geographic and a projected target are accepted, so the check does not simply
    // refuse every change of CRS.
    EXPECT_EQ(refusal(utm, "EPSG:4326"), "<accepted>");
    EXPECT_EQ(refusal(utm, "EPSG:3857"), "<accepted>");

    // The same rule seen from the other side: here the source has no map plane and the target is
    // an ordinary one.
    DatasetInfo geocentric = utm;
    OGRSpatialReference ecef;
    ASSERT_EQ(ecef.importFromEPSG(4978), OGRERR_NONE);
    char* wkt = nullptr;
    // The library allocates the text and the caller has to release it with CPLFree, after the
    // string has taken its copy.
    ecef.exportToWkt(&wkt);
    geocentric.projection_wkt = wkt;
    CPLFree(wkt);
    const std::string source_refusal = refusal(geocentric, "EPSG:4326");
    // rfind from position 0 matches only at the very start, so this is a prefix test. The end of
    // the message is left open, and the whole text is printed on failure.
    EXPECT_EQ(
        source_refusal.rfind("Cannot reproject a raster whose CRS is geocentric (WGS 84): ", 0), 0u)
        << source_refusal;
}

TEST(WarpTransform, identity_crs_maps_output_pixels_onto_source_pixels) {
    // Output grid: same CRS, origin shifted by (+60 m, -90 m) and 2x finer pixels,
    // so output (px, py) lands on source (2 + px / 2, 3 + py / 2).
    DatasetInfo output = utm_source();
    // The shift is 60 / 30 = 2 source columns and (4650000 - 4649910) / 30 = 3 source rows; 15 m
    // pixels advance half a source pixel each.
    const double gt[6] = {500060, 15, 0, 4649910, 0, -15};
    std::copy(gt, gt + 6, output.geotransform);
    const WarpTransform t = create_warp_transform(utm_source(), output);
    double x[3] = {0, 10, 4}, y[3] = {0, 6, 20};
    // Overwrites x and y with source pixel coordinates, which is why the loop below states the
    // output points again. Point (4, 20), for instance, lands on (4, 13).
    map_to_source(t, x, y, 3);
    for (int i = 0; i < 3; ++i) {
        const double px[3] = {0, 10, 4}, py[3] = {0, 6, 20};
        EXPECT_NEAR(x[i], 2 + px[i] / 2, 1e-6);
        EXPECT_NEAR(y[i], 3 + py[i] / 2, 1e-6);
    }
}

TEST(WarpTransform, chunk_grid_spans_the_outline_of_its_rows) {
    DatasetInfo output = utm_source();
    // Source and output are the same grid, so each lattice value should equal the output pixel
    // edge it stands for.
    const WarpTransform t = create_warp_transform(utm_source(), output);
    // Rows 10 ... 14 span pixel edges 10 ... 15; the columns 0 ... 200.
    const WarpGrid many = build_chunk_grid(t, 10, 5, 200);
    // The lattice is 32 x 32 in row-major order: index 31 is the end of the first row, 31 x 32 the
    // start of the last. The ends lie on pixel edges, not centres, so 200 columns reach 200 and
    // not 199.5.
    EXPECT_NEAR(many.x[0], 0.0, 1e-6);
    EXPECT_NEAR(many.x[31], 200.0, 1e-6);
    EXPECT_NEAR(many.y[0], 10.0, 1e-6);
    EXPECT_NEAR(many.y[31 * 32], 15.0, 1e-6);
    // A single row still spans its pixel's height, so corners are interpolated.
    const WarpGrid single = build_chunk_grid(t, 7, 1, 200);
    // The 32 lattice rows divide one pixel's height into 31 steps, from 7 to 8. Column 5 is an
    // arbitrary choice; y is the same in all of them.
    for (int i = 0; i < 32; ++i) EXPECT_NEAR(single.y[i * 32 + 5], 7.0 + i / 31.0, 1e-6);
}

// The window runs from floor(min) - 2 to ceil(max) + 3, end excluded, then is cut to the source.
// In the first case x runs from 10 - 2 = 8 to 21 + 3 = 24, a width of 16. At the far edge, 188 to
// 200 leaves 12.
TEST(WarpTransform, source_window_has_a_margin_and_is_clamped) {
    struct Case {
        const char* name;
        double x_min, x_max, y_min, y_max;
        SourceWindow want;
    };
    const Case cases[] = {
        {"inside", 10.2, 20.7, 30.5, 31.5, {8, 28, 16, 7}},
        {"clamped at the origin", -5.0, 3.0, 0.5, 1.0, {0, 0, 6, 4}},
        {"clamped at the far edge", 190.0, 250.0, 90.0, 120.0, {188, 88, 12, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WarpGrid grid;
        // Spreads both extremes of each axis over the lattice in different rhythms, so the window
        // must come from all the points and not from the first and last alone.
        for (int k = 0; k < 1024; ++k) {
            grid.x[k] = k % 2 ? c.x_max : c.x_min;
            grid.y[k] = k % 3 ? c.y_max : c.y_min;
        }
        const SourceWindow w = source_window_of(grid, 200, 100);
        EXPECT_EQ(w.x0, c.want.x0);
        EXPECT_EQ(w.y0, c.want.y0);
        EXPECT_EQ(w.width, c.want.width);
        EXPECT_EQ(w.height, c.want.height);
    }
}

// HUGE_VAL marks a point that could not be transformed. One bad x and one bad y sit at different
// points, with opposite signs, so each would pull a different side of the window out to the
// source's edge.
TEST(WarpTransform, failed_points_do_not_widen_the_window) {
    WarpGrid grid;
    for (int k = 0; k < 1024; ++k) {
        grid.x[k] = k == 5 ? HUGE_VAL : 50.0;
        grid.y[k] = k == 9 ? -HUGE_VAL : 40.0;
    }
    const SourceWindow w = source_window_of(grid, 200, 100);
    // The good points all lie at 50 and 40, which leaves only the margins: 50 - 2 = 48 up to 50 +
    // 3 = 53, five pixels wide.
    EXPECT_EQ(w.x0, 48);
    EXPECT_EQ(w.width, 5);
    EXPECT_EQ(w.y0, 38);
    EXPECT_EQ(w.height, 5);
}

// ------------------------------------------------------------ resampling

constexpr float kNodata = -9999.0f;
const float kNan = std::numeric_limits<float>::quiet_NaN();

// A source window of row-major texels in a point-filtered texture, as the
// warp stage makes it, and the samplers' view of it.
class Window {
public:
    // The texture is made over the array, so the array has to come first. The texels are tightly
    // packed, which makes the source pitch width x 4 bytes.
    Window(const std::vector<float>& texels, int width, int height, bool skip_missing = false)
        : width_(width), height_(height), skip_missing_(skip_missing) {
        array_ = device::array_create(width, height);
        device::array_copy_async(array_, texels.data(), width * sizeof(float), width, height,
                                 nullptr);
        texture_ = device::texture_create(array_, device::TextureFilter::point);
    }
    // Releases in the reverse order of creation: the texture refers to the array, so it goes
    // first.
    ~Window() {
        device::texture_destroy(texture_);
        device::array_destroy(array_);
    }
    // The object owns two device handles; a copy would destroy them a second time.
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    // The view borrows the texture, so it must not be used after its Window is gone.
    WarpWindow view() const { return {texture_, width_, height_, skip_missing_, kNodata}; }

private:
    int width_, height_;
    bool skip_missing_;
    device::ArrayHandle array_ = nullptr;
    device::TextureObject texture_ = 0;
};

// Texels of f(column, row) over a width x height window.
template <class F>
std::vector<float> texels_of(int width, int height, F f) {
    // Rows are the outer loop, so texel (i, j) ends up at j x width + i, the layout the oracles
    // below index by.
    std::vector<float> texels;
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) texels.push_back(float(f(i, j)));
    return texels;
}

// Limits a position counted in pixel centres to 0 ... extent - 1, which is how a repeated edge
// pixel looks to a formula.
double clamp_to(double v, int extent) { return std::clamp(v, 0.0, double(extent - 1)); }

// Bilinear of texels t (width x height) at window position (x, y), taps past
// the edge left out and the others' weights renormalised; NaN taps left out
// too when `skip`.
double bilinear_oracle(const std::vector<float>& t, int width, int height, double x, double y,
                       bool skip) {
    // Pixel i has its centre at i + 0.5, hence the half taken off. At x = 0.3, xb is -0.2 and
    // floor gives -1, where a plain cast would give 0. That tap lies outside, and dividing pixel
    // 0's weight of 0.8 by itself gives its full value.
    const double xb = x - 0.5, yb = y - 0.5;
    const int i0 = int(std::floor(xb)), j0 = int(std::floor(yb));
    double sum = 0, weight = 0;
    for (int j = j0; j <= j0 + 1; ++j) {
        for (int i = i0; i <= i0 + 1; ++i) {
            if (i < 0 || j < 0 || i >= width || j >= height) continue;
            const double v = t[std::size_t(j * width + i)];
            if (skip && std::isnan(v)) continue;
            const double w = (1 - std::fabs(xb - i)) * (1 - std::fabs(yb - j));
            sum += w * v;
            weight += w;
        }
    }
    // Needs at least one tap left, or it is 0 / 0. The positions passed in these tests all keep
    // one.
    return sum / weight;
}

// Bilinear interpolation reproduces a plane exactly, so the expected value can come from the
// formula itself. Different slopes in i and j would expose swapped axes.
TEST(WarpSample, bilinear_is_exact_on_a_plane_and_repeats_the_edge) {
    const int width = 6, height = 5;
    const auto plane = [](double i, double j) { return 3 + 2 * i - 5 * j; };
    const Window window(texels_of(width, height, plane), width, height);
    for (float x : {0.01f, 0.3f, 0.5f, 1.234f, 2.5f, 3.999f, 5.6f, 5.99f}) {
        for (float y : {0.02f, 0.49f, 1.81f, 4.2f, 4.97f}) {
            SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
            // Past the outermost centres the edge pixels repeat.
            EXPECT_NEAR(sample_bilinear(window.view(), x, y),
                        plane(clamp_to(x - 0.5, width), clamp_to(y - 0.5, height)), 2e-5);
        }
    }
    // The window is half open: 5.99 is sampled above, while 6.0, equal to the width, is already
    // outside and gives nodata.
    for (float x : {-0.01f, 6.0f, 7.5f})
        EXPECT_EQ(sample_bilinear(window.view(), x, 2.0f), kNodata);
    EXPECT_EQ(sample_bilinear(window.view(), 2.0f, -0.5f), kNodata);
}

TEST(WarpSample, cubic_is_exact_on_quadratics_and_bilinear_near_the_edge) {
    const int width = 8, height = 7;
    const auto quadratic = [](double i, double j) {
        return 1 + 0.5 * i * i - 0.25 * j * j + 0.3 * i * j - 2 * j;
    };
    const std::vector<float> texels = texels_of(width, height, quadratic);
    const Window window(texels, width, height);
    // The cubic covers x from 1.5 up to but not including 6.5, and y from 1.5 up to 5.5, so 1.5 is
    // the first position with all its taps inside. The pairs around 5.5 and 4.5 straddle a step to
    // the next base pixel, where a jump would show.
    for (float x : {0.2f, 1.1f, 1.5f, 2.37f, 4.02f, 5.49f, 5.51f, 6.8f, 7.9f}) {
        for (float y : {0.4f, 1.6f, 2.77f, 4.49f, 4.51f, 6.7f}) {
            SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
            const double xb = x - 0.5, yb = y - 0.5;
            // All 16 taps inside: Keys' kernel reproduces a quadratic exactly.
            const bool inside = std::floor(xb) >= 1 && std::floor(xb) + 2 < width &&
                                std::floor(yb) >= 1 && std::floor(yb) + 2 < height;
            const double want =
                inside ? quadratic(xb, yb) : bilinear_oracle(texels, width, height, x, y, false);
            EXPECT_NEAR(sample_cubic(window.view(), x, y), want,
                        1e-4 * std::max(1.0, std::fabs(want)));
        }
    }
    // A position equal to the width is outside the window; the bilinear fallback serves only
    // positions within it.
    EXPECT_EQ(sample_cubic(window.view(), 8.0f, 3.0f), kNodata);
}

TEST(WarpSample, average_weights_pixels_by_the_area_they_share) {
    const int width = 7, height = 6;
    // Bent in i and with a mixed term, so that wrong weights do not cancel out as they could on a
    // plane.
    const auto f = [](int i, int j) { return std::sin(1.3 * i) * 40 + 7 * j + i * j; };
    const std::vector<float> texels = texels_of(width, height, f);
    const Window window(texels, width, height);
    // The footprint's share of pixel i: its overlap with [i, i + 1), the edge
    // pixels reaching outward without end.
    const auto share = [](double lo, double hi, int i, int extent) {
        // From 1.3 to 3.8 the shares are 0.7, 1 and 0.8 for pixels 1, 2 and 3. From -1.5 to 0.7,
        // pixel 0 takes the part outside as well: 2.2 and not 0.7. A pixel the footprint misses
        // would get a negative length, which the max turns into 0.
        const double start = i == 0 ? lo : std::max(lo, double(i));
        const double end = i == extent - 1 ? hi : std::min(hi, double(i + 1));
        return std::max(0.0, end - start);
    };
    struct Case {
        const char* what;
        float x_lo, x_hi, y_lo, y_hi;
    };
    const Case cases[] = {
        {"inside, cutting pixels", 1.3f, 3.8f, 2.25f, 4.6f},
        {"within one pixel", 2.1f, 2.4f, 3.5f, 3.9f},
        {"over the top-left corner", -1.5f, 0.7f, -0.8f, 1.2f},
        {"over the bottom-right corner", 5.6f, 8.1f, 4.4f, 6.9f},
        {"the whole window", -0.5f, 7.5f, -0.5f, 6.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double sum = 0, weight = 0;
        for (int j = 0; j < height; ++j) {
            for (int i = 0; i < width; ++i) {
                // The shared area is the product of the two overlaps, as the footprint is a
                // rectangle along the axes.
                const double w = share(c.x_lo, c.x_hi, i, width) * share(c.y_lo, c.y_hi, j, height);
                sum += w * texels[std::size_t(j * width + i)];
                weight += w;
            }
        }
        EXPECT_NEAR(sample_average(window.view(), c.x_lo, c.x_hi, c.y_lo, c.y_hi), sum / weight,
                    1e-4);
    }
    // Edge pixels reach outward only for a footprint that touches the window. One wholly outside
    // is nodata, even when it starts exactly on the bottom edge at y = 6.
    EXPECT_EQ(sample_average(window.view(), -2.0f, -0.1f, 1.0f, 2.0f), kNodata);
    EXPECT_EQ(sample_average(window.view(), 1.0f, 2.0f, 6.0f, 7.5f), kNodata);
}

TEST(WarpSample, missing_source_pixels_in_a_masked_window) {
    const int width = 8, height = 8;
    std::vector<float> texels = texels_of(width, height, [](int i, int j) { return 10 * i + j; });
    texels[3 * width + 4] = kNan;  // pixel (4, 3)
    // The same texels twice, differing only in whether NaN is skipped, so any difference in
    // results comes from that flag.
    const Window masked(texels, width, height, true);
    const Window plain(texels, width, height, false);
    const WarpWindow m = masked.view();

    // Under the centre: missing. Beside it: the other taps, renormalised.
    EXPECT_EQ(sample_bilinear(m, 4.3f, 3.8f), kNodata);
    EXPECT_EQ(sample_cubic(m, 4.3f, 3.8f), kNodata);
    // The centre lies in pixel (3, 3), which is present. The hole (4, 3) is one of the four taps,
    // with weight 0.4 x 0.8 = 0.32, and the remaining 0.68 is scaled back up to 1.
    EXPECT_NEAR(sample_bilinear(m, 3.9f, 3.7f),
                bilinear_oracle(texels, width, height, 3.9, 3.7, true), 1e-4);
    // A missing tap among the 16 gives the bilinear of the four around.
    EXPECT_NEAR(sample_cubic(m, 2.9f, 2.2f), bilinear_oracle(texels, width, height, 2.9, 2.2, true),
                1e-4);
    // The average leaves it out: pixels (3, 2), (3, 3), (4, 2) and (4, 3) hold
    // 32, 33, 42 and NaN.
    EXPECT_NEAR(sample_average(m, 3.0f, 5.0f, 2.0f, 4.0f), (32 + 33 + 42) / 3.0, 1e-4);
    EXPECT_EQ(sample_average(m, 4.2f, 4.9f, 3.1f, 3.6f), kNodata);  // nothing but the hole

    // Unmasked, NaN is a value and the arithmetic carries it.
    EXPECT_TRUE(std::isnan(sample_bilinear(plain.view(), 3.9f, 3.7f)));
    // At (2.9, 2.2) the 16 taps cover columns 1 to 4 and rows 0 to 3, so the hole is their far
    // corner. The four bilinear taps do not touch it, so this NaN shows that the cubic really ran.
    EXPECT_TRUE(std::isnan(sample_cubic(plain.view(), 2.9f, 2.2f)));
    EXPECT_TRUE(std::isnan(sample_average(plain.view(), 3.0f, 5.0f, 2.0f, 4.0f)));
}

TEST(WarpSample, points_come_from_the_lattice_of_the_band_outline) {
    // An affine lattice over a 40 x 10 band: interpolation reproduces it.
    const int width = 40, rows = 10;
    // Sloped in both directions, so exchanged axes or a transposed lattice give wrong values. From
    // one pixel corner to the opposite one, sx grows by 0.5 + 0.1 = 0.6 and sy by 0.25 - 0.05 =
    // 0.2.
    const auto sx = [](double x, double y) { return 2 + 0.5 * x + 0.1 * y; };
    const auto sy = [](double x, double y) { return 1 + 0.25 * y - 0.05 * x; };
    std::vector<float> gx(kWarpLatticeSide * kWarpLatticeSide), gy(gx.size());
    for (int i = 0; i < kWarpLatticeSide; ++i) {
        for (int j = 0; j < kWarpLatticeSide; ++j) {
            // The first and last lattice points lie on the band's outer edges, 0 and 40 across and
            // 0 and 10 down, matching the grid checked in
            // chunk_grid_spans_the_outline_of_its_rows.
            const double x = double(j) / (kWarpLatticeSide - 1) * width;
            const double y = double(i) / (kWarpLatticeSide - 1) * rows;
            gx[std::size_t(i * kWarpLatticeSide + j)] = float(sx(x, y));
            gy[std::size_t(i * kWarpLatticeSide + j)] = float(sy(x, y));
        }
    }
    // The first pixel, one in the middle and the last. The last one's footprint ends at (40, 10),
    // right on the final lattice point.
    for (const auto& [px, py] : {std::pair{0, 0}, std::pair{17, 4}, std::pair{39, 9}}) {
        SCOPED_TRACE(std::to_string(px) + ", " + std::to_string(py));
        const WarpPoint centre =
            warp_point(kResampleCubic, gx.data(), gy.data(), px, py, width, rows);
        ASSERT_TRUE(centre.valid);
        // Every resampling but the average aims at the pixel's centre, hence the added half; the
        // lattice is in float, so the match is close rather than exact.
        EXPECT_NEAR(centre.x, sx(px + 0.5, py + 0.5), 1e-5);
        EXPECT_NEAR(centre.y, sy(px + 0.5, py + 0.5), 1e-5);
        // The average's footprint: the corners (px, py) and (px + 1, py + 1).
        const WarpPoint area =
            warp_point(kResampleAverage, gx.data(), gy.data(), px, py, width, rows);
        ASSERT_TRUE(area.valid);
        EXPECT_NEAR(area.x_lo, sx(px, py), 1e-5);
        EXPECT_NEAR(area.x_hi, sx(px + 1, py + 1), 1e-5);
        // The footprint's bounds must be ordered low to high whichever corner gives the smaller
        // value, so the expected ones are sorted too.
        EXPECT_NEAR(area.y_lo, std::min(sy(px, py), sy(px + 1, py + 1)), 1e-5);
        EXPECT_NEAR(area.y_hi, std::max(sy(px, py), sy(px + 1, py + 1)), 1e-5);
    }
    // Pixel (6, 0) has its centre at 6.5 x 31 / 40 = 5.04 across and 0.5 x 31 / 10 = 1.55 down in
    // lattice steps, so the broken point is a corner of its cell. Pixel (20, 0) falls near column
    // 15.9 and stays valid.
    gx[32 + 5] = kNan;  // lattice point (1, 5): the cells around it fail
    EXPECT_FALSE(warp_point(kResampleNearest, gx.data(), gy.data(), 6, 0, width, rows).valid);
    EXPECT_TRUE(warp_point(kResampleNearest, gx.data(), gy.data(), 20, 0, width, rows).valid);
    // The window here has no texture behind it, so the nodata value has to come from the point
    // being invalid, before any texel is needed.
    EXPECT_EQ(warp_sample(kResampleBilinear,
                          warp_point(kResampleBilinear, gx.data(), gy.data(), 6, 0, width, rows),
                          WarpWindow{0, 1, 1, false, kNodata}),
              kNodata);
}

}  // namespace
