// CPU backend of the focal statistics. Large windows go to the forms whose
// cost does not grow with their area (focal_cpu_forms.hpp); the radius where
// each takes over was measured. Small windows are computed here window by
// window: focal_pixel (focal_math.hpp) visits one pixel's window at a time;
// here the loops are turned around so the
// innermost one runs along a row of pixels for one window cell: each pixel
// still sees its cells in the same order through the same step functions, so
// the results are focal_pixel's bit for bit, and the inner loops are plain
// contiguous loops the compiler vectorises.
//
// Window rows are read from padded copies of the input rows, with `radius`
// replicated cells on each side, so no inner loop clamps a column. The copies
// live in a ring of 2 * radius + 1 rows: moving down one output row pads one
// new input row. Minimum and maximum are separable (see WindowRows), so the
// ring also keeps each row's horizontal extremes for the statistics that
// need them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/alignment.hpp"
#include "engine/device_cpu.hpp"
#include "engine/flush_denormals.hpp"
#include "neighbourhood/focal_cpu_forms.hpp"
#include "neighbourhood/focal_kernels.hpp"
#include "neighbourhood/focal_math.hpp"
#include "neighbourhood/missing_windows.hpp"

namespace pf {
namespace {

// Pixels of one output row handled together: the per-pixel state of a block
// stays in L1 while the window's cells stream past it.
constexpr int kBlock = 256;
// Budget for the approximate median's per-cell bins of one block, in bytes.
constexpr int kBinBytes = 32 * 1024;
// Budget for the rows' horizontal extremes. A circle needs one row of them
// per distinct run width for every input row in the ring, which grows as
// radius squared; beyond this the extremes fold the cells directly.
constexpr std::size_t kExtremesBytes = std::size_t{32} << 20;

// A cell of the window: which of the 2 * radius + 1 window rows, and the
// offset into a padded row (dx + radius) of the cell left of the pixel.
struct WindowCell {
    int row;
    int column;
};

// The included cells in focal_pixel's visiting order.
std::vector<WindowCell> window_cells(int radius, int circle) {
    std::vector<WindowCell> cells;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (focal_in_window(dx, dy, radius, circle))
                cells.push_back(WindowCell{dy + radius, dx + radius});
    return cells;
}

// ---- accumulation steps over a block, one window cell at a time ----

void fill(float* __restrict out, int len, float value) {
    for (int i = 0; i < len; ++i) out[i] = value;
}

void sum_step(float* __restrict acc, const float* __restrict v, int len) {
    for (int i = 0; i < len; ++i) acc[i] += v[i];
}

void min_step(float* __restrict lo, const float* __restrict v, int len) {
    for (int i = 0; i < len; ++i) lo[i] = focal_lower(lo[i], v[i]);
}

void max_step(float* __restrict hi, const float* __restrict v, int len) {
    for (int i = 0; i < len; ++i) hi[i] = focal_upper(hi[i], v[i]);
}

// The mean alone: M2 is computed into a local that is never read, so the
// compiler drops it and the mean is still exactly focal_welford_step's.
void mean_step(float* __restrict mean, const float* __restrict v, float n, int len) {
    for (int i = 0; i < len; ++i) {
        float unused = 0.0f;
        focal_welford_step(mean[i], unused, v[i], n);
    }
}

void welford_step(float* __restrict mean, float* __restrict m2, const float* __restrict v, float n,
                  int len) {
    for (int i = 0; i < len; ++i) focal_welford_step(mean[i], m2[i], v[i], n);
}

// Half-width of each window row (focal_half_width).
std::vector<int> half_widths(int radius, int circle) {
    std::vector<int> widths;
    for (int dy = -radius; dy <= radius; ++dy)
        widths.push_back(focal_half_width(dy, radius, circle));
    return widths;
}

// Window rows of the current output row, from a ring of 2 * radius + 1 slots,
// each holding one input row padded and, on request, its horizontal extremes.
//
// The extremes are exact, not an approximation of the per-cell loop. Folding
// focal_lower over a sequence from kFocalLargest keeps the first occurrence
// of the smallest value below kFocalLargest (NaN never replaces), and the fold
// of a concatenation A B equals focal_lower(fold A, fold B). So the window
// minimum is the fold over the rows, in row order, of each row's own fold
// over its run of columns: the same value with the same bits (down to which
// of -0 and +0 wins a tie). Likewise for the maximum. Each row's run is then
// folded once per input row instead of once per output row it serves.
class WindowRows {
public:
    WindowRows(const float* input, int input_width, int input_height, int output_width, int radius,
               int circle, bool lows, bool highs)
        : input_(input),
          input_width_(input_width),
          input_height_(input_height),
          output_width_(output_width),
          radius_(radius),
          slots_(2 * radius + 1),
          padded_width_(output_width + 2 * radius),
          padded_(static_cast<std::size_t>(slots_) * padded_width_),
          held_(slots_, -1),
          rows_(slots_),
          lows_(slots_),
          highs_(slots_) {
        const std::vector<int> row_widths = half_widths(radius, circle);
        widths_ = row_widths;
        std::sort(widths_.begin(), widths_.end());
        widths_.erase(std::unique(widths_.begin(), widths_.end()), widths_.end());
        for (int w : row_widths)
            width_index_.push_back(static_cast<int>(
                std::lower_bound(widths_.begin(), widths_.end(), w) - widths_.begin()));
        const std::size_t extremes =
            static_cast<std::size_t>(slots_) * widths_.size() * std::size_t(output_width);
        const std::size_t stores = std::size_t(lows) + std::size_t(highs);
        if (stores * extremes * sizeof(float) <= kExtremesBytes) {
            if (lows) low_store_.resize(extremes);
            if (highs) high_store_.resize(extremes);
        }
    }

    // Points the window rows at output row y's: input rows y ... y + 2 * radius,
    // clamped to the buffer.
    void select(int y) {
        for (int j = 0; j < slots_; ++j) {
            const int raw = y + j;
            const int slot = raw % slots_;
            if (held_[slot] != raw) {
                fill_slot(slot, clamp_index(raw, input_height_));
                held_[slot] = raw;
            }
            rows_[j] = padded_row(slot);
            if (!low_store_.empty()) lows_[j] = extremes_row(low_store_, slot, width_index_[j]);
            if (!high_store_.empty()) highs_[j] = extremes_row(high_store_, slot, width_index_[j]);
        }
    }

    int row_count() const { return slots_; }
    // Padded rows: rows()[j][i] is column i - radius of window row j.
    const float* const* rows() const { return rows_.data(); }
    // Fold of focal_lower (focal_upper) over window row j's run, per column;
    // null when not requested or over budget.
    const float* const* lows() const { return low_store_.empty() ? nullptr : lows_.data(); }
    const float* const* highs() const { return high_store_.empty() ? nullptr : highs_.data(); }

private:
    float* padded_row(int slot) {
        return padded_.data() + static_cast<std::size_t>(slot) * padded_width_;
    }
    float* extremes_row(std::vector<float>& store, int slot, int width_index) {
        const std::size_t row = std::size_t(slot) * widths_.size() + std::size_t(width_index);
        return store.data() + row * std::size_t(output_width_);
    }

    void fill_slot(int slot, int row) {
        float* padded = padded_row(slot);
        // padded[i] is input column i - radius, clamped.
        const float* src = input_ + static_cast<std::size_t>(row) * input_width_;
        const int first = std::min(radius_, padded_width_);
        const int inside_end = std::min(padded_width_, radius_ + input_width_);
        for (int i = 0; i < first; ++i) padded[i] = src[0];
        if (inside_end > first)
            std::memcpy(padded + first, src, sizeof(float) * std::size_t(inside_end - first));
        for (int i = std::max(inside_end, first); i < padded_width_; ++i)
            padded[i] = src[input_width_ - 1];

        for (std::size_t q = 0; q < widths_.size(); ++q) {
            const int w = widths_[q];
            if (!low_store_.empty()) {
                float* __restrict lo = extremes_row(low_store_, slot, int(q));
                fill(lo, output_width_, kFocalLargest);
                for (int dx = -w; dx <= w; ++dx) min_step(lo, padded + radius_ + dx, output_width_);
            }
            if (!high_store_.empty()) {
                float* __restrict hi = extremes_row(high_store_, slot, int(q));
                fill(hi, output_width_, -kFocalLargest);
                for (int dx = -w; dx <= w; ++dx) max_step(hi, padded + radius_ + dx, output_width_);
            }
        }
    }

    const float* input_;
    int input_width_;
    int input_height_;
    int output_width_;
    int radius_;
    int slots_;
    int padded_width_;
    std::vector<float> padded_;
    std::vector<int> held_;          // unclamped input row held by each slot
    std::vector<int> widths_;        // distinct half-widths, ascending
    std::vector<int> width_index_;   // per window row, into widths_
    std::vector<float> low_store_;   // [slot][width][column]
    std::vector<float> high_store_;  // [slot][width][column]
    std::vector<const float*> rows_;
    std::vector<const float*> lows_;
    std::vector<const float*> highs_;
};

// Per-pixel state of one block, allocated once per launch.
struct Scratch {
    std::vector<float> a = std::vector<float>(kBlock);
    std::vector<float> b = std::vector<float>(kBlock);
    std::vector<std::int8_t> bins;
    std::vector<std::uint8_t> chosen = std::vector<std::uint8_t>(kBlock);  // median bins
};

// ---- the approximate median's bins, sixteen pixels per vector ----

constexpr int kLanes = 16;
typedef std::int8_t ByteLanes __attribute__((vector_size(kLanes)));
typedef std::uint8_t UnsignedByteLanes __attribute__((vector_size(kLanes)));
typedef std::uint32_t CountLanes __attribute__((vector_size(kLanes * 4)));

// Bins are stored less 128, as signed bytes, so that "bin <= b" is one signed
// byte compare (SSE2 has no unsigned one).
constexpr int kBinOffset = 128;

// focal_histogram_bin of one cell for `len` pixels, stored less kBinOffset.
void store_bins(const float* __restrict v, const float* __restrict lo, const float* __restrict span,
                std::int8_t* __restrict bin, int len) {
    int i = 0;
#if defined(__SSE2__)
    // The same operations in the same order: maxps(t, 0) is t > 0 ? t : 0 and
    // minps(low, 255) is low < 255 ? low : 255 (both return their second
    // operand when the first is NaN), and the saturating packs are exact for
    // 0 ... 255. Written out because the compiler turns the selects into
    // compare-and-blend and the narrowing into shuffles.
    const __m128 scale = _mm_set1_ps(static_cast<float>(kFocalBins));
    const __m128 zero = _mm_setzero_ps();
    const __m128 top = _mm_set1_ps(static_cast<float>(kFocalBins - 1));
    const __m128i offset = _mm_set1_epi8(static_cast<char>(kBinOffset));
    for (; i + kLanes <= len; i += kLanes) {
        __m128i whole[4];
        for (int j = 0; j < 4; ++j) {
            const int o = i + 4 * j;
            const __m128 d = _mm_sub_ps(_mm_loadu_ps(v + o), _mm_loadu_ps(lo + o));
            const __m128 t = _mm_mul_ps(_mm_div_ps(d, _mm_loadu_ps(span + o)), scale);
            whole[j] = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(t, zero), top));
        }
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(whole[0], whole[1]),
                                               _mm_packs_epi32(whole[2], whole[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bin + i), _mm_xor_si128(bytes, offset));
    }
#endif
    for (; i < len; ++i)
        bin[i] = static_cast<std::int8_t>(focal_histogram_bin(v[i], lo[i], span[i]) - kBinOffset);
}

// Pixels searched together: two vectors, so each pass over the cells has two
// independent count chains and half the loop overhead per pixel.
constexpr int kGroup = 2 * kLanes;

int round_up_group(int n) { return int(round_up(std::uint64_t(n), kGroup)); }

// For the kGroup pixels whose cells' bins lie `stride` bytes apart, the
// smallest bin b with at least `rank` cells in bins <= b, into `chosen`.
// Eight halvings of 0 ... 255, all pixels in step; the counts stay in
// registers across the cells, byte-wide for up to 255 cells at a time.
void median_bins(const std::int8_t* bins, int stride, int cell_count, std::uint32_t rank,
                 std::uint8_t* chosen) {
    UnsignedByteLanes first[2] = {};
    UnsignedByteLanes last[2] = {first[0] + 255, first[0] + 255};
    for (int step = 0; step < 8; ++step) {
        UnsignedByteLanes middle[2];
        ByteLanes limit[2];
        for (int h = 0; h < 2; ++h) {
            // floor((first + last) / 2) without leaving the bytes; first < last
            // before each of the eight steps, so middle + 1 <= 255.
            middle[h] = (first[h] >> 1) + (last[h] >> 1) + (first[h] & last[h] & 1);
            limit[h] = reinterpret_cast<ByteLanes>((middle[h] + 1) ^ kBinOffset);
        }
        // Counts of up to 255 cells in unsigned bytes: a true compare is all
        // ones, and subtracting it adds one (unsigned, so wrapping is defined).
        UnsignedByteLanes reached[2];
        if (cell_count <= 255) {
            UnsignedByteLanes partial[2] = {};
            for (int k = 0; k < cell_count; ++k) {
                const std::int8_t* row = bins + std::size_t(k) * stride;
                for (int h = 0; h < 2; ++h) {
                    ByteLanes bin;
                    std::memcpy(&bin, row + h * kLanes, sizeof bin);
                    partial[h] -= reinterpret_cast<UnsignedByteLanes>(bin < limit[h]);
                }
            }
            for (int h = 0; h < 2; ++h)
                reached[h] = reinterpret_cast<UnsignedByteLanes>(partial[h] >= std::uint8_t(rank));
        } else {
            for (int h = 0; h < 2; ++h) {
                CountLanes count = {};
                for (int k0 = 0; k0 < cell_count; k0 += 255) {
                    const int k_end = std::min(cell_count, k0 + 255);
                    UnsignedByteLanes partial = {};
                    for (int k = k0; k < k_end; ++k) {
                        ByteLanes bin;
                        std::memcpy(&bin, bins + std::size_t(k) * stride + h * kLanes, sizeof bin);
                        partial -= reinterpret_cast<UnsignedByteLanes>(bin < limit[h]);
                    }
                    count += __builtin_convertvector(partial, CountLanes);
                }
                reached[h] = reinterpret_cast<UnsignedByteLanes>(
                    __builtin_convertvector(count >= rank, ByteLanes));
            }
        }
        for (int h = 0; h < 2; ++h) {
            last[h] = (middle[h] & reached[h]) | (last[h] & ~reached[h]);
            first[h] = (first[h] & reached[h]) | ((middle[h] + 1) & ~reached[h]);
        }
    }
    std::memcpy(chosen, first, sizeof first);
}

// ---- one block of one output row ----

struct Block {
    const WindowRows& window;
    int x0;   // first pixel of the block
    int len;  // pixels in the block

    const float* cell(const WindowCell& c) const { return window.rows()[c.row] + c.column + x0; }
};

void sum_block(const Block& block, const std::vector<WindowCell>& cells, float* out) {
    fill(out, block.len, 0.0f);
    for (const WindowCell& c : cells) sum_step(out, block.cell(c), block.len);
}

// The extremes fold the window rows' own extremes, in row order, or else
// every cell.
void min_block(const Block& block, const std::vector<WindowCell>& cells, float* out) {
    fill(out, block.len, kFocalLargest);
    if (const float* const* lows = block.window.lows()) {
        for (int j = 0; j < block.window.row_count(); ++j)
            min_step(out, lows[j] + block.x0, block.len);
    } else {
        for (const WindowCell& c : cells) min_step(out, block.cell(c), block.len);
    }
}

void max_block(const Block& block, const std::vector<WindowCell>& cells, float* out) {
    fill(out, block.len, -kFocalLargest);
    if (const float* const* highs = block.window.highs()) {
        for (int j = 0; j < block.window.row_count(); ++j)
            max_step(out, highs[j] + block.x0, block.len);
    } else {
        for (const WindowCell& c : cells) max_step(out, block.cell(c), block.len);
    }
}

void range_block(const Block& block, const std::vector<WindowCell>& cells, float* out, Scratch& s) {
    float* __restrict lo = s.a.data();
    float* __restrict hi = s.b.data();
    min_block(block, cells, lo);
    max_block(block, cells, hi);
    for (int i = 0; i < block.len; ++i) out[i] = hi[i] - lo[i];
}

void mean_block(const Block& block, const std::vector<WindowCell>& cells, float* out) {
    fill(out, block.len, 0.0f);
    float n = 0.0f;
    for (const WindowCell& c : cells) mean_step(out, block.cell(c), n += 1.0f, block.len);
}

// Sample variance, or its square root when `root`.
void variance_block(const Block& block, const std::vector<WindowCell>& cells, float* out, bool root,
                    Scratch& s) {
    float* __restrict mean = s.a.data();
    float* __restrict m2 = s.b.data();
    fill(mean, block.len, 0.0f);
    fill(m2, block.len, 0.0f);
    float n = 0.0f;
    for (const WindowCell& c : cells) welford_step(mean, m2, block.cell(c), n += 1.0f, block.len);
    const int count = static_cast<int>(cells.size());
    if (root) {
        for (int i = 0; i < block.len; ++i) out[i] = sqrtf(focal_variance(m2[i], count));
    } else {
        for (int i = 0; i < block.len; ++i) out[i] = focal_variance(m2[i], count);
    }
}

// Exact 3x3 median; the window rows are those of radius 1 and every pixel
// reads columns x - 1 ... x + 1, padded row offsets 0 ... 2.
void median9_block(const Block& block, float* __restrict out) {
    const float* __restrict r0 = block.window.rows()[0] + block.x0;
    const float* __restrict r1 = block.window.rows()[1] + block.x0;
    const float* __restrict r2 = block.window.rows()[2] + block.x0;
    for (int i = 0; i < block.len; ++i)
        out[i] = focal_median9(r0[i], r0[i + 1], r0[i + 2], r1[i], r1[i + 1], r1[i + 2], r2[i],
                               r2[i + 1], r2[i + 2]);
}

// Exact median of the radius-1 circle's five cells, read as median9_block
// reads its rows.
void median5_block(const Block& block, float* __restrict out) {
    const float* __restrict r0 = block.window.rows()[0] + block.x0;
    const float* __restrict r1 = block.window.rows()[1] + block.x0;
    const float* __restrict r2 = block.window.rows()[2] + block.x0;
    for (int i = 0; i < block.len; ++i)
        out[i] = focal_median5(r0[i + 1], r1[i], r1[i + 1], r1[i + 2], r2[i + 1]);
}

// Approximate median: the median's bin is the smallest of the 256 bins b with
// at least `rank` cells in bins <= b (focal_pixel finds it by counting passes
// over the window). Here every cell's bin is computed
// once and b is found by a binary search over 0 ... 255 on those counts, for
// kGroup pixels at a time: the same bin, without a per-pixel histogram to
// clear and walk. At least one cell exists, so the rank is always reached.
void median_block(const Block& block, const std::vector<WindowCell>& cells, float* out,
                  Scratch& s) {
    const int len = block.len;
    const int stride = round_up_group(len);
    float* __restrict lo = s.a.data();
    float* __restrict span = s.b.data();
    {
        float* __restrict hi = out;  // the output doubles as the maximum until the end
        min_block(block, cells, lo);
        max_block(block, cells, hi);
        for (int i = 0; i < len; ++i) span[i] = hi[i] - lo[i];
    }
    const int cell_count = static_cast<int>(cells.size());
    for (int k = 0; k < cell_count; ++k)
        store_bins(block.cell(cells[k]), lo, span, s.bins.data() + std::size_t(k) * stride, len);
    const auto rank = static_cast<std::uint32_t>(focal_median_rank(cell_count));
    for (int i0 = 0; i0 < len; i0 += kGroup)
        median_bins(s.bins.data() + i0, stride, cell_count, rank, s.chosen.data() + i0);
    const std::uint8_t* __restrict chosen = s.chosen.data();
    for (int i = 0; i < len; ++i)
        out[i] = span[i] < kFocalFlatSpan ? lo[i] : focal_bin_value(lo[i], span[i], chosen[i]);
}

void focal_rows(const float* input, float* output, int input_width, int input_height,
                int output_width, int output_height, int radius, std::int32_t stat, int circle,
                focal_cpu::KernelStop& stop) {
    const bool median9 = stat == kFocalMedian && radius == 1;  // exact, 3x3 or the circle's 5
    const bool median_bins_needed = stat == kFocalMedian && !median9;
    const bool lows = stat == kFocalMin || stat == kFocalRange || median_bins_needed;
    const bool highs = stat == kFocalMax || stat == kFocalRange || median_bins_needed;
    const std::vector<WindowCell> cells = window_cells(radius, circle);
    WindowRows window(input, input_width, input_height, output_width, radius, circle, lows, highs);
    Scratch scratch;
    int block_len = kBlock;
    if (median_bins_needed) {
        // Smaller blocks for large windows, so their bins stay in cache.
        const int fit = kBinBytes / static_cast<int>(cells.size());
        block_len = std::max(kGroup, std::min(kBlock, fit - fit % kGroup));
        scratch.bins.resize(cells.size() * std::size_t(round_up_group(block_len)));
    }

    for (int y = 0; y < output_height; ++y) {
        if (stop()) return;
        window.select(y);
        float* out_row = output + static_cast<std::size_t>(y) * output_width;
        for (int x0 = 0; x0 < output_width; x0 += block_len) {
            const Block block{window, x0, std::min(block_len, output_width - x0)};
            float* out = out_row + x0;
            switch (stat) {
                case kFocalMean:
                    mean_block(block, cells, out);
                    // Welford's step makes an infinity followed by any value
                    // NaN; such windows (rare) take the reference's counts.
                    for (int i = 0; i < block.len; ++i)
                        if (!(out[i] >= -kFocalLargest && out[i] <= kFocalLargest))
                            out[i] = focal_pixel(input, input_width, input_height, x0 + i, y,
                                                 radius, stat, circle);
                    break;
                case kFocalSum:
                    sum_block(block, cells, out);
                    break;
                case kFocalMin:
                    min_block(block, cells, out);
                    break;
                case kFocalMax:
                    max_block(block, cells, out);
                    break;
                case kFocalRange:
                    range_block(block, cells, out, scratch);
                    break;
                case kFocalVariance:
                    variance_block(block, cells, out, false, scratch);
                    break;
                case kFocalStd:
                    variance_block(block, cells, out, true, scratch);
                    break;
                case kFocalMedian:
                    if (median9 && circle)
                        median5_block(block, out);
                    else if (median9)
                        median9_block(block, out);
                    else
                        median_block(block, cells, out, scratch);
                    break;
                default:
                    fill(out, block.len, 0.0f);
                    break;
            }
        }
    }
}

// Radius from which the extremes fold rows and columns of folds instead of
// each window's rows, square and circle (measured; the values are the same).
constexpr int kFoldRadius[2] = {8, 5};
// Radius from which the approximate median takes sliding counts (measured).
constexpr int kCountsRadius[2] = {10, 11};

bool is_extreme(std::int32_t stat) {
    return stat == kFocalMin || stat == kFocalMax || stat == kFocalRange;
}
bool is_moment(std::int32_t stat) {
    return stat == kFocalMean || stat == kFocalSum || stat == kFocalVariance || stat == kFocalStd;
}

// Statistic `stat` of a large window by the forms of focal_cpu_forms.hpp;
// false when the window is small enough for the loops above.
bool large_window(const focal_cpu::FocalGrid& grid, std::int32_t stat, bool skip,
                  focal_cpu::KernelStop& stop) {
    const int radius = grid.radius;
    const int circle = grid.circle ? 1 : 0;
    if (is_moment(stat) && radius >= focal_running_radius(circle)) {
        focal_cpu::moments(grid, stat, skip, stop);
        return true;
    }
    const bool median = stat == kFocalMedian && radius >= kCountsRadius[circle] &&
                        radius <= focal_cpu::kMedianLargestRadius;
    if (!median && !(is_extreme(stat) && radius >= kFoldRadius[circle])) return false;
    // Both extremes unless only one is asked for and no window can be empty.
    const std::size_t pixels = std::size_t(grid.output_width) * std::size_t(grid.output_height);
    std::vector<float> scratch(pixels);
    float* lo = stat == kFocalMax ? (skip ? scratch.data() : nullptr)
                                  : (stat == kFocalMin ? grid.output : scratch.data());
    float* hi = stat == kFocalMin ? (skip ? scratch.data() : nullptr) : grid.output;
    focal_cpu::extremes(grid, lo, hi, stop);
    if (stop()) return true;  // stopped: the output is not to be used
    if (median) {
        focal_cpu::median(grid, lo, hi, skip, stop);
        return true;
    }
    if (stat != kFocalRange && !skip) return true;
    for (std::size_t i = 0; i < pixels; ++i) {
        // A masked window without a valid cell kept both starting values.
        const bool empty = skip && lo[i] == kFocalLargest && hi[i] == -kFocalLargest;
        if (stat == kFocalRange) grid.output[i] = hi[i] - lo[i];
        if (empty) grid.output[i] = missing_pixel();
    }
    return true;
}

}  // namespace

namespace cpu {

void launch_focal(const float* input, float* output, int input_width, int input_height,
                  int output_width, int output_height, int radius, int stat, int circle,
                  device::Stream stream, const std::function<bool()>& stop_query) {
    device::run_on_stream(stream, [=, &stop_query] {
        // Non-positive sizes describe no pixels (and an empty input has no
        // edge to repeat): nothing to write.
        if (input_width <= 0 || input_height <= 0 || output_width <= 0 || output_height <= 0)
            return;
        FlushDenormalsScope flush;
        focal_cpu::KernelStop stop(stop_query);
        const bool skip = (stat & kFocalSkipMissing) != 0;
        const focal_cpu::FocalGrid grid{input,        input_width,   input_height, output,
                                        output_width, output_height, radius,       circle};
        if (radius >= 0 && large_window(grid, stat & ~kFocalSkipMissing, skip, stop)) return;
        const bool chunk_layout =
            input_width == output_width && input_height == output_height + 2 * radius;
        if (radius < 0 || (skip && !chunk_layout)) {
            // An empty window (or a masked chain's odd layout): no fast path
            // is worth having for it.
            for (int y = 0; y < output_height; ++y)
                for (int x = 0; x < output_width; ++x)
                    output[static_cast<std::size_t>(y) * output_width + x] =
                        focal_pixel(input, input_width, input_height, x, y, radius, stat, circle);
            return;
        }
        // A masked chain: the fast loops give every window without a missing
        // cell its exact value; the windows holding one (found by running
        // counts over the square, a superset of the circle) are redone by the
        // reference path, which leaves missing cells out.
        focal_rows(input, output, input_width, input_height, output_width, output_height, radius,
                   stat & ~kFocalSkipMissing, circle, stop);
        if (skip)
            for_each_window_with_missing(
                input, input_width, output_height, radius, radius, [&](int x, int y) {
                    output[std::size_t(y) * output_width + x] =
                        focal_pixel(input, input_width, input_height, x, y, radius, stat, circle);
                });
    });
}

}  // namespace cpu
}  // namespace pf
