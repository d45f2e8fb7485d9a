#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "io/dataset_probe.hpp"
#include "warp/resampling.hpp"

class OGRCoordinateTransformation;

namespace pf {

// The code of a resampling name (nearest, bilinear, cubic, average). Throws
// std::invalid_argument "Unknown resampling: <name> (resamplings: ...)".
std::int32_t parse_resampling(const std::string& name);

// Parameters of a reproject step, as recorded by Chain.reproject.
struct ReprojectParams {
    std::string target_crs;  // any text GDAL's user-input parser accepts
    double res_x = 0;        // 0 or negative in either: both derived
    double res_y = 0;
    std::int32_t resampling = kResampleBilinear;  // a Resampling code
    double nodata = -9999.0;                      // written where an output pixel has no source
    bool has_extent = false;
    double te_xmin = 0, te_ymin = 0, te_xmax = 0, te_ymax = 0;
};

// The output grid of a reprojection: target CRS WKT, size and north-up
// geotransform, as gdalwarp chooses it: by default GDAL's suggested warp output
// (edges followed, square pixels); a resolution alone keeps that extent, an
// extent alone keeps about that resolution. Throws std::invalid_argument
// "Cannot reproject to <crs>: it is a geocentric CRS; ..." for a target CRS
// that is neither projected nor geographic (and for a geocentric source), and
// "Invalid target CRS: ...",
// "Cannot create forward coordinate transformation." or "Cannot transform the
// source bounds to the target CRS.".
DatasetInfo compute_reprojected_grid(const DatasetInfo& source, const ReprojectParams& params);

// Output pixel position -> source pixel position, for one worker thread
// (a coordinate transformation handle is never shared between threads).
struct WarpTransform {
    struct Destroy {
        void operator()(OGRCoordinateTransformation* t) const;
    };
    std::unique_ptr<OGRCoordinateTransformation, Destroy> transformation;  // target -> source CRS
    double inverse_source_geotransform[6] = {0, 1, 0, 0, 0, 1};
    double output_geotransform[6] = {0, 1, 0, 0, 0, -1};
};

// Throws "Cannot create coordinate transformation for warp." when the output CRS
// cannot be mapped back to the source CRS.
WarpTransform create_warp_transform(const DatasetInfo& source, const DatasetInfo& output);

// Overwrites n output pixel positions (x[i], y[i]) with source pixel positions
// (continuous: pixel i covers [i, i + 1)); NaN where the transformation fails.
void map_to_source(const WarpTransform& transform, double* x, double* y, int n);

// Source positions of a 32 x 32 lattice spanning the outline of `rows` output
// rows from `first_row`, `width` pixels wide (pixel edges 0 ... width and
// first_row ... first_row + rows); point (i, j) at index i * 32 + j.
struct WarpGrid {
    static constexpr int kSide = 32;
    double x[kSide * kSide];
    double y[kSide * kSide];
};
WarpGrid build_chunk_grid(const WarpTransform& transform, int first_row, int rows, int width);

// Source pixels a lattice's band needs, clamped to the raster: its points'
// bounds and a two-pixel margin, which holds the 4 x 4 cubic taps of every
// position inside the bounds (the average's footprints lie inside them).
struct SourceWindow {
    std::int32_t x0 = 0, y0 = 0, width = 0, height = 0;
};
SourceWindow source_window_of(const WarpGrid& grid, int source_width, int source_height);

}  // namespace pf
