/*
 * Translates focal statistic and shape names into the integer codes held by FocalParams, and back
 * again. Two constant tables serve both directions: parsing scans them by name and throws on a
 * miss, while the name lookups scan by code and fall back to "?".
 */
#include "neighbourhood/focal_options.hpp"

#include <stdexcept>

namespace pf {
namespace {

struct Named {
    const char* name;
    std::int32_t code;
};

// Each entry carries its own code, so the order here affects only how the error message lists the
// names.
constexpr Named kStats[] = {{"mean", kFocalMean},     {"sum", kFocalSum},
                            {"min", kFocalMin},       {"max", kFocalMax},
                            {"std", kFocalStd},       {"variance", kFocalVariance},
                            {"median", kFocalMedian}, {"range", kFocalRange}};
constexpr Named kShapes[] = {{"square", kFocalSquare}, {"circle", kFocalCircle}};

// The entry named `name`, else std::invalid_argument "Unknown focal <what>:
// <name> (<plural>: <every name>)".
template <std::size_t N>
std::int32_t code_of(const Named (&table)[N], const std::string& name, const char* what,
                     const char* plural) {
    for (const Named& entry : table)
        if (name == entry.name) return entry.code;
    std::string known;
    // The separator is skipped while the list is empty, so kShapes gives "square, circle".
    for (const Named& entry : table) known += (known.empty() ? "" : ", ") + std::string(entry.name);
    throw std::invalid_argument("Unknown focal " + std::string(what) + ": " + name + " (" + plural +
                                ": " + known + ")");
}

// The result points to a string literal, so it stays valid and must not be freed.
template <std::size_t N>
const char* name_of(const Named (&table)[N], std::int32_t code) {
    for (const Named& entry : table)
        if (entry.code == code) return entry.name;
    // A code with kFocalSkipMissing added ends here too: mean becomes 0 + 256, which matches no
    // entry.
    return "?";
}

}  // namespace

const char* focal_stat_name(std::int32_t stat) { return name_of(kStats, stat); }
const char* focal_shape_name(std::int32_t shape) { return name_of(kShapes, shape); }

FocalParams parse_focal_options(const std::string& stat, std::int32_t radius,
                                const std::string& shape, bool clamp_border) {
    FocalParams params;
    params.stat = code_of(kStats, stat, "stat", "stats");
    params.shape = code_of(kShapes, shape, "shape", "shapes");
    if (radius < 0)
        throw std::invalid_argument("Invalid focal radius: " + std::to_string(radius) +
                                    " (it must be 0 or more)");
    params.radius = radius;
    params.clamp_border = clamp_border;
    return params;
}

}  // namespace pf
