#pragma once
#include <cstdint>

namespace pf {

// Bytes the process can still allocate now: the physical memory the OS reports
// as available (MemAvailable; free pages where the kernel has no such figure),
// lowered to what the memory cgroup and RLIMIT_AS still allow.
std::uint64_t available_host_memory();

}  // namespace pf
