#include "engine/memory_budget.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/alignment.hpp"

namespace pf {
namespace {

using u64 = std::uint64_t;

constexpr u64 kWarpStep = 512;  // warp chunks grow in steps of 512 target rows

u64 wide(int v) { return v > 0 ? static_cast<u64>(v) : 0; }

// Budgets are fractions of a byte count taken in double and truncated.
u64 fraction_of(double fraction, u64 bytes) {
    return static_cast<u64>(fraction * static_cast<double>(bytes));
}

// An empty raster (or zero rows) gives no chunks rather than a division by zero.
int chunk_count_of(u64 height, u64 rows) {
    if (height == 0 || rows == 0) return 0;
    return static_cast<int>(ceil_div(height, rows));
}

std::atomic<u64> g_host_ram_budget{host_budget_from_available(available_host_memory())};

}  // namespace

u64 host_budget_from_available(u64 available_bytes) { return fraction_of(0.9, available_bytes); }

u64 host_ram_budget() { return g_host_ram_budget.load(std::memory_order_relaxed); }

void refresh_host_ram_budget() {
    g_host_ram_budget.store(host_budget_from_available(available_host_memory()),
                            std::memory_order_relaxed);
}

WarpSizing size_warp(const WarpSizingInput& in) {
    const u64 Ws = wide(in.source_width), Hs = wide(in.source_height);
    const u64 Bw = wide(in.block_width), Bh = wide(in.block_height);
    const u64 Wt = wide(in.target_width), Ht = wide(in.target_height);
    const u64 D = wide(in.band_count);
    u64 T = std::max<u64>(1, wide(in.threads));

    // NaN fails both comparisons and is replaced too.
    auto usable = [](double s) { return (s > 0.0 && s < 1000.0) ? s : 1.0; };
    const double sx = usable(in.scale_x), sy = usable(in.scale_y);

    // Source footprint of the target rows, plus a block on each side and slack.
    u64 win_w = std::min(Ws, static_cast<u64>(static_cast<double>(Wt) * sx * 1.5 +
                                              2.0 * static_cast<double>(Bw) + 128.0));
    auto window_height = [&](u64 rows) {
        return std::min(Hs, static_cast<u64>(static_cast<double>(rows) * sy * 1.5 +
                                             2.0 * static_cast<double>(Bh) + 128.0));
    };

    const u64 V = fraction_of(0.9, in.free_vram);
    const u64 host = in.host_budget;

    u64 L = kWarpStep;
    if (Ht >= 2 * kWarpStep) {
        do {
            const u64 N = L + kWarpStep;
            const u64 window_bytes = win_w * window_height(N) * D * 4;
            const bool vram_ok = T * (window_bytes + D * N * Wt * 4) <= V;
            const bool host_ok = T * ((D * 4 + 4) * N * Wt + window_bytes) <= host;
            if (!vram_ok || !host_ok) break;
            L = N;
        } while (L + kWarpStep <= Ht);
    }
    u64 win_h = window_height(L);

    const u64 P = L * Wt;
    const u64 Mo = D * P * 4;
    // Shrink the window, keeping its shape, until one thread's share of VRAM holds it.
    const u64 A = V > Mo * T ? (V - Mo * T) / T : 0;
    if (D > 0) {
        const u64 A_pixels = A / (D * 4);
        if (win_w * win_h > A_pixels && A_pixels != 0) {
            const double f =
                std::sqrt(static_cast<double>(A_pixels) / static_cast<double>(win_w * win_h));
            win_w = std::max<u64>(1, static_cast<u64>(static_cast<double>(win_w) * f));
            win_h = std::max<u64>(1, static_cast<u64>(static_cast<double>(win_h) * f));
        }
    }

    const u64 window_bytes = win_w * win_h * D * 4;
    if (Mo + window_bytes > 0) T = std::min(T, std::max<u64>(1, V / (Mo + window_bytes)));
    const u64 need = (D + 1) * P * 4 + window_bytes;
    if (need > 0) T = std::min(T, std::max<u64>(1, host / need));

    WarpSizing out;
    out.chunk_rows = static_cast<int>(L);
    out.chunk_count = chunk_count_of(Ht, L);
    out.window_width = static_cast<int>(win_w);
    out.window_height = static_cast<int>(win_h);
    out.threads = static_cast<int>(T);
    out.vram_budget = V;
    out.chunk_pixels = P;
    out.slice_bytes = P * 4;
    out.scale_x = sx;
    out.scale_y = sy;
    return out;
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

int cap_rows_per_thread(int chunk_rows, int height, int unit_rows, int threads) {
    const u64 unit = std::max<u64>(1, wide(unit_rows));
    const u64 T = std::max<u64>(1, wide(threads));
    const u64 per_thread = std::max(unit, round_up(ceil_div(wide(height), 2 * T), unit));
    return static_cast<int>(std::min(wide(chunk_rows), per_thread));
}

int cap_cpu_chunk_rows(int chunk_rows, int height, int unit_rows, int threads, u64 row_bytes,
                       u64 max_bytes) {
    const int rows = cap_rows_per_thread(chunk_rows, height, unit_rows, threads);
    if (row_bytes == 0) return rows;
    const u64 unit = std::max<u64>(1, wide(unit_rows));
    const u64 fit = std::max(unit, max_bytes / row_bytes / unit * unit);
    return static_cast<int>(std::min(wide(rows), fit));
}

}  // namespace pf
