/*
 * Keeps the process-wide host budget and the sum of live reservations in two atomics, and turns
 * budget figures into a chunk height or a refusal. size_plan_chunks and check_window_fits read
 * neither atomic; they work on the figures passed in.
 */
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

// Filled during static initialization, so a budget exists before the first refresh.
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
    // Reserving never checks the budget, so the sum can exceed it; a plain subtraction would then
    // wrap to a huge figure.
    return budget > reserved ? budget - reserved : 0;
}

int size_plan_chunks(const PlanSizingInput& in) {
    const u64 unit = std::max<u64>(1, wide(in.unit_rows));
    const u64 row_bytes = std::max<u64>(1, in.row_bytes);
    u64 budget = in.host_budget;
    if (!in.cpu) budget = std::min(budget, fraction_of(0.9, in.free_vram));
    const u64 T = std::max<u64>(1, wide(in.threads));
    // Rounds down to whole units, but one unit is the least even when the budget is smaller.
    u64 rows = std::max(unit, budget / (2 * T * row_bytes) / unit * unit);
    if (in.cpu) {
        // Without a halo the slice cap is turned into buffer bytes. At width 1000 and 8000 bytes
        // per row, 16 MiB / 4000 gives 4194 rows, or 33552000 bytes, which is below the 128 MiB
        // cap.
        const u64 max_bytes =
            in.halo_rows > 0
                ? kCpuHaloChunkBytes
                : std::min(kCpuMaxChunkBytes,
                           kCpuMaxSliceBytes / (std::max<u64>(1, wide(in.width)) * 4) * row_bytes);
        // Kept from before the cap, so the halo floor can lift the height past the cap but not
        // past the budget: cap 32, floor 400 and budget 300 give 300.
        const u64 within_budget = rows;
        rows = std::min(rows, std::max(unit, max_bytes / row_bytes / unit * unit));
        const u64 halo_floor = round_up(kCpuHaloShare * wide(std::max(in.halo_rows, 0)), unit);
        rows = std::max(rows, std::min(within_budget, halo_floor));
        if (!in.remote)
            rows = std::min(rows, std::max(unit, round_up(ceil_div(wide(in.rows), 2 * T), unit)));
    }
    // May end off a unit multiple when the whole raster is shorter; kUnboundedRows keeps the cast
    // to int in range.
    rows = std::min({rows, kUnboundedRows, std::max<u64>(1, wide(in.rows))});
    return static_cast<int>(std::max<u64>(1, rows));
}

u64 saturating_product(u64 a, u64 b) {
    u64 product = 0;
    return __builtin_mul_overflow(a, b, &product) ? ~u64{0} : product;
}

u64 saturating_sum(u64 a, u64 b) {
    u64 sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? ~u64{0} : sum;
}

void check_window_fits(const std::string& window, u64 bytes_per_thread, int threads,
                       u64 host_budget) {
    const u64 T = std::max<u64>(1, wide(threads));
    const u64 total = saturating_product(T, bytes_per_thread);
    if (total <= host_budget) return;
    const auto mb = [](u64 bytes) {  // rounded up, without overflowing near 2^64
        return std::to_string((bytes >> 20) + ((bytes & ((u64{1} << 20) - 1)) != 0));
    };
    // Both figures round up separately: three threads at 1.5 MB read as 5 MB (3 threads x 2 MB).
    throw OutOfMemory(window + " needs " + mb(total) + " MB of host memory (" + std::to_string(T) +
                      " threads x " + mb(bytes_per_thread) + " MB), more than the " +
                      mb(host_budget) + " MB budget; use a smaller window");
}

}  // namespace pf
