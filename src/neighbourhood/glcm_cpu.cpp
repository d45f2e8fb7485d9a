// CPU backend of the GLCM texture kernels. A launch quantises its input once
// into a level buffer, then walks each output row with a sliding window: the
// co-occurrence counts of one pixel become the next pixel's by removing the
// leaving column's pairs and adding the entering column's, so counting costs
// O(window) per pixel. The counts live in a per-launch levels x levels matrix
// beside compact lists of the nonzero cells and the present levels, and the
// feature pass (glcm_math.hpp) reads only those lists.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/device_cpu.hpp"
#include "engine/flush_denormals.hpp"
#include "neighbourhood/glcm_kernels.hpp"
#include "neighbourhood/glcm_math.hpp"

namespace pf {
namespace {

// Levels are stored as bytes and cell keys as 16 bits.
constexpr int kCpuMaxLevels = 256;

using Level = std::uint8_t;

inline int clamp_index(int v, int size) { return v < 0 ? 0 : (v >= size ? size - 1 : v); }

// Co-occurrence counts of one window, kept as the symmetric matrix's cells on
// and above the diagonal. Cell (i, j) lives at key i << shift | j; list
// positions make removal O(1) by swapping with the last entry.
class GlcmWindowCounts {
public:
    GlcmWindowCounts(int levels, int window)
        : total_(2 * window * window),
          level_count_(std::size_t(levels), 0),
          level_pos_(std::size_t(levels), 0),
          present_(std::size_t(levels), 0),
          level_class_(std::size_t(levels), 0),
          entropy_table_(std::size_t(total_) + 1),
          class_of_count_(std::size_t(total_) + 1, 0),
          sum_bins_(std::size_t(2 * levels), 0),
          sum_list_(std::size_t(2 * levels)),
          diff_bins_(std::size_t(levels), 0),
          diff_list_(std::size_t(levels) + 1) {
        while ((1 << shift_) < levels) ++shift_;
        const std::size_t keys = std::size_t(1) << (2 * shift_);
        count_.assign(keys, 0);
        cell_pos_.assign(keys, 0);
        // At most window^2 pairs, so at most that many cells.
        cells_.resize(std::min<std::size_t>(keys, std::size_t(window) * std::size_t(window)));
        for (int c = 0; c <= total_; ++c)
            entropy_table_[std::size_t(c)] = glcm_entropy_term(c, float(total_));
        // Distinct positive marginal counts d_1 < d_2 < ... sum to at most N, so
        // there are at most D with D (D + 1) / 2 <= N of them, and at most `levels`.
        int classes = 0;
        while ((classes + 1) * (classes + 2) / 2 <= total_ && classes < levels) ++classes;
        max_classes_ = std::max(classes, 1);
        class_value_.resize(std::size_t(max_classes_));
        class_size_.resize(std::size_t(max_classes_));
        class_log_.resize(std::size_t(max_classes_) * std::size_t(max_classes_));
        class_p_.resize(std::size_t(max_classes_));
    }

    void add_pair(int a, int b) {
        const int lo = a < b ? a : b;
        const int hi = a < b ? b : a;
        const unsigned key = unsigned(lo) << shift_ | unsigned(hi);
        int& c = count_[key];
        if (c == 0) {
            cell_pos_[key] = std::uint16_t(cell_count_);
            cells_[std::size_t(cell_count_++)] = std::uint16_t(key);
        }
        c += a == b ? 2 : 1;  // (a, b) and (b, a) both counted
        add_level(a);
        add_level(b);
    }

    void remove_pair(int a, int b) {
        const int lo = a < b ? a : b;
        const int hi = a < b ? b : a;
        const unsigned key = unsigned(lo) << shift_ | unsigned(hi);
        int& c = count_[key];
        c -= a == b ? 2 : 1;
        if (c == 0) {
            const std::uint16_t moved = cells_[std::size_t(--cell_count_)];
            const std::uint16_t pos = cell_pos_[key];
            cells_[pos] = moved;
            cell_pos_[moved] = pos;
        }
        remove_level(a);
        remove_level(b);
    }

    // Empties the window at the cost of what it holds.
    void clear() {
        for (int n = 0; n < cell_count_; ++n) count_[cells_[std::size_t(n)]] = 0;
        for (int n = 0; n < present_count_; ++n) level_count_[present_[std::size_t(n)]] = 0;
        cell_count_ = 0;
        present_count_ = 0;
    }

    // The eighteen features of the window held now (which must hold `total_` counts).
    void features(float* out) {
        GlcmFeatureSums sums(
            total_, entropy_table_.data(),
            GlcmBins{sum_bins_.data(), sum_list_.data(), diff_bins_.data(), diff_list_.data()});
        const float n = float(total_);
        // Group the present levels by marginal count; class_of_count_ holds class + 1.
        int classes = 0;
        for (int l = 0; l < present_count_; ++l) {
            const int level = present_[std::size_t(l)];
            const int m = level_count_[std::size_t(level)];
            sums.add_level(level, m);
            int& slot = class_of_count_[std::size_t(m)];
            if (slot == 0) {
                class_value_[std::size_t(classes)] = m;
                class_size_[std::size_t(classes)] = 0;
                slot = ++classes;
            }
            ++class_size_[std::size_t(slot - 1)];
            level_class_[std::size_t(level)] = slot - 1;
        }
        for (int u = 0; u < classes; ++u)
            class_p_[std::size_t(u)] = glcm_marginal(class_value_[std::size_t(u)], n);
        // HXY2 over ordered level pairs: n_u n_v pairs per ordered class pair.
        const std::size_t stride = std::size_t(max_classes_);
        for (int u = 0; u < classes; ++u) {
            const float size_u = float(class_size_[std::size_t(u)]);
            for (int v = u; v < classes; ++v) {
                const float pairs = size_u * float(class_size_[std::size_t(v)]) * (u == v ? 1 : 2);
                const float lg =
                    sums.add_level_pair(class_p_[std::size_t(u)], class_p_[std::size_t(v)], pairs);
                class_log_[std::size_t(u) * stride + std::size_t(v)] = lg;
                class_log_[std::size_t(v) * stride + std::size_t(u)] = lg;
            }
        }
        const unsigned mask = (1u << shift_) - 1;
        for (int e = 0; e < cell_count_; ++e) {
            const unsigned key = cells_[std::size_t(e)];
            const int i = int(key >> shift_);
            const int j = int(key & mask);
            const std::size_t ci = std::size_t(level_class_[std::size_t(i)]);
            const std::size_t cj = std::size_t(level_class_[std::size_t(j)]);
            sums.add_cell(i, j, count_[key], class_log_[ci * stride + cj]);
        }
        for (int u = 0; u < classes; ++u)
            class_of_count_[std::size_t(class_value_[std::size_t(u)])] = 0;
        sums.finish(out);
    }

private:
    void add_level(int level) {
        int& m = level_count_[std::size_t(level)];
        if (m++ == 0) {
            level_pos_[std::size_t(level)] = std::uint16_t(present_count_);
            present_[std::size_t(present_count_++)] = Level(level);
        }
    }

    void remove_level(int level) {
        if (--level_count_[std::size_t(level)] == 0) {
            const Level moved = present_[std::size_t(--present_count_)];
            const std::uint16_t pos = level_pos_[std::size_t(level)];
            present_[pos] = moved;
            level_pos_[moved] = pos;
        }
    }

    int total_;
    int shift_ = 0;
    std::vector<int> count_;
    std::vector<std::uint16_t> cell_pos_;
    std::vector<std::uint16_t> cells_;
    int cell_count_ = 0;
    std::vector<int> level_count_;
    std::vector<std::uint16_t> level_pos_;
    std::vector<Level> present_;
    int present_count_ = 0;
    std::vector<int> level_class_;  // marginal count class of each present level
    std::vector<float> entropy_table_;
    std::vector<int> class_of_count_;
    int max_classes_ = 1;
    std::vector<int> class_value_;
    std::vector<int> class_size_;
    std::vector<float> class_p_;
    std::vector<float> class_log_;
    std::vector<int> sum_bins_;
    std::vector<int> sum_list_;
    std::vector<int> diff_bins_;
    std::vector<int> diff_list_;
};

struct GlcmLaunch {
    const float* input;
    float* output;
    int input_width;
    int input_height;
    int output_width;
    int output_height;
    int window;
    int levels;
    float range_min;
    float range_max;
    int dx;
    int dy;
    std::uint64_t plane_stride;
    GlcmPlanes planes;
    bool log_scale;
};

void run_glcm(const GlcmLaunch& g) {
    if (g.output_width <= 0 || g.output_height <= 0 || g.input_width <= 0 || g.input_height <= 0)
        return;
    FlushDenormalsScope flush;
    const int width = g.input_width;
    const int height = g.input_height;

    // Each input pixel takes part in up to 2 window^2 pairs: quantise it once.
    std::vector<Level> levels(std::size_t(width) * std::size_t(height));
    const float scale = glcm_scale(g.range_min, g.range_max);
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = Level(glcm_level(g.input[i], g.range_min, scale, g.levels, g.log_scale));

    const int window = g.window;
    const int half = window / 2;
    const int halo = (height - g.output_height) / 2;
    GlcmWindowCounts counts(g.levels, window);
    std::vector<const Level*> rows(static_cast<std::size_t>(window));
    std::vector<const Level*> neighbour_rows(static_cast<std::size_t>(window));
    float features[kGlcmFeatureCount];
    const std::uint64_t out_width = std::uint64_t(g.output_width);

    for (int y = 0; y < g.output_height; ++y) {
        for (int wy = 0; wy < window; ++wy) {
            const int r = y + halo - half + wy;
            rows[std::size_t(wy)] = levels.data() + std::size_t(clamp_index(r, height)) * width;
            neighbour_rows[std::size_t(wy)] =
                levels.data() + std::size_t(clamp_index(r + g.dy, height)) * width;
        }
        // The pairs of window column u: the pixel in column u, its neighbour in u + dx.
        auto column = [&](int u, bool add) {
            const int pc = clamp_index(u, width);
            const int nc = clamp_index(u + g.dx, width);
            if (add) {
                for (int wy = 0; wy < window; ++wy)
                    counts.add_pair(rows[std::size_t(wy)][pc], neighbour_rows[std::size_t(wy)][nc]);
            } else {
                for (int wy = 0; wy < window; ++wy)
                    counts.remove_pair(rows[std::size_t(wy)][pc],
                                       neighbour_rows[std::size_t(wy)][nc]);
            }
        };
        counts.clear();
        for (int u = -half; u < window - half; ++u) column(u, true);
        float* out_row = g.output + std::uint64_t(y) * out_width;
        for (int x = 0; x < g.output_width; ++x) {
            counts.features(features);
            for (int k = 0; k < kGlcmFeatureCount; ++k)
                if (g.planes.planes[k] >= 0)
                    out_row[std::uint64_t(g.planes.planes[k]) * g.plane_stride +
                            std::uint64_t(x)] += features[k];
            if (x + 1 == g.output_width) break;
            const int leaving = x - half;
            const int entering = leaving + window;
            // Past an edge both columns clamp to the same pixels: nothing changes.
            if (clamp_index(leaving, width) == clamp_index(entering, width) &&
                clamp_index(leaving + g.dx, width) == clamp_index(entering + g.dx, width))
                continue;
            column(leaving, false);
            column(entering, true);
        }
    }
}

}  // namespace

namespace cpu {

void launch_glcm(const float* input, float* output, int input_width, int input_height,
                 int output_width, int output_height, int window, int levels, float range_min,
                 float range_max, int dx, int dy, std::uint64_t plane_stride,
                 const GlcmPlanes& planes, bool log_scale, device::Stream stream) {
    // Parameters no kernel can honour fail the call itself, as bad arguments do.
    if (levels < 1 || levels > kCpuMaxLevels)
        throw std::invalid_argument("GLCM levels must be 1 to " + std::to_string(kCpuMaxLevels) +
                                    ", got " + std::to_string(levels));
    if (window < 1) throw std::invalid_argument("GLCM window must be at least 1");
    const GlcmLaunch launch{input,        output,        input_width, input_height,
                            output_width, output_height, window,      levels,
                            range_min,    range_max,     dx,          dy,
                            plane_stride, planes,        log_scale};
    device::run_on_stream(stream, [launch] { run_glcm(launch); });
}

void launch_glcm_avg_divide(float* output, std::uint64_t plane_stride, int plane_count,
                            float divisor, device::Stream stream) {
    device::run_on_stream(stream, [=] {
        FlushDenormalsScope flush;
        const float factor = 1.0f / divisor;
        for (int k = 0; k < plane_count; ++k) {
            float* plane = output + std::uint64_t(k) * plane_stride;
            for (std::uint64_t i = 0; i < plane_stride; ++i) plane[i] *= factor;
        }
    });
}

}  // namespace cpu
}  // namespace pf
