#pragma once
// The CPU forms of the focal statistics whose cost per pixel does not grow
// with the window's area (or, for a circle, grows with its radius only):
// running sums for mean, sum, variance and std; van Herk / Gil-Werman folds
// (square) and sparse tables over each row's runs (circle) for the extremes;
// sliding histograms of ranked values for the median. focal_cpu.cpp chooses
// between them and the window-by-window loops by radius.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "neighbourhood/clamped_cells.hpp"

namespace pf::focal_cpu {

// One launch's buffers, seen as a padded grid: window row t (0 ... output
// height + 2 radius - 1) is input row t, clamped, and padded column j is input
// column j - radius, clamped, so output pixel (x, y) reads window rows
// y ... y + 2 radius and padded columns x ... x + 2 radius.
struct FocalGrid {
    const float* input;
    int input_width;
    int input_height;
    float* output;
    int output_width;
    int output_height;
    int radius;
    int circle;

    const float* row(int t) const {
        return input + std::size_t(clamp_index(t, input_height)) * std::size_t(input_width);
    }
    int column(int j) const { return clamp_index(j - radius, input_width); }
    float cell(int j, int t) const { return row(t)[column(j)]; }
    float* output_row(int y) const { return output + std::size_t(y) * std::size_t(output_width); }
    int padded_width() const { return output_width + 2 * radius; }
    int window_rows() const { return output_height + 2 * radius; }
};

// Asked between the rows of a long kernel: true once the run should stop.
// The run's query (which may poll Python's signals) is asked at most every
// few milliseconds, so checking every row costs a clock read.
class KernelStop {
public:
    explicit KernelStop(const std::function<bool()>& query) : query_(query) {}

    bool operator()() {
        if (stopped_ || !query_) return stopped_;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return false;
        next_ = now + std::chrono::milliseconds(20);
        stopped_ = query_();
        return stopped_;
    }

private:
    const std::function<bool()>& query_;
    std::chrono::steady_clock::time_point next_{};
    bool stopped_ = false;
};

// Mean, sum, variance or std (`stat`) from running sums; `skip`: NaN cells
// are missing (a masked chain).
void moments(const FocalGrid& grid, std::int32_t stat, bool skip, KernelStop& stop);

// The window minimum into `lo` and maximum into `hi` (output-sized; either may
// be null), folded exactly as focal_pixel folds them.
void extremes(const FocalGrid& grid, float* lo, float* hi, KernelStop& stop);

// The approximate median (256 bins between the window's extremes) into the
// output, given those extremes; `hi` may be the output itself. For radii up
// to kMedianLargestRadius.
constexpr int kMedianLargestRadius = 16000;
void median(const FocalGrid& grid, const float* lo, const float* hi, bool skip, KernelStop& stop);

}  // namespace pf::focal_cpu
