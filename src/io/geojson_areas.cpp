/*
 * Parses GeoJSON text into areas placed in the raster's coordinates and can tell when they all
 * miss the raster. read_geojson_areas branches on the root's type: features go through
 * feature_area, a bare geometry straight to geometry_of. Geometries are then reprojected in place
 * if a CRS is known, and their envelopes are merged after that, so the bounds are comparable with
 * the grid. outside_warning works from those bounds. Unusable input throws std::invalid_argument
 * led by `what`, while a missed raster merely yields a text.
 */
#include "io/geojson_areas.hpp"

#include <cpl_json.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "common/quiet_gdal_errors.hpp"
#include "common/spatial_reference.hpp"

namespace pf {
namespace {

const char* const kAccepted =
    "give a Polygon, MultiPolygon, GeometryCollection, Feature or FeatureCollection";

[[noreturn]] void refuse(const char* what, const std::string& why) {
    throw std::invalid_argument(std::string(what) + ": invalid GeoJSON: " + why + "; " + kAccepted);
}

// GDAL hands over a new geometry that the caller must destroy, so it is wrapped at once. Null
// means GDAL could not build one.
OgrGeometryPtr geometry_of(const CPLJSONObject& object, const char* what) {
    OGRGeometry* geometry = OGRGeometryFactory::createFromGeoJson(object);
    if (!geometry) refuse(what, "a geometry cannot be read");
    return OgrGeometryPtr(geometry);
}

// The result is JSON text, not a bare value: a string id "a7" keeps its quotes, while a number 7
// gives 7.
std::string json_text(const CPLJSONObject& object) {
    return object.Format(CPLJSONObject::PrettyFormat::Plain);
}

GeoJsonArea feature_area(const CPLJSONObject& feature, const char* what) {
    if (feature.GetType() != CPLJSONObject::Type::Object ||
        feature.GetString("type") != "Feature")
        refuse(what, "a FeatureCollection member is not a Feature");
    GeoJsonArea area;
    const CPLJSONObject geometry = feature.GetObj("geometry");
    // A feature whose geometry is null or absent is still an area, with an empty pointer that
    // later loops must test for. A geometry object that is present but unreadable is refused.
    if (geometry.IsValid() && geometry.GetType() == CPLJSONObject::Type::Object)
        area.geometry = geometry_of(geometry, what);
    const CPLJSONObject id = feature.GetObj("id");
    if (id.IsValid() && id.GetType() != CPLJSONObject::Type::Null) area.id = json_text(id);
    const CPLJSONObject properties = feature.GetObj("properties");
    // Missing or non-object properties become an empty object, so this field holds the text of a
    // JSON object in either case.
    area.properties = properties.IsValid() && properties.GetType() == CPLJSONObject::Type::Object
                          ? json_text(properties)
                          : "{}";
    return area;
}

// The polygons' reference system: `crs` when given, else the "crs" member's
// name, else none (the grid's own).
std::string crs_text(const std::string& crs, const CPLJSONObject& root) {
    if (!crs.empty()) return crs;
    // The slashes walk down nested members; if one is missing the result is an empty string.
    return root.GetString("crs/properties/name");
}

OGRSpatialReference reference(const std::string& text, const char* what) {
    OGRSpatialReference srs;
    if (!read_user_crs(text, srs))
        throw std::invalid_argument(std::string(what) + ": unknown CRS '" + text + "'");
    return srs;
}

std::string bounds_text(const double b[4]) {
    std::ostringstream out;
    // Ten significant digits keep projected coordinates readable: the default of six would print
    // 4649776.5 as 4.64978e+06.
    out.precision(10);
    out << "(" << b[0] << ", " << b[1] << ", " << b[2] << ", " << b[3] << ")";
    return out.str();
}

}  // namespace

// The geometry was allocated inside GDAL, so it is given back to GDAL to free.
void OgrGeometryDeleter::operator()(OGRGeometry* geometry) const {
    OGRGeometryFactory::destroyGeometry(geometry);
}

// Areas keep the order of the "features" array, including those without a geometry, so an index
// into one fits the other. An empty array gives no areas and no bounds, without an error.
GeoJsonAreas read_geojson_areas(const std::string& geojson, const std::string& crs,
                                const DatasetInfo& grid, const char* what) {
    const QuietGdalErrors quiet;
    CPLJSONDocument document;
    if (!document.LoadMemory(geojson)) refuse(what, "the text is not JSON");
    const CPLJSONObject root = document.GetRoot();
    if (root.GetType() != CPLJSONObject::Type::Object) refuse(what, "the text is not an object");
    const std::string type = root.GetString("type");
    GeoJsonAreas read;
    if (type == "FeatureCollection") {
        // Records that the input carried features, which the area list alone cannot show: a lone
        // Feature and a bare Polygon both give one area.
        read.features = true;
        const CPLJSONArray features = root.GetArray("features");
        if (!features.IsValid()) refuse(what, "the FeatureCollection has no \"features\" array");
        for (int i = 0; i < features.Size(); ++i)
            read.areas.push_back(feature_area(features[i], what));
    } else if (type == "Feature") {
        read.features = true;
        read.areas.push_back(feature_area(root, what));
    } else if (type == "Polygon" || type == "MultiPolygon" || type == "GeometryCollection" ||
               type == "Point" || type == "MultiPoint" || type == "LineString" ||
               type == "MultiLineString") {
        GeoJsonArea area;
        area.geometry = geometry_of(root, what);
        area.properties = "{}";
        read.areas.push_back(std::move(area));
    } else {
        refuse(what, type.empty() ? "it has no \"type\"" : "type '" + type + "'");
    }

    const std::string source_crs = crs_text(crs, root);
    if (!source_crs.empty()) {
        const OGRSpatialReference from = reference(source_crs, what);
        OGRSpatialReference to = gis_ordered_reference();
        // The raster's WKT is needed solely as the target of a transform, so a raster without a
        // usable one is refused here but accepted when the polygons name no CRS.
        if (to.importFromWkt(grid.projection_wkt.c_str()) != OGRERR_NONE)
            throw std::invalid_argument(std::string(what) +
                                        ": the polygons have a CRS but the raster has none");
        std::unique_ptr<OGRCoordinateTransformation, void (*)(OGRCoordinateTransformation*)>
            transform(OGRCreateCoordinateTransformation(&from, &to),
                      OGRCoordinateTransformation::DestroyCT);
        if (!transform)
            throw std::invalid_argument(std::string(what) + ": cannot transform from '" +
                                        source_crs + "' to the raster's CRS");
        // Geometries change in place, but a failure discards the whole local result, so no caller
        // sees a mix of two reference systems.
        for (GeoJsonArea& area : read.areas)
            if (area.geometry && area.geometry->transform(transform.get()) != OGRERR_NONE)
                throw std::invalid_argument(std::string(what) +
                                            ": the polygons cannot be transformed from '" +
                                            source_crs + "' to the raster's CRS");
    }
    OGREnvelope all;
    for (const GeoJsonArea& area : read.areas) {
        // An empty geometry has no extent, and merging its envelope could stretch the bounds to a
        // place no polygon covers. If all are skipped, has_bounds keeps its initial value.
        if (!area.geometry || area.geometry->IsEmpty()) continue;
        OGREnvelope envelope;
        area.geometry->getEnvelope(&envelope);
        all.Merge(envelope);
        read.has_bounds = true;
    }
    if (read.has_bounds) {
        read.bounds[0] = all.MinX;
        read.bounds[1] = all.MinY;
        read.bounds[2] = all.MaxX;
        read.bounds[3] = all.MaxY;
    }
    return read;
}

std::string outside_warning(const GeoJsonAreas& areas, const DatasetInfo& grid, const char* what) {
    if (!areas.has_bounds) return "";
    const double* gt = grid.geotransform;
    // The box starts inside out, so the first corner replaces all four values.
    double raster[4] = {1e300, 1e300, -1e300, -1e300};
    // All four corners are needed because a geotransform may flip or rotate the grid. With {100,
    // 10, 0, 500, 0, -10} and 20 x 30 pixels, y falls from 500 to 200 and the box is (100, 200,
    // 300, 500).
    for (const auto& [px, py] : {std::pair<double, double>{0, 0}, {double(grid.width), 0},
                                 {0, double(grid.height)},
                                 {double(grid.width), double(grid.height)}}) {
        const double x = gt[0] + px * gt[1] + py * gt[2];
        const double y = gt[3] + px * gt[4] + py * gt[5];
        raster[0] = std::min(raster[0], x);
        raster[1] = std::min(raster[1], y);
        raster[2] = std::max(raster[2], x);
        raster[3] = std::max(raster[3], y);
    }
    const double* b = areas.bounds;
    // The comparisons are strict, so boxes that merely share an edge count as apart: polygons
    // starting at x = 300 miss a raster ending there. Since this compares whole boxes, polygons
    // scattered around the raster can give no warning even if none touches it.
    const bool overlaps =
        b[0] < raster[2] && b[2] > raster[0] && b[1] < raster[3] && b[3] > raster[1];
    if (overlaps) return "";
    return std::string(what) + ": every polygon lies outside the raster: polygons " +
           bounds_text(b) + ", raster " + bounds_text(raster) +
           " (xmin, ymin, xmax, ymax in the raster's CRS); if the polygons are in another "
           "CRS, give it with crs=";
}

}  // namespace pf
