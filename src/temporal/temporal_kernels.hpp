#pragma once
// Launcher of the temporal reduction, called once per chunk on the chunk
// worker's stream.
#include <cstdint>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"

namespace pf {

namespace cpu {
void launch_temporal(const float* const* scenes, float* output, std::uint64_t n, int scene_count,
                     int op, int t0, int t1, const double* x, double sxx, device::Stream stream);
}  // namespace cpu

namespace cuda {
void launch_temporal(const float* const* scenes, float* output, std::uint64_t n, int scene_count,
                     int op, int t0, int t1, const double* x, double sxx, device::Stream stream);
}  // namespace cuda

// Reduces the n pixels of a chunk over `scene_count` scenes (device table of
// scene pointers) into `output` (TemporalOp `op`; `x` the centred time values in
// device memory and `sxx` their sum of squares, used by the trend).
inline void launch_temporal(const float* const* scenes, float* output, std::uint64_t n,
                            int scene_count, int op, int t0, int t1, const double* x, double sxx,
                            device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_temporal, scenes, output, n, scene_count, op, t0, t1, x, sxx,
                                stream);
}

}  // namespace pf
