#pragma once
#include <algorithm>

namespace pf {

// A rectangle of a raster grid: columns x0 .. x0 + width - 1 of rows y0 .. y0 + rows - 1.
struct GridBox {
    int x0 = 0, y0 = 0, width = 0, rows = 0;

    int x_end() const { return x0 + width; }
    int y_end() const { return y0 + rows; }
    bool operator==(const GridBox& other) const {
        return x0 == other.x0 && y0 == other.y0 && width == other.width && rows == other.rows;
    }
};

// The smallest box holding both.
inline GridBox bounding_box(const GridBox& a, const GridBox& b) {
    const int x0 = std::min(a.x0, b.x0), y0 = std::min(a.y0, b.y0);
    return {x0, y0, std::max(a.x_end(), b.x_end()) - x0, std::max(a.y_end(), b.y_end()) - y0};
}

}  // namespace pf
