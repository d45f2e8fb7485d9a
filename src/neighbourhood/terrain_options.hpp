#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pf {

// Metric codes. Each is one bit, so a set of metrics is a mask; the output
// bands follow the order in which the metrics are listed, not the bits.
enum TerrainMetric : std::uint32_t {
    kTerrainSlope = 1,
    kTerrainAspect = 2,
    kTerrainHillshade = 4,
    kTerrainTri = 8,
    kTerrainTpi = 16,
    kTerrainRoughness = 32,
    kTerrainProfileCurvature = 64,
    kTerrainPlanCurvature = 128,
    kTerrainTotalCurvature = 256,
};

// How many metrics there are: a step outputs at most this many bands.
constexpr int kTerrainMetricKinds = 9;

// Unit codes of the slope.
enum TerrainUnit : std::int32_t { kTerrainDegrees = 0, kTerrainRadians = 1, kTerrainPercent = 2 };

// Parameters of a terrain step; one output band per metric, in the order listed.
struct TerrainParams {
    std::vector<std::string> metrics;  // names as given (or {"slope"}), each once
    std::string unit = "degrees";      // "degrees", "radians" or "percent"
    double sun_azimuth = 315.0;        // degrees
    double sun_altitude = 45.0;        // degrees
    std::string method = "horn";       // "horn" or "zevenbergen"
    float cell_size_x = 1.0f;          // ground length of one column step
    float cell_size_y = 1.0f;          // ground length of one row step
    // Derived from the names above by parse_terrain_options.
    std::vector<std::uint32_t> metric_codes;  // TerrainMetric of each band, in band order
    std::int32_t unit_code = kTerrainDegrees;
    bool zevenbergen = false;
};

struct DatasetInfo;

// Fills `params` from the arguments of Chain.terrain and the probed source: the
// metric codes in the order listed (an empty list means slope), the unit and
// method, and the ground cell sizes from the geotransform, in metres for a
// geographic source (at its middle latitude). Names are compared exactly;
// throws std::invalid_argument "Unknown terrain metric: <name> (metrics: ...)",
// "Duplicate terrain metric: <name> (each metric may be listed once)",
// "Unknown terrain unit: <name> (units: ...)", "Unknown terrain method:
// <name> (methods: ...)" and "Invalid terrain sun_azimuth: nan (it must be
// finite)" (likewise sun_altitude).
void parse_terrain_options(TerrainParams& params, const std::vector<std::string>& metrics,
                           const std::string& unit, double sun_azimuth, double sun_altitude,
                           const std::string& method, const DatasetInfo& source);

// The unit code of a unit name; throws std::invalid_argument for any other name.
std::int32_t terrain_unit_code(const std::string& unit);

// The names of a terrain step's output bands, in band order: its metric names.
std::vector<std::string> terrain_band_names(const TerrainParams& params);

}  // namespace pf
