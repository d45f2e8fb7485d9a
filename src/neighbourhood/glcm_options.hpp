#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pf {

// Features per direction, and their names in the documented order.
constexpr int kGlcmFeatureCount = 18;
extern const char* const kGlcmFeatureNames[kGlcmFeatureCount];

// The four neighbour offsets (dx columns, dy rows), in output order.
struct GlcmDirection {
    int dx;
    int dy;
};
constexpr GlcmDirection GLCM_DIRECTIONS[4] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};

// Largest window side: a window's 2 x window^2 pairs must fit a 32-bit count.
constexpr std::int32_t kGlcmMaxWindow = 32767;

// Parameters of a GLCM texture step.
struct GlcmParams {
    // The features output, in band order, each once (all eighteen, in the
    // documented order, when none are given).
    std::vector<std::string> features;
    std::int32_t window = 11;  // odd window side
    std::int32_t levels = 32;  // grey levels
    bool average = true;       // false only for direction mode "separate"
    bool log_scale = false;    // quantise 10·log10 of the values
    float val_min = 0.0f;      // quantisation range
    float val_max = 0.0f;
    // features.size(), or 4 times it with the directions separate.
    std::int32_t output_bands = kGlcmFeatureCount;
};

// Validates the arguments of Chain.texture: an even window grows by one,
// direction mode "average" averages the four directions and "separate" keeps
// them apart, an empty feature list means all. Names are compared exactly.
// Throws std::invalid_argument "Unknown GLCM feature: <name> (features: ...)",
// "Duplicate GLCM feature: <name> (each feature may be listed once)", "Unknown
// texture direction mode: <name> (modes: average, separate)", "Invalid texture
// window: <w> (it must be 1 or more)" (and for one above kGlcmMaxWindow),
// "Invalid texture levels: <l> (they must be 2 to 128)" and "Invalid texture
// val_min: nan (it must be finite)" (likewise val_max).
GlcmParams parse_glcm_options(const std::vector<std::string>& features, std::int32_t window,
                              std::int32_t levels, const std::string& direction_mode,
                              bool log_scale, double val_min, double val_max);

// The GlcmFeature index (position in kGlcmFeatureNames) of each of the step's
// features, in band order. Throws std::invalid_argument for an unknown name.
std::vector<int> glcm_feature_indices(const GlcmParams& params);

// The names of a texture step's output bands, in band order: the feature names
// when the directions are averaged; else, direction by direction (in
// GLCM_DIRECTIONS order), each feature name with its offset appended as
// "_dx<dx>_dy<dy>", e.g. "contrast_dx1_dy0", ..., "contrast_dx-1_dy1".
std::vector<std::string> texture_band_names(const GlcmParams& params);

}  // namespace pf
