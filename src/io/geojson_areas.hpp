#pragma once
// Polygons as GIS tools write them (a bare geometry, a Feature or a
// FeatureCollection), read from GeoJSON text and placed in a grid's CRS.
#include <memory>
#include <string>
#include <vector>

#include "io/dataset_probe.hpp"

class OGRGeometry;

namespace pf {

struct OgrGeometryDeleter {
    void operator()(OGRGeometry* geometry) const;
};
using OgrGeometryPtr = std::unique_ptr<OGRGeometry, OgrGeometryDeleter>;

// One area: a feature, or the whole of a bare geometry.
struct GeoJsonArea {
    OgrGeometryPtr geometry;  // in the grid's CRS; null for a feature without a geometry
    std::string id;           // the feature's "id" as JSON text; empty when it has none
    std::string properties;   // the feature's "properties" as JSON text; "{}" when none
};

struct GeoJsonAreas {
    std::vector<GeoJsonArea> areas;
    bool features = false;  // read from Features: one area per feature, in order
    // Bounds of every area (xmin, ymin, xmax, ymax) in the grid's CRS; empty
    // when no area has a geometry.
    bool has_bounds = false;
    double bounds[4] = {0, 0, 0, 0};
};

// Reads `geojson`: a Polygon, MultiPolygon or GeometryCollection, a Feature or
// a FeatureCollection. The coordinates are in `crs` when given (EPSG code,
// WKT or PROJ text, resolved offline), else in the CRS a GeoJSON "crs" member
// names, else in the grid's; they are transformed into the grid's CRS. Throws
// std::invalid_argument "<what>: invalid GeoJSON: <why>; give a Polygon,
// MultiPolygon, GeometryCollection, Feature or FeatureCollection", and
// "<what>: unknown CRS '<crs>'".
GeoJsonAreas read_geojson_areas(const std::string& geojson, const std::string& crs,
                                const DatasetInfo& grid, const char* what);

// The warning for areas none of which overlaps the grid: both bounds, and the
// advice to give the polygons' CRS. Empty when some area overlaps it (or none
// has a geometry).
std::string outside_warning(const GeoJsonAreas& areas, const DatasetInfo& grid, const char* what);

}  // namespace pf
