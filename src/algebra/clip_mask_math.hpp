#pragma once
// Per-pixel arithmetic of the clip mask, shared by the CPU loops and the GPU kernel.
#include <cstdint>

#include "algebra/clip_mask.hpp"
#include "common/host_device.hpp"

namespace pf {

// True when some run of `row` covers `column`. Runs are scanned in insertion
// order and the scan stops at the first match.
PF_HOST_DEVICE inline bool inside_spans(const GpuSpanRow& row, std::int32_t column) {
    for (std::int32_t j = 0; j < row.span_count; ++j) {
        if (row.spans[j].x_first <= column && column <= row.spans[j].x_last) return true;
    }
    return false;
}

// Multiplies rather than selects: an outside NaN or infinity becomes NaN and an
// outside negative value becomes -0.0, exactly as on the device. `outside` is
// the factor outside the polygons: 0, or NaN for a masked chain, whose outside
// pixels are missing.
PF_HOST_DEVICE inline float apply_mask_value(float value, bool inside, float outside) {
    return value * (inside ? 1.0f : outside);
}

}  // namespace pf
