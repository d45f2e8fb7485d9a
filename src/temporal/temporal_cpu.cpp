// CPU backend of the temporal reduction: the pixels of a chunk one after
// another, each over its scenes, with the shared arithmetic.
#include "engine/device_cpu.hpp"
#include "engine/flush_denormals.hpp"
#include "temporal/temporal_kernels.hpp"
#include "temporal/temporal_math.hpp"

namespace pf::cpu {

void launch_temporal(const float* const* scenes, const TemporalOutputs& outputs, std::uint64_t n,
                     int scene_count, int t0, int t1, const double* x, bool skip_missing,
                     device::Stream stream) {
    device::run_on_stream(stream, [=] {
        FlushDenormalsScope flush;
        for (std::uint64_t i = 0; i < n; ++i)
            temporal_pixel(scenes, outputs, i, scene_count, t0, t1, x, skip_missing);
    });
}

}  // namespace pf::cpu
