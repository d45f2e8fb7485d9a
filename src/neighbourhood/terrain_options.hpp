#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pf {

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
