#pragma once
// Rounding helpers and the alignment every device allocation honours.
#include <cstddef>
#include <cstdint>

namespace pf {

// Device allocations, arena pieces and page-locked buffers start on this boundary.
constexpr std::size_t kDeviceAlignment = 256;

// `value` rounded up to a multiple of `step` (step > 0).
constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
    return (value + step - 1) / step * step;
}

// Integer division rounding up (divisor > 0).
constexpr std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
    return (value + divisor - 1) / divisor;
}

}  // namespace pf
