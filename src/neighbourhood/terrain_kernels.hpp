#pragma once
// Launcher of the terrain kernel, called by the neighbourhood pipeline once per
// chunk on the chunk worker's stream.
#include <cstdint>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"

namespace pf {

namespace cpu {
void launch_terrain(const float* input, float* output, int input_width, int input_height,
                    int output_width, int output_height, const std::uint32_t* metrics,
                    int metric_count, float cell_size_x, float cell_size_y, float sun_azimuth,
                    float sun_altitude, bool zevenbergen, int unit, std::uint64_t plane_stride,
                    device::Stream stream);
}  // namespace cpu

namespace cuda {
void launch_terrain(const float* input, float* output, int input_width, int input_height,
                    int output_width, int output_height, const std::uint32_t* metrics,
                    int metric_count, float cell_size_x, float cell_size_y, float sun_azimuth,
                    float sun_altitude, bool zevenbergen, int unit, std::uint64_t plane_stride,
                    device::Stream stream);
}  // namespace cuda

// Evaluates the metrics metrics[0 .. metric_count - 1] (TerrainMetric codes,
// each at most once) from the 3 x 3 window of each output pixel. `input` holds
// output_height + 2 rows of input_width floats (one halo row above and below),
// so output row y is input row y + 1; columns and rows outside the buffer repeat
// the edge. metrics[k] goes to plane k of `output`, planes `plane_stride` floats
// apart. Sun azimuth (compass, clockwise from north) and altitude are in
// radians; `unit` is 0 degrees, 1 radians, 2 percent. A code that is no metric,
// or one listed twice, throws std::invalid_argument from the call itself.
inline void launch_terrain(const float* input, float* output, int input_width, int input_height,
                           int output_width, int output_height, const std::uint32_t* metrics,
                           int metric_count, float cell_size_x, float cell_size_y,
                           float sun_azimuth, float sun_altitude, bool zevenbergen, int unit,
                           std::uint64_t plane_stride, device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_terrain, input, output, input_width, input_height,
                                output_width, output_height, metrics, metric_count, cell_size_x,
                                cell_size_y, sun_azimuth, sun_altitude, zevenbergen, unit,
                                plane_stride, stream);
}

}  // namespace pf
