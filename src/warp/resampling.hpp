#pragma once
// The warp's resampling methods, named once: the codes the kernels switch on
// and the names users give are the same table, so parsing, records and kernels
// never disagree.
#include <cstdint>

namespace pf {

enum Resampling : std::int32_t {
    kResampleNearest = 0,
    kResampleBilinear = 1,
    kResampleCubic = 2,
    kResampleAverage = 3,
};

struct ResamplingName {
    Resampling code;
    const char* name;
};

constexpr ResamplingName kResamplingNames[] = {{kResampleNearest, "nearest"},
                                               {kResampleBilinear, "bilinear"},
                                               {kResampleCubic, "cubic"},
                                               {kResampleAverage, "average"}};

}  // namespace pf
