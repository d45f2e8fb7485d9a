// CUDA backend of the temporal reduction: one thread per pixel over the shared
// arithmetic (temporal_math.hpp), so the GPU keeps the CPU's double-precision
// sums and computes every requested reduction from one read of the scenes.
#include <cuda_runtime.h>

#include <cstdint>

#include "engine/launch_cuda.cuh"
#include "temporal/temporal_kernels.hpp"
#include "temporal/temporal_math.hpp"

namespace pf::cuda {
namespace {

constexpr int kTemporalBlock = 256;
// The kernel waits on memory, so its launch bounds ask for a full
// multiprocessor of threads: at most 64 registers on Turing, 40 on GA10x and
// Ada, 32 on A100 and Hopper (left alone, ptxas gives the unrolled double sums
// more and so keeps fewer threads in flight).
constexpr int kTemporalMinBlocksPerSm = kThreadsPerSm / kTemporalBlock;
// The grid limit of every supported GPU; the kernel's loop covers any excess.
constexpr std::uint64_t kTemporalMaxBlocks = 0x7fffffff;

// The scene table, the scenes and the time values are only read, and the
// outputs are buffers of their own, so every input load goes through the
// read-only cache. All threads read the same table and time entries at the
// same step (broadcasts); the scenes are read in coalesced rows, once per pixel
// whatever the number of reductions asked for.
__global__ void __launch_bounds__(kTemporalBlock, kTemporalMinBlocksPerSm)
    kernel_temporal(const float* const* __restrict__ scenes, const TemporalOutputs outputs,
                    std::uint64_t n, int scene_count, int t0, int t1, const double* __restrict__ x,
                    bool skip_missing) {
    const std::uint64_t stride = std::uint64_t(gridDim.x) * blockDim.x;
    for (std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride)
        temporal_pixel(scenes, outputs, i, scene_count, t0, t1, x, skip_missing);
}

}  // namespace

void launch_temporal(const float* const* scenes, const TemporalOutputs& outputs, std::uint64_t n,
                     int scene_count, int t0, int t1, const double* x, bool skip_missing,
                     device::Stream stream) {
    if (n == 0) return;
    std::uint64_t blocks = (n + kTemporalBlock - 1) / kTemporalBlock;
    if (blocks > kTemporalMaxBlocks) blocks = kTemporalMaxBlocks;
    kernel_temporal<<<unsigned(blocks), kTemporalBlock, 0, to_cuda_stream(stream)>>>(
        scenes, outputs, n, scene_count, t0, t1, x, skip_missing);
    check_launch();
}

}  // namespace pf::cuda
