#pragma once
#include <cstdint>
#include <string>

namespace pf {

// Statistic codes passed to the focal kernels.
enum FocalStat : std::int32_t {
    kFocalMean = 0,
    kFocalSum = 1,
    kFocalMin = 2,
    kFocalMax = 3,
    kFocalStd = 4,
    kFocalVariance = 5,
    kFocalMedian = 6,
    kFocalRange = 7,
};

// Window shapes.
enum FocalShape : std::int32_t { kFocalSquare = 0, kFocalCircle = 1 };

// Added to a statistic's code for a masked chain: NaN cells are missing and
// left out; a window with no valid cell gives NaN.
constexpr std::int32_t kFocalSkipMissing = 0x100;

// Parameters of a focal step; one output band.
struct FocalParams {
    std::int32_t stat = kFocalMean;
    std::int32_t radius = 1;  // window half-size in pixels, as given
    std::int32_t shape = kFocalSquare;
    // Kept as given; windows always repeat the edge cells beyond the raster,
    // whatever its value.
    bool clamp_border = true;
};

// Validates the arguments of Chain.focal. Names are compared exactly. Throws
// std::invalid_argument "Unknown focal stat: <name> (stats: ...)", then
// "Unknown focal shape: <name> (shapes: ...)", and "Invalid focal radius: <r>
// (it must be 0 or more)".
FocalParams parse_focal_options(const std::string& stat, std::int32_t radius,
                                const std::string& shape, bool clamp_border);

// The names parse_focal_options reads a statistic and a shape from ("?" for a
// code it never gives).
const char* focal_stat_name(std::int32_t stat);
const char* focal_shape_name(std::int32_t shape);

}  // namespace pf
