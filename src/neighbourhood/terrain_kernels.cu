// CUDA backend of the terrain metrics: one thread per output pixel in blocks
// of 32 x 16. Each block stages its pixels' 3 x 3 windows as one 34 x 18 tile
// of clamped input cells in shared memory, then every thread writes each
// requested metric from its window. The arithmetic is terrain_math.hpp's, as
// on the CPU.
#include <cstdint>

#include "engine/launch_cuda.cuh"
#include "neighbourhood/terrain_kernels.hpp"
#include "neighbourhood/terrain_math.hpp"

namespace pf {
namespace {

constexpr int kTerrainBlockX = 32;
constexpr int kTerrainBlockY = 16;
constexpr int kTerrainThreads = kTerrainBlockX * kTerrainBlockY;
// Two resident blocks of 512 threads fill an SM's 1024 threads on every
// target, which caps registers at 64 per thread.
constexpr int kTerrainBlocksPerSm = 2;
// One cell of halo on every side: 34 x 18 floats, 2448 bytes.
constexpr int kTerrainTilePitch = kTerrainBlockX + 2;
constexpr int kTerrainTileRows = kTerrainBlockY + 2;
constexpr int kTerrainTileCells = kTerrainTilePitch * kTerrainTileRows;
// Block rows of one launch at most (the grid's y limit); blocks walk down the
// rows beyond it.
constexpr unsigned kMaxGridRows = 65535;

// Thread (tx, ty)'s window: tile rows ty ... ty + 2, columns tx ... tx + 2.
PF_HOST_DEVICE inline TerrainWindow terrain_tile_window(const float* tile, int tx, int ty) {
    return terrain_window_at(tile + ty * kTerrainTilePitch + tx, kTerrainTilePitch);
}

// Every thread stages, then evaluates; a thread past the output's right or
// bottom edge still stages its share, and the barrier after the pixels keeps
// the tile until the whole block has read it.
__global__ void __launch_bounds__(kTerrainThreads, kTerrainBlocksPerSm)
    kernel_terrain(const float* __restrict__ input, float* __restrict__ output,
                   std::int32_t input_width, std::int32_t input_height, std::int32_t output_width,
                   std::int32_t output_height, TerrainSetup setup, std::uint64_t plane_stride) {
    __shared__ float tile[kTerrainTileCells];
    const int tx = int(threadIdx.x);
    const int ty = int(threadIdx.y);
    const int x0 = int(blockIdx.x) * kTerrainBlockX;
    const int x = x0 + tx;
    for (std::int64_t y0 = std::int64_t(blockIdx.y) * kTerrainBlockY; y0 < output_height;
         y0 += std::int64_t(gridDim.y) * kTerrainBlockY) {
        // Tile column c is input column x0 - 1 + c, tile row r input row
        // y0 + r (output row y is input row y + 1).
        stage_clamped_tile<kTerrainTileCells, kTerrainTilePitch, kTerrainThreads>(
            tile, input, input_width, input_height, x0 - 1, int(y0), ty * kTerrainBlockX + tx);
        __syncthreads();
        const int y = int(y0) + ty;
        if (x < output_width && y < output_height)
            terrain_pixel(
                terrain_tile_window(tile, tx, ty), setup,
                output + std::uint64_t(y) * std::uint64_t(output_width) + std::uint64_t(x),
                plane_stride);
        __syncthreads();
    }
}

}  // namespace

namespace cuda {

void launch_terrain(const float* input, float* output, int input_width, int input_height,
                    int output_width, int output_height, const std::uint32_t* metrics,
                    int metric_count, float cell_size_x, float cell_size_y, float sun_azimuth,
                    float sun_altitude, bool zevenbergen, int unit, std::uint64_t plane_stride,
                    device::Stream stream) {
    // As on the CPU: an empty buffer has no window to read, an empty mask nothing to write.
    if (input_width <= 0 || input_height <= 0 || output_width <= 0 || output_height <= 0) return;
    // The per-launch constants are formed on the host by the CPU backend's own
    // code (its double-precision sun terms included), not per block.
    const TerrainSetup setup = make_terrain_setup(metrics, metric_count, cell_size_x, cell_size_y,
                                                  sun_azimuth, sun_altitude, zevenbergen, unit);
    if (setup.metric_count == 0) return;
    const std::int64_t block_rows =
        (std::int64_t(output_height) + kTerrainBlockY - 1) / kTerrainBlockY;
    const dim3 grid(unsigned((std::int64_t(output_width) + kTerrainBlockX - 1) / kTerrainBlockX),
                    unsigned(block_rows < kMaxGridRows ? block_rows : kMaxGridRows));
    const dim3 block(kTerrainBlockX, kTerrainBlockY);
    kernel_terrain<<<grid, block, 0, to_cuda_stream(stream)>>>(
        input, output, input_width, input_height, output_width, output_height, setup, plane_stride);
    // A refused launch (no image for this GPU, a bad configuration) never
    // reaches the stream: its synchronisation would not report it.
    check_launch();
}

}  // namespace cuda
}  // namespace pf
