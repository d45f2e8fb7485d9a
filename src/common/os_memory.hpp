#pragma once
#include <cstdint>

namespace pf {

// Bytes of physical memory the OS reports as available to new allocations now
// (MemAvailable; free pages where the kernel has no such figure).
std::uint64_t available_host_memory();

}  // namespace pf
