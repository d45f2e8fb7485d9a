#pragma once
// Launcher of the temporal reduction, called once per band and chunk on the
// chunk worker's stream.
#include <cstdint>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"
#include "temporal/temporal_math.hpp"

namespace pf {

namespace cpu {
void launch_temporal(const float* const* scenes, const TemporalOutputs& outputs, std::uint64_t n,
                     int scene_count, int t0, int t1, const double* x, bool skip_missing,
                     device::Stream stream);
}  // namespace cpu

namespace cuda {
void launch_temporal(const float* const* scenes, const TemporalOutputs& outputs, std::uint64_t n,
                     int scene_count, int t0, int t1, const double* x, bool skip_missing,
                     device::Stream stream);
}  // namespace cuda

// Reduces the n pixels of a chunk over `scene_count` scenes (device table of
// scene pointers) into every output of `outputs` (device pointers) in one pass;
// `x` holds the scenes' time values in device memory, read by the trend.
// `skip_missing`: NaN values are missing scenes (a masked stack).
inline void launch_temporal(const float* const* scenes, const TemporalOutputs& outputs,
                            std::uint64_t n, int scene_count, int t0, int t1, const double* x,
                            bool skip_missing, device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_temporal, scenes, outputs, n, scene_count, t0, t1, x,
                                skip_missing, stream);
}

}  // namespace pf
