// CPU backend of the clip mask: the chunk is walked row by row, so each pixel's
// span row and column come from the loop counters rather than a division.
#include <cstdint>

#include "algebra/clip_mask.hpp"
#include "algebra/clip_mask_math.hpp"
#include "engine/device_cpu.hpp"

namespace pf::cpu {

namespace {

void mask_row(float* values, std::uint64_t count, const GpuSpanRow& row, float outside) {
    if (row.span_count == 0) {
        // Nothing is inside: a plain, vectorisable multiply by the outside factor.
        for (std::uint64_t c = 0; c < count; ++c)
            values[c] = apply_mask_value(values[c], false, outside);
        return;
    }
    for (std::uint64_t c = 0; c < count; ++c) {
        values[c] =
            apply_mask_value(values[c], inside_spans(row, static_cast<std::int32_t>(c)), outside);
    }
}

// Touches only its own arguments, so pipeline threads may mask different
// chunks at the same time.
void mask_chunk(float* values, std::uint64_t n, std::int32_t width, const GpuSpanRow* spans,
                float outside) {
    const auto row_width = static_cast<std::uint64_t>(width);
    const GpuSpanRow* row = spans;
    std::uint64_t done = 0;
    for (; n - done >= row_width; done += row_width, ++row)
        mask_row(values + done, row_width, *row, outside);
    // A trailing partial row, should a caller pass n that is not whole rows.
    if (done < n) mask_row(values + done, n - done, *row, outside);
}

}  // namespace

void launch_apply_mask(float* values, std::uint64_t n, std::int32_t width, const GpuSpanRow* spans,
                       float outside, device::Stream stream) {
    device::run_on_stream(stream, [=] { mask_chunk(values, n, width, spans, outside); });
}

}  // namespace pf::cpu
