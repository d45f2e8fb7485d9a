#include "warp/reprojection_planning.hpp"

#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/quiet_gdal_errors.hpp"

namespace pf {
namespace {

OGRSpatialReference gis_ordered_reference() {
    OGRSpatialReference srs;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

void apply_geotransform(const double* gt, double px, double py, double& x, double& y) {
    x = gt[0] + px * gt[1] + py * gt[2];
    y = gt[3] + px * gt[4] + py * gt[5];
}

// Grid dimension: nearest integer, halves away from zero, at least 1.
std::int32_t grid_cells(double span, double resolution) {
    const double cells = std::round(span / resolution);
    if (!std::isfinite(cells) || cells > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("Reprojected grid is too large or undefined: " +
                                 std::to_string(span) + " / " + std::to_string(resolution));
    return std::max<std::int32_t>(1, static_cast<std::int32_t>(cells));
}

}  // namespace

void WarpTransform::Destroy::operator()(OGRCoordinateTransformation* t) const {
    OGRCoordinateTransformation::DestroyCT(t);
}

DatasetInfo compute_reprojected_grid(const DatasetInfo& source, const ReprojectParams& params) {
    QuietGdalErrors quiet;
    OGRSpatialReference target = gis_ordered_reference();
    // Definitions are resolved from GDAL's own database only: a URL or a file
    // name in the CRS text never makes the engine fetch or read anything.
    const char* const offline[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
    if (target.SetFromUserInput(params.target_crs.c_str(), offline) != OGRERR_NONE)
        throw std::runtime_error("Invalid target CRS: " + params.target_crs);
    char* wkt_raw = nullptr;
    target.exportToWkt(&wkt_raw);
    const std::string target_wkt = wkt_raw ? wkt_raw : "";
    CPLFree(wkt_raw);

    OGRSpatialReference source_srs = gis_ordered_reference();
    source_srs.importFromWkt(source.projection_wkt.c_str());
    std::unique_ptr<OGRCoordinateTransformation, WarpTransform::Destroy> forward(
        OGRCreateCoordinateTransformation(&source_srs, &target));
    if (!forward) throw std::runtime_error("Cannot create forward coordinate transformation.");

    double xs[4], ys[4];
    const double corners[4][2] = {{0, 0},
                                  {double(source.width), 0},
                                  {0, double(source.height)},
                                  {double(source.width), double(source.height)}};
    for (int i = 0; i < 4; ++i)
        apply_geotransform(source.geotransform, corners[i][0], corners[i][1], xs[i], ys[i]);
    int ok[4] = {0, 0, 0, 0};
    forward->Transform(4, xs, ys, nullptr, ok);
    forward.reset();

    // Corners the transformation could not map carry no position: the bounds come
    // from the ones it could.
    double x_min = HUGE_VAL, x_max = -HUGE_VAL, y_min = HUGE_VAL, y_max = -HUGE_VAL;
    for (int i = 0; i < 4; ++i) {
        if (!ok[i] || !std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
        x_min = std::min(x_min, xs[i]);
        x_max = std::max(x_max, xs[i]);
        y_min = std::min(y_min, ys[i]);
        y_max = std::max(y_max, ys[i]);
    }
    if (params.has_extent) {
        x_min = params.te_xmin;
        x_max = params.te_xmax;
        y_min = params.te_ymin;
        y_max = params.te_ymax;
    } else if (x_min > x_max) {
        throw std::runtime_error("Cannot transform the source bounds to the target CRS.");
    }

    double res_x = params.res_x, res_y = params.res_y;
    if (!(res_x > 0 && res_y > 0)) {
        res_x = (x_max - x_min) / source.width;
        res_y = (y_max - y_min) / source.height;
    }

    DatasetInfo grid;
    grid.width = grid_cells(x_max - x_min, res_x);
    grid.height = grid_cells(y_max - y_min, res_y);
    const double gt[6] = {x_min, res_x, 0, y_max, 0, -res_y};
    std::copy(gt, gt + 6, grid.geotransform);
    grid.projection_wkt = target_wkt;
    grid.band_count = source.band_count;
    grid.data_type = 6;  // Float32
    grid.block_width = 512;
    grid.block_height = 512;
    grid.tiled = true;
    return grid;
}

WarpTransform create_warp_transform(const DatasetInfo& source, const DatasetInfo& output) {
    QuietGdalErrors quiet;
    OGRSpatialReference source_srs = gis_ordered_reference();
    OGRSpatialReference output_srs = gis_ordered_reference();
    source_srs.importFromWkt(source.projection_wkt.c_str());
    output_srs.importFromWkt(output.projection_wkt.c_str());
    WarpTransform transform;
    transform.transformation.reset(OGRCreateCoordinateTransformation(&output_srs, &source_srs));
    if (!transform.transformation)
        throw std::runtime_error("Cannot create coordinate transformation for warp.");
    // A geotransform that cannot be inverted is not an error here: its pixels map nowhere.
    if (!GDALInvGeoTransform(const_cast<double*>(source.geotransform),
                             transform.inverse_source_geotransform))
        std::fill(transform.inverse_source_geotransform, transform.inverse_source_geotransform + 6,
                  0.0);
    std::copy(output.geotransform, output.geotransform + 6, transform.output_geotransform);
    return transform;
}

void map_to_source(const WarpTransform& transform, double* x, double* y, int n) {
    for (int i = 0; i < n; ++i)
        apply_geotransform(transform.output_geotransform, x[i], y[i], x[i], y[i]);
    // Points the transformation fails on (outside the projection's domain) carry
    // no position: they become NaN, which the window and the warp leave out.
    std::vector<int> ok(static_cast<std::size_t>(n), 0);
    transform.transformation->Transform(n, x, y, nullptr, ok.data());
    for (int i = 0; i < n; ++i) {
        if (!ok[std::size_t(i)] || !std::isfinite(x[i]) || !std::isfinite(y[i])) {
            x[i] = y[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        apply_geotransform(transform.inverse_source_geotransform, x[i], y[i], x[i], y[i]);
    }
}

WarpGrid build_chunk_grid(const WarpTransform& transform, int first_row, int rows, int width) {
    // The lattice spans the centres of the chunk's first to last column and row,
    // so every output pixel is sampled where its centre falls in the source.
    WarpGrid grid;
    constexpr int side = WarpGrid::kSide;
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            grid.x[i * side + j] = 0.5 + double(j) / (side - 1) * (width - 1);
            grid.y[i * side + j] = first_row + 0.5 + double(i) / (side - 1) * (rows - 1);
        }
    }
    map_to_source(transform, grid.x, grid.y, side * side);
    return grid;
}

SourceWindow source_window_of(const WarpGrid& grid, int source_width, int source_height) {
    double x_min = HUGE_VAL, x_max = -HUGE_VAL, y_min = HUGE_VAL, y_max = -HUGE_VAL;
    for (int k = 0; k < WarpGrid::kSide * WarpGrid::kSide; ++k) {
        if (!std::isfinite(grid.x[k]) || !std::isfinite(grid.y[k])) continue;
        x_min = std::min(x_min, grid.x[k]);
        x_max = std::max(x_max, grid.x[k]);
        y_min = std::min(y_min, grid.y[k]);
        y_max = std::max(y_max, grid.y[k]);
    }
    SourceWindow window;
    if (x_min > x_max) {  // no point landed anywhere: a one-pixel window at the origin
        window.width = window.height = 1;
        return window;
    }
    // Bounds are clamped in double first so that far-away points cannot overflow int32.
    const auto clamp_origin = [](double v, int extent) {
        return static_cast<std::int32_t>(
            std::clamp(std::floor(v) - 2, 0.0, double(std::max(extent, 1))));
    };
    const auto clamp_last = [](double v, int extent) {
        return static_cast<std::int32_t>(std::clamp(std::ceil(v) + 2, -1.0, double(extent - 1)));
    };
    window.x0 = clamp_origin(x_min, source_width);
    window.y0 = clamp_origin(y_min, source_height);
    const std::int32_t x_last = clamp_last(x_max, source_width);
    const std::int32_t y_last = clamp_last(y_max, source_height);
    window.width = std::max(x_last - window.x0 + 1, 1);
    window.height = std::max(y_last - window.y0 + 1, 1);
    return window;
}

}  // namespace pf
