#pragma once
// Reading a neighbourhood step's input buffer with its edges repeated, on
// either backend: the focal and terrain windows and their GPU tiles all read
// through these.
#include <cstdint>

#include "common/host_device.hpp"

namespace pf {

// An index clamped to 0 ... size - 1: past an edge, the edge repeats.
PF_HOST_DEVICE inline int clamp_index(int i, int size) {
    return i < 0 ? 0 : (i > size - 1 ? size - 1 : i);
}

// Input cell (column, row) of a row-major buffer, both clamped. No kernel
// writes its input while it runs, so the GPU reads through the read-only cache.
PF_HOST_DEVICE inline float clamped_cell(const float* input, int width, int height, int column,
                                         int row) {
    const float* p =
        input + std::int64_t(clamp_index(row, height)) * width + clamp_index(column, width);
#if defined(__CUDA_ARCH__)
    return __ldg(p);
#else
    return *p;
#endif
}

// Thread `thread`'s share of staging a row-major tile of `Cells` floats, rows
// `Pitch` apart, whose element (r, c) is input cell (first_column + c,
// first_row + r), clamped: elements thread, thread + Threads, ... (compile-time
// sizes turn the division into a multiplication).
template <int Cells, int Pitch, int Threads>
PF_HOST_DEVICE inline void stage_clamped_tile(float* tile, const float* input, int width,
                                              int height, int first_column, int first_row,
                                              int thread) {
    for (int i = thread; i < Cells; i += Threads) {
        const int r = i / Pitch;
        tile[i] = clamped_cell(input, width, height, first_column + (i - r * Pitch), first_row + r);
    }
}

}  // namespace pf
