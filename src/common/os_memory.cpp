#include "common/os_memory.hpp"

#include <unistd.h>

#include <cstdio>

namespace pf {
namespace {

std::uint64_t read_mem_available() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[256];
    std::uint64_t bytes = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            bytes = static_cast<std::uint64_t>(kib) * 1024;
            break;
        }
    }
    std::fclose(f);
    return bytes;
}

}  // namespace

std::uint64_t available_host_memory() {
    if (std::uint64_t bytes = read_mem_available(); bytes != 0) return bytes;
    // Kernels without MemAvailable: free pages only, an underestimate.
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace pf
