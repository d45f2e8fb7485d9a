/*
 * Turns the caller's texture settings into a checked GlcmParams and derives from it what the rest
 * of the step needs. parse_glcm_options refuses bad input by throwing before it fills any field,
 * then normalises the window and works out the band count. glcm_feature_indices and
 * texture_band_names read the finished parameters, and both follow the order of params.features,
 * so indices, names and output bands line up. The name table is the shared reference: a feature's
 * number is its position there.
 */
#include "neighbourhood/glcm_options.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pf {

// The position is the feature's index, as returned by glcm_feature_indices, so reordering entries
// renumbers features as well as changing the default band order.
const char* const kGlcmFeatureNames[kGlcmFeatureCount] = {"asm",
                                                          "contrast",
                                                          "correlation",
                                                          "variance",
                                                          "homogeneity",
                                                          "sum_average",
                                                          "sum_variance",
                                                          "sum_entropy",
                                                          "entropy",
                                                          "diff_variance",
                                                          "diff_entropy",
                                                          "dissimilarity",
                                                          "autocorrelation",
                                                          "max_probability",
                                                          "cluster_shade",
                                                          "cluster_prominence",
                                                          "imc1",
                                                          "imc2"};

namespace {

// Linear search with an exact, case-sensitive match: "contrast" gives 1, while "Contrast" throws.
int feature_index(const std::string& name) {
    for (int k = 0; k < kGlcmFeatureCount; ++k)
        if (name == kGlcmFeatureNames[k]) return k;
    // Reached only when no name matched, so the list for the message costs nothing on the normal
    // path.
    std::string known;
    for (const char* feature : kGlcmFeatureNames)
        known += (known.empty() ? "" : ", ") + std::string(feature);
    throw std::invalid_argument("Unknown GLCM feature: " + name + " (features: " + known + ")");
}

}  // namespace

GlcmParams parse_glcm_options(const std::vector<std::string>& features, std::int32_t window,
                              std::int32_t levels, const std::string& direction_mode,
                              bool log_scale, double val_min, double val_max) {
    GlcmParams params;
    std::vector<int> seen;
    // Names are resolved here only to reject unknown and repeated ones; the indices are dropped
    // and the names kept.
    for (const std::string& name : features) {
        const int index = feature_index(name);
        // A feature listed twice has one plane to go to: refused rather than guessed.
        if (std::find(seen.begin(), seen.end(), index) != seen.end())
            throw std::invalid_argument("Duplicate GLCM feature: " + name +
                                        " (each feature may be listed once)");
        seen.push_back(index);
    }
    if (direction_mode != "average" && direction_mode != "separate")
        throw std::invalid_argument("Unknown texture direction mode: " + direction_mode +
                                    " (modes: average, separate)");
    // Tested before the rounding below, which would otherwise turn 0 into a valid window of 1.
    if (window < 1)
        throw std::invalid_argument("Invalid texture window: " + std::to_string(window) +
                                    " (it must be 1 or more)");
    // At the limit, 2 x 32767^2 = 2147352578, just under the signed 32-bit maximum of 2147483647.
    if (window > kGlcmMaxWindow)
        throw std::invalid_argument("Invalid texture window: " + std::to_string(window) +
                                    " (at most " + std::to_string(kGlcmMaxWindow) +
                                    ": a window's 2 x window^2 pairs are counted in 32 bits)");
    // The co-occurrence matrix and its tables hold at most 128 levels.
    if (levels < 2 || levels > 128)
        throw std::invalid_argument("Invalid texture levels: " + std::to_string(levels) +
                                    " (they must be 2 to 128)");
    // A NaN bound would quantise every value to NaN's level: no texture at all.
    for (const auto& [name, bound] : {std::pair{"val_min", val_min}, std::pair{"val_max", val_max}})
        if (!std::isfinite(bound))
            throw std::invalid_argument("Invalid texture " + std::string(name) + ": " +
                                        std::to_string(bound) + " (it must be finite)");
    if (features.empty())
        params.features.assign(std::begin(kGlcmFeatureNames), std::end(kGlcmFeatureNames));
    else
        params.features = features;
    // An odd side gives the window a centre pixel: 10 becomes 11, 11 stays. The limit is itself
    // odd, so rounding up cannot pass it (32766 becomes 32767).
    params.window = window % 2 == 0 ? window + 1 : window;
    params.levels = levels;
    params.average = direction_mode == "average";
    params.log_scale = log_scale;
    params.val_min = static_cast<float>(val_min);
    params.val_max = static_cast<float>(val_max);
    const auto count = static_cast<std::int32_t>(params.features.size());
    // Three features give 3 bands averaged and 12 separate; the full list gives 18 or 72.
    params.output_bands = params.average ? count : 4 * count;
    return params;
}

// Looks the names up again, so parameters filled in by hand are checked for unknown names too,
// though not for duplicates.
std::vector<int> glcm_feature_indices(const GlcmParams& params) {
    std::vector<int> indices;
    for (const std::string& name : params.features) indices.push_back(feature_index(name));
    return indices;
}

std::vector<std::string> texture_band_names(const GlcmParams& params) {
    if (params.average) return params.features;
    std::vector<std::string> names;
    // Direction is the outer loop, so feature f of direction d is band d x features.size() + f.
    // With contrast and entropy, band 6 is "contrast_dx-1_dy1".
    for (const GlcmDirection& d : GLCM_DIRECTIONS)
        for (const std::string& feature : params.features)
            names.push_back(feature + "_dx" + std::to_string(d.dx) + "_dy" + std::to_string(d.dy));
    return names;
}

}  // namespace pf
