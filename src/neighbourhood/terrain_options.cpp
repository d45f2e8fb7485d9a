/*
 * Turns the text and number arguments of a terrain step into the codes and cell sizes held in
 * TerrainParams. Each kind of name has a constant table, and one template lookup searches it and
 * builds the error text from the same table. Parsing resolves and checks every argument first,
 * then writes the parameters, and last derives the ground length of a cell from the source's
 * geotransform and projection. The functions share only constant tables.
 */
#include "neighbourhood/terrain_options.hpp"

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/quiet_gdal_errors.hpp"
#include "io/dataset_probe.hpp"

namespace pf {
namespace {

// A template because the three tables carry different code types: a metric bit, a unit number and
// a flag.
template <class Code>
struct Named {
    const char* name;
    Code code;
};

constexpr Named<std::uint32_t> kMetrics[] = {{"slope", kTerrainSlope},
                                             {"aspect", kTerrainAspect},
                                             {"hillshade", kTerrainHillshade},
                                             {"tri", kTerrainTri},
                                             {"tpi", kTerrainTpi},
                                             {"roughness", kTerrainRoughness},
                                             {"prof_curv", kTerrainProfileCurvature},
                                             {"plan_curv", kTerrainPlanCurvature},
                                             {"total_curv", kTerrainTotalCurvature}};
constexpr Named<std::int32_t> kUnits[] = {
    {"degrees", kTerrainDegrees}, {"radians", kTerrainRadians}, {"percent", kTerrainPercent}};
constexpr Named<bool> kMethods[] = {{"horn", false}, {"zevenbergen", true}};

// The code of `name` in `table`, else std::invalid_argument "Unknown terrain
// <what>: <name> (<plural>: <every name>)".
template <class Code, std::size_t N>
Code code_of(const Named<Code> (&table)[N], const std::string& name, const char* what,
             const char* plural) {
    for (const Named<Code>& entry : table)
        if (name == entry.name) return entry.code;
    // Reached only when no entry matched. The unit "deg" gives "Unknown terrain unit: deg (units:
    // degrees, radians, percent)".
    std::string known;
    for (const Named<Code>& entry : table)
        known += (known.empty() ? "" : ", ") + std::string(entry.name);
    throw std::invalid_argument("Unknown terrain " + std::string(what) + ": " + name + " (" +
                                plural + ": " + known + ")");
}

// Metres per degree of latitude, and of longitude at the equator.
constexpr double kMetresPerDegree = 111320.0;

// An empty or unparsable projection counts as not geographic, so the cell sizes then stay in the
// geotransform's own units.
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
    // A copy, so that the default "slope" is also what ends up in params.metrics and names the
    // band.
    const std::vector<std::string> names =
        metrics.empty() ? std::vector<std::string>{"slope"} : metrics;
    std::vector<std::uint32_t> codes;
    for (const std::string& name : names) {
        const std::uint32_t code = code_of(kMetrics, name, "metric", "metrics");
        // A metric listed twice would be two identical bands: more likely a slip.
        if (std::find(codes.begin(), codes.end(), code) != codes.end())
            throw std::invalid_argument("Duplicate terrain metric: " + name +
                                        " (each metric may be listed once)");
        codes.push_back(code);
    }
    // Looked up before the first write to params, so an unknown name throws while params still
    // holds its old values.
    const std::int32_t unit_code = terrain_unit_code(unit);
    const bool zevenbergen = code_of(kMethods, method, "method", "methods");
    // A NaN sun would shade every cell NaN.
    for (const auto& [name, angle] :
         {std::pair{"sun_azimuth", sun_azimuth}, std::pair{"sun_altitude", sun_altitude}})
        if (!std::isfinite(angle))
            throw std::invalid_argument("Invalid terrain " + std::string(name) + ": " +
                                        std::to_string(angle) + " (it must be finite)");

    params.metrics = names;
    params.metric_codes = codes;
    params.unit = unit;
    params.unit_code = unit_code;
    params.sun_azimuth = sun_azimuth;
    params.sun_altitude = sun_altitude;
    params.method = method;
    params.zevenbergen = zevenbergen;

    const double* g = source.geotransform;
    // One column step moves by (g[1], g[4]) and one row step by (g[2], g[5]). Taking lengths
    // handles rotated grids and drops the minus sign of a north-up g[5].
    double x = std::sqrt(g[1] * g[1] + g[4] * g[4]);
    double y = std::sqrt(g[2] * g[2] + g[5] * g[5]);
    if (is_geographic(source.projection_wkt)) {
        // Latitude of the middle row: g[3] = 61, 2000 rows and g[5] = -0.001 give 60. There cos is
        // 0.5, so a 0.001 degree cell becomes 55.66 m wide and 111.32 m high.
        const double latitude = g[3] + source.height * 0.5 * g[5];
        x *= std::cos(latitude * M_PI / 180.0) * kMetresPerDegree;
        y *= kMetresPerDegree;
    }
    params.cell_size_x = static_cast<float>(x);
    params.cell_size_y = static_cast<float>(y);
}

std::int32_t terrain_unit_code(const std::string& unit) {
    return code_of(kUnits, unit, "unit", "units");
}

// The fallback covers parameters that never went through parse_terrain_options, which itself never
// leaves the list empty.
std::vector<std::string> terrain_band_names(const TerrainParams& params) {
    return params.metrics.empty() ? std::vector<std::string>{"slope"} : params.metrics;
}

}  // namespace pf
