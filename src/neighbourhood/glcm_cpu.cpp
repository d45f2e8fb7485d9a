// CPU backend of the GLCM texture kernels. A launch quantises its input once
// into a level buffer, then walks each output row with a sliding window.
//
// The window's sums (glcm_math.hpp) are integers, kept up to date rather than
// recounted. Its moments are sums over its value pairs, so they are box sums:
// each window column's moments are kept for the whole row and moved down a row
// at a time (the row leaving the window out, the row entering in), and the
// window's moments slide along the row by a column at a time, O(1) per pixel.
// Sums over counts (cells, marginals, p+ and p-) follow a count histogram that
// slides with the window: the leaving column's pairs out, the entering
// column's in, O(window) per pixel. Only what the features asked for need is
// kept.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/device_cpu.hpp"
#include "engine/flush_denormals.hpp"
#include "neighbourhood/glcm_kernels.hpp"
#include "neighbourhood/glcm_math.hpp"

namespace pf {
namespace {

// Levels are stored as bytes.
constexpr int kCpuMaxLevels = 256;
// Window rows a slide handles at a time (one bit each in a 64-bit mask).
constexpr int kBlock = 64;
// Bytes the level buffer holds past its end, for reads of 8 rows at a time.
constexpr std::size_t kLevelSlack = 8;

using Level = std::uint8_t;

inline int clamp_index(int v, int size) { return v < 0 ? 0 : (v >= size ? size - 1 : v); }

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "differing_bytes reads the first byte as the lowest"
#endif

// Bit i set where byte i of x and of y differ, for 8 bytes at a time.
inline std::uint64_t differing_bytes(const Level* x, const Level* y) {
    std::uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    const std::uint64_t t = u ^ v;
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    // The top bit of each byte of t that is not zero, then those 8 bits
    // gathered into the top byte by a multiplication without carries.
    const std::uint64_t nonzero = (((t & kLow7) + kLow7) | t) & ~kLow7;
    return (nonzero >> 7) * 0x0102040810204080ull >> 56;
}

// Rows 0 .. n - 1 of a block, as bits.
inline std::uint64_t first_rows(int n) {
    return n == kBlock ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
}

// The counts of one window that its sums over counts come from, and those
// sums (the fields of GlcmSums other than the moments), kept up to date as
// value pairs come and go. The symmetric matrix is stored as its cells on and
// above the diagonal, each holding C(i, j) of the full matrix.
class WindowCounts {
public:
    WindowCounts(int levels, int window, unsigned needs) : needs_(needs) {
        if (needs_ == 0) return;
        while ((1 << shift_) < levels) ++shift_;
        if (needs_ & (kGlcmNeedsCells | kGlcmNeedsMax))
            cells_.assign(std::size_t(1) << (2 * shift_), 0);
        level_count_.assign(std::size_t(levels), 0);
        sum_bins_.assign(std::size_t(2 * levels), 0);
        diff_bins_.assign(std::size_t(levels), 0);
        // The step of c log2 c from c to c + 1 is below 33 bits of entropy
        // units (log2 N + 1.45 bits), so it fits 32 bits. The entry after the
        // last step lets a step of 1 read its successor, unused, as a step of
        // 2 does.
        const int total = 2 * window * window;
        entropy_step_.assign(std::size_t(total) + 1, 0);
        std::int64_t previous = 0;
        for (int c = 0; c < total; ++c) {
            const std::int64_t next = glcm_count_entropy(c + 1);
            entropy_step_[std::size_t(c)] = std::int32_t(next - previous);
            previous = next;
        }
        if (needs_ & kGlcmNeedsMax) cells_with_count_.assign(std::size_t(total) + 1, 0);
    }

    // Whether any sum over counts is needed at all.
    bool used() const { return needs_ != 0; }

    // The pairs of one window column, pixels[r] with neighbours[r] for each
    // window row r, enter (sign 1) or leave (sign -1) the window.
    void change_column(const Level* pixels, const Level* neighbours, int window, int sign) {
        for (int base = 0; base < window; base += kBlock) {
            const std::uint64_t rows = first_rows(std::min(kBlock, window - base));
            change_pairs(rows, pixels + base, neighbours + base, sign);
            if (needs_ & kGlcmNeedsLevels) {
                const Level* a = pixels + base;
                const Level* b = neighbours + base;
                sums_.level_entropy +=
                    change_level_counts(rows, a, sign) + change_level_counts(rows, b, sign);
            }
        }
        settle_max();
    }

    // Moves the window on by a column: in each window row r the pair
    // (pixels_out[r], neighbours_out[r]) leaves and (pixels_in[r],
    // neighbours_in[r]) enters. Neighbouring windows hold much the same
    // values, so counts are moved only in the rows where the two pairs differ
    // for them; those rows are found first, as bits, which keeps the updates
    // free of branches that would follow the data.
    void slide(const Level* pixels_out, const Level* neighbours_out, const Level* pixels_in,
               const Level* neighbours_in, int window) {
        for (int base = 0; base < window; base += kBlock) {
            const Level* ao = pixels_out + base;
            const Level* bo = neighbours_out + base;
            const Level* ai = pixels_in + base;
            const Level* bi = neighbours_in + base;
            const int n = std::min(kBlock, window - base);
            // The cell (and with it its p+ and p- bins) changes unless the
            // pairs are equal or swapped; a marginal count, where a level does.
            std::uint64_t cell_rows = 0, pixel_rows = 0, neighbour_rows = 0;
            for (int r = 0; r < n; r += 8) {
                const std::uint64_t new_a = differing_bytes(ao + r, ai + r);
                const std::uint64_t new_b = differing_bytes(bo + r, bi + r);
                const std::uint64_t unswapped =
                    differing_bytes(ao + r, bi + r) | differing_bytes(bo + r, ai + r);
                cell_rows |= ((new_a | new_b) & unswapped) << r;
                pixel_rows |= new_a << r;
                neighbour_rows |= new_b << r;
            }
            // Bytes read past the block's last row do not count.
            const std::uint64_t valid = first_rows(n);
            change_pairs(cell_rows & valid, ao, bo, -1);
            change_pairs(cell_rows & valid, ai, bi, 1);
            if (needs_ & kGlcmNeedsLevels) {
                sums_.level_entropy += change_level_counts(pixel_rows & valid, ao, -1) +
                                       change_level_counts(pixel_rows & valid, ai, 1) +
                                       change_level_counts(neighbour_rows & valid, bo, -1) +
                                       change_level_counts(neighbour_rows & valid, bi, 1);
            }
        }
        settle_max();
    }

    const GlcmSums& sums() const { return sums_; }

private:
    // The pairs (pixels[r], neighbours[r]) of the rows r set in `rows` enter
    // (sign 1) or leave (sign -1): their cells, and 2 counts each in p+ and
    // p- (those of (a, b) and (b, a)). Each kind of count has its own loop,
    // whose sum stays in a register.
    void change_pairs(std::uint64_t rows, const Level* pixels, const Level* neighbours, int sign) {
        if (needs_ & (kGlcmNeedsCells | kGlcmNeedsMax))
            change_cells(rows, pixels, neighbours, sign);
        if (needs_ & kGlcmNeedsSumBins) {
            sums_.sum_entropy += change_counts(rows, sum_bins_, sign, 2, [&](int r) {
                return int(pixels[r]) + int(neighbours[r]);
            });
        }
        if (needs_ & kGlcmNeedsDiffBins) {
            sums_.diff_entropy += change_counts(rows, diff_bins_, sign, 2, [&](int r) {
                return std::abs(int(pixels[r]) - int(neighbours[r]));
            });
        }
    }

    void change_cells(std::uint64_t rows, const Level* pixels, const Level* neighbours, int sign) {
        std::int64_t squares = 0, entropy = 0;
        int top = sums_.max_count;
        for (; rows != 0; rows &= rows - 1) {
            const int r = __builtin_ctzll(rows);
            const int a = pixels[r];
            const int b = neighbours[r];
            // The stored cell (min, max), by a sign mask: compilers turn a
            // comparison here into a branch that follows the data.
            const int d = a - b;
            const int below = d & (d >> 31);  // a - b where a < b, else 0
            const int lo = b + below;
            const int hi = a - below;
            // Off the diagonal the pair adds to C(a, b) and to its twin
            // C(b, a), both held by one stored cell; on it, twice to the one.
            const int diagonal = int(d == 0);
            const int twins = 2 - diagonal;
            const int width = 1 + diagonal;
            int& count = cells_[std::size_t(lo) << shift_ | std::size_t(hi)];
            const int before = count;
            const std::int64_t rise = change_count(count, sign, width);
            if (needs_ & kGlcmNeedsCells) {
                const int by = sign * width;
                squares += twins * std::int64_t(by) * (2 * before + by);  // after^2 - before^2
                entropy += twins * rise;
            }
            if (needs_ & kGlcmNeedsMax) {
                const int after = count;
                --cells_with_count_[std::size_t(before)];
                ++cells_with_count_[std::size_t(after)];
                top = std::max(top, after);
            }
        }
        sums_.squares += squares;
        sums_.cell_entropy += entropy;
        sums_.max_count = top;  // at least the largest count; see settle_max
    }

    // Lowers max_count, an upper bound after a run of updates, to the largest
    // count held: counts fall by at most 2 an update, so the scan is short.
    void settle_max() {
        if (!(needs_ & kGlcmNeedsMax)) return;
        int& top = sums_.max_count;
        while (top > 0 && cells_with_count_[std::size_t(top)] == 0) --top;
    }

    // Moves bins[key(r)] by sign * width for the rows r set in `rows`, and
    // returns the change of their sum of c log2 c.
    template <class Key>
    std::int64_t change_counts(std::uint64_t rows, std::vector<int>& bins, int sign, int width,
                               Key key) {
        std::int64_t rise = 0;
        for (; rows != 0; rows &= rows - 1) {
            const int r = __builtin_ctzll(rows);
            rise += change_count(bins[std::size_t(key(r))], sign, width);
        }
        return rise;
    }

    // The marginal counts of levels[r], for the rows r set in `rows`.
    std::int64_t change_level_counts(std::uint64_t rows, const Level* levels, int sign) {
        return change_counts(rows, level_count_, sign, 1, [levels](int r) { return levels[r]; });
    }

    // Moves `count` by sign * width (width 1 or 2) and returns the change of
    // its c log2 c. Written without branches on width, which follows the data
    // for cells (2 on the diagonal).
    std::int64_t change_count(int& count, int sign, int width) {
        const int before = count;
        count = before + sign * width;
        const std::size_t low = std::size_t(sign > 0 ? before : before - width);
        const std::int64_t rise =
            std::int64_t(entropy_step_[low]) + std::int64_t(entropy_step_[low + 1]) * (width - 1);
        return sign * rise;
    }

    unsigned needs_;
    int shift_ = 0;
    GlcmSums sums_;
    std::vector<int> cells_;  // C(lo, hi) at lo << shift_ | hi
    std::vector<int> level_count_;
    std::vector<int> sum_bins_;
    std::vector<int> diff_bins_;
    std::vector<std::int32_t> entropy_step_;  // glcm_count_entropy(c + 1) - (c)
    std::vector<int> cells_with_count_;       // stored cells holding each count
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
    const int window = g.window;
    const int half = window / 2;
    const int halo = (height - g.output_height) / 2;

    // The features asked for, with their planes, and what they need counted.
    struct Output {
        int feature;
        std::uint64_t offset;  // of its plane
    };
    std::vector<Output> outputs;
    unsigned needs = 0;
    for (int k = 0; k < kGlcmFeatureCount; ++k) {
        if (g.planes.planes[k] < 0) continue;
        outputs.push_back({k, std::uint64_t(g.planes.planes[k]) * g.plane_stride});
        needs |= glcm_needs(k);
    }

    // Each input pixel takes part in up to 2 window^2 pairs: quantise it once,
    // into columns, so that a window column's pixels and neighbours are runs
    // of bytes. A column holds the rows the windows reach, from `first` on,
    // edge rows repeated where they reach past the buffer.
    const int first = halo - half + std::min(0, g.dy);
    const int last = g.output_height - 1 + halo - half + window - 1 + std::max(0, g.dy);
    const std::size_t depth = std::size_t(last - first + 1);
    std::vector<Level> levels(std::size_t(width) * depth + kLevelSlack);
    const float scale = glcm_scale(g.range_min, g.range_max);
    for (std::size_t e = 0; e < depth; ++e) {
        const float* row = g.input + std::size_t(clamp_index(int(e) + first, height)) * width;
        for (int c = 0; c < width; ++c)
            levels[std::size_t(c) * depth + e] =
                Level(glcm_level(row[c], g.range_min, scale, g.levels, g.log_scale));
    }
    // Window column c (0 .. output width + window - 2) pairs the pixels of
    // input column c - half with their neighbours in column c - half + dx,
    // both clamped; `pixels(c, y)` and `neighbours(c, y)` are its runs for
    // the window rows of output row y, which start at row y + halo - half.
    const int columns = g.output_width + window - 1;
    const std::size_t span = static_cast<std::size_t>(columns);
    std::vector<std::size_t> pixel_start(span), neighbour_start(span);
    for (int c = 0; c < columns; ++c) {
        const std::size_t row = std::size_t(halo - half - first);
        pixel_start[std::size_t(c)] = std::size_t(clamp_index(c - half, width)) * depth + row;
        neighbour_start[std::size_t(c)] =
            std::size_t(clamp_index(c - half + g.dx, width)) * depth + row + std::size_t(g.dy);
    }
    auto pixels = [&](int c, int y) {
        return levels.data() + pixel_start[std::size_t(c)] + std::size_t(y);
    };
    auto neighbours = [&](int c, int y) {
        return levels.data() + neighbour_start[std::size_t(c)] + std::size_t(y);
    };

    const int centre = g.levels - 1;
    const GlcmShape shape = glcm_shape(window, g.levels);
    std::vector<std::int64_t> weights(static_cast<std::size_t>(g.levels));
    for (int k = 0; k < g.levels; ++k) weights[std::size_t(k)] = glcm_homogeneity_weight(k);
    auto pair_moments = [&](int a, int b) {
        return glcm_pair_moments(a, b, centre, weights[std::size_t(a > b ? a - b : b - a)]);
    };
    // The moments of each window column over the current output row's window rows.
    std::vector<GlcmMoments> column_moments(span);
    WindowCounts counts(g.levels, window, needs);
    const bool counting = counts.used();
    std::vector<GlcmSums> row_sums(static_cast<std::size_t>(g.output_width));

    for (int y = 0; y < g.output_height; ++y) {
        for (int c = 0; c < columns; ++c) {
            const Level* p = pixels(c, y);
            const Level* q = neighbours(c, y);
            GlcmMoments& m = column_moments[std::size_t(c)];
            if (y == 0) {
                for (int r = 0; r < window; ++r) m += pair_moments(p[r], q[r]);
            } else if (p[-1] != p[window - 1] || q[-1] != q[window - 1]) {
                // The row above's first window row leaves, this one's last enters.
                m -= pair_moments(p[-1], q[-1]);
                m += pair_moments(p[window - 1], q[window - 1]);
            }
        }

        // The row's window sums first, then each feature along the row.
        GlcmMoments moments;
        for (int c = 0; c < window; ++c) {
            moments += column_moments[std::size_t(c)];
            if (counting) counts.change_column(pixels(c, y), neighbours(c, y), window, 1);
        }
        for (int x = 0;; ++x) {
            GlcmSums& sums = row_sums[std::size_t(x)];
            if (counting) sums = counts.sums();
            sums.moments = moments;
            if (x + 1 == g.output_width) break;
            // Window column x leaves, x + window enters.
            moments -= column_moments[std::size_t(x)];
            moments += column_moments[std::size_t(x + window)];
            if (counting)
                counts.slide(pixels(x, y), neighbours(x, y), pixels(x + window, y),
                             neighbours(x + window, y), window);
        }
        float* out_row = g.output + std::uint64_t(y) * std::uint64_t(g.output_width);
        for (const Output& o : outputs) {
            float* plane = out_row + o.offset;
            for (int x = 0; x < g.output_width; ++x)
                plane[x] += glcm_feature(o.feature, row_sums[std::size_t(x)], shape);
        }
        // Removing the last window's columns leaves every count and sum at
        // zero for the next row.
        if (counting)
            for (int c = g.output_width - 1; c < columns; ++c)
                counts.change_column(pixels(c, y), neighbours(c, y), window, -1);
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
