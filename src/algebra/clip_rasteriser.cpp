// Scan-line rasterisation of clip polygons into per-row runs of inside columns.
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_core.h>
#include <ogr_geometry.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "algebra/clip_mask.hpp"
#include "common/quiet_gdal_errors.hpp"

namespace pf {

namespace {

struct GeometryDeleter {
    void operator()(OGRGeometry* geometry) const { OGRGeometryFactory::destroyGeometry(geometry); }
};
using GeometryPtr = std::unique_ptr<OGRGeometry, GeometryDeleter>;

GeometryPtr parse_geometry(const std::string& geojson) {
    QuietGdalErrors quiet;
    return GeometryPtr(OGRGeometryFactory::createFromGeoJson(geojson.c_str()));
}

// Truncation toward zero into int32. Values beyond the int32 range saturate
// (NaN goes low) instead of being undefined, so a crossing far right of the
// grid gives a run that misses it rather than one that wraps onto column 0.
std::int32_t truncate_to_int32(double value) {
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    if (!(value > lo)) return std::numeric_limits<std::int32_t>::min();
    if (value >= hi) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);  // the cast truncates toward zero
}

struct PixelPoint {
    double x;
    double y;
};

using RowRuns = std::vector<std::pair<std::int32_t, SpanRun>>;

void rasterize_ring(const OGRLinearRing& ring, const double inv[6], const DatasetInfo& grid,
                    RowRuns& found) {
    const int count = ring.getNumPoints();
    if (count == 0) return;

    std::vector<PixelPoint> points(static_cast<std::size_t>(count));
    double min_py = std::numeric_limits<double>::infinity();
    double max_py = -std::numeric_limits<double>::infinity();
    for (int k = 0; k < count; ++k) {
        const double gx = ring.getX(k);
        const double gy = ring.getY(k);
        PixelPoint& p = points[static_cast<std::size_t>(k)];
        p.x = inv[0] + gx * inv[1] + gy * inv[2];
        p.y = inv[3] + gx * inv[4] + gy * inv[5];
        min_py = std::min(min_py, p.y);
        max_py = std::max(max_py, p.y);
    }

    // Work in doubles until the bounds are known to lie inside the grid, so a
    // ring far above or below never reaches an int conversion out of range.
    const double first_row = std::trunc(std::max(min_py, 0.0));
    const double last_row = std::trunc(std::min(max_py, static_cast<double>(grid.height) - 1.0));
    if (!(last_row >= first_row)) return;
    const auto y_begin = static_cast<std::int32_t>(first_row);
    const auto y_end = static_cast<std::int32_t>(last_row);

    std::vector<double> crossings;
    for (std::int32_t y = y_begin; y <= y_end; ++y) {
        // The scan line is the row number itself. The lower end point of an edge
        // counts and the upper one does not, so a vertex shared by two edges is
        // crossed once and horizontal edges are never crossed.
        const double sy = static_cast<double>(y);
        crossings.clear();
        // GeoJSON rings repeat their first vertex last, so consecutive vertices
        // already close the ring; an unclosed ring is not closed for it.
        for (int k = 0; k + 1 < count; ++k) {
            const PixelPoint& a = points[static_cast<std::size_t>(k)];
            const PixelPoint& b = points[static_cast<std::size_t>(k) + 1];
            if ((a.y <= sy && sy < b.y) || (b.y <= sy && sy < a.y)) {
                crossings.push_back(a.x + (sy - a.y) / (b.y - a.y) * (b.x - a.x));
            }
        }
        if (crossings.size() < 2) continue;
        std::sort(crossings.begin(), crossings.end());

        // Even-odd pairing; an unpaired last crossing is dropped.
        for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
            SpanRun run;
            run.x_first = std::max<std::int32_t>(0, truncate_to_int32(crossings[i]));
            run.x_last =
                std::min<std::int32_t>(truncate_to_int32(crossings[i + 1]), grid.width - 1);
            found.emplace_back(y, run);
        }
    }
}

}  // namespace

void ClipRuns::add(const std::vector<std::pair<std::int32_t, SpanRun>>& runs) {
    std::vector<std::pair<std::int32_t, SpanRun>> merged;
    merged.reserve(runs_.size() + runs.size());
    for (std::size_t i = 0; i < runs_.size(); ++i) merged.emplace_back(rows_[i], runs_[i]);
    merged.insert(merged.end(), runs.begin(), runs.end());
    // Stable: runs of one row keep the order they were found in.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    rows_.resize(merged.size());
    runs_.resize(merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
        rows_[i] = merged[i].first;
        runs_[i] = merged[i].second;
    }
}

ClipRuns::Row ClipRuns::row(std::int32_t y) const {
    const auto first = std::lower_bound(rows_.begin(), rows_.end(), y);
    const auto last = std::upper_bound(first, rows_.end(), y);
    Row row;
    row.count = static_cast<std::size_t>(last - first);
    if (row.count > 0) row.first = runs_.data() + (first - rows_.begin());
    return row;
}

void stage_span_rows(const ClipRuns& runs, std::int32_t y0, std::int32_t rows, GpuSpanRow* out) {
    for (std::int32_t r = 0; r < rows; ++r) {
        const ClipRuns::Row row = runs.row(y0 + r);
        const std::size_t count = std::min<std::size_t>(row.count, kMaxSpansPerRow);
        out[r].span_count = static_cast<std::int32_t>(count);
        std::copy(row.first, row.first + count, out[r].spans);
    }
}

void rasterize_clip(const std::string& geojson, const DatasetInfo& grid, ClipRuns& runs) {
    const GeometryPtr geometry = parse_geometry(geojson);
    if (!geometry) throw std::runtime_error("Invalid GeoJSON for clip operation.");

    // A singular geotransform is not reported; an all-zero inverse puts every
    // vertex on pixel (0, 0), which keeps the result defined and empty.
    double forward[6];
    std::copy(grid.geotransform, grid.geotransform + 6, forward);
    double inv[6] = {0, 0, 0, 0, 0, 0};
    if (!GDALInvGeoTransform(forward, inv)) std::fill(inv, inv + 6, 0.0);

    // Only exterior rings are used, so holes count as inside.
    RowRuns found;
    switch (OGR_GT_Flatten(geometry->getGeometryType())) {
        case wkbPolygon: {
            const OGRLinearRing* ring = geometry->toPolygon()->getExteriorRing();
            if (ring != nullptr) rasterize_ring(*ring, inv, grid, found);
            break;
        }
        case wkbMultiPolygon: {
            const OGRMultiPolygon* members = geometry->toMultiPolygon();
            for (int i = 0; i < members->getNumGeometries(); ++i) {
                const OGRLinearRing* ring = members->getGeometryRef(i)->getExteriorRing();
                if (ring != nullptr) rasterize_ring(*ring, inv, grid, found);
            }
            break;
        }
        default:
            // Points, lines and collections cover no area: every pixel ends up masked.
            break;
    }
    runs.add(found);
}

}  // namespace pf
