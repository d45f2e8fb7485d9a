#pragma once
// Launcher of the focal statistics kernels, called by the neighbourhood
// pipeline once per chunk on the chunk worker's stream.
#include <cstdint>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"

namespace pf {

namespace cpu {
void launch_focal(const float* input, float* output, int input_width, int input_height,
                  int output_width, int output_height, int radius, int stat, int circle,
                  device::Stream stream);
}  // namespace cpu

namespace cuda {
void launch_focal(const float* input, float* output, int input_width, int input_height,
                  int output_width, int output_height, int radius, int stat, int circle,
                  device::Stream stream);
}  // namespace cuda

// Computes statistic `stat` (FocalStat) over the window of radius `radius`
// (square, or circle when `circle` is 1) around every output pixel. `input`
// holds output_height + 2 * radius rows of input_width floats (the chunk with its
// halo rows), so output row y is input row y + radius; columns and rows outside
// the buffer repeat the edge. `output` receives output_width x output_height
// floats. Failures surface at the next synchronisation of `stream`.
inline void launch_focal(const float* input, float* output, int input_width, int input_height,
                         int output_width, int output_height, int radius, int stat, int circle,
                         device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_focal, input, output, input_width, input_height,
                                output_width, output_height, radius, stat, circle, stream);
}

}  // namespace pf
