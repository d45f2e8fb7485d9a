#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pf {

// Metric bits; output bands follow ascending bit order.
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

// Unit codes of the slope.
enum TerrainUnit : std::int32_t { kTerrainDegrees = 0, kTerrainRadians = 1, kTerrainPercent = 2 };

// Parameters of a terrain step; one output band per metric, in bit order.
struct TerrainParams {
    std::vector<std::string> metrics;  // names as given (or {"slope"})
    std::string unit = "degrees";      // not validated: unknown units fall back to degrees
    double sun_azimuth = 315.0;        // degrees
    double sun_altitude = 45.0;        // degrees
    std::string method = "horn";       // not validated: anything but "zevenbergen" is Horn
    float cell_size_x = 1.0f;          // ground length of one column step
    float cell_size_y = 1.0f;          // ground length of one row step
    std::uint32_t metric_mask = 0;     // OR of the metric bits named
    std::int32_t metric_count = 1;     // number of output bands
};

struct DatasetInfo;

// Fills `params` from the arguments of Chain.terrain and the probed source: the
// metric mask and count (an empty list means slope), and the ground cell sizes
// from the geotransform, in metres for a geographic source (at its middle
// latitude). Throws std::runtime_error "Unknown terrain metric: <name>".
void parse_terrain_options(TerrainParams& params, const std::vector<std::string>& metrics,
                           const std::string& unit, double sun_azimuth, double sun_altitude,
                           const std::string& method, const DatasetInfo& source);

// The unit code the kernel takes: "radians" 1, "percent" 2, anything else 0.
std::int32_t terrain_unit_code(const std::string& unit);

}  // namespace pf
