#include "neighbourhood/missing_windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace pf {

void for_each_window_with_missing(const float* input, int width, int rows, int halo, int radius,
                                  const std::function<void(int x, int y)>& visit) {
    if (width <= 0 || rows <= 0 || radius < 0 || radius > halo) return;
    const std::size_t w = std::size_t(width);
    input += std::size_t(halo - radius) * w;  // the first row of output row 0's window
    const int input_rows = rows + 2 * radius;
    // Missing pixels per column over the window's rows, slid down the chunk.
    std::vector<int> column(w, 0);
    const auto add_row = [&](int r, int sign) {
        const float* row = input + std::size_t(r) * w;
        for (std::size_t x = 0; x < w; ++x) column[x] += sign * std::isnan(row[x]);
    };
    for (int r = 0; r < 2 * radius + 1 && r < input_rows; ++r) add_row(r, +1);
    std::vector<int> prefix(w + 1, 0);
    for (int y = 0; y < rows; ++y) {
        if (y > 0) {
            add_row(y - 1, -1);
            add_row(y + 2 * radius, +1);
        }
        for (std::size_t x = 0; x < w; ++x) prefix[x + 1] = prefix[x] + column[x];
        if (prefix[w] == 0) continue;  // no missing pixel under this row's windows
        for (int x = 0; x < width; ++x) {
            // Columns past the edges repeat the edge column, which the window
            // already holds: the clamped range counts the same pixels.
            const int first = std::max(0, x - radius);
            const int last = std::min(width - 1, x + radius);
            if (prefix[std::size_t(last) + 1] != prefix[std::size_t(first)]) visit(x, y);
        }
    }
}

void mark_missing_windows(const float* input, int width, int rows, int halo, int radius,
                          float* planes, std::uint64_t stride, int bands) {
    const float missing = std::numeric_limits<float>::quiet_NaN();
    for_each_window_with_missing(input, width, rows, halo, radius, [&](int x, int y) {
        for (int b = 0; b < bands; ++b)
            planes[std::size_t(b) * stride + std::size_t(y) * width + std::size_t(x)] = missing;
    });
}

}  // namespace pf
