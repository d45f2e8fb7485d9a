// Scan-line rasterisation of clip polygons: a pixel is inside when its centre
// is, by the even-odd rule over the rings of its polygon (as GDAL's rasteriser
// decides), and the polygons of a clip add up.
#include <gdal.h>
#include <ogr_core.h>
#include <ogr_geometry.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algebra/clip_mask.hpp"
#include "io/geojson_areas.hpp"

namespace pf {
namespace {

using Ring = std::vector<std::pair<double, double>>;

// Rounded into int32, saturating (NaN goes low), so far-away coordinates
// never reach an out-of-range conversion.
std::int32_t saturated(double whole) {
    if (!(whole > -2147483648.0)) return INT32_MIN;
    if (whole >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(whole);
}
std::int32_t floor_to_int32(double value) { return saturated(std::floor(value)); }
std::int32_t ceil_to_int32(double value) { return saturated(std::ceil(value)); }

Ring ring_in_pixels(const OGRLinearRing& ring, const double inv[6]) {
    Ring points;
    points.reserve(static_cast<std::size_t>(ring.getNumPoints()));
    for (int k = 0; k < ring.getNumPoints(); ++k) {
        const double gx = ring.getX(k);
        const double gy = ring.getY(k);
        points.emplace_back(inv[0] + gx * inv[1] + gy * inv[2], inv[3] + gx * inv[4] + gy * inv[5]);
    }
    return points;
}

void add_polygon_geometry(const OGRPolygon& polygon, const double inv[6], ClipShape& shape) {
    std::vector<Ring> rings;
    for (const OGRLinearRing* ring : polygon) rings.push_back(ring_in_pixels(*ring, inv));
    shape.add_polygon(rings);
}

void add_geometry(const OGRGeometry& geometry, const double inv[6], ClipShape& shape) {
    switch (OGR_GT_Flatten(geometry.getGeometryType())) {
        case wkbPolygon:
            add_polygon_geometry(*geometry.toPolygon(), inv, shape);
            break;
        case wkbMultiPolygon:
            for (const OGRPolygon* member : *geometry.toMultiPolygon())
                add_polygon_geometry(*member, inv, shape);
            break;
        case wkbGeometryCollection:
            for (const OGRGeometry* member : *geometry.toGeometryCollection())
                add_geometry(*member, inv, shape);
            break;
        default:
            break;  // points and lines cover no area
    }
}

// Sorts a row's runs and joins those that overlap or touch (the mask is their union).
void merge_runs(std::vector<SpanRun>& runs) {
    if (runs.size() < 2) return;
    std::sort(runs.begin(), runs.end(),
              [](const SpanRun& a, const SpanRun& b) { return a.x_first < b.x_first; });
    std::size_t kept = 0;
    for (std::size_t i = 1; i < runs.size(); ++i) {
        SpanRun& last = runs[kept];
        if (std::int64_t(runs[i].x_first) <= std::int64_t(last.x_last) + 1)
            last.x_last = std::max(last.x_last, runs[i].x_last);
        else
            runs[++kept] = runs[i];
    }
    runs.resize(kept + 1);
}

// A singular geotransform is not reported; an all-zero inverse puts every
// vertex on pixel (0, 0), which keeps the result defined and empty.
void inverse_geotransform(const DatasetInfo& grid, double inv[6]) {
    double forward[6];
    std::copy(grid.geotransform, grid.geotransform + 6, forward);
    if (!GDALInvGeoTransform(forward, inv)) std::fill(inv, inv + 6, 0.0);
}

}  // namespace

void ClipShape::add_polygon(const std::vector<Ring>& rings) {
    Polygon polygon{{}, INT32_MAX, INT32_MIN};
    for (const Ring& ring : rings) {
        const std::size_t n = ring.size();
        for (std::size_t k = 0; k < n; ++k) {
            // The side from vertex k to k + 1, and from the last back to the first.
            auto a = ring[k];
            auto b = ring[(k + 1) % n];
            if (k + 1 == n && a == b) continue;
            if (!(a.second != b.second)) continue;  // horizontal (or NaN): crosses no scan line
            if (a.second > b.second) std::swap(a, b);
            // Rows whose centre line y + 0.5 lies in [y0, y1), within the grid.
            const std::int32_t from = std::max(ceil_to_int32(a.second - 0.5), 0);
            const std::int32_t to = std::min(std::int64_t(ceil_to_int32(b.second - 0.5)) - 1,
                                             std::int64_t(height_) - 1);
            if (to < from) continue;
            polygon.edges.push_back(Edge{a.first, a.second, b.first, b.second, from, to});
            polygon.first_row = std::min(polygon.first_row, from);
            polygon.last_row = std::max(polygon.last_row, to);
        }
    }
    if (!polygon.edges.empty()) polygons_.push_back(std::move(polygon));
}

void ClipShape::runs_of_rows(std::int32_t y0, std::int32_t rows,
                             std::vector<std::vector<SpanRun>>& runs) const {
    runs.resize(static_cast<std::size_t>(std::max(rows, 0)));
    for (auto& row : runs) row.clear();
    const std::int32_t y_last = y0 + rows - 1;
    std::vector<std::vector<double>> crossings(runs.size());
    for (const Polygon& polygon : polygons_) {
        if (polygon.last_row < y0 || polygon.first_row > y_last) continue;
        for (auto& row : crossings) row.clear();
        for (const Edge& e : polygon.edges) {
            const std::int32_t from = std::max(e.first_row, y0);
            const std::int32_t to = std::min(e.last_row, y_last);
            const double slope = (e.x1 - e.x0) / (e.y1 - e.y0);
            for (std::int32_t y = from; y <= to; ++y)
                crossings[std::size_t(y - y0)].push_back(e.x0 + (y + 0.5 - e.y0) * slope);
        }
        for (std::size_t r = 0; r < crossings.size(); ++r) {
            std::vector<double>& xs = crossings[r];
            std::sort(xs.begin(), xs.end());
            // Even-odd pairs; a pixel is inside when floor(xa + 0.5) <= x < floor(xb + 0.5).
            for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
                const std::int32_t first = std::max(floor_to_int32(xs[i] + 0.5), 0);
                const std::int32_t end = std::min(floor_to_int32(xs[i + 1] + 0.5), width_);
                if (end > first) runs[r].push_back(SpanRun{first, end - 1});
            }
        }
    }
    for (auto& row : runs) merge_runs(row);
}

std::string rasterize_clip(const std::string& geojson, const std::string& crs,
                           const DatasetInfo& grid, ClipShape& shape) {
    const GeoJsonAreas read = read_geojson_areas(geojson, crs, grid, "clip");
    double inv[6];
    inverse_geotransform(grid, inv);
    for (const GeoJsonArea& area : read.areas)
        if (area.geometry) add_geometry(*area.geometry, inv, shape);
    return outside_warning(read, grid, "clip");
}

Zones rasterize_zones(const std::string& geojson, const std::string& crs,
                      const DatasetInfo& grid) {
    const GeoJsonAreas read = read_geojson_areas(geojson, crs, grid, "zonal_stats");
    double inv[6];
    inverse_geotransform(grid, inv);
    Zones zones;
    zones.warning = outside_warning(read, grid, "zonal_stats");
    const auto add_zone = [&](const std::string& id, const std::string& properties) {
        zones.shapes.emplace_back(grid.width, grid.height);
        zones.ids.push_back(id);
        zones.properties.push_back(properties);
        return &zones.shapes.back();
    };
    if (read.features) {
        // One zone per feature, whatever its geometry (none, or no area, counts 0).
        for (const GeoJsonArea& area : read.areas) {
            ClipShape* shape = add_zone(area.id, area.properties);
            if (area.geometry) add_geometry(*area.geometry, inv, *shape);
        }
        return zones;
    }
    // A bare geometry: each polygon of it is a zone.
    const OGRGeometry& geometry = *read.areas.front().geometry;
    switch (OGR_GT_Flatten(geometry.getGeometryType())) {
        case wkbPolygon:
            add_polygon_geometry(*geometry.toPolygon(), inv, *add_zone("", "{}"));
            break;
        case wkbMultiPolygon:
            for (const OGRPolygon* member : *geometry.toMultiPolygon())
                add_polygon_geometry(*member, inv, *add_zone("", "{}"));
            break;
        case wkbGeometryCollection:
            for (const OGRGeometry* member : *geometry.toGeometryCollection())
                if (OGR_GT_Flatten(member->getGeometryType()) == wkbPolygon)
                    add_polygon_geometry(*member->toPolygon(), inv, *add_zone("", "{}"));
            break;
        default:
            break;  // points and lines hold no pixels: no zones
    }
    return zones;
}

void stage_span_rows(const ClipShape& shape, std::int32_t y0, std::int32_t rows, GpuSpanRow* out,
                     std::int32_t x0) {
    std::vector<std::vector<SpanRun>> runs;
    shape.runs_of_rows(y0, rows, runs);
    for (std::int32_t r = 0; r < rows; ++r) {
        const std::vector<SpanRun>& row = runs[std::size_t(r)];
        if (row.size() > std::size_t(kMaxSpansPerRow))
            throw std::runtime_error(
                "clip: row " + std::to_string(y0 + r) + " has " + std::to_string(row.size()) +
                " separate inside runs; a row can hold at most " + std::to_string(kMaxSpansPerRow));
        out[r].span_count = static_cast<std::int32_t>(row.size());
        for (std::size_t k = 0; k < row.size(); ++k)
            out[r].spans[k] = SpanRun{row[k].x_first - x0, row[k].x_last - x0};
    }
}

}  // namespace pf
