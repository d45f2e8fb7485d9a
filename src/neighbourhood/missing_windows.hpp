#pragma once
#include <cstdint>

namespace pf {

// For a masked chain's terrain and texture steps: an output pixel whose window
// holds a missing (NaN) input pixel is missing in every output band. `input`
// holds the chunk's rows with `halo` rows above and below (input row y + halo
// is output row y; columns clamp at the edges, as the kernels read them); the
// window is the (2 radius + 1)^2 pixels around a pixel, radius <= halo.
// `planes` holds `bands` planes of width x rows values, `stride` apart. One
// pass of running counts, whatever the radius.
void mark_missing_windows(const float* input, int width, int rows, int halo, int radius,
                          float* planes, std::uint64_t stride, int bands);

}  // namespace pf
