// CUDA backend of the temporal reduction: one thread per pixel over the shared
// arithmetic.
#include <cmath>

#include "engine/launch_cuda.cuh"
#include "temporal/temporal_kernels.hpp"
#include "temporal/temporal_math.hpp"

namespace pf::cuda {
namespace {

struct TemporalPixel {
    const float* const* scenes;
    float* output;
    int scene_count, op, t0, t1;
    const double* x;
    double sxx;
    __device__ void operator()(std::uint64_t i) const {
        output[i] = temporal_pixel(scenes, i, scene_count, op, t0, t1, x, sxx);
    }
};

}  // namespace

void launch_temporal(const float* const* scenes, float* output, std::uint64_t n, int scene_count,
                     int op, int t0, int t1, const double* x, double sxx, device::Stream stream) {
    if (n == 0) return;
    launch_for_each_index(n, TemporalPixel{scenes, output, scene_count, op, t0, t1, x, sxx},
                          stream);
}

}  // namespace pf::cuda
