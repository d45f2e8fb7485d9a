#include "neighbourhood/focal_options.hpp"

#include <stdexcept>

namespace pf {
namespace {

struct Named {
    const char* name;
    std::int32_t code;
};

constexpr Named kStats[] = {{"mean", kFocalMean},     {"sum", kFocalSum},
                            {"min", kFocalMin},       {"max", kFocalMax},
                            {"std", kFocalStd},       {"variance", kFocalVariance},
                            {"median", kFocalMedian}, {"range", kFocalRange}};
constexpr Named kShapes[] = {{"square", kFocalSquare}, {"circle", kFocalCircle}};

template <std::size_t N>
const Named* find(const Named (&table)[N], const std::string& name) {
    for (const Named& entry : table)
        if (name == entry.name) return &entry;
    return nullptr;
}

}  // namespace

FocalParams parse_focal_options(const std::string& stat, std::int32_t radius,
                                const std::string& shape, bool clamp_border) {
    const Named* stat_code = find(kStats, stat);
    if (stat_code == nullptr) throw std::runtime_error("Unknown focal stat: " + stat);
    const Named* shape_code = find(kShapes, shape);
    if (shape_code == nullptr) throw std::runtime_error("Unknown focal shape: " + shape);
    if (radius < 0)
        throw std::runtime_error("Invalid focal radius: " + std::to_string(radius) +
                                 " (it must be 0 or more)");
    FocalParams params;
    params.stat = stat_code->code;
    params.radius = radius;
    params.shape = shape_code->code;
    params.clamp_border = clamp_border;
    return params;
}

}  // namespace pf
