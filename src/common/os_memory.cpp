#include "common/os_memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

namespace pf {
namespace {

using u64 = std::uint64_t;
constexpr u64 kNoLimit = std::numeric_limits<u64>::max();

u64 read_mem_available() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[256];
    u64 bytes = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            bytes = static_cast<u64>(kib) * 1024;
            break;
        }
    }
    std::fclose(f);
    return bytes;
}

u64 physical_available() {
    if (u64 bytes = read_mem_available(); bytes != 0) return bytes;
    // Kernels without MemAvailable: free pages only, an underestimate.
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<u64>(pages) * static_cast<u64>(page_size);
}

// A number in a one-line control file; kNoLimit when absent or "max".
u64 read_number(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text == "max") return kNoLimit;
    try {
        return std::stoull(text);
    } catch (...) {
        return kNoLimit;
    }
}

// What the process's memory cgroup still allows (v2, then v1, at the mount
// root a container sees); kNoLimit without a limit.
u64 cgroup_headroom() {
    const struct {
        const char* limit;
        const char* usage;
    } layouts[] = {{"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"},
                   {"/sys/fs/cgroup/memory/memory.limit_in_bytes",
                    "/sys/fs/cgroup/memory/memory.usage_in_bytes"}};
    for (const auto& layout : layouts) {
        const u64 limit = read_number(layout.limit);
        // v1 reports "no limit" as a huge page-rounded number.
        if (limit == kNoLimit || limit >= (u64{1} << 60)) continue;
        const u64 usage = read_number(layout.usage);
        if (usage == kNoLimit) continue;
        return usage < limit ? limit - usage : 0;
    }
    return kNoLimit;
}

// Address space left under RLIMIT_AS; kNoLimit without a limit.
u64 address_space_headroom() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
    std::ifstream statm("/proc/self/statm");
    u64 pages = 0;
    if (!(statm >> pages)) return kNoLimit;
    const u64 used = pages * static_cast<u64>(sysconf(_SC_PAGESIZE));
    const u64 cap = static_cast<u64>(limit.rlim_cur);
    return used < cap ? cap - used : 0;
}

}  // namespace

u64 available_host_memory() {
    return std::min({physical_available(), cgroup_headroom(), address_space_headroom()});
}

}  // namespace pf
