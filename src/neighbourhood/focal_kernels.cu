// CUDA backend of the focal statistics. One thread per output pixel, in
// blocks of 32 x 8. The common radii stage the block's windows in a
// shared-memory tile, so each input cell crosses the bus once per block
// instead of once per window cell; other radii read their windows straight
// from the input buffer. Both evaluate focal_window_statistic, the arithmetic
// the CPU loops reproduce, so the backends agree by construction (up to the
// last bits of fast-math division and square root).
//
// The approximate median needs no per-thread histogram: focal_median_bin
// finds the histogram walk's bin by counting over the window, one pass for
// the extremes and four counting passes, with a handful of registers.
#include <cstdint>

#include "engine/launch_cuda.cuh"
#include "neighbourhood/focal_kernels.hpp"
#include "neighbourhood/focal_math.hpp"

namespace pf {
namespace {

constexpr int kFocalBlockX = 32;
constexpr int kFocalBlockY = 8;
constexpr int kFocalThreads = kFocalBlockX * kFocalBlockY;
// Four resident blocks of 256 threads fill an SM's 1024 threads on every
// target, which caps registers at 64 per thread.
constexpr int kFocalBlocksPerSm = 4;
// Block rows of one launch at most (the grid's y limit); blocks walk down the
// rows beyond it.
constexpr unsigned kMaxGridRows = 65535;

// The tile of the tiled kernels: R cells of halo on every side of the block.
template <int R, int BX, int BY>
struct FocalTile {
    static constexpr int kThreads = BX * BY;
    static constexpr int kPitch = BX + 2 * R;
    static constexpr int kRows = BY + 2 * R;
    static constexpr int kCells = kPitch * kRows;
    static constexpr int kBytes = kCells * int(sizeof(float));
};

// Statistic of thread (tx, ty)'s window, read from the staged tile.
template <int R, int BX, int BY>
PF_HOST_DEVICE inline float focal_tile_pixel(const float* tile, int tx, int ty, std::int32_t stat,
                                             int circle) {
    using Tile = FocalTile<R, BX, BY>;
    const FocalTileCells<Tile::kPitch> cells{tile + (ty + R) * Tile::kPitch + tx + R};
    return focal_window_statistic(cells, R, stat, circle);
}

// Every thread stages, then computes; a thread past the output's right or
// bottom edge still stages its share, and the barrier after the pixels keeps
// the tile until the whole block has read it.
template <int R, int BX, int BY>
__global__ void __launch_bounds__(FocalTile<R, BX, BY>::kThreads, kFocalBlocksPerSm)
    kernel_focal(const float* __restrict__ input, float* __restrict__ output,
                 std::int32_t input_width, std::int32_t input_height, std::int32_t output_width,
                 std::int32_t output_height, std::int32_t stat, std::int32_t circle) {
    extern __shared__ float tile[];
    const int tx = int(threadIdx.x);
    const int ty = int(threadIdx.y);
    const int x0 = int(blockIdx.x) * BX;
    const int x = x0 + tx;
    for (std::int64_t y0 = std::int64_t(blockIdx.y) * BY; y0 < output_height;
         y0 += std::int64_t(gridDim.y) * BY) {
        // Tile column c is input column x0 - R + c, tile row r input row
        // y0 + r (output row y is input row y + R).
        using Tile = FocalTile<R, BX, BY>;
        stage_clamped_tile<Tile::kCells, Tile::kPitch, Tile::kThreads>(
            tile, input, input_width, input_height, x0 - R, int(y0), ty * BX + tx);
        __syncthreads();
        const int y = int(y0) + ty;
        if (x < output_width && y < output_height)
            output[std::int64_t(y) * output_width + x] =
                focal_tile_pixel<R, BX, BY>(tile, tx, ty, stat, circle);
        __syncthreads();
    }
}

// Any radius, windows read from the input buffer through the read-only cache.
__global__ void __launch_bounds__(kFocalThreads, kFocalBlocksPerSm)
    kernel_focal_generic(const float* __restrict__ input, float* __restrict__ output,
                         std::int32_t input_width, std::int32_t input_height,
                         std::int32_t output_width, std::int32_t output_height, std::int32_t radius,
                         std::int32_t stat, std::int32_t circle) {
    const int x = int(blockIdx.x) * kFocalBlockX + int(threadIdx.x);
    if (x >= output_width) return;
    for (std::int64_t y = std::int64_t(blockIdx.y) * kFocalBlockY + threadIdx.y; y < output_height;
         y += std::int64_t(gridDim.y) * kFocalBlockY)
        output[y * output_width + x] =
            focal_pixel(input, input_width, input_height, x, int(y), radius, stat, circle);
}

template <int R>
void launch_tiled(dim3 grid, dim3 block, cudaStream_t stream, const float* input, float* output,
                  int input_width, int input_height, int output_width, int output_height, int stat,
                  int circle) {
    using Tile = FocalTile<R, kFocalBlockX, kFocalBlockY>;
    kernel_focal<R, kFocalBlockX, kFocalBlockY><<<grid, block, Tile::kBytes, stream>>>(
        input, output, input_width, input_height, output_width, output_height, stat, circle);
}

}  // namespace

namespace cuda {

void launch_focal(const float* input, float* output, int input_width, int input_height,
                  int output_width, int output_height, int radius, int stat, int circle,
                  device::Stream stream) {
    // As on the CPU: non-positive sizes describe no pixels (and an empty input
    // has no edge to repeat), so nothing is written.
    if (input_width <= 0 || input_height <= 0 || output_width <= 0 || output_height <= 0) return;
    const std::int64_t block_rows = (std::int64_t(output_height) + kFocalBlockY - 1) / kFocalBlockY;
    const dim3 grid(unsigned((std::int64_t(output_width) + kFocalBlockX - 1) / kFocalBlockX),
                    unsigned(block_rows < kMaxGridRows ? block_rows : kMaxGridRows));
    const dim3 block(kFocalBlockX, kFocalBlockY);
    const cudaStream_t s = to_cuda_stream(stream);
    switch (radius) {
#define PF_FOCAL_TILED(R)                                                                       \
    case R:                                                                                     \
        launch_tiled<R>(grid, block, s, input, output, input_width, input_height, output_width, \
                        output_height, stat, circle);                                           \
        break;
        PF_FOCAL_TILED(1)
        PF_FOCAL_TILED(2)
        PF_FOCAL_TILED(3)
        PF_FOCAL_TILED(5)
        PF_FOCAL_TILED(7)
        PF_FOCAL_TILED(10)
        PF_FOCAL_TILED(15)
#undef PF_FOCAL_TILED
        default:
            kernel_focal_generic<<<grid, block, 0, s>>>(input, output, input_width, input_height,
                                                        output_width, output_height, radius, stat,
                                                        circle);
            break;
    }
    // A refused launch (no image for this GPU, a bad configuration) never
    // reaches the stream: its synchronisation would not report it.
    check_launch();
}

}  // namespace cuda
}  // namespace pf
