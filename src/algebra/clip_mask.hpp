#pragma once
// Clip masking: GeoJSON polygons are placed once on the output grid; the runs
// of inside columns of each chunk's rows are staged into GpuSpanRow records and
// the chunk's result is multiplied by 1 inside a run and by 0 outside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"
#include "io/dataset_probe.hpp"

namespace pf {

// Most separate runs one staged row can hold.
constexpr int kMaxSpansPerRow = 1024;

// Inside columns x_first ... x_last, both inclusive; x_last < x_first covers nothing.
struct SpanRun {
    std::int32_t x_first;
    std::int32_t x_last;
};

// The runs of one chunk row as the mask kernel reads them, so the layout is
// fixed: the count, then the runs in insertion order (they may overlap and need
// not be sorted). A count of 0 means the row is all outside.
struct GpuSpanRow {
    std::int32_t span_count;
    SpanRun spans[kMaxSpansPerRow];
};
static_assert(sizeof(GpuSpanRow) == 8196, "GpuSpanRow must be 8196 bytes without padding");

// The clip polygons of a chain on its output grid, kept as the edges of each
// polygon in pixel coordinates: memory follows the vertices, never the raster.
// Runs are worked out for the rows being staged. A pixel is inside when its
// centre is inside a polygon (even-odd over all of that polygon's rings, so
// holes are outside); several polygons, and several clips, give their union.
class ClipShape {
public:
    // One side of a ring, with y0 < y1 (horizontal sides cross no scan line),
    // and the grid rows whose centre line it crosses.
    struct Edge {
        double x0, y0, x1, y1;
        std::int32_t first_row, last_row;
    };

    explicit ClipShape(std::int32_t grid_width = 0, std::int32_t grid_height = 0)
        : width_(grid_width), height_(grid_height) {}

    // Adds one polygon given by its rings in pixel coordinates; a ring whose
    // last vertex is not its first is closed.
    void add_polygon(const std::vector<std::vector<std::pair<double, double>>>& rings);

    // The inside runs of rows y0 .. y0 + rows - 1 of the grid: runs[r] holds row
    // y0 + r's runs, sorted, merged and within the grid's columns.
    void runs_of_rows(std::int32_t y0, std::int32_t rows,
                      std::vector<std::vector<SpanRun>>& runs) const;

    std::size_t polygon_count() const { return polygons_.size(); }

private:
    struct Polygon {
        std::vector<Edge> edges;
        std::int32_t first_row, last_row;  // rows any edge crosses
    };
    std::int32_t width_;
    std::int32_t height_;
    std::vector<Polygon> polygons_;
};

// Adds the polygons of `geojson` (a geometry, a Feature or a FeatureCollection;
// see read_geojson_areas for `crs`) on `grid` to `shape`: every polygon of it;
// points and lines add nothing. Returns a warning when no polygon overlaps the
// grid, else "". Throws read_geojson_areas's errors. A grid whose geotransform
// cannot be inverted is not detected.
std::string rasterize_clip(const std::string& geojson, const std::string& crs,
                           const DatasetInfo& grid, ClipShape& shape);

// Zones of zonal statistics, in identifier order (zone k + 1 is element k).
struct Zones {
    std::vector<ClipShape> shapes;
    std::vector<std::string> ids;         // each zone's feature "id" as JSON text, or ""
    std::vector<std::string> properties;  // each zone's feature "properties" as JSON text
    std::string warning;                  // no zone overlaps the grid; else ""
};

// The zones of `geojson` on `grid`: one per Feature (of a FeatureCollection, in
// order); of a bare geometry, a Polygon is one zone, each member of a
// MultiPolygon one zone, and each Polygon member of a GeometryCollection one
// zone (points and lines none). Pixels belong by their centres and holes are
// outside, as for clips. Throws read_geojson_areas's errors.
Zones rasterize_zones(const std::string& geojson, const std::string& crs, const DatasetInfo& grid);

// Fills `rows` span rows at `out` with the runs of rows y0 .. y0 + rows - 1
// (chunk-local: row y lands at out[y - y0]), their columns counted from column
// x0 (a window's first). Every row is written, so nothing of an earlier chunk
// survives. A row with more separate runs than a span row holds is refused with
// a runtime error, never cut short.
void stage_span_rows(const ClipShape& shape, std::int32_t y0, std::int32_t rows, GpuSpanRow* out,
                     std::int32_t x0 = 0);

// Span rows a stage stages at a time: a span row is 8 KiB whatever the raster's
// width, so a whole chunk's worth would cost far more than the chunk's pixels.
constexpr int kClipRowsPerLaunch = 256;

namespace cpu {
void launch_apply_mask(float* values, std::uint64_t n, std::int32_t width, const GpuSpanRow* spans,
                       float outside, device::Stream stream);
}  // namespace cpu

namespace cuda {
// The mask kernel: one thread per pixel, 256-thread blocks, span rows read through the
// read-only path.
void launch_apply_mask(float* values, std::uint64_t n, std::int32_t width, const GpuSpanRow* spans,
                       float outside, device::Stream stream);
}  // namespace cuda

// Masks `n` result values of a chunk in place on `stream`: pixel i lies in
// chunk row i / width, column i % width, and is checked against spans[row]
// (one GpuSpanRow per chunk row); outside values are multiplied by `outside`
// (0, or NaN to mark them missing). Launches nothing when n is 0, the width is
// not positive or spans is null.
inline void launch_apply_mask(float* values, std::uint64_t n, std::int32_t width,
                              const GpuSpanRow* spans, float outside, device::Stream stream) {
    if (n == 0 || width <= 0 || spans == nullptr) return;
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_apply_mask, values, n, width, spans, outside, stream);
}

}  // namespace pf
