// Minimum and maximum of large windows at a cost that does not grow with the
// window's area, with the same bits as focal_pixel.
//
// Why the bits are the same: folding focal_lower over a sequence from
// kFocalLargest keeps the first occurrence of its smallest value below
// kFocalLargest (NaN and +inf never replace), so with every cell first
// clipped to kFocalLargest the fold of a concatenation A B is
// focal_lower(fold A, fold B), and overlapping pieces may be folded again
// (the first occurrence in A B lies in the first piece that holds it). The
// window's fold in focal_pixel's order (row by row, left to right) is then
// any fold of folds of pieces taken in that order. Likewise for the maximum.
//
// Square (van Herk / Gil-Werman): along each window row, blocks of 2 r + 1
// cells with folds from every cell to its block's end and from its block's
// start; a run of 2 r + 1 cells is one suffix and one prefix. The same again
// down the columns of those row folds, three steps a cell whatever the radius.
// Circle: its rows are runs of 2 w + 1 cells, w depending on the row. Each
// window row keeps a sparse table (folds of 1, 2, 4, ... cells from every
// column), so any run is the fold of two overlapping table entries; a window
// folds its 2 r + 1 rows' runs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "neighbourhood/focal_cpu_forms.hpp"
#include "neighbourhood/focal_math.hpp"

namespace pf::focal_cpu {
namespace {

// Working memory of one fold, in bytes, that sets the strip of columns it
// takes at a time.
constexpr std::size_t kFoldBytes = std::size_t{64} << 20;

struct Lower {
    static constexpr float kStart = kFocalLargest;
    static float fold(float a, float b) { return focal_lower(a, b); }
};
struct Upper {
    static constexpr float kStart = -kFocalLargest;
    static float fold(float a, float b) { return focal_upper(a, b); }
};

// out[i] = fold(a[i], b[i]): one minps / maxps per four. `out` may be `a`.
template <class Op>
void fold_rows(float* out, const float* a, const float* b, int n) {
    for (int i = 0; i < n; ++i) out[i] = Op::fold(a[i], b[i]);
}

// Output columns of a strip whose working memory is `bytes_per_column` per
// column and `fixed` for its 2 r padding columns.
int strip_width(int output_width, std::size_t bytes_per_column, std::size_t fixed) {
    const std::size_t fit =
        kFoldBytes > fixed ? (kFoldBytes - fixed) / std::max<std::size_t>(bytes_per_column, 1) : 0;
    return int(std::min<std::size_t>(std::size_t(output_width), std::max<std::size_t>(fit, 256)));
}

// ---- square ----

template <class Op>
class SquareFold {
public:
    SquareFold(const FocalGrid& g, int first, int width)
        : g_(g),
          first_(first),
          width_(width),
          side_(2 * g.radius + 1),
          cells_(std::size_t(width) + 2 * std::size_t(g.radius)),
          suffix_(cells_.size()),
          prefix_(cells_.size()),
          blocks_(std::size_t(side_) * std::size_t(width)),
          next_(std::size_t(side_) * std::size_t(width)),
          running_(std::size_t(width)) {}

    // Output rows of the strip into out (rows `stride` apart), or false once stopped.
    bool run(float* out, std::size_t stride, KernelStop& stop) {
        const int k = side_;
        const std::size_t w = std::size_t(width_);
        // blocks_ holds window rows b k ... b k + k - 1 folded along the row,
        // then turned into suffix folds; next_ collects the following block.
        for (int i = 0; i < k; ++i) row_fold(i, next_.data() + std::size_t(i) * w);
        for (int b = 0; std::int64_t(b) * k < g_.output_height; ++b) {
            if (stop()) return false;
            const int top = b * k;
            if (b > 0) row_fold(top + k - 1, next_.data() + std::size_t(k - 1) * w);
            std::swap(blocks_, next_);
            for (int i = k - 2; i >= 0; --i)
                fold_rows<Op>(at(blocks_, i), at(blocks_, i), at(blocks_, i + 1), width_);
            // Output row top + m reads window rows top + m ... top + m + 2r: the
            // block's suffix from m and the next block's prefix up to m - 1.
            std::copy_n(at(blocks_, 0), w, out + std::size_t(top) * stride);
            for (int m = 1; m < k && top + m < g_.output_height; ++m) {
                if (m % 64 == 0 && stop()) return false;
                float* fresh = at(next_, m - 1);
                row_fold(top + k - 1 + m, fresh);
                if (m == 1)
                    std::copy_n(fresh, w, running_.data());
                else
                    fold_rows<Op>(running_.data(), running_.data(), fresh, width_);
                fold_rows<Op>(out + std::size_t(top + m) * stride, at(blocks_, m), running_.data(),
                              width_);
            }
        }
        return true;
    }

private:
    float* at(std::vector<float>& rows, int i) {
        return rows.data() + std::size_t(i) * std::size_t(width_);
    }

    // Fold of each output column's 2r + 1 cells of window row t.
    void row_fold(int t, float* out) {
        const int k = side_;
        const int n = int(cells_.size());
        const float* row = g_.row(t);
        float* cells = cells_.data();
        float* suffix = suffix_.data();
        float* prefix = prefix_.data();
        for (int i = 0; i < n; ++i) cells[i] = Op::fold(Op::kStart, row[g_.column(first_ + i)]);
        for (int start = 0; start < n; start += k) {
            const int end = std::min(start + k, n);
            suffix[end - 1] = cells[end - 1];
            for (int i = end - 2; i >= start; --i) suffix[i] = Op::fold(cells[i], suffix[i + 1]);
            prefix[start] = cells[start];
            for (int i = start + 1; i < end; ++i) prefix[i] = Op::fold(prefix[i - 1], cells[i]);
        }
        fold_rows<Op>(out, suffix, prefix + (k - 1), width_);
    }

    const FocalGrid& g_;
    int first_;
    int width_;
    int side_;
    std::vector<float> cells_, suffix_, prefix_;
    std::vector<float> blocks_, next_, running_;
};

// ---- circle ----

int floor_log2(int n) {
    int l = 0;
    while ((2 << l) <= n) ++l;
    return l;
}

template <class Op>
class CircleFold {
public:
    CircleFold(const FocalGrid& g, int first, int width)
        : g_(g),
          first_(first),
          width_(width),
          cells_(width + 2 * g.radius),
          levels_(floor_log2(2 * g.radius + 1) + 1),
          slots_(2 * g.radius + 1),
          held_(std::size_t(slots_), -1),
          tables_(std::size_t(slots_) * std::size_t(levels_) * std::size_t(cells_)) {
        for (int dy = -g.radius; dy <= g.radius; ++dy)
            widths_.push_back(focal_half_width(dy, g.radius, 1));
    }

    bool run(float* out, std::size_t stride, KernelStop& stop) {
        const int r = g_.radius;
        for (int y = 0; y < g_.output_height; ++y) {
            if (stop()) return false;
            float* __restrict o = out + std::size_t(y) * stride;
            std::fill_n(o, width_, Op::kStart);
            for (int j = 0; j < slots_; ++j) {
                const int w = widths_[std::size_t(j)];
                const int len = 2 * w + 1;
                const int l = floor_log2(len);
                const float* level = table(y + j, l);
                const float* __restrict a = level + (r - w);
                const float* __restrict b = level + (r - w + len - (1 << l));
                for (int x = 0; x < width_; ++x) o[x] = Op::fold(o[x], Op::fold(a[x], b[x]));
            }
        }
        return true;
    }

private:
    // Level l of window row t's table: entry i folds cells i ... i + 2^l - 1.
    const float* table(int t, int l) {
        const std::size_t slot = std::size_t(t % slots_);
        float* base = tables_.data() + slot * std::size_t(levels_) * std::size_t(cells_);
        if (held_[slot] != t) {
            const float* row = g_.row(t);
            for (int i = 0; i < cells_; ++i)
                base[i] = Op::fold(Op::kStart, row[g_.column(first_ + i)]);
            for (int k = 1; k < levels_; ++k) {
                const float* below = base + std::size_t(k - 1) * std::size_t(cells_);
                fold_rows<Op>(base + std::size_t(k) * std::size_t(cells_), below,
                              below + (1 << (k - 1)), cells_ - (1 << k) + 1);
            }
            held_[slot] = t;
        }
        return base + std::size_t(l) * std::size_t(cells_);
    }

    const FocalGrid& g_;
    int first_;
    int width_;
    int cells_;
    int levels_;
    int slots_;
    std::vector<int> held_;
    std::vector<float> tables_;
    std::vector<int> widths_;
};

template <class Op>
bool fold_window(const FocalGrid& g, float* out, KernelStop& stop) {
    const int r = g.radius;
    const std::size_t side = 2 * std::size_t(r) + 1;
    const int levels = floor_log2(2 * r + 1) + 1;
    const std::size_t per_column = g.circle ? side * std::size_t(levels) * sizeof(float)
                                            : 2 * side * sizeof(float) + 4 * sizeof(float);
    const int strip = strip_width(g.output_width, per_column, per_column * 2 * std::size_t(r));
    const std::size_t stride = std::size_t(g.output_width);
    for (int x0 = 0; x0 < g.output_width; x0 += strip) {
        const int width = std::min(strip, g.output_width - x0);
        const bool done = g.circle ? CircleFold<Op>(g, x0, width).run(out + x0, stride, stop)
                                   : SquareFold<Op>(g, x0, width).run(out + x0, stride, stop);
        if (!done) return false;
    }
    return true;
}

}  // namespace

void extremes(const FocalGrid& grid, float* lo, float* hi, KernelStop& stop) {
    if (lo && !fold_window<Lower>(grid, lo, stop)) return;
    if (hi) fold_window<Upper>(grid, hi, stop);
}

}  // namespace pf::focal_cpu
