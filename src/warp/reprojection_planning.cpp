#include "warp/reprojection_planning.hpp"

#include <cpl_string.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/gdal_drivers.hpp"
#include "common/quiet_gdal_errors.hpp"
#include "common/spatial_reference.hpp"

namespace pf {
namespace {

void apply_geotransform(const double* gt, double px, double py, double& x, double& y) {
    x = gt[0] + px * gt[1] + py * gt[2];
    y = gt[3] + px * gt[4] + py * gt[5];
}

// Grid dimension as gdalwarp counts it: the nearest integer, halves up, at least 1.
std::int32_t grid_cells(double span, double resolution) {
    const double cells = std::floor((span + resolution / 2) / resolution);
    if (!std::isfinite(cells) || cells > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("Reprojected grid is too large or undefined: " +
                                 std::to_string(span) + " / " + std::to_string(resolution));
    return std::max<std::int32_t>(1, static_cast<std::int32_t>(cells));
}

// "a geocentric", "a vertical", ... for the refusal of a CRS without a map plane.
std::string crs_kind(const OGRSpatialReference& srs) {
    if (srs.IsGeocentric()) return "a geocentric";
    if (srs.IsVertical()) return "a vertical";
    if (srs.IsLocal()) return "an engineering";
    return "not a projected or geographic";
}

const char* const kBoundsFailure = "Cannot transform the source bounds to the target CRS.";

// GDAL's general image transformer from source pixels to target coordinates,
// the one gdalwarp plans its output with. It reads the source's size,
// geotransform and CRS from a dataset: an empty in-memory one carries them.
class SourceToTarget {
public:
    SourceToTarget(const DatasetInfo& source, const std::string& target_wkt) {
        register_gdal_drivers();
        shell_ = GDALCreate(GDALGetDriverByName("MEM"), "", std::max(source.width, 1),
                            std::max(source.height, 1), 0, GDT_Float32, nullptr);
        if (shell_ == nullptr) throw std::runtime_error(kBoundsFailure);
        GDALSetGeoTransform(shell_, const_cast<double*>(source.geotransform));
        GDALSetProjection(shell_, source.projection_wkt.c_str());
        char** options = CSLSetNameValue(nullptr, "DST_SRS", target_wkt.c_str());
        transformer_ = GDALCreateGenImgProjTransformer2(shell_, nullptr, options);
        CSLDestroy(options);
        if (transformer_ == nullptr) {
            GDALClose(shell_);
            throw std::runtime_error(kBoundsFailure);
        }
    }
    ~SourceToTarget() {
        GDALDestroyGenImgProjTransformer(transformer_);
        GDALClose(shell_);
    }
    SourceToTarget(const SourceToTarget&) = delete;
    SourceToTarget& operator=(const SourceToTarget&) = delete;

    // The grid gdalwarp suggests without -tr, -ts or -te: GDAL's suggested warp
    // output, which follows the source's edges (not only its corners) and gives
    // square pixels.
    void suggested(double* geotransform, int& width, int& height) const {
        double extent[4];
        if (GDALSuggestedWarpOutput2(shell_, GDALGenImgProjTransform, transformer_, geotransform,
                                     &width, &height, extent, 0) != CE_None ||
            !(width > 0 && height > 0))
            throw std::runtime_error(kBoundsFailure);
    }

    // The resolution for an extent given without one. gdalwarp measures the
    // source's pixels over the extent rather than taking its suggested grid's;
    // this measure (the mean length of a source pixel's x and y steps in the
    // target CRS, the finest at an 11 x 11 grid of points of the extent that fall
    // on the source, else at the source's centre) gives its grids on rasters of a
    // few kilometres and comes within a pixel of them on continental ones.
    double extent_resolution(const DatasetInfo& source, double x_min, double y_min, double x_max,
                             double y_max) const {
        constexpr int n = 11;
        std::vector<double> x, y;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                x.push_back(x_min + (x_max - x_min) * j / (n - 1));
                y.push_back(y_min + (y_max - y_min) * i / (n - 1));
            }
        }
        std::vector<int> ok(x.size(), 0);
        GDALGenImgProjTransform(transformer_, TRUE, int(x.size()), x.data(), y.data(), nullptr,
                                ok.data());
        double finest = HUGE_VAL;
        for (std::size_t k = 0; k < x.size(); ++k) {
            const bool on_source =
                ok[k] && x[k] >= 0 && y[k] >= 0 && x[k] <= source.width && y[k] <= source.height;
            if (on_source) finest = std::min(finest, pixel_size(x[k], y[k]));
        }
        if (finest == HUGE_VAL) finest = pixel_size(source.width / 2.0, source.height / 2.0);
        if (!(finest > 0) || !std::isfinite(finest)) throw std::runtime_error(kBoundsFailure);
        return finest;
    }

private:
    // The mean length in the target CRS of one source pixel's steps along x and y from (px, py).
    double pixel_size(double px, double py) const {
        double x[3] = {px, px + 1, px}, y[3] = {py, py, py + 1};
        int ok[3] = {0, 0, 0};
        GDALGenImgProjTransform(transformer_, FALSE, 3, x, y, nullptr, ok);
        if (!ok[0] || !ok[1] || !ok[2]) return HUGE_VAL;
        return (std::hypot(x[1] - x[0], y[1] - y[0]) + std::hypot(x[2] - x[0], y[2] - y[0])) / 2;
    }

    GDALDatasetH shell_ = nullptr;
    void* transformer_ = nullptr;
};

}  // namespace

std::int32_t parse_resampling(const std::string& name) {
    std::string names;
    for (const ResamplingName& r : kResamplingNames) {
        if (name == r.name) return r.code;
        names += names.empty() ? r.name : std::string(", ") + r.name;
    }
    throw std::invalid_argument("Unknown resampling: " + name + " (resamplings: " + names + ")");
}

void WarpTransform::Destroy::operator()(OGRCoordinateTransformation* t) const {
    OGRCoordinateTransformation::DestroyCT(t);
}

DatasetInfo compute_reprojected_grid(const DatasetInfo& source, const ReprojectParams& params) {
    QuietGdalErrors quiet;
    OGRSpatialReference target;
    if (!read_user_crs(params.target_crs, target))
        throw std::runtime_error("Invalid target CRS: " + params.target_crs);
    char* wkt_raw = nullptr;
    target.exportToWkt(&wkt_raw);
    const std::string target_wkt = wkt_raw ? wkt_raw : "";
    CPLFree(wkt_raw);

    // A raster grid lies on a map plane or on latitude and longitude; a
    // geocentric (or vertical, or engineering) CRS has no such plane, and its
    // "grid" would be all nodata.
    if (!target.IsProjected() && !target.IsGeographic())
        throw std::invalid_argument("Cannot reproject to " + params.target_crs + ": it is " +
                                    crs_kind(target) + " CRS; give a projected or geographic one");
    OGRSpatialReference source_srs = gis_ordered_reference();
    source_srs.importFromWkt(source.projection_wkt.c_str());
    if (source_srs.IsGeocentric())
        throw std::invalid_argument("Cannot reproject a raster whose CRS is geocentric (" +
                                    std::string(source_srs.GetName() ? source_srs.GetName() : "") +
                                    "): its pixels have no map position");
    // A source CRS the target cannot be reached from fails here, whatever grid is asked for.
    if (!std::unique_ptr<OGRCoordinateTransformation, WarpTransform::Destroy>(
            OGRCreateCoordinateTransformation(&source_srs, &target)))
        throw std::runtime_error("Cannot create forward coordinate transformation.");

    // gdalwarp's rules: by default its suggested grid; -tr alone keeps that
    // grid's extent; -te alone takes the source's pixel size over the extent,
    // counts the pixels it gives and stretches it to fit the extent exactly;
    // -te with -tr keeps both (the extent's far edges move to whole pixels).
    const bool has_resolution = params.res_x > 0 && params.res_y > 0;
    double x_min = params.te_xmin, x_max = params.te_xmax;
    double y_min = params.te_ymin, y_max = params.te_ymax;
    double res_x = params.res_x, res_y = params.res_y;
    if (!params.has_extent) {
        const SourceToTarget transformer(source, target_wkt);
        double gt[6];
        int width = 0, height = 0;
        transformer.suggested(gt, width, height);
        x_min = gt[0];
        x_max = gt[0] + gt[1] * width;
        y_max = gt[3];
        y_min = gt[3] + gt[5] * height;
        if (!has_resolution) {
            res_x = gt[1];
            res_y = std::fabs(gt[5]);
        }
    } else if (!has_resolution) {
        const SourceToTarget transformer(source, target_wkt);
        res_x = res_y = transformer.extent_resolution(source, x_min, y_min, x_max, y_max);
    }
    DatasetInfo grid;
    grid.width = grid_cells(x_max - x_min, res_x);
    grid.height = grid_cells(y_max - y_min, res_y);
    if (params.has_extent && !has_resolution) {
        res_x = (x_max - x_min) / grid.width;
        res_y = (y_max - y_min) / grid.height;
    }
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
    // The lattice spans the band's outline, so the centres and corners of its
    // pixels are all interpolated between lattice points, never extrapolated.
    WarpGrid grid;
    constexpr int side = WarpGrid::kSide;
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            grid.x[i * side + j] = double(j) / (side - 1) * width;
            grid.y[i * side + j] = first_row + double(i) / (side - 1) * rows;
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
