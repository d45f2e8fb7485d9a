#include "neighbourhood/terrain_options.hpp"

#include <ogr_spatialref.h>

#include <bitset>
#include <cmath>
#include <stdexcept>

#include "common/quiet_gdal_errors.hpp"
#include "io/dataset_probe.hpp"

namespace pf {
namespace {

struct Metric {
    const char* name;
    std::uint32_t bit;
};

constexpr Metric kMetrics[] = {{"slope", kTerrainSlope},
                               {"aspect", kTerrainAspect},
                               {"hillshade", kTerrainHillshade},
                               {"tri", kTerrainTri},
                               {"tpi", kTerrainTpi},
                               {"roughness", kTerrainRoughness},
                               {"prof_curv", kTerrainProfileCurvature},
                               {"plan_curv", kTerrainPlanCurvature},
                               {"total_curv", kTerrainTotalCurvature}};

// Metres per degree of latitude, and of longitude at the equator.
constexpr double kMetresPerDegree = 111320.0;

bool is_geographic(const std::string& wkt) {
    if (wkt.empty()) return false;
    const QuietGdalErrors quiet;
    OGRSpatialReference srs;
    return srs.SetFromUserInput(wkt.c_str()) == OGRERR_NONE && srs.IsGeographic();
}

}  // namespace

void parse_terrain_options(TerrainParams& params, const std::vector<std::string>& metrics,
                           const std::string& unit, double sun_azimuth, double sun_altitude,
                           const std::string& method, const DatasetInfo& source) {
    params.metrics = metrics.empty() ? std::vector<std::string>{"slope"} : metrics;
    params.unit = unit;
    params.sun_azimuth = sun_azimuth;
    params.sun_altitude = sun_altitude;
    params.method = method;

    std::uint32_t mask = 0;
    for (const std::string& name : params.metrics) {
        const Metric* found = nullptr;
        for (const Metric& metric : kMetrics)
            if (name == metric.name) found = &metric;
        if (found == nullptr) throw std::runtime_error("Unknown terrain metric: " + name);
        mask |= found->bit;
    }
    params.metric_mask = mask;
    params.metric_count = static_cast<std::int32_t>(std::bitset<32>(mask).count());

    const double* g = source.geotransform;
    double x = std::sqrt(g[1] * g[1] + g[4] * g[4]);
    double y = std::sqrt(g[2] * g[2] + g[5] * g[5]);
    if (is_geographic(source.projection_wkt)) {
        const double latitude = g[3] + source.height * 0.5 * g[5];
        x *= std::cos(latitude * M_PI / 180.0) * kMetresPerDegree;
        y *= kMetresPerDegree;
    }
    params.cell_size_x = static_cast<float>(x);
    params.cell_size_y = static_cast<float>(y);
}

std::int32_t terrain_unit_code(const std::string& unit) {
    if (unit == "radians") return kTerrainRadians;
    if (unit == "percent") return kTerrainPercent;
    return kTerrainDegrees;
}

}  // namespace pf
