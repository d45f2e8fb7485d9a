// CUDA backend of the GLCM texture kernels: the plain version, one thread per
// output pixel, each counting its window into a co-occurrence matrix of its
// own in local memory (the upper triangle only, as the matrix is symmetric).
// That matrix is sized at compile time, so there are four instantiations:
// up to 64 or up to 128 levels, 16-bit counts for windows up to 181 and 32-bit
// ones beyond. The largest costs about 36 KB of local memory per thread, which
// the driver reserves for every resident thread, so the launcher picks the
// smallest that fits. Quantisation and features come from glcm_math.hpp, as
// on the CPU.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/launch_cuda.cuh"
#include "neighbourhood/glcm_kernels.hpp"
#include "neighbourhood/glcm_math.hpp"

namespace pf {
namespace {

constexpr int kCudaGlcmMaxLevels = 128;
// A cell holds at most 2 window^2 counts; up to this window that fits 16 bits.
constexpr int kShortCountMaxWindow = 181;

__device__ inline int clamp_index(int v, int size) {
    return v < 0 ? 0 : (v >= size ? size - 1 : v);
}

// Where cell (a, b) and its twin (b, a) live in the upper triangle.
__device__ inline int cell_of(int a, int b) {
    const int lo = a < b ? a : b;
    const int hi = a < b ? b : a;
    return hi * (hi + 1) / 2 + lo;
}

struct GlcmArgs {
    const float* input;
    float* output;
    int input_width;
    int input_height;
    int output_width;
    int window;
    int levels;
    float range_min;
    float scale;
    int dx;
    int dy;
    int halo;
    std::uint64_t plane_stride;
    bool log_scale;
};

template <int MaxLevels, class Count>
struct GlcmPixel : GlcmArgs {
    static constexpr int kTriangleCells = MaxLevels * (MaxLevels + 1) / 2;

    __device__ int level_at(int column, int row) const {
        const std::uint64_t at =
            std::uint64_t(clamp_index(row, input_height)) * std::uint64_t(input_width) +
            std::uint64_t(clamp_index(column, input_width));
        return glcm_level(input[at], range_min, scale, levels, log_scale);
    }

    // Calls f(a, b) with the levels of every window pixel and its neighbour.
    template <class F>
    __device__ void for_each_pair(int x, int y, int half, F&& f) const {
        for (int wy = 0; wy < window; ++wy) {
            const int row = y + halo - half + wy;
            for (int wx = 0; wx < window; ++wx) {
                const int column = x - half + wx;
                f(level_at(column, row), level_at(column + dx, row + dy));
            }
        }
    }

    __device__ void operator()(std::uint64_t index) const {
        const int x = int(index % std::uint64_t(output_width));
        const int y = int(index / std::uint64_t(output_width));
        Count cells[kTriangleCells];
        int level_count[MaxLevels];
        int present[MaxLevels];
        int sum_bins[2 * MaxLevels];
        int sum_list[2 * MaxLevels];
        int diff_bins[MaxLevels];
        int diff_list[MaxLevels + 1];
        // Local memory starts undefined, and the feature walk below reads every
        // cell on two present levels. Clearing the whole triangle these levels
        // use costs levels^2 / 2 stores; when the window has fewer pairs than
        // that, a first walk finds the present levels and only their cells are
        // cleared.
        const int half = window / 2;
        const int used_cells = levels * (levels + 1) / 2;
        for (int l = 0; l < levels; ++l) level_count[l] = 0;
        int present_count = 0;
        auto note_level = [&](int level) {
            if (level_count[level]++ == 0) present[present_count++] = level;
        };
        if (window * window < used_cells) {
            for_each_pair(x, y, half, [&](int a, int b) {
                note_level(a);
                note_level(b);
            });
            for (int p = 0; p < present_count; ++p) {
                level_count[present[p]] = 0;
                for (int q = p; q < present_count; ++q) cells[cell_of(present[p], present[q])] = 0;
            }
            present_count = 0;
        } else {
            for (int c = 0; c < used_cells; ++c) cells[c] = 0;
        }
        for (int k = 0; k < 2 * levels; ++k) sum_bins[k] = 0;
        for (int k = 0; k < levels; ++k) diff_bins[k] = 0;

        for_each_pair(x, y, half, [&](int a, int b) {
            cells[cell_of(a, b)] += Count(a == b ? 2 : 1);  // (a, b) and (b, a)
            note_level(a);
            note_level(b);
        });

        const int total = 2 * window * window;
        const float n = float(total);
        GlcmFeatureSums sums(total, nullptr, GlcmBins{sum_bins, sum_list, diff_bins, diff_list});
        for (int p = 0; p < present_count; ++p) sums.add_level(present[p], level_count[present[p]]);
        // Every nonzero cell lies on two present levels, so the HXY2 walk over
        // present level pairs also finds the cells.
        for (int p = 0; p < present_count; ++p) {
            const int a = present[p];
            const float pa = glcm_marginal(level_count[a], n);
            for (int q = p; q < present_count; ++q) {
                const int b = present[q];
                const float lg =
                    sums.add_level_pair(pa, glcm_marginal(level_count[b], n), p == q ? 1.0f : 2.0f);
                const int count = cells[cell_of(a, b)];
                if (count != 0) sums.add_cell(a < b ? a : b, a < b ? b : a, count, lg);
            }
        }
        float features[kGlcmFeatureCount];
        sums.finish(features);
        float* out = output + std::uint64_t(y) * std::uint64_t(output_width) + std::uint64_t(x);
        for (int k = 0; k < kGlcmFeatureCount; ++k)
            out[std::uint64_t(k) * plane_stride] += features[k];
    }
};

// Planes are `plane_stride` floats apart, so the first plane_count of them are
// one run of plane_count * plane_stride floats.
struct GlcmAvgDivide {
    float* output;
    float factor;

    __device__ void operator()(std::uint64_t i) const { output[i] *= factor; }
};

}  // namespace

namespace cuda {

void launch_glcm(const float* input, float* output, int input_width, int input_height,
                 int output_width, int output_height, int window, int levels, float range_min,
                 float range_max, int dx, int dy, std::uint64_t plane_stride, bool log_scale,
                 device::Stream stream) {
    if (levels < 1 || levels > kCudaGlcmMaxLevels)
        throw std::invalid_argument("GLCM on the GPU supports 1 to " +
                                    std::to_string(kCudaGlcmMaxLevels) + " levels, got " +
                                    std::to_string(levels));
    if (window < 1) throw std::invalid_argument("GLCM window must be at least 1");
    if (output_width <= 0 || output_height <= 0 || input_width <= 0 || input_height <= 0) return;
    const GlcmArgs args{input,        output,       input_width,
                        input_height, output_width, window,
                        levels,       range_min,    glcm_scale(range_min, range_max),
                        dx,           dy,           (input_height - output_height) / 2,
                        plane_stride, log_scale};
    const std::uint64_t n = std::uint64_t(output_width) * std::uint64_t(output_height);
    const bool short_counts = window <= kShortCountMaxWindow;
    if (levels <= 64 && short_counts)
        launch_for_each_index(n, GlcmPixel<64, std::uint16_t>{args}, stream);
    else if (levels <= 64)
        launch_for_each_index(n, GlcmPixel<64, std::uint32_t>{args}, stream);
    else if (short_counts)
        launch_for_each_index(n, GlcmPixel<128, std::uint16_t>{args}, stream);
    else
        launch_for_each_index(n, GlcmPixel<128, std::uint32_t>{args}, stream);
}

void launch_glcm_avg_divide(float* output, std::uint64_t plane_stride, int plane_count,
                            float divisor, device::Stream stream) {
    if (plane_count <= 0 || plane_stride == 0) return;
    launch_for_each_index(plane_stride * std::uint64_t(plane_count),
                          GlcmAvgDivide{output, 1.0f / divisor}, stream);
}

}  // namespace cuda
}  // namespace pf
