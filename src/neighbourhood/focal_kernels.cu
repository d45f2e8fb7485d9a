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
//
// Mean, sum, variance and std of large windows take running sums instead, in
// the CPU's steps and order (focal_moments_cpu.cpp), so both backends give the
// same bits: per column down the rows, then a prefix sum along each row
// (square), or a prefix sum along each window row and 2r + 1 runs a pixel
// (circle). The extremes and the median of large windows are still computed
// window by window here (their cost grows with the window's area).
//
// A long launch is cut into launches of a bounded amount of work; between
// them the launcher waits for the stream and asks the stop query.
#include <algorithm>
#include <cstdint>
#include <vector>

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
// Window cells visited by one launch at most (a few tens of milliseconds of
// work), so a cancelled run stops soon.
constexpr double kLaunchCells = double(1u << 31);
// Device memory a launch of running sums takes for its rows, about.
constexpr std::size_t kRunningBytes = std::size_t(64) << 20;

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

// One launch of the window-by-window kernels over all of the given rows.
void launch_window(const float* input, float* output, int input_width, int input_height,
                   int output_width, int output_height, int radius, int stat, int circle,
                   cudaStream_t s) {
    const std::int64_t block_rows = (std::int64_t(output_height) + kFocalBlockY - 1) / kFocalBlockY;
    const dim3 grid(unsigned((std::int64_t(output_width) + kFocalBlockX - 1) / kFocalBlockX),
                    unsigned(block_rows < kMaxGridRows ? block_rows : kMaxGridRows));
    const dim3 block(kFocalBlockX, kFocalBlockY);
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
    cuda::check_launch();
}

// ---- running sums ----

// The launch's origins: focal_sample_shift's, the far one, when no sample is
// far, the first far cell of the buffer in row order (as the CPU finds it).
struct FindFirstFar {
    const float* input;
    const FocalShift* shift;
    unsigned long long* first;
    __device__ void operator()(std::uint64_t i) const {
        const float v = input[i];
        if (focal_is_finite(v) && focal_is_far(v, *shift)) atomicMin(first, i);
    }
};

struct SampleShift {
    const float* input;
    int width;
    int height;
    FocalShift* shift;
    unsigned long long* first;  // of the far cells: none yet
    __device__ void operator()(std::uint64_t) const {
        *shift = focal_sample_shift(input, width, height);
        *first = ~0ull;
    }
};

struct SettleFarShift {
    const float* input;
    FocalShift* shift;
    const unsigned long long* first;
    __device__ void operator()(std::uint64_t) const {
        if (shift->far != shift->far) shift->far = *first == ~0ull ? 0.0 : double(input[*first]);
    }
};

// Square, step 1: column c's moments over window rows y ... y + 2r for the
// block's rows, kept in `state` between blocks and copied out per row.
struct SquareColumns {
    const float* input;
    int input_width, input_height, columns, radius, y0, rows;
    const FocalShift* shift;
    FocalMoments* state;        // [column]
    FocalMoments* columns_out;  // [row of the block][column]
    __device__ void operator()(std::uint64_t i) const {
        const int c = int(i);
        const FocalShift sh = *shift;
        FocalMoments m = y0 == 0 ? focal_no_moments() : state[c];
        const auto at = [&](int t) {
            return input[std::int64_t(clamp_index(t, input_height)) * input_width + c];
        };
        for (int y = y0; y < y0 + rows; ++y) {
            if (y == 0) {
                for (int t = 0; t <= 2 * radius; ++t) focal_moments_add(m, at(t), sh, 1);
            } else if (clamp_index(y + 2 * radius, input_height) !=
                       clamp_index(y - 1, input_height)) {
                focal_moments_add(m, at(y + 2 * radius), sh, 1);
                focal_moments_add(m, at(y - 1), sh, -1);
            }
            columns_out[std::int64_t(y - y0) * columns + c] = m;
        }
        state[c] = m;
    }
};

// Square, step 2: each row's prefix sums of its columns' moments along the
// padded row (entry j holds padded columns 0 ... j - 1).
struct SquarePrefix {
    const FocalMoments* columns_in;
    FocalMoments* prefix;
    int columns, input_width, padded, radius;
    __device__ void operator()(std::uint64_t row) const {
        const FocalMoments* in = columns_in + std::int64_t(row) * columns;
        FocalMoments* p = prefix + std::int64_t(row) * (padded + 1);
        FocalMoments sum = focal_no_moments();
        p[0] = sum;
        for (int j = 0; j < padded; ++j) {
            sum = focal_moments_plus(sum, in[clamp_index(j - radius, input_width)]);
            p[j + 1] = sum;
        }
    }
};

// Square, step 3: each pixel's window as one difference of prefix sums.
struct SquarePixels {
    const FocalMoments* prefix;
    float* output;
    int output_width, padded, radius, y0, stat;
    bool skip;
    const FocalShift* shift;
    __device__ void operator()(std::uint64_t i) const {
        const int row = int(i / std::uint64_t(output_width));
        const int x = int(i % std::uint64_t(output_width));
        const FocalMoments* p = prefix + std::int64_t(row) * (padded + 1);
        const int side = 2 * radius + 1;
        output[std::int64_t(y0 + row) * output_width + x] = focal_moments_statistic(
            focal_moments_minus(p[x + side], p[x]), side * side, *shift, stat, skip);
    }
};

// Circle, step 1: prefix sums along window rows t0 ... of padded columns
// first ... first + columns - 1.
struct CirclePrefix {
    const float* input;
    int input_width, input_height, radius, first, columns, t0;
    const FocalShift* shift;
    FocalMoments* prefix;  // [row][columns + 1]
    __device__ void operator()(std::uint64_t row) const {
        const FocalShift sh = *shift;
        const float* in =
            input + std::int64_t(clamp_index(t0 + int(row), input_height)) * input_width;
        FocalMoments* p = prefix + std::int64_t(row) * (columns + 1);
        FocalMoments sum = focal_no_moments();
        p[0] = sum;
        for (int i = 0; i < columns; ++i) {
            focal_moments_add(sum, in[clamp_index(first + i - radius, input_width)], sh, 1);
            p[i + 1] = sum;
        }
    }
};

// Circle, step 2: each pixel adds its window's 2r + 1 rows' runs.
struct CirclePixels {
    const FocalMoments* prefix;
    const int* widths;  // half-width of each window row
    float* output;
    int output_width, x0, width, columns, radius, y0, cells, stat;
    bool skip;
    const FocalShift* shift;
    __device__ void operator()(std::uint64_t i) const {
        const int row = int(i / std::uint64_t(width));
        const int x = int(i % std::uint64_t(width));
        FocalMoments m = focal_no_moments();
        for (int j = 0; j <= 2 * radius; ++j) {
            const FocalMoments* p = prefix + std::int64_t(row + j) * (columns + 1);
            const int w = widths[j];
            m = focal_moments_plus(m,
                                   focal_moments_minus(p[x + radius + w + 1], p[x + radius - w]));
        }
        output[std::int64_t(y0 + row) * output_width + x0 + x] =
            focal_moments_statistic(m, cells, *shift, stat, skip);
    }
};

template <class T>
T* device_array(device::UniqueDeviceMemory& owner, std::size_t count) {
    owner = device::make_device_memory(std::max<std::size_t>(count, 1) * sizeof(T));
    return static_cast<T*>(owner.get());
}

// Waits for the work so far and asks whether to stop (the stop query may be empty).
bool stopped(device::Stream stream, const std::function<bool()>& stop) {
    if (!stop) return false;
    device::stream_synchronize(stream);
    return stop();
}

void running_sums(const float* input, float* output, int input_width, int input_height,
                  int output_width, int output_height, int radius, int stat, bool skip, int circle,
                  device::Stream stream, const std::function<bool()>& stop) {
    device::UniqueDeviceMemory shift_memory, first_memory;
    FocalShift* shift = device_array<FocalShift>(shift_memory, 1);
    auto* first = device_array<unsigned long long>(first_memory, 1);
    cuda::launch_for_each_index(1, SampleShift{input, input_width, input_height, shift, first},
                                stream, 1);
    cuda::launch_for_each_index(std::uint64_t(input_width) * std::uint64_t(input_height),
                                FindFirstFar{input, shift, first}, stream);
    cuda::launch_for_each_index(1, SettleFarShift{input, shift, first}, stream, 1);
    if (!circle) {
        const int columns = std::min(input_width, output_width + radius);
        const int padded = output_width + 2 * radius;
        const std::size_t row_bytes = (std::size_t(columns) + padded + 1) * sizeof(FocalMoments);
        const int rows = int(std::max<std::size_t>(1, kRunningBytes / row_bytes));
        device::UniqueDeviceMemory state_memory, columns_memory, prefix_memory;
        FocalMoments* state = device_array<FocalMoments>(state_memory, std::size_t(columns));
        FocalMoments* columns_out =
            device_array<FocalMoments>(columns_memory, std::size_t(rows) * columns);
        FocalMoments* prefix =
            device_array<FocalMoments>(prefix_memory, std::size_t(rows) * (padded + 1));
        for (int y0 = 0; y0 < output_height; y0 += rows) {
            const int n = std::min(rows, output_height - y0);
            cuda::launch_for_each_index(std::uint64_t(columns),
                                        SquareColumns{input, input_width, input_height, columns,
                                                      radius, y0, n, shift, state, columns_out},
                                        stream);
            cuda::launch_for_each_index(
                std::uint64_t(n),
                SquarePrefix{columns_out, prefix, columns, input_width, padded, radius}, stream,
                32);
            cuda::launch_for_each_index(
                std::uint64_t(n) * std::uint64_t(output_width),
                SquarePixels{prefix, output, output_width, padded, radius, y0, stat, skip, shift},
                stream);
            if (y0 + n < output_height && stopped(stream, stop)) return;
        }
        // The buffers die with this call: wait for the kernels that use them.
        device::stream_synchronize(stream);
        return;
    }
    std::vector<int> widths;
    int cells = 0;
    for (int dy = -radius; dy <= radius; ++dy) {
        widths.push_back(focal_half_width(dy, radius, 1));
        cells += 2 * widths.back() + 1;
    }
    device::UniqueDeviceMemory widths_memory, prefix_memory;
    int* device_widths = device_array<int>(widths_memory, widths.size());
    device::copy_async(device_widths, widths.data(), widths.size() * sizeof(int), stream);
    const int strip = std::min(focal_circle_strip(radius), output_width);
    const int columns = strip + 2 * radius;
    const std::size_t row_bytes = std::size_t(columns + 1) * sizeof(FocalMoments);
    const int rows =
        int(std::max<std::size_t>(64, kRunningBytes / row_bytes > std::size_t(2 * radius)
                                          ? kRunningBytes / row_bytes - 2 * radius
                                          : 0));
    FocalMoments* prefix =
        device_array<FocalMoments>(prefix_memory, std::size_t(rows + 2 * radius) * (columns + 1));
    for (int x0 = 0; x0 < output_width; x0 += strip) {
        const int width = std::min(strip, output_width - x0);
        for (int y0 = 0; y0 < output_height; y0 += rows) {
            const int n = std::min(rows, output_height - y0);
            cuda::launch_for_each_index(std::uint64_t(n + 2 * radius),
                                        CirclePrefix{input, input_width, input_height, radius, x0,
                                                     width + 2 * radius, y0, shift, prefix},
                                        stream, 32);
            cuda::launch_for_each_index(
                std::uint64_t(n) * std::uint64_t(width),
                CirclePixels{prefix, device_widths, output, output_width, x0, width,
                             width + 2 * radius, radius, y0, cells, stat, skip, shift},
                stream);
            const bool last = x0 + width >= output_width && y0 + n >= output_height;
            if (!last && stopped(stream, stop)) return;
        }
    }
    device::stream_synchronize(stream);
}

}  // namespace

namespace cuda {

void launch_focal(const float* input, float* output, int input_width, int input_height,
                  int output_width, int output_height, int radius, int stat, int circle,
                  device::Stream stream, const std::function<bool()>& stop) {
    // As on the CPU: non-positive sizes describe no pixels (and an empty input
    // has no edge to repeat), so nothing is written.
    if (input_width <= 0 || input_height <= 0 || output_width <= 0 || output_height <= 0) return;
    const std::int32_t base = stat & ~kFocalSkipMissing;
    const bool moments =
        base == kFocalMean || base == kFocalSum || base == kFocalVariance || base == kFocalStd;
    if (moments && radius >= focal_running_radius(circle)) {
        running_sums(input, output, input_width, input_height, output_width, output_height, radius,
                     base, (stat & kFocalSkipMissing) != 0, circle, stream, stop);
        return;
    }
    // Window by window: in launches of at most kLaunchCells window cells (the
    // median visits its window five times) when the buffer is a chunk with
    // its halo, so a launch's rows are a chunk's rows too.
    const double window = double(2 * std::int64_t(std::max(radius, 0)) + 1) *
                          double(2 * std::int64_t(std::max(radius, 0)) + 1) *
                          (base == kFocalMedian ? 5.0 : 1.0);
    const bool chunk_layout =
        input_width == output_width && input_height == output_height + 2 * radius && radius >= 0;
    const int rows = chunk_layout
                         ? int(std::max(1.0, std::min(double(output_height),
                                                      kLaunchCells / (window * output_width))))
                         : output_height;
    for (int y0 = 0; y0 < output_height; y0 += rows) {
        const int n = std::min(rows, output_height - y0);
        launch_window(input + std::size_t(y0) * input_width,
                      output + std::size_t(y0) * output_width, input_width,
                      chunk_layout ? n + 2 * radius : input_height, output_width, n, radius, stat,
                      circle, to_cuda_stream(stream));
        if (y0 + n < output_height && stopped(stream, stop)) return;
    }
}

}  // namespace cuda
}  // namespace pf
