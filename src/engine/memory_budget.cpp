#include "engine/memory_budget.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/alignment.hpp"

namespace pf {
namespace {

using u64 = std::uint64_t;

u64 wide(int v) { return v > 0 ? static_cast<u64>(v) : 0; }

// Budgets are fractions of a byte count taken in double and truncated.
u64 fraction_of(double fraction, u64 bytes) {
    return static_cast<u64>(fraction * static_cast<double>(bytes));
}

std::atomic<u64> g_host_ram_budget{host_budget_from_available(available_host_memory())};

}  // namespace

u64 host_budget_from_available(u64 available_bytes) { return fraction_of(0.9, available_bytes); }

u64 host_ram_budget() { return g_host_ram_budget.load(std::memory_order_relaxed); }

void refresh_host_ram_budget() {
    g_host_ram_budget.store(host_budget_from_available(available_host_memory()),
                            std::memory_order_relaxed);
}

namespace {
std::atomic<std::uint64_t> g_reserved{0};
}  // namespace

HostReservation::HostReservation(std::uint64_t bytes) : bytes_(bytes) { g_reserved += bytes; }

HostReservation::~HostReservation() { g_reserved -= bytes_; }

std::uint64_t host_memory_unreserved() {
    const std::uint64_t budget = host_ram_budget(), reserved = g_reserved.load();
    return budget > reserved ? budget - reserved : 0;
}

int size_plan_chunks(const PlanSizingInput& in) {
    const u64 unit = std::max<u64>(1, wide(in.unit_rows));
    const u64 row_bytes = std::max<u64>(1, in.row_bytes);
    u64 budget = in.host_budget;
    if (!in.cpu) budget = std::min(budget, fraction_of(0.9, in.free_vram));
    const u64 T = std::max<u64>(1, wide(in.threads));
    u64 rows = std::max(unit, budget / (2 * T * row_bytes) / unit * unit);
    if (in.cpu) {
        u64 max_bytes = kCpuMaxChunkBytes;
        if (!in.halo)
            max_bytes = std::min(max_bytes,
                                 kCpuMaxSliceBytes / (std::max<u64>(1, wide(in.width)) * 4) *
                                     row_bytes);
        rows = std::min(rows, std::max(unit, max_bytes / row_bytes / unit * unit));
        if (!in.remote)
            rows = std::min(rows, std::max(unit, round_up(ceil_div(wide(in.rows), 2 * T), unit)));
    }
    rows = std::min({rows, kUnboundedRows, std::max<u64>(1, wide(in.rows))});
    return static_cast<int>(std::max<u64>(1, rows));
}

}  // namespace pf
