// CUDA backend of the GLCM texture kernels. One warp works on one output pixel
// at a time: its 32 lanes take the window's value pairs in turn, each adding
// their moments up in registers and counting what the asked-for features need
// (glcm_needs) into scratch of the warp's own in shared memory; they then
// share the walk over those counts, combine their partial sums with shuffles,
// and lane k writes feature k. Quantisation, the sums and every feature come
// from glcm_math.hpp, as on the CPU, so both backends arrive at the same
// integer sums.
//
// The matrix is symmetric, so only its upper triangle is kept, as 16-bit
// counts while a cell cannot exceed that (windows up to 181) and 32-bit ones
// beyond. Next to it the warp keeps the marginal counts (which also locate
// the cells: each lies on two present levels) and the p+ and p- histograms,
// and the list of present levels. Each walk leaves what it read zeroed, so a
// warp clears its scratch once and then takes several pixels of a row in turn.
#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/launch_cuda.cuh"
#include "neighbourhood/glcm_kernels.hpp"
#include "neighbourhood/glcm_math.hpp"

namespace pf {
namespace {

constexpr int kWarpSize = 32;
constexpr unsigned kFullWarp = 0xffffffffu;
// Warps per block where shared memory allows; fewer for large level counts.
constexpr int kGlcmWarps = 4;
constexpr int kGlcmBlock = kWarpSize * kGlcmWarps;
// Pixels of a row each warp takes in turn, spreading the one-off scratch clear.
constexpr int kGlcmPixelsPerWarp = 8;
// As on the CPU; the device's shared memory may allow fewer (see launch_glcm).
constexpr int kCudaGlcmMaxLevels = 256;
// A cell holds at most 2 window^2 counts; up to this window that fits 16 bits.
constexpr int kShortCountMaxWindow = 181;
constexpr int kAvgDivideBlock = 256;

// Per-warp scratch, in 32-bit words: the cells (a <= b) at b (b + 1) / 2 + a,
// then levels marginal counts, 2 levels p+ bins (the last unused), levels p-
// bins and the present levels.
__host__ __device__ inline int glcm_cell_words(int levels, bool short_counts) {
    const int cells = levels * (levels + 1) / 2;
    return short_counts ? (cells + 1) / 2 : cells;
}

__host__ __device__ inline int glcm_warp_words(int levels, bool short_counts) {
    return glcm_cell_words(levels, short_counts) + 5 * levels;
}

// The block's table of homogeneity weights comes first: levels 64-bit words.
__host__ __device__ inline int glcm_weight_bytes(int levels) {
    return levels * int(sizeof(std::int64_t));
}

// 16-bit cells packed two to a word (the low half holds the even cell). A half
// never exceeds 65535, so a 32-bit addition never carries into its neighbour.
struct ShortCounts {
    static constexpr bool kShort = true;

    __device__ static void add(unsigned* cells, int cell, unsigned n) {
        atomicAdd(cells + (cell >> 1), n << ((cell & 1) * 16));
    }

    // The cell's count, which is left zero. Another lane may clear the other
    // half of the word meanwhile, hence the atomic clear.
    __device__ static int take(unsigned* cells, int cell) {
        const unsigned shift = unsigned(cell & 1) * 16;
        const int count = int((cells[cell >> 1] >> shift) & 0xffffu);
        if (count != 0) atomicAnd(cells + (cell >> 1), ~(0xffffu << shift));
        return count;
    }
};

struct WideCounts {
    static constexpr bool kShort = false;

    __device__ static void add(unsigned* cells, int cell, unsigned n) {
        atomicAdd(cells + cell, n);
    }

    __device__ static int take(unsigned* cells, int cell) {
        const int count = int(cells[cell]);
        if (count != 0) cells[cell] = 0;
        return count;
    }
};

__device__ inline int clamp_index(int v, int size) {
    return v < 0 ? 0 : (v >= size ? size - 1 : v);
}

__device__ inline float read_clamped(const float* __restrict__ input, int width, int height,
                                     int column, int row) {
    const std::uint64_t at = std::uint64_t(clamp_index(row, height)) * std::uint64_t(width) +
                             std::uint64_t(clamp_index(column, width));
    return __ldg(input + at);
}

// One butterfly step of the lanes' GlcmSums, in place. Partners add the same
// two values in either order, so after the last step every lane holds the
// same sums.
struct WarpAdd {
    int offset;
    __device__ void operator()(std::int64_t& v) const {
        v += __shfl_xor_sync(kFullWarp, v, offset);
    }
};

struct WarpMax {
    int offset;
    __device__ void operator()(int& v) const {
        const int other = __shfl_xor_sync(kFullWarp, v, offset);
        v = other > v ? other : v;
    }
};

__device__ inline void warp_combine(GlcmSums& sums) {
    for (int offset = kWarpSize / 2; offset > 0; offset >>= 1) {
        WarpAdd add{offset};
        WarpMax max{offset};
        sums.combine(add, max);
    }
}

// Block (32, warps); block (bx, by) takes the pixels of output rows by,
// by + gridDim.y, ... from column bx * warps * kGlcmPixelsPerWarp on, warp w
// every warps-th of them starting at w, so neighbouring warps read
// neighbouring windows. Dynamic shared memory: the weight table, then warps x
// glcm_warp_words words. `needs` is the union of glcm_needs over the
// features written.
template <class Counts>
__global__ void __launch_bounds__(kGlcmBlock)
    kernel_glcm(const float* __restrict__ input, float* __restrict__ output, int input_width,
                int input_height, int output_width, int output_height, int window, int levels,
                float range_min, float scale, int dx, int dy, std::uint64_t plane_stride,
                GlcmPlanes planes, GlcmShape shape, unsigned needs, bool log_scale) {
    extern __shared__ std::int64_t glcm_shared[];
    std::int64_t* const weights = glcm_shared;
    const int lane = int(threadIdx.x);
    const int warps = int(blockDim.y);
    const int warp_words = glcm_warp_words(levels, Counts::kShort);
    unsigned* const cells =
        reinterpret_cast<unsigned*>(glcm_shared + levels) + threadIdx.y * unsigned(warp_words);
    int* const marginal = reinterpret_cast<int*>(cells + glcm_cell_words(levels, Counts::kShort));
    int* const sum_bins = marginal + levels;
    int* const diff_bins = sum_bins + 2 * levels;
    int* const present_level = diff_bins + levels;

    const int thread = int(threadIdx.y) * kWarpSize + lane;
    for (int k = thread; k < levels; k += warps * kWarpSize)
        weights[k] = glcm_homogeneity_weight(k);
    for (int w = lane; w < warp_words; w += kWarpSize) cells[w] = 0;
    __syncthreads();

    const bool count_cells = (needs & (kGlcmNeedsCells | kGlcmNeedsMax)) != 0;
    const bool count_levels = count_cells || (needs & kGlcmNeedsLevels) != 0;
    const bool count_sums = (needs & kGlcmNeedsSumBins) != 0;
    const bool count_diffs = (needs & kGlcmNeedsDiffBins) != 0;
    const int half = window / 2;
    const int halo = (input_height - output_height) / 2;
    const int positions = window * window;
    const int centre = levels - 1;
    // Lane l takes window positions l, l + 32, ... (row-major): its first one
    // and the step of 32 positions as window rows and columns.
    const int first_wy = lane / window;
    const int first_wx = lane % window;
    const int step_wy = kWarpSize / window;
    const int step_wx = kWarpSize % window;
    const unsigned lanes_below = (1u << lane) - 1u;

    const int first_x = int(blockIdx.x) * warps * kGlcmPixelsPerWarp + int(threadIdx.y);
    for (int y = int(blockIdx.y); y < output_height; y += int(gridDim.y)) {
        for (int i = 0, x = first_x; i < kGlcmPixelsPerWarp && x < output_width; ++i, x += warps) {
            GlcmSums sums;
            // Count each pair (a, b) once in its triangle cell, twice on the
            // diagonal, as the matrix holds both (a, b) and (b, a).
            int wy = first_wy;
            int wx = first_wx;
            for (int pos = lane; pos < positions; pos += kWarpSize) {
                const int column = x - half + wx;
                const int row = y + halo - half + wy;
                const int a =
                    glcm_level(read_clamped(input, input_width, input_height, column, row),
                               range_min, scale, levels, log_scale);
                const int b = glcm_level(
                    read_clamped(input, input_width, input_height, column + dx, row + dy),
                    range_min, scale, levels, log_scale);
                const int lo = a < b ? a : b;
                const int hi = a < b ? b : a;
                sums.moments += glcm_pair_moments(a, b, centre, weights[hi - lo]);
                if (count_cells) Counts::add(cells, hi * (hi + 1) / 2 + lo, a == b ? 2u : 1u);
                if (count_levels) {
                    atomicAdd(marginal + a, 1);
                    atomicAdd(marginal + b, 1);
                }
                if (count_sums) atomicAdd(sum_bins + a + b, 2);
                if (count_diffs) atomicAdd(diff_bins + (hi - lo), 2);
                wx += step_wx;
                wy += step_wy;
                if (wx >= window) {
                    wx -= window;
                    ++wy;
                }
            }
            __syncwarp();

            // Present levels, in ascending order, with their entropy terms.
            int present = 0;
            if (count_levels) {
                for (int base = 0; base < levels; base += kWarpSize) {
                    const int level = base + lane;
                    int m = 0;
                    if (level < levels) {
                        m = marginal[level];
                        if (m != 0) marginal[level] = 0;
                    }
                    const unsigned found = __ballot_sync(kFullWarp, m != 0);
                    if (m != 0) {
                        present_level[present + __popc(found & lanes_below)] = level;
                        sums.level_entropy += glcm_count_entropy(m);
                    }
                    present += __popc(found);
                }
            }
            if (count_sums) {
                for (int k = lane; k < 2 * levels - 1; k += kWarpSize) {
                    const int count = sum_bins[k];
                    if (count != 0) {
                        sum_bins[k] = 0;
                        sums.sum_entropy += glcm_count_entropy(count);
                    }
                }
            }
            if (count_diffs) {
                for (int k = lane; k < levels; k += kWarpSize) {
                    const int count = diff_bins[k];
                    if (count != 0) {
                        diff_bins[k] = 0;
                        sums.diff_entropy += glcm_count_entropy(count);
                    }
                }
            }
            __syncwarp();

            // Present level pairs (p, q), p <= q, row by row, lane l taking
            // pairs l, l + 32, ... of that order. Every nonzero cell lies on
            // two present levels, so this walk finds (and clears) them all.
            if (count_cells) {
                int p = 0;
                int q = lane;
                while (p < present && q >= present) {
                    ++p;
                    q += p - present;
                }
                while (p < present) {
                    const int a = present_level[p];
                    const int b = present_level[q];
                    const int count = Counts::take(cells, b * (b + 1) / 2 + a);
                    if (count != 0) {
                        // Off the diagonal the cell stands for its twin too.
                        const std::int64_t twins = a == b ? 1 : 2;
                        sums.squares += twins * std::int64_t(count) * count;
                        sums.cell_entropy += twins * glcm_count_entropy(count);
                        sums.max_count = count > sums.max_count ? count : sums.max_count;
                    }
                    q += kWarpSize;
                    while (p < present && q >= present) {
                        ++p;
                        q += p - present;
                    }
                }
                __syncwarp();
            }

            warp_combine(sums);
            // Lane k adds feature k to its plane, so the planes are written at once.
            const int plane = lane < kGlcmFeatureCount ? int(planes.planes[lane]) : -1;
            if (plane >= 0)
                output[std::uint64_t(plane) * plane_stride +
                       std::uint64_t(y) * std::uint64_t(output_width) + std::uint64_t(x)] +=
                    glcm_feature(lane, sums, shape);
        }
    }
}

// Thread i scales element i of each of the first plane_count planes.
__global__ void __launch_bounds__(kAvgDivideBlock)
    kernel_glcm_avg_divide(float* __restrict__ output, std::uint64_t plane_stride, int plane_count,
                           float factor) {
    const std::uint64_t step = std::uint64_t(gridDim.x) * blockDim.x;
    for (std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < plane_stride;
         i += step)
        for (int k = 0; k < plane_count; ++k) output[std::uint64_t(k) * plane_stride + i] *= factor;
}

void check_cuda(cudaError_t status) {
    if (status == cudaSuccess) return;
    static_cast<void>(cudaGetLastError());  // reported here, not by the next launch check
    device::raise_device_error(cudaGetErrorString(status));
}

// Shared memory a block of the current device may opt in to. On first use per
// device both kernels are allowed all of it, so that no launch depends on the
// attribute a concurrent launch sets.
int glcm_shared_limit() {
    int device = 0;
    check_cuda(cudaGetDevice(&device));
    constexpr int kCachedDevices = 64;
    static std::atomic<int> limits[kCachedDevices];
    if (device < kCachedDevices) {
        const int known = limits[device].load(std::memory_order_acquire);
        if (known != 0) return known;
    }
    int limit = 0;
    check_cuda(cudaDeviceGetAttribute(&limit, cudaDevAttrMaxSharedMemoryPerBlockOptin, device));
    check_cuda(cudaFuncSetAttribute(kernel_glcm<ShortCounts>,
                                    cudaFuncAttributeMaxDynamicSharedMemorySize, limit));
    check_cuda(cudaFuncSetAttribute(kernel_glcm<WideCounts>,
                                    cudaFuncAttributeMaxDynamicSharedMemorySize, limit));
    if (device < kCachedDevices) limits[device].store(limit, std::memory_order_release);
    return limit;
}

}  // namespace

namespace cuda {

void launch_glcm(const float* input, float* output, int input_width, int input_height,
                 int output_width, int output_height, int window, int levels, float range_min,
                 float range_max, int dx, int dy, std::uint64_t plane_stride,
                 const GlcmPlanes& planes, bool log_scale, device::Stream stream) {
    if (levels < 1 || levels > kCudaGlcmMaxLevels)
        throw std::invalid_argument("GLCM levels must be 1 to " +
                                    std::to_string(kCudaGlcmMaxLevels) + ", got " +
                                    std::to_string(levels));
    if (window < 1) throw std::invalid_argument("GLCM window must be at least 1");
    if (output_width <= 0 || output_height <= 0 || input_width <= 0 || input_height <= 0) return;

    const bool short_counts = window <= kShortCountMaxWindow;
    const int warp_bytes = glcm_warp_words(levels, short_counts) * int(sizeof(unsigned));
    const int limit = glcm_shared_limit() - glcm_weight_bytes(levels);
    const int warps = limit / warp_bytes < kGlcmWarps ? limit / warp_bytes : kGlcmWarps;
    if (warps < 1)
        throw std::invalid_argument("GLCM with " + std::to_string(levels) + " levels needs " +
                                    std::to_string(warp_bytes + glcm_weight_bytes(levels)) +
                                    " bytes of shared memory per warp; this GPU offers " +
                                    std::to_string(glcm_shared_limit()) + " per block");

    unsigned needs = 0;
    for (int k = 0; k < kGlcmFeatureCount; ++k)
        if (planes.planes[k] >= 0) needs |= glcm_needs(k);
    const int pixels_per_block = warps * kGlcmPixelsPerWarp;
    const dim3 grid(unsigned((output_width + pixels_per_block - 1) / pixels_per_block),
                    unsigned(output_height < 65535 ? output_height : 65535));
    const dim3 block(kWarpSize, unsigned(warps));
    const std::size_t shared =
        std::size_t(glcm_weight_bytes(levels)) + std::size_t(warps) * std::size_t(warp_bytes);
    const float scale = glcm_scale(range_min, range_max);
    const GlcmShape shape = glcm_shape(window, levels);
    const cudaStream_t s = to_cuda_stream(stream);
    if (short_counts)
        kernel_glcm<ShortCounts><<<grid, block, shared, s>>>(
            input, output, input_width, input_height, output_width, output_height, window, levels,
            range_min, scale, dx, dy, plane_stride, planes, shape, needs, log_scale);
    else
        kernel_glcm<WideCounts><<<grid, block, shared, s>>>(
            input, output, input_width, input_height, output_width, output_height, window, levels,
            range_min, scale, dx, dy, plane_stride, planes, shape, needs, log_scale);
    check_launch();
}

void launch_glcm_avg_divide(float* output, std::uint64_t plane_stride, int plane_count,
                            float divisor, device::Stream stream) {
    if (plane_count <= 0 || plane_stride == 0) return;
    kernel_glcm_avg_divide<<<grid_for(plane_stride, kAvgDivideBlock), kAvgDivideBlock, 0,
                             to_cuda_stream(stream)>>>(output, plane_stride, plane_count,
                                                       1.0f / divisor);
    check_launch();
}

}  // namespace cuda
}  // namespace pf
