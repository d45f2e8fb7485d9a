#pragma once
// Reference systems as the engine reads them: coordinates in the traditional
// GIS order (x = easting or longitude), whatever the authority's axis order.
#include <ogr_spatialref.h>

#include <string>

namespace pf {

inline OGRSpatialReference gis_ordered_reference() {
    OGRSpatialReference srs;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

// Reads a CRS as a user writes it (EPSG code, WKT, PROJ text, URN) into `srs`,
// from GDAL's own database only: a URL or a file name in the text never makes
// the engine fetch or read anything. False when the text names no CRS.
inline bool read_user_crs(const std::string& text, OGRSpatialReference& srs) {
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const char* const offline[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
    return srs.SetFromUserInput(text.c_str(), offline) == OGRERR_NONE;
}

}  // namespace pf
