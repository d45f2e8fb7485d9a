#pragma once
// A small UTM 33N grid shared by the tests that plan on georeferenced rasters.
#include <ogr_spatialref.h>

#include <algorithm>
#include <string>

#include "io/dataset_probe.hpp"

namespace pf::fixtures {

inline std::string wkt_of_epsg(int epsg) {
    OGRSpatialReference srs;
    srs.importFromEPSG(epsg);
    char* raw = nullptr;
    srs.exportToWkt(&raw);
    std::string wkt = raw;
    CPLFree(raw);
    return wkt;
}

// 200 x 100 pixels of 30 m with `bands` bands.
inline DatasetInfo utm_grid(int bands) {
    DatasetInfo info;
    info.width = 200;
    info.height = 100;
    info.band_count = bands;
    const double gt[6] = {500000, 30, 0, 4650000, 0, -30};
    std::copy(gt, gt + 6, info.geotransform);
    info.projection_wkt = wkt_of_epsg(32633);
    return info;
}

}  // namespace pf::fixtures
