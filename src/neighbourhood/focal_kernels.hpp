#pragma once
// Launcher of the focal statistics kernels, called by the neighbourhood
// pipeline once per chunk on the chunk worker's stream.
#include <cstdint>
#include <functional>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"

namespace pf {

namespace cpu {
void launch_focal(const float* input, float* output, int input_width, int input_height,
                  int output_width, int output_height, int radius, int stat, int circle,
                  device::Stream stream, const std::function<bool()>& stop);
}  // namespace cpu

namespace cuda {
void launch_focal(const float* input, float* output, int input_width, int input_height,
                  int output_width, int output_height, int radius, int stat, int circle,
                  device::Stream stream, const std::function<bool()>& stop);
}  // namespace cuda

// Computes statistic `stat` (FocalStat) over the window of radius `radius`
// (square, or circle when `circle` is 1) around every output pixel. `input`
// holds output_height + 2 * radius rows of input_width floats (the chunk with its
// halo rows), so output row y is input row y + radius; columns and rows outside
// the buffer repeat the edge. `output` receives output_width x output_height
// floats. Failures surface at the next synchronisation of `stream`.
//
// A long launch asks `stop` (when given) every few milliseconds of work: on
// the CPU between rows, on the GPU between the launches it is split into,
// waiting for each. Once `stop` answers true the launch returns early and
// leaves the rest of the output unwritten; the caller, which knows why it
// stopped, must not use that output.
inline void launch_focal(const float* input, float* output, int input_width, int input_height,
                         int output_width, int output_height, int radius, int stat, int circle,
                         device::Stream stream, const std::function<bool()>& stop = {}) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_focal, input, output, input_width, input_height,
                                output_width, output_height, radius, stat, circle, stream, stop);
}

}  // namespace pf
