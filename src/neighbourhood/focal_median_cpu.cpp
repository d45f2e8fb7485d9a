// The approximate median of large windows with sliding histograms, with the
// same bits as focal_pixel.
//
// The median's bin needs no per-window histogram: bins grow with the value
// (a NaN cell, which the unmasked median counts, sits in bin 0 below them all),
// so the smallest bin holding `rank` cells is the bin of the rank-th smallest
// cell, NaN counted first. That cell is found exactly. The cells of a tile of
// the padded grid are ranked once (a radix sort: rank = position in value
// order, every cell its own rank); a window keeps counts of its cells by rank
// bucket, walks them to the bucket holding the rank-th cell, and looks inside
// that bucket only when its first and last values fall in different bins.
//
// Any shape (Huang): moving one pixel takes out the cells leaving each window
// row (or column) and adds those entering, 4 r + 2 cells a pixel, into counts
// of three levels (coarse, middle, fine buckets of 32 ranks); the fine bucket
// is walked rank by rank. The window moves in a snake, so it never starts over.
// Square, large radius (Perreault-Hebert): every padded column keeps counts of
// its cells in the window rows by bucket (about 4096 buckets, 64 to a top
// bucket), sliding down one row per output row. The window's top counts add
// the column entering and take out the column leaving; its bucket counts are
// kept only for the top bucket the median falls in, and a bit per rank only
// for the bucket it falls in, both brought up to date lazily from the columns
// passed since. Cost per pixel: a few passes over 64 counts, whatever the radius.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "neighbourhood/focal_cpu_forms.hpp"
#include "neighbourhood/focal_math.hpp"

namespace pf::focal_cpu {
namespace {

// A tile of the padded grid holds about this many cells at most (the ranks
// and lists of a tile take about 20 bytes a cell), unless the window alone is
// larger.
constexpr std::int64_t kTileCells = std::int64_t{1} << 22;
constexpr std::uint32_t kUnranked = 0xffffffffu;  // a missing cell of a masked chain
constexpr int kFineShift = 5;                     // 32 ranks a fine bucket

// Key of a value in the order the bins follow: NaN first, then -inf ... +inf
// (-0 before +0, which share a bin).
std::uint32_t order_key(float v) {
    if (v != v) return 0;
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Sorts (key << 32 | cell) items by key, stably (LSD radix, 11 bits a pass).
void sort_by_key(std::vector<std::uint64_t>& items) {
    std::vector<std::uint64_t> other(items.size());
    for (int shift = 32; shift < 64; shift += 11) {
        std::vector<std::size_t> count(2049, 0);
        for (std::uint64_t item : items) ++count[((item >> shift) & 2047) + 1];
        if (std::any_of(count.begin(), count.end(),
                        [&](std::size_t c) { return c == items.size(); }))
            continue;  // one digit for all: nothing moves
        for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
        for (std::uint64_t item : items) other[count[(item >> shift) & 2047]++] = item;
        items.swap(other);
    }
}

// One tile: padded columns x0 ... x0 + width + 2r - 1 and window rows
// y0 ... y0 + height + 2r - 1 of the grid, for output pixels x0 ... x0 + width - 1
// of rows y0 ... y0 + height - 1. Cell (j, t) of the tile is j + t * columns.
class Tile {
public:
    Tile(const FocalGrid& g, int x0, int y0, int width, int height, bool skip)
        : g(g),
          x0(x0),
          y0(y0),
          width(width),
          height(height),
          columns(width + 2 * g.radius),
          rows(height + 2 * g.radius),
          rank_of(std::size_t(columns) * std::size_t(rows), kUnranked) {
        std::vector<std::uint64_t> items;
        items.reserve(rank_of.size());
        for (int t = 0; t < rows; ++t) {
            const float* row = g.row(y0 + t);
            for (int j = 0; j < columns; ++j) {
                const float v = row[g.column(x0 + j)];
                if (skip && v != v) continue;
                items.push_back(std::uint64_t(order_key(v)) << 32 | place(j, t));
            }
        }
        sort_by_key(items);
        ranked = std::uint32_t(items.size());
        cell_at.resize(items.size());
        value_at.resize(items.size());
        for (std::uint32_t k = 0; k < ranked; ++k) {
            cell_at[k] = std::uint32_t(items[k]);
            const int j = column_of(cell_at[k]);
            const int t = row_of(cell_at[k]);
            rank_of[std::size_t(t) * std::size_t(columns) + std::size_t(j)] = k;
            value_at[k] = g.cell(x0 + j, y0 + t);
        }
        // Each fine bucket's first and last value, side by side (a median's
        // bucket is looked up once a pixel; these stay in cache).
        ends.resize(2 * ((std::size_t(ranked) + (1u << kFineShift) - 1) >> kFineShift));
        for (std::size_t f = 0; f < ends.size() / 2; ++f) {
            ends[2 * f] = value_at[f << kFineShift];
            ends[2 * f + 1] = value_at[std::min<std::size_t>(ranked, (f + 1) << kFineShift) - 1];
        }
        // Buckets of 2^coarse_shift, 2^middle_shift and 2^kFineShift ranks,
        // about as many coarse buckets as middle ones in a coarse bucket and
        // fine ones in a middle one, so the three walks stay short.
        while ((std::uint64_t(1) << bits) < std::uint64_t(ranked)) ++bits;
        const int above = std::max(0, bits - kFineShift);
        middle_shift = kFineShift + above / 3;
        coarse_shift = middle_shift + (bits - middle_shift + 1) / 2;
        coarse_shift = std::max(coarse_shift, middle_shift);
        coarse = buckets(coarse_shift);
        middle = buckets(middle_shift);
        fine = buckets(kFineShift);
    }

    int buckets(int shift) const { return int(ranked == 0 ? 0 : ((ranked - 1) >> shift) + 1); }
    std::uint32_t rank(int j, int t) const {
        return rank_of[std::size_t(t) * std::size_t(columns) + std::size_t(j)];
    }
    // A cell's place: its row and column in 16 bits each (tiles are smaller).
    static std::uint32_t place(int j, int t) { return std::uint32_t(t) << 16 | std::uint32_t(j); }
    static int column_of(std::uint32_t place) { return int(place & 0xffffu); }
    static int row_of(std::uint32_t place) { return int(place >> 16); }

    const FocalGrid& g;
    int x0, y0, width, height;
    int columns, rows;
    std::vector<std::uint32_t> rank_of;  // per cell; kUnranked for a missing one
    std::vector<std::uint32_t> cell_at;  // per rank: place()
    std::vector<float> value_at;         // per rank
    std::vector<float> ends;             // per fine bucket: its first and last value
    std::uint32_t ranked = 0;
    int bits = 0;  // of the largest rank
    int coarse_shift = kFineShift;
    int middle_shift = kFineShift;
    int coarse = 0;  // coarse buckets
    int middle = 0;  // middle buckets
    int fine = 0;    // fine buckets
};

// The window's counts and the walk to its median's bin.
struct WindowCounts {
    std::vector<std::uint32_t> coarse;
    std::vector<std::uint32_t> middle;
    std::vector<std::uint32_t> fine;
    int valid = 0;  // ranked cells in the window

    explicit WindowCounts(const Tile& tile)
        : coarse(std::size_t(tile.coarse), 0),
          middle(std::size_t(tile.middle), 0),
          fine(std::size_t(tile.fine), 0) {}

    // Cell of rank k in (sign 1) or out (-1), below the coarse level.
    void add_below_coarse(std::uint32_t k, int middle_shift, int sign) {
        middle[k >> middle_shift] += std::uint32_t(sign);
        fine[k >> kFineShift] += std::uint32_t(sign);
    }
};

// The bin, in a window spanning [lo, lo + span], of the rank-th smallest
// window cell (NaN first). The middle and fine counts must be exact within
// the coarse bucket that cell falls in: refresh(bucket) makes them so. inside(cell) tells whether
// a tile cell is in the window.
template <class Refresh, class Inside>
int median_bin(const Tile& tile, const WindowCounts& counts, std::uint32_t rank, float lo,
               float span, Refresh&& refresh, Inside&& inside) {
    std::uint32_t below = 0;
    int b = 0;
    while (below + counts.coarse[std::size_t(b)] < rank) below += counts.coarse[std::size_t(b++)];
    refresh(b);
    int m = b << (tile.coarse_shift - tile.middle_shift);
    while (below + counts.middle[std::size_t(m)] < rank) below += counts.middle[std::size_t(m++)];
    int f = m << (tile.middle_shift - kFineShift);
    while (below + counts.fine[std::size_t(f)] < rank) below += counts.fine[std::size_t(f++)];
    const std::uint32_t first = std::uint32_t(f) << kFineShift;
    const std::uint32_t end = std::min(tile.ranked, first + (1u << kFineShift));
    const int low = focal_histogram_bin(tile.ends[2 * std::size_t(f)], lo, span);
    const int high = focal_histogram_bin(tile.ends[2 * std::size_t(f) + 1], lo, span);
    if (low == high) return low;
    std::uint32_t seen = below;
    for (std::uint32_t k = first; k < end; ++k)
        if (inside(tile.cell_at[k]) && ++seen == rank)
            return focal_histogram_bin(tile.value_at[k], lo, span);
    return high;  // not reached: the counts say the bucket holds the rank
}

// The median of output pixel (x, y) of the tile once its window's counts
// are known; n is the count of cells it is over.
template <class Refresh, class Inside>
float median_of(const Tile& tile, const WindowCounts& counts, int n, float lo, float hi,
                Refresh&& refresh, Inside&& inside) {
    if (n <= 0) return missing_pixel();
    const float span = hi - lo;
    if (span < kFocalFlatSpan) return lo;
    const int bin =
        median_bin(tile, counts, std::uint32_t(focal_median_rank(n)), lo, span, refresh, inside);
    return focal_bin_value(lo, span, bin);
}

// ---- square: sliding column counts ----

class SquareMedian {
public:
    SquareMedian(const Tile& tile, bool skip)
        : t_(tile),
          skip_(skip),
          r_(tile.g.radius),
          side_(2 * tile.g.radius + 1),
          // Buckets of 2^shift_ ranks, 64 to a top bucket: about 4096 of them,
          // narrow enough that a bucket rarely spans two bins of a window.
          shift_(std::max(0, tile.bits - 12)),
          buckets_(int(((tile.ranked - 1) >> shift_) + 1)),
          tops_((buckets_ + kPerTop - 1) / kPerTop),
          column_tops_(std::size_t(tile.columns) * std::size_t(tops_), 0),
          column_buckets_(std::size_t(tile.columns) * std::size_t(tops_) * kPerTop, 0),
          column_valid_(std::size_t(tile.columns), 0),
          tops_in_(std::size_t(tops_), 0),
          buckets_in_(std::size_t(tops_) * kPerTop, 0),
          stamp_(std::size_t(tops_)),
          bucket_start_(std::size_t(buckets_) + 1, 0),
          places_(tile.ranked),
          present_((std::size_t(tile.ranked) + 63) / 64, 0),
          bit_stamp_(std::size_t(buckets_)),
          ends_(2 * std::size_t(buckets_)) {
        for (int b = 0; b < buckets_; ++b) {
            const std::uint32_t first = std::uint32_t(b) << shift_;
            ends_[2 * std::size_t(b)] = t_.value_at[first];
            ends_[2 * std::size_t(b) + 1] =
                t_.value_at[std::min(t_.ranked, first + (std::uint32_t(1) << shift_)) - 1];
        }
        // Each bucket's cells ordered by place (column, then row): a counting
        // sort of the cells taken column by column.
        for (std::uint32_t k = 0; k < t_.ranked; ++k) ++bucket_start_[(k >> shift_) + 1];
        for (std::size_t b = 1; b < bucket_start_.size(); ++b)
            bucket_start_[b] += bucket_start_[b - 1];
        std::vector<std::uint32_t> next(bucket_start_.begin(), bucket_start_.end() - 1);
        for (int j = 0; j < t_.columns; ++j)
            for (int t = 0; t < t_.rows; ++t)
                if (const std::uint32_t k = t_.rank(j, t); k != kUnranked)
                    places_[next[k >> shift_]++] = Place{column_major(j, t), k};
    }

    bool run(const float* lo, const float* hi, KernelStop& stop) {
        const FocalGrid& g = t_.g;
        const int cells = side_ * side_;
        for (int y = 0; y < t_.height; ++y) {
            if (stop()) return false;
            slide_columns(y);
            std::fill(tops_in_.begin(), tops_in_.end(), 0u);
            valid_ = 0;
            for (int j = 0; j < side_; ++j) add_column(j, 1);
            std::fill(stamp_.begin(), stamp_.end(), INT_MIN);
            std::fill(bit_stamp_.begin(), bit_stamp_.end(), INT_MIN);
            const std::size_t at =
                std::size_t(t_.y0 + y) * std::size_t(g.output_width) + std::size_t(t_.x0);
            float* out = g.output + at;
            for (int x = 0; x < t_.width; ++x) {
                if (x > 0) {
                    add_column(x + 2 * r_, 1);
                    add_column(x - 1, -1);
                }
                const int n = skip_ ? valid_ : cells;
                const float low = lo[at + std::size_t(x)];
                const float high = hi[at + std::size_t(x)];
                if (n <= 0) {
                    out[x] = missing_pixel();
                    continue;
                }
                const float span = high - low;
                out[x] =
                    span < kFocalFlatSpan
                        ? low
                        : focal_bin_value(
                              low, span, bin(std::uint32_t(focal_median_rank(n)), x, y, low, span));
            }
        }
        return true;
    }

private:
    static constexpr int kPerTop = 64;

    // The bin of the window's rank-th smallest cell (NaN first).
    int bin(std::uint32_t rank, int x, int y, float lo, float span) {
        std::uint32_t below = 0;
        int top = 0;
        while (below + tops_in_[std::size_t(top)] < rank) below += tops_in_[std::size_t(top++)];
        refresh(top, x);
        int b = top * kPerTop;
        while (below + buckets_in_[std::size_t(b)] < rank) below += buckets_in_[std::size_t(b++)];
        // A bucket whose values all fall in one bin settles it at once.
        const std::uint32_t first = std::uint32_t(b) << shift_;
        const std::uint32_t end = std::min(t_.ranked, first + (std::uint32_t(1) << shift_));
        const int low = focal_histogram_bin(ends_[2 * std::size_t(b)], lo, span);
        if (low == focal_histogram_bin(ends_[2 * std::size_t(b) + 1], lo, span)) return low;
        // Else the window's cells among the bucket's ranks, one bit each,
        // give the rank's cell.
        refresh_bits(b, x, y);
        std::uint32_t need = rank - below;
        for (std::uint32_t word = first >> 6; word <= (end - 1) >> 6; ++word) {
            std::uint64_t bits = present_[word] & range_mask(word, first, end);
            const std::uint32_t count = std::uint32_t(__builtin_popcountll(bits));
            if (need > count) {
                need -= count;
                continue;
            }
            while (--need > 0) bits &= bits - 1;  // drop the lowest set bits before it
            return focal_histogram_bin(
                t_.value_at[(word << 6) + std::uint32_t(__builtin_ctzll(bits))], lo, span);
        }
        return focal_histogram_bin(t_.value_at[end - 1], lo, span);  // not reached
    }

    // Bits of word `word` that stand for ranks first ... end - 1.
    static std::uint64_t range_mask(std::uint32_t word, std::uint32_t first, std::uint32_t end) {
        const std::uint32_t lo = std::max(first, word << 6) - (word << 6);
        const std::uint32_t hi = std::min(end, (word + 1) << 6) - (word << 6);  // 1 ... 64
        const std::uint64_t below_hi = hi == 64 ? ~0ull : ((1ull << hi) - 1);
        return below_hi & ~((1ull << lo) - 1);
    }

    // The window's bits of bucket b at (x, y): from the last window they were
    // right for by the columns between, or afresh from the bucket's cells in
    // the window's columns (few: the bucket is narrow).
    void refresh_bits(int b, int x, int y) {
        int& stamp = bit_stamp_[std::size_t(b)];
        const Place* begin = places_.data() + bucket_start_[std::size_t(b)];
        const Place* end = places_.data() + bucket_start_[std::size_t(b) + 1];
        const auto by_place = [](const Place& p, std::uint32_t v) { return p.where < v; };
        // Flips the bits of the bucket's cells in columns j ... last, window rows.
        const auto flip = [&](int j, int last) {
            const Place* e = std::lower_bound(begin, end, column_major(j, y), by_place);
            for (; e != end && e->where <= column_major(last, y + 2 * r_); ++e)
                if (unsigned(int(e->where & 0xffffu) - y) <= unsigned(2 * r_))
                    present_[e->rank >> 6] ^= 1ull << (e->rank & 63);
        };
        if (stamp != INT_MIN && x - stamp <= r_) {
            for (int s = stamp + 1; s <= x; ++s) {
                flip(s - 1, s - 1);
                flip(s + 2 * r_, s + 2 * r_);
            }
        } else {
            const std::uint32_t first = std::uint32_t(b) << shift_;
            const std::uint32_t last = std::min(t_.ranked, first + (std::uint32_t(1) << shift_));
            for (std::uint32_t word = first >> 6; word <= (last - 1) >> 6; ++word)
                present_[word] &= ~range_mask(word, first, last);
            flip(x, x + 2 * r_);
        }
        stamp = x;
    }

    // Column counts over window rows y ... y + 2r.
    void slide_columns(int y) {
        const auto add_row = [&](int t, int sign) {
            for (int j = 0; j < t_.columns; ++j)
                if (const std::uint32_t k = t_.rank(j, t); k != kUnranked) {
                    const std::uint32_t bucket = k >> shift_;
                    column_tops_[std::size_t(j) * std::size_t(tops_) + bucket / kPerTop] +=
                        std::uint16_t(sign);
                    column_buckets_[std::size_t(j) * std::size_t(tops_) * kPerTop + bucket] +=
                        std::uint16_t(sign);
                    column_valid_[std::size_t(j)] += sign;
                }
        };
        if (y == 0) {
            for (int t = 0; t < side_; ++t) add_row(t, 1);
        } else {
            add_row(y - 1, -1);
            add_row(y + 2 * r_, 1);
        }
    }

    // out[i] += sign * in[i]: a window's counts and a column's.
    static void add_counts(std::uint32_t* out, const std::uint16_t* in, int n, int sign) {
        if (sign > 0)
            for (int i = 0; i < n; ++i) out[i] += in[i];
        else
            for (int i = 0; i < n; ++i) out[i] -= in[i];
    }

    void add_column(int j, int sign) {
        add_counts(tops_in_.data(), column_tops_.data() + std::size_t(j) * std::size_t(tops_),
                   tops_, sign);
        valid_ += sign * column_valid_[std::size_t(j)];
    }

    // The bucket counts of top bucket `top` for the window at column x: from
    // the last window they were right for by the columns between, or afresh
    // (the window's columns) when that is less work.
    void refresh(int top, int x) {
        int& stamp = stamp_[std::size_t(top)];
        std::uint32_t* counts = buckets_in_.data() + std::size_t(top) * kPerTop;
        const auto column = [&](int j) {
            return column_buckets_.data() +
                   (std::size_t(j) * std::size_t(tops_) + std::size_t(top)) * kPerTop;
        };
        if (stamp != INT_MIN && x - stamp <= r_) {
            for (int s = stamp + 1; s <= x; ++s) {
                add_counts(counts, column(s + 2 * r_), kPerTop, 1);
                add_counts(counts, column(s - 1), kPerTop, -1);
            }
        } else {
            std::fill_n(counts, kPerTop, 0u);
            for (int j = x; j <= x + 2 * r_; ++j) add_counts(counts, column(j), kPerTop, 1);
        }
        stamp = x;
    }

    const Tile& t_;
    bool skip_;
    int r_;
    int side_;
    int shift_;
    int buckets_;
    int tops_;
    std::vector<std::uint16_t> column_tops_;     // [column][top bucket]
    std::vector<std::uint16_t> column_buckets_;  // [column][bucket]
    std::vector<int> column_valid_;
    std::vector<std::uint32_t> tops_in_;     // the window's
    std::vector<std::uint32_t> buckets_in_;  // the window's, right where stamp_ says
    std::vector<int> stamp_;                 // per top bucket: the x its buckets are right for
    static std::uint32_t column_major(int j, int t) {
        return std::uint32_t(j) << 16 | std::uint32_t(t);
    }
    struct Place {
        std::uint32_t where;  // column_major
        std::uint32_t rank;
    };
    std::vector<std::uint32_t> bucket_start_;  // per bucket, into places_
    std::vector<Place> places_;
    std::vector<std::uint64_t> present_;  // per rank: in the window, right where bit_stamp_ says
    std::vector<int> bit_stamp_;          // per bucket: the x its bits are right for
    std::vector<float> ends_;             // per bucket: its first and last value
    int valid_ = 0;
};

// ---- any shape: cells in and out as the window moves ----

class MovingMedian {
public:
    MovingMedian(const Tile& tile, bool skip)
        : t_(tile), skip_(skip), r_(tile.g.radius), counts_(tile) {
        for (int d = -r_; d <= r_; ++d) {
            widths_.push_back(focal_half_width(d, r_, tile.g.circle));
            cells_ += 2 * widths_.back() + 1;
        }
    }

    bool run(const float* lo, const float* hi, KernelStop& stop) {
        const FocalGrid& g = t_.g;
        // The window at (0, 0).
        for (int i = 0; i <= 2 * r_; ++i)
            for (int j = r_ - width(i); j <= r_ + width(i); ++j) update(j, i, 1);
        int x = 0;
        for (int y = 0; y < t_.height; ++y) {
            if (stop()) return false;
            if (y > 0) move_down(x, y - 1);
            const int step = y % 2 == 0 ? 1 : -1;
            const std::size_t row =
                std::size_t(t_.y0 + y) * std::size_t(g.output_width) + std::size_t(t_.x0);
            for (int i = 0; i < t_.width; ++i) {
                if (i > 0) {
                    if (step > 0)
                        move_right(x++, y);
                    else
                        move_left(x--, y);
                }
                const int n = skip_ ? counts_.valid : cells_;
                const auto inside = [&](std::uint32_t cell) {
                    const int dy = Tile::row_of(cell) - y - r_;
                    const int dx = Tile::column_of(cell) - x - r_;
                    if (dy < -r_ || dy > r_) return false;
                    const int w = width(dy + r_);
                    return dx >= -w && dx <= w;
                };
                const std::size_t at = row + std::size_t(x);
                g.output[at] = median_of(
                    t_, counts_, n, lo[at], hi[at], [](int) {}, inside);
            }
        }
        return true;
    }

private:
    int width(int i) const { return widths_[std::size_t(i)]; }

    void update(int j, int t, int sign) {
        const std::uint32_t k = t_.rank(j, t);
        if (k == kUnranked) return;
        counts_.coarse[k >> t_.coarse_shift] += std::uint32_t(sign);
        counts_.add_below_coarse(k, t_.middle_shift, sign);
        counts_.valid += sign;
    }
    // Window row i of output (x, y) covers padded columns x + r - w ... x + r + w.
    void move_right(int x, int y) {
        for (int i = 0; i <= 2 * r_; ++i) {
            update(x + r_ - width(i), y + i, -1);
            update(x + r_ + width(i) + 1, y + i, 1);
        }
    }
    void move_left(int x, int y) {
        for (int i = 0; i <= 2 * r_; ++i) {
            update(x + r_ + width(i), y + i, -1);
            update(x - 1 + r_ - width(i), y + i, 1);
        }
    }
    // Column d of the window (symmetric, so as tall as row d is wide).
    void move_down(int x, int y) {
        for (int i = 0; i <= 2 * r_; ++i) {
            update(x + i, y + r_ - width(i), -1);
            update(x + i, y + 1 + r_ + width(i), 1);
        }
    }

    const Tile& t_;
    bool skip_;
    int r_;
    std::vector<int> widths_;
    int cells_ = 0;
    WindowCounts counts_;
};

// Radius from which a square window's median takes the sliding column counts
// rather than the moving window (measured).
constexpr int kColumnCountsRadius = 48;

}  // namespace

void median(const FocalGrid& grid, const float* lo, const float* hi, bool skip, KernelStop& stop) {
    const int r = grid.radius;
    // Tiles of about kTileCells padded cells, at least 2r + 1 output pixels a side.
    const std::int64_t pad = 2 * std::int64_t(r);
    std::int64_t side = 1;
    while ((side + 1 + pad) * (side + 1 + pad) <= kTileCells) ++side;
    side = std::max<std::int64_t>(side, pad + 1);
    // A tile's places take 16 bits a coordinate.
    const std::int64_t most = 65535 - pad;
    const int width = int(std::min({side, most, std::int64_t(grid.output_width)}));
    const int height = int(std::min({std::max<std::int64_t>(side, kTileCells / (width + pad) - pad),
                                     most, std::int64_t(grid.output_height)}));
    for (int y0 = 0; y0 < grid.output_height; y0 += height)
        for (int x0 = 0; x0 < grid.output_width; x0 += width) {
            if (stop()) return;
            const Tile tile(grid, x0, y0, std::min(width, grid.output_width - x0),
                            std::min(height, grid.output_height - y0), skip);
            if (tile.ranked == 0) {  // a masked tile without a valid cell
                for (int y = 0; y < tile.height; ++y)
                    std::fill_n(grid.output_row(y0 + y) + x0, tile.width, missing_pixel());
                continue;
            }
            const bool done = !grid.circle && r >= kColumnCountsRadius
                                  ? SquareMedian(tile, skip).run(lo, hi, stop)
                                  : MovingMedian(tile, skip).run(lo, hi, stop);
            if (!done) return;
        }
}

}  // namespace pf::focal_cpu
