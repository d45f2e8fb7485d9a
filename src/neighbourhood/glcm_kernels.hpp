#pragma once
// Launchers of the GLCM texture kernels, called by the neighbourhood pipeline
// once per chunk and direction on the chunk worker's stream.
#include <cstdint>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"
#include "neighbourhood/glcm_options.hpp"

namespace pf {

// Where a launch writes each feature: planes[k] is the output plane of
// feature k (GlcmFeature order), -1 for a feature not written.
struct GlcmPlanes {
    std::int8_t planes[kGlcmFeatureCount];
};

// Every feature to the plane of its own index.
inline GlcmPlanes glcm_all_planes() {
    GlcmPlanes all{};
    for (int k = 0; k < kGlcmFeatureCount; ++k) all.planes[k] = std::int8_t(k);
    return all;
}

namespace cpu {
void launch_glcm(const float* input, float* output, int input_width, int input_height,
                 int output_width, int output_height, int window, int levels, float range_min,
                 float range_max, int dx, int dy, std::uint64_t plane_stride,
                 const GlcmPlanes& planes, bool log_scale, device::Stream stream);
void launch_glcm_avg_divide(float* output, std::uint64_t plane_stride, int plane_count,
                            float divisor, device::Stream stream);
}  // namespace cpu

namespace cuda {
void launch_glcm(const float* input, float* output, int input_width, int input_height,
                 int output_width, int output_height, int window, int levels, float range_min,
                 float range_max, int dx, int dy, std::uint64_t plane_stride,
                 const GlcmPlanes& planes, bool log_scale, device::Stream stream);
void launch_glcm_avg_divide(float* output, std::uint64_t plane_stride, int plane_count,
                            float divisor, device::Stream stream);
}  // namespace cuda

// Adds the features of the symmetric co-occurrence matrix of offset (dx, dy)
// over the window x window neighbourhood of every output pixel to `output`:
// feature k to plane planes.planes[k] (planes `plane_stride` floats apart),
// skipping those at -1. `input` holds the chunk with (input_height -
// output_height) / 2 halo rows above and below, so output row y is input row
// y + that halo; coordinates outside the buffer repeat the edge.
// Values are quantised into `levels` grey levels over [range_min, range_max]
// (after 10 log10 when `log_scale`).
inline void launch_glcm(const float* input, float* output, int input_width, int input_height,
                        int output_width, int output_height, int window, int levels,
                        float range_min, float range_max, int dx, int dy,
                        std::uint64_t plane_stride, const GlcmPlanes& planes, bool log_scale,
                        device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_glcm, input, output, input_width, input_height, output_width,
                                output_height, window, levels, range_min, range_max, dx, dy,
                                plane_stride, planes, log_scale, stream);
}

// Multiplies the first `plane_count` planes of `output` by 1 / divisor.
inline void launch_glcm_avg_divide(float* output, std::uint64_t plane_stride, int plane_count,
                                   float divisor, device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_glcm_avg_divide, output, plane_stride, plane_count, divisor,
                                stream);
}

}  // namespace pf
