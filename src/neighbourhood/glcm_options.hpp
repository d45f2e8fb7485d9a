#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pf {

// Parameters of a GLCM texture step.
struct GlcmParams {
    std::vector<std::string> features;  // validated names (all eighteen when none given)
    std::int32_t window = 11;           // odd window side
    std::int32_t levels = 32;           // grey levels
    bool average = true;                // false only for direction mode "separate"
    bool log_scale = false;             // quantise 10·log10 of the values
    float val_min = 0.0f;               // quantisation range
    float val_max = 0.0f;
    std::int32_t output_bands = 18;  // 18, or 72 with separate directions
};

}  // namespace pf
