#pragma once
// Launchers of the GLCM texture kernels, called by the neighbourhood pipeline
// once per chunk and direction on the chunk worker's stream.
#include <cstdint>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"
#include "neighbourhood/glcm_options.hpp"

namespace pf {

// The four neighbour offsets (dx columns, dy rows), in output order.
struct GlcmDirection {
    int dx;
    int dy;
};
constexpr GlcmDirection GLCM_DIRECTIONS[4] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};

namespace cpu {
void launch_glcm(const float* input, float* output, int input_width, int input_height,
                 int output_width, int output_height, int window, int levels, float range_min,
                 float range_max, int dx, int dy, std::uint64_t plane_stride, bool log_scale,
                 device::Stream stream);
void launch_glcm_avg_divide(float* output, std::uint64_t plane_stride, int plane_count,
                            float divisor, device::Stream stream);
}  // namespace cpu

namespace cuda {
void launch_glcm(const float* input, float* output, int input_width, int input_height,
                 int output_width, int output_height, int window, int levels, float range_min,
                 float range_max, int dx, int dy, std::uint64_t plane_stride, bool log_scale,
                 device::Stream stream);
void launch_glcm_avg_divide(float* output, std::uint64_t plane_stride, int plane_count,
                            float divisor, device::Stream stream);
}  // namespace cuda

// Adds the 18 features of the symmetric co-occurrence matrix of offset (dx, dy)
// over the window x window neighbourhood of every output pixel to planes 0 .. 17
// of `output` (planes `plane_stride` floats apart). `input` holds the chunk with
// (input_height - output_height) / 2 halo rows above and below, so output row y
// is input row y + that halo; coordinates outside the buffer repeat the edge.
// Values are quantised into `levels` grey levels over [range_min, range_max]
// (after 10 log10 when `log_scale`).
inline void launch_glcm(const float* input, float* output, int input_width, int input_height,
                        int output_width, int output_height, int window, int levels,
                        float range_min, float range_max, int dx, int dy,
                        std::uint64_t plane_stride, bool log_scale, device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_glcm, input, output, input_width, input_height, output_width,
                                output_height, window, levels, range_min, range_max, dx, dy,
                                plane_stride, log_scale, stream);
}

// Multiplies the first `plane_count` planes of `output` by 1 / divisor.
inline void launch_glcm_avg_divide(float* output, std::uint64_t plane_stride, int plane_count,
                                   float divisor, device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_glcm_avg_divide, output, plane_stride, plane_count, divisor,
                                stream);
}

}  // namespace pf
