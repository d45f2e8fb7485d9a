// Target grids and the output-to-source coordinate machinery.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "utm_grid.hpp"
#include "warp/reprojection_planning.hpp"

using namespace pf;

namespace {

// 200 x 100 UTM 33N pixels of 30 m.
DatasetInfo utm_source() { return fixtures::utm_grid(3); }

std::string error_of(const DatasetInfo& source, const ReprojectParams& params) {
    try {
        compute_reprojected_grid(source, params);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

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

TEST(ReprojectedGrid, resolution_and_extent_rules) {
    struct Case {
        const char* name;
        double res_x, res_y;
        bool extent;
        double te[4];
        int width, height;
    };
    const Case cases[] = {
        {"derived", 0, 0, false, {}, 200, 100},
        {"res_x alone is ignored", 60, 0, false, {}, 200, 100},
        {"negative resolution derives both", -60, 60, false, {}, 200, 100},
        {"explicit resolution", 60, 60, false, {}, 100, 50},
        {"extent with resolution, halves away from zero",
         10,
         10,
         true,
         {500000, 4640000, 500025, 4640035},
         3,
         4},
        {"extent narrower than a pixel", 10, 10, true, {500000, 4640000, 500001, 4640001}, 1, 1},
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
        if (c.extent) {
            EXPECT_EQ(grid.geotransform[0], c.te[0]);
            EXPECT_EQ(grid.geotransform[3], c.te[3]);
            EXPECT_EQ(grid.geotransform[5], -c.res_y);
        }
    }
}

TEST(ReprojectedGrid, errors_are_reported_before_any_pixel) {
    ReprojectParams bad;
    bad.target_crs = "EPSG:0";
    EXPECT_EQ(error_of(utm_source(), bad), "Invalid target CRS: EPSG:0");

    DatasetInfo no_crs = utm_source();
    no_crs.projection_wkt.clear();
    ReprojectParams good;
    good.target_crs = "EPSG:4326";
    EXPECT_EQ(error_of(no_crs, good), "Cannot create forward coordinate transformation.");

    DatasetInfo output = compute_reprojected_grid(utm_source(), good);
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

TEST(WarpTransform, identity_crs_maps_output_pixels_onto_source_pixels) {
    // Output grid: same CRS, origin shifted by (+60 m, -90 m) and 2x finer pixels,
    // so output (px, py) lands on source (2 + px / 2, 3 + py / 2).
    DatasetInfo output = utm_source();
    const double gt[6] = {500060, 15, 0, 4649910, 0, -15};
    std::copy(gt, gt + 6, output.geotransform);
    const WarpTransform t = create_warp_transform(utm_source(), output);
    double x[3] = {0, 10, 4}, y[3] = {0, 6, 20};
    map_to_source(t, x, y, 3);
    for (int i = 0; i < 3; ++i) {
        const double px[3] = {0, 10, 4}, py[3] = {0, 6, 20};
        EXPECT_NEAR(x[i], 2 + px[i] / 2, 1e-6);
        EXPECT_NEAR(y[i], 3 + py[i] / 2, 1e-6);
    }
}

TEST(WarpTransform, chunk_grid_spans_first_to_last_row_and_column) {
    DatasetInfo output = utm_source();
    const WarpTransform t = create_warp_transform(utm_source(), output);
    // Pixel centres: column 0's is at 0.5, row 10's at 10.5.
    const WarpGrid many = build_chunk_grid(t, 10, 5, 200);
    EXPECT_NEAR(many.x[0], 0.5, 1e-6);
    EXPECT_NEAR(many.x[31], 199.5, 1e-6);
    EXPECT_NEAR(many.y[0], 10.5, 1e-6);
    EXPECT_NEAR(many.y[31 * 32], 14.5, 1e-6);
    const WarpGrid single = build_chunk_grid(t, 7, 1, 200);  // all 32 lattice rows on row 7
    for (int i = 0; i < 32; ++i) EXPECT_NEAR(single.y[i * 32 + 5], 7.5, 1e-6);
}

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

TEST(WarpTransform, failed_points_do_not_widen_the_window) {
    WarpGrid grid;
    for (int k = 0; k < 1024; ++k) {
        grid.x[k] = k == 5 ? HUGE_VAL : 50.0;
        grid.y[k] = k == 9 ? -HUGE_VAL : 40.0;
    }
    const SourceWindow w = source_window_of(grid, 200, 100);
    EXPECT_EQ(w.x0, 48);
    EXPECT_EQ(w.width, 5);
    EXPECT_EQ(w.y0, 38);
    EXPECT_EQ(w.height, 5);
}

}  // namespace
