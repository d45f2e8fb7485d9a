#pragma once
#include <cstdint>
#include <functional>

namespace pf {

// Calls visit(x, y) for every output pixel whose square window of
// (2 radius + 1)^2 input pixels holds a missing (NaN) one. `input` holds the
// chunk's rows with `halo` rows above and below (input row y + halo is output
// row y; columns clamp at the edges, as the kernels read them); radius <= halo.
// One pass of running counts, whatever the radius.
void for_each_window_with_missing(const float* input, int width, int rows, int halo, int radius,
                                  const std::function<void(int x, int y)>& visit);

// For a masked chain's terrain and texture steps: an output pixel whose window
// holds a missing pixel is missing in every output band. `planes` holds
// `bands` planes of width x rows values, `stride` apart.
void mark_missing_windows(const float* input, int width, int rows, int halo, int radius,
                          float* planes, std::uint64_t stride, int bands);

}  // namespace pf
