#pragma once
// Launching per-index work on the CUDA backend: a kernel family that is one
// independent step per element writes that step as a functor and hands it to
// launch_for_each_index instead of writing its own kernel and grid arithmetic.
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "engine/device.hpp"

namespace pf::cuda {

// Blocks of one launch at most. A grid-stride loop covers any n with any grid,
// and 65535 blocks are already many waves on the largest GPUs, so a bigger
// grid would only add block scheduling; it also keeps far below the grid limit.
constexpr std::uint64_t kMaxGridBlocks = 65535;

// Resident threads per multiprocessor of the architecture being compiled, for
// launch bounds that keep a whole multiprocessor busy (the host pass, without
// __CUDA_ARCH__, sees the largest figure; only device code uses it).
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
constexpr int kThreadsPerSm = 1024;
#elif defined(__CUDA_ARCH__) && \
    (__CUDA_ARCH__ == 860 || __CUDA_ARCH__ == 870 || __CUDA_ARCH__ == 890)
constexpr int kThreadsPerSm = 1536;
#else
constexpr int kThreadsPerSm = 2048;
#endif

// A stream handle is the cudaStream_t itself; the null handle is the calling
// host thread's own default stream, as on the CPU backend.
inline cudaStream_t to_cuda_stream(device::Stream stream) {
    return stream != nullptr ? reinterpret_cast<cudaStream_t>(stream) : cudaStreamPerThread;
}

// A launch that the runtime refuses (no kernel image for this GPU, a bad
// configuration) never reaches the stream, so its synchronise would not see
// it: report it at once, with the text every device failure carries.
inline void check_launch() {
    const cudaError_t status = cudaGetLastError();
    if (status != cudaSuccess) device::raise_device_error(cudaGetErrorString(status));
}

// Grid of `block`-thread blocks for `n` items at one item per thread, capped.
inline unsigned grid_for(std::uint64_t n, int block) {
    const std::uint64_t blocks = (n + std::uint64_t(block) - 1) / std::uint64_t(block);
    return static_cast<unsigned>(blocks < kMaxGridBlocks ? blocks : kMaxGridBlocks);
}

// Calls f(i) for every i in [0, n); consecutive threads take consecutive
// indices, so accesses indexed by i coalesce.
template <class Functor>
__global__ void kernel_for_each_index(std::uint64_t n, Functor f) {
    const std::uint64_t stride = std::uint64_t(gridDim.x) * blockDim.x;
    for (std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride)
        f(i);
}

// Queues f(i) for every i in [0, n) on `stream` and returns without waiting;
// failures of the running kernel surface at the stream's next synchronise.
// `block` must be 1 ... 1024.
template <class Functor>
void launch_for_each_index(std::uint64_t n, const Functor& f, device::Stream stream,
                           int block = 256) {
    // The functor crosses to the device by value, as kernel parameter bytes.
    static_assert(std::is_trivially_copyable_v<Functor>,
                  "a per-index functor is copied to the device byte for byte");
    if (n == 0) return;
    kernel_for_each_index<<<grid_for(n, block), unsigned(block), 0, to_cuda_stream(stream)>>>(n, f);
    check_launch();
}

}  // namespace pf::cuda
