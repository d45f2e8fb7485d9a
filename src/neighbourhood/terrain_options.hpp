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

}  // namespace pf
