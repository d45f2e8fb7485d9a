#include "neighbourhood/glcm_options.hpp"

#include <stdexcept>

namespace pf {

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

GlcmParams parse_glcm_options(const std::vector<std::string>& features, std::int32_t window,
                              std::int32_t levels, const std::string& direction_mode,
                              bool log_scale, double val_min, double val_max) {
    GlcmParams params;
    for (const std::string& name : features) {
        bool known = false;
        for (const char* feature : kGlcmFeatureNames) known = known || name == feature;
        if (!known) throw std::runtime_error("Unknown GLCM feature: " + name);
    }
    if (window < 1)
        throw std::runtime_error("Invalid texture window: " + std::to_string(window) +
                                 " (it must be 1 or more)");
    // The co-occurrence matrix and its tables hold at most 128 levels.
    if (levels < 2 || levels > 128)
        throw std::runtime_error("Invalid texture levels: " + std::to_string(levels) +
                                 " (they must be 2 to 128)");
    if (features.empty())
        params.features.assign(std::begin(kGlcmFeatureNames), std::end(kGlcmFeatureNames));
    else
        params.features = features;
    params.window = window % 2 == 0 ? window + 1 : window;
    params.levels = levels;
    params.average = direction_mode != "separate";
    params.log_scale = log_scale;
    params.val_min = static_cast<float>(val_min);
    params.val_max = static_cast<float>(val_max);
    params.output_bands = params.average ? kGlcmFeatureCount : 4 * kGlcmFeatureCount;
    return params;
}

}  // namespace pf
