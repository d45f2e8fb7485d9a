// CUDA backend of the warp: 16 x 16 output pixels per block. A block stages
// the part of the chunk's 32 x 32 lattice its pixels interpolate from into
// shared memory, then each thread interpolates its pixel's source point and
// resamples every band from single texel reads, over the warp arithmetic the
// CPU uses (warp_math.hpp).
#include <cuda_runtime.h>

#include <cstdint>

#include "engine/launch_cuda.cuh"
#include "warp/warp_kernels.hpp"
#include "warp/warp_math.hpp"

namespace pf::cuda {
namespace {

constexpr int kWarpTile = 16;
constexpr int kWarpBlockThreads = kWarpTile * kWarpTile;
constexpr int kLatticePoints = kWarpLatticeSide * kWarpLatticeSide;
// A block waits mostly on texture fetches, so the kernel's launch bounds ask
// for registers that let a full multiprocessor of threads stay resident.
// gridDim.y is limited to 65535 blocks; taller launches are split.
constexpr int kMaxRowsPerLaunch = 65535 * kWarpTile;

// A bound on the lattice cell warp_position picks along an axis of `extent`
// pixels for the pixel edge `q` (0 ... extent): the exact floor(q * 31 / extent),
// capped like the cell. warp_position finds the cell in single precision, with
// an approximate division, so its cell may be this one's neighbour when the
// exact position lies within rounding of a lattice line, never further off.
__device__ __forceinline__ int lattice_cell_near(int q, int extent) {
    constexpr int last_cell = kWarpLatticeSide - 2;
    // 32-bit arithmetic while q * 31 fits, which covers any real raster.
    const std::uint64_t cell =
        q < (1 << 27)
            ? std::uint32_t(q) * std::uint32_t(kWarpLatticeSide - 1) / std::uint32_t(extent)
            : std::uint64_t(q) * (kWarpLatticeSide - 1) / std::uint64_t(extent);
    return cell < std::uint64_t(last_cell) ? int(cell) : last_cell;
}

// The lattice points of the cells first ... last along one axis, with one
// cell of slack on both sides for the rounding above.
struct LatticeSpan {
    int first_point;
    int points;
};

// The points pixels first_pixel ... last_pixel read: their centres, and their
// corners for the average, lie between the first one's leading edge and the
// last one's trailing edge.
__device__ __forceinline__ LatticeSpan lattice_span(int first_pixel, int last_pixel, int extent) {
    constexpr int last_cell = kWarpLatticeSide - 2;
    const int first = max(lattice_cell_near(first_pixel, extent) - 1, 0);
    const int last = min(lattice_cell_near(last_pixel + 1, extent) + 1, last_cell);
    return {first, last - first + 2};  // a cell reaches one point beyond its own
}

// `rows` output rows starting `first_row` rows into a lattice band of
// `lattice_rows` rows. The shared arrays keep the lattice's own 32 x 32 layout,
// so warp_position reads them unchanged; only the points this block's pixels
// reach are loaded (a 16 x 16 tile spans a few cells of a wide chunk), which
// keeps the staging small when the lattice lives in mapped host memory.
__global__ void __launch_bounds__(kWarpBlockThreads, kThreadsPerSm / kWarpBlockThreads)
    kernel_warp(const float* grid_x, const float* grid_y, WarpLaunch warp, float* output,
                int output_width, int lattice_rows, int first_row, int rows,
                std::uint64_t band_stride) {
    __shared__ float lattice_x[kLatticePoints];
    __shared__ float lattice_y[kLatticePoints];

    const int px0 = int(blockIdx.x) * kWarpTile;
    const int py0 = int(blockIdx.y) * kWarpTile;
    const LatticeSpan xs =
        lattice_span(px0, min(px0 + kWarpTile - 1, output_width - 1), output_width);
    const LatticeSpan ys =
        lattice_span(first_row + py0, first_row + min(py0 + kWarpTile - 1, rows - 1), lattice_rows);
    const int thread = int(threadIdx.y) * kWarpTile + int(threadIdx.x);
    for (int k = thread; k < xs.points * ys.points; k += kWarpBlockThreads) {
        const int row = k / xs.points;
        const int at =
            (ys.first_point + row) * kWarpLatticeSide + xs.first_point + (k - row * xs.points);
        lattice_x[at] = __ldg(grid_x + at);
        lattice_y[at] = __ldg(grid_y + at);
    }
    __syncthreads();

    const int px = px0 + int(threadIdx.x);
    const int py = py0 + int(threadIdx.y);
    if (px >= output_width || py >= rows) return;
    const WarpPoint point = warp_point(warp.resampling, lattice_x, lattice_y, px, first_row + py,
                                       output_width, lattice_rows);
    const std::uint64_t index = std::uint64_t(py) * std::uint64_t(output_width) + std::uint64_t(px);
    // The warp pipeline samples one band per launch; unrolling this loop would
    // only take registers (and spill at the occupancy asked for above).
#pragma unroll 1
    for (int b = 0; b < warp.band_count; ++b) {
        const auto texture = static_cast<device::TextureObject>(
            __ldg(reinterpret_cast<const unsigned long long*>(warp.textures + b)));
        const WarpWindow window{texture, warp.window_width, warp.window_height, warp.skip_missing,
                                warp.nodata};
        output[std::uint64_t(b) * band_stride + index] =
            warp_sample(warp.resampling, point, window);
    }
}

}  // namespace

void launch_warp(const float* grid_x, const float* grid_y, const WarpLaunch& warp, float* output,
                 int output_width, int lattice_rows, int first_row, int rows,
                 std::uint64_t band_stride, device::Stream stream) {
    if (output_width <= 0 || rows <= 0 || warp.band_count <= 0) return;
    const dim3 block(kWarpTile, kWarpTile);
    const unsigned columns = unsigned((output_width + kWarpTile - 1) / kWarpTile);
    for (int done = 0; done < rows; done += kMaxRowsPerLaunch) {
        const int part = rows - done < kMaxRowsPerLaunch ? rows - done : kMaxRowsPerLaunch;
        const dim3 grid(columns, unsigned((part + kWarpTile - 1) / kWarpTile));
        kernel_warp<<<grid, block, 0, to_cuda_stream(stream)>>>(
            grid_x, grid_y, warp, output + std::uint64_t(done) * std::uint64_t(output_width),
            output_width, lattice_rows, first_row + done, part, band_stride);
        check_launch();
    }
}

}  // namespace pf::cuda
