#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pf {

// Features per direction, and their names in band order.
constexpr int kGlcmFeatureCount = 18;
extern const char* const kGlcmFeatureNames[kGlcmFeatureCount];

// Parameters of a GLCM texture step.
struct GlcmParams {
    std::vector<std::string> features;  // validated names (all eighteen when none given)
    std::int32_t window = 11;           // odd window side
    std::int32_t levels = 32;           // grey levels
    bool average = true;                // false only for direction mode "separate"
    bool log_scale = false;             // quantise 10·log10 of the values
    float val_min = 0.0f;               // quantisation range
    float val_max = 0.0f;
    std::int32_t output_bands = kGlcmFeatureCount;  // or 4 times it, directions separate
};

// Validates the arguments of Chain.texture: an even window grows by one, any
// direction mode but exactly "separate" averages the four directions, an empty
// feature list means all. Throws std::runtime_error "Unknown GLCM feature:
// <name>", "Invalid texture window: <w> (it must be 1 or more)" and "Invalid
// texture levels: <l> (they must be 2 to 128)".
GlcmParams parse_glcm_options(const std::vector<std::string>& features, std::int32_t window,
                              std::int32_t levels, const std::string& direction_mode,
                              bool log_scale, double val_min, double val_max);

}  // namespace pf
