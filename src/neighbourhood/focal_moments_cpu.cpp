// Mean, sum, variance and std of large windows from running sums, in double
// precision, with the cell steps of focal_math.hpp (focal_moments_add and
// field-by-field sums and differences) in the order the CUDA kernels take
// them, so both backends give the same bits.
//
// Square: each column's moments over the window rows slide down one row per
// output row (add the row entering, take out the row leaving); a prefix sum
// of those along the padded row gives every window as one difference.
// Circle: a prefix sum along each window row gives that row's run as one
// difference; a window adds up its 2 r + 1 rows' runs.
//
// The far class and the counts of NaN and infinite cells cost as much as the
// sums, so rows without such cells are summed without them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "neighbourhood/focal_cpu_forms.hpp"
#include "neighbourhood/focal_math.hpp"

namespace pf::focal_cpu {
namespace {

// A finite near cell: one the plain sums take (NaN and infinities fail the test).
bool is_plain(float v, const FocalShift& shift) {
    const double d = double(v) - shift.near;
    return d <= shift.bound && d >= -shift.bound;
}

// The launch's origins, and whether every cell of the buffer is plain (then
// the counts and the far class can be left out). focal_sample_shift gives the
// origins; the far one, when no sample is far, is the first far cell of the
// buffer in row order (as the CUDA launcher finds it).
struct LaunchShift {
    FocalShift shift;
    bool plain;
};

LaunchShift launch_shift(const FocalGrid& g) {
    LaunchShift out{focal_sample_shift(g.input, g.input_width, g.input_height), true};
    const bool far_known = out.shift.far == out.shift.far;
    if (!far_known) out.shift.far = 0.0;
    const std::size_t width = std::size_t(g.input_width);
    for (int row = 0; row < g.input_height; ++row) {
        const float* v = g.input + std::size_t(row) * width;
        bool plain = true;
        for (std::size_t i = 0; i < width; ++i) plain &= is_plain(v[i], out.shift);
        if (plain) continue;
        if (far_known) return LaunchShift{out.shift, false};
        for (std::size_t i = 0; i < width; ++i)
            if (focal_is_finite(v[i]) && focal_is_far(v[i], out.shift)) {
                out.shift.far = v[i];
                return LaunchShift{out.shift, false};
            }
        out.plain = false;
    }
    return out;
}

// Many FocalMoments side by side, field by field, so the loops over them
// run along contiguous arrays.
struct MomentsArray {
    std::vector<double> sum;
    std::vector<double> squares;
    std::vector<double> far_sum;
    std::vector<double> far_squares;
    std::vector<int> far;
    std::vector<int> missing;
    std::vector<int> above;
    std::vector<int> below;

    explicit MomentsArray(std::size_t n)
        : sum(n, 0.0),
          squares(n, 0.0),
          far_sum(n, 0.0),
          far_squares(n, 0.0),
          far(n, 0),
          missing(n, 0),
          above(n, 0),
          below(n, 0) {}

    // focal_moments_add(entry i, v, shift, sign); without `Counted` the cell
    // is known to be plain (finite and near).
    template <bool Counted>
    void add(std::size_t i, float v, const FocalShift& shift, int sign) {
        if (!Counted) {
            const double d = double(v) - shift.near;
            sum[i] += sign * d;
            squares[i] += sign * (d * d);
            return;
        }
        FocalMoments m = at(i);
        focal_moments_add(m, v, shift, sign);
        set(i, m);
    }
    // Entry i = entry i - 1 + entry `from` of `other`, field by field; the
    // counted fields only when `Counted`.
    template <bool Counted>
    void accumulate(std::size_t i, const MomentsArray& other, std::size_t from) {
        sum[i] = sum[i - 1] + other.sum[from];
        squares[i] = squares[i - 1] + other.squares[from];
        if (Counted) {
            far_sum[i] = far_sum[i - 1] + other.far_sum[from];
            far_squares[i] = far_squares[i - 1] + other.far_squares[from];
            far[i] = far[i - 1] + other.far[from];
            missing[i] = missing[i - 1] + other.missing[from];
            above[i] = above[i - 1] + other.above[from];
            below[i] = below[i - 1] + other.below[from];
        }
    }
    FocalMoments at(std::size_t i) const {
        return FocalMoments{sum[i], squares[i], far_sum[i], far_squares[i],
                            far[i], missing[i], above[i],   below[i]};
    }
    void set(std::size_t i, const FocalMoments& m) {
        sum[i] = m.sum;
        squares[i] = m.squares;
        far_sum[i] = m.far_sum;
        far_squares[i] = m.far_squares;
        far[i] = m.far;
        missing[i] = m.missing;
        above[i] = m.above;
        below[i] = m.below;
    }
    void clear() {
        for (auto* v : {&sum, &squares, &far_sum, &far_squares})
            std::fill(v->begin(), v->end(), 0.0);
        for (auto* v : {&far, &missing, &above, &below}) std::fill(v->begin(), v->end(), 0);
    }
};

// Writes statistic `stat` of output row `out` (width values): window x's
// moments are upper(x) - lower(x), as focal_moments_minus takes them.
template <class Moments>
void finish_row(float* out, int width, const Moments& window, int cells, const FocalShift& shift,
                std::int32_t stat, bool skip) {
    for (int x = 0; x < width; ++x)
        out[x] = focal_moments_statistic(window(x), cells, shift, stat, skip);
}

template <bool Counted>
void square_rows(const FocalGrid& g, const FocalShift& shift, std::int32_t stat, bool skip,
                 KernelStop& stop) {
    const int r = g.radius;
    const int side = 2 * r + 1;
    const int columns = std::min(g.input_width, g.output_width + r);  // input columns read
    const int padded = g.padded_width();
    MomentsArray column(static_cast<std::size_t>(columns));
    MomentsArray prefix(static_cast<std::size_t>(padded) + 1);
    for (int y = 0; y < g.output_height; ++y) {
        if (stop()) return;
        // Column c's moments over window rows y ... y + 2r.
        if (y == 0) {
            for (int t = 0; t < side; ++t) {
                const float* row = g.row(t);
                for (int c = 0; c < columns; ++c)
                    column.add<Counted>(std::size_t(c), row[c], shift, 1);
            }
        } else if (g.row(y + 2 * r) != g.row(y - 1)) {
            const float* in = g.row(y + 2 * r);
            const float* out = g.row(y - 1);
            for (int c = 0; c < columns; ++c) {
                column.add<Counted>(std::size_t(c), in[c], shift, 1);
                column.add<Counted>(std::size_t(c), out[c], shift, -1);
            }
        }
        // prefix[j] holds padded columns 0 ... j - 1.
        for (int j = 0; j < padded; ++j)
            prefix.accumulate<Counted>(std::size_t(j) + 1, column, std::size_t(g.column(j)));
        finish_row(
            g.output_row(y), g.output_width,
            [&](int x) {
                return focal_moments_minus(prefix.at(std::size_t(x + side)),
                                           prefix.at(std::size_t(x)));
            },
            side * side, shift, stat, skip);
    }
}

void square_moments(const FocalGrid& g, std::int32_t stat, bool skip, KernelStop& stop) {
    // The plain sums alone are enough when no cell is NaN, infinite or far.
    const LaunchShift shift = launch_shift(g);
    if (shift.plain)
        square_rows<false>(g, shift.shift, stat, skip, stop);
    else
        square_rows<true>(g, shift.shift, stat, skip, stop);
}

// A ring of prefix rows, one per window row of the current output row, over
// one strip of padded columns.
class PrefixRing {
public:
    PrefixRing(const FocalGrid& g, int first_column, int columns, const FocalShift& shift)
        : g_(g),
          first_(first_column),
          columns_(columns),
          shift_(shift),
          slots_(2 * g.radius + 1),
          held_(std::size_t(slots_), -1),
          counted_(std::size_t(slots_), false) {
        rows_.reserve(std::size_t(slots_));
        for (int s = 0; s < slots_; ++s) rows_.emplace_back(std::size_t(columns) + 1);
    }

    // Prefix row of window row t: entry i holds padded columns first ... first + i - 1.
    const MomentsArray& row(int t) {
        const std::size_t slot = std::size_t(t % slots_);
        if (held_[slot] != t) fill(slot, t);
        return rows_[slot];
    }
    // Whether window row t holds a NaN or an infinity in the strip (after row(t)).
    bool counted(int t) const { return counted_[std::size_t(t % slots_)]; }

private:
    void fill(std::size_t slot, int t) {
        MomentsArray& p = rows_[slot];
        const float* input = g_.row(t);
        bool counted = false;
        for (int i = 0; i < columns_ && !counted; ++i)
            counted = !is_plain(input[g_.column(first_ + i)], shift_);
        p.clear();
        for (int i = 0; i < columns_; ++i) {
            const std::size_t at = std::size_t(i) + 1;
            p.sum[at] = p.sum[at - 1];
            p.squares[at] = p.squares[at - 1];
            if (counted) {
                p.far_sum[at] = p.far_sum[at - 1];
                p.far_squares[at] = p.far_squares[at - 1];
                p.far[at] = p.far[at - 1];
                p.missing[at] = p.missing[at - 1];
                p.above[at] = p.above[at - 1];
                p.below[at] = p.below[at - 1];
            }
            if (counted)
                p.add<true>(at, input[g_.column(first_ + i)], shift_, 1);
            else
                p.add<false>(at, input[g_.column(first_ + i)], shift_, 1);
        }
        held_[slot] = t;
        counted_[slot] = counted;
    }

    const FocalGrid& g_;
    int first_;
    int columns_;
    FocalShift shift_;
    int slots_;
    std::vector<int> held_;
    std::vector<bool> counted_;
    std::vector<MomentsArray> rows_;
};

void circle_moments(const FocalGrid& g, std::int32_t stat, bool skip, KernelStop& stop) {
    const int r = g.radius;
    const int side = 2 * r + 1;
    std::vector<int> widths;
    int cells = 0;
    for (int dy = -r; dy <= r; ++dy) {
        widths.push_back(focal_half_width(dy, r, 1));
        cells += 2 * widths.back() + 1;
    }
    const FocalShift shift = launch_shift(g).shift;
    const int strip = focal_circle_strip(r);
    for (int x0 = 0; x0 < g.output_width; x0 += strip) {
        const int width = std::min(strip, g.output_width - x0);
        PrefixRing ring(g, x0, width + 2 * r, shift);
        MomentsArray window(static_cast<std::size_t>(width));
        for (int y = 0; y < g.output_height; ++y) {
            if (stop()) return;
            bool counted = false;
            for (int j = 0; j < side; ++j) {
                ring.row(y + j);
                counted = counted || ring.counted(y + j);
            }
            window.clear();
            // Row j's run of output column x: padded columns x + r - w ... x + r + w.
            for (int j = 0; j < side; ++j) {
                const MomentsArray& p = ring.row(y + j);
                const std::size_t a = std::size_t(r - widths[std::size_t(j)]);
                const std::size_t b = std::size_t(r + widths[std::size_t(j)] + 1);
                double* __restrict sum = window.sum.data();
                double* __restrict squares = window.squares.data();
                for (int x = 0; x < width; ++x) {
                    sum[x] += p.sum[b + x] - p.sum[a + x];
                    squares[x] += p.squares[b + x] - p.squares[a + x];
                }
                if (counted)
                    for (int x = 0; x < width; ++x) {
                        window.far_sum[x] += p.far_sum[b + x] - p.far_sum[a + x];
                        window.far_squares[x] += p.far_squares[b + x] - p.far_squares[a + x];
                        window.far[x] += p.far[b + x] - p.far[a + x];
                        window.missing[x] += p.missing[b + x] - p.missing[a + x];
                        window.above[x] += p.above[b + x] - p.above[a + x];
                        window.below[x] += p.below[b + x] - p.below[a + x];
                    }
            }
            finish_row(
                g.output_row(y) + x0, width, [&](int x) { return window.at(std::size_t(x)); },
                cells, shift, stat, skip);
        }
    }
}

}  // namespace

void moments(const FocalGrid& grid, std::int32_t stat, bool skip, KernelStop& stop) {
    if (grid.circle)
        circle_moments(grid, stat, skip, stop);
    else
        square_moments(grid, stat, skip, stop);
}

}  // namespace pf::focal_cpu
