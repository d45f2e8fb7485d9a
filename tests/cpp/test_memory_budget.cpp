// Chunk sizing rules checked on figures worked out by hand; each case carries its
// derivation so a reader can redo it without the code.
#include "engine/memory_budget.hpp"

#include "chain/terminals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using pf::cap_rows_per_thread;
using std::uint64_t;

constexpr uint64_t kAmple = 1'000'000'000'000'000ULL;  // 1e15 bytes: no budget binds

// ---- host budget -------------------------------------------------------------

TEST(HostBudget, is_nine_tenths_of_available_truncated) {
    struct Case {
        uint64_t available, budget;
    };
    const std::vector<Case> cases = {
        {0, 0},
        {10, 9},
        {1000, 900},
        {1001, 900},                       // 900.9 truncates
        {17'179'869'184, 15'461'882'265},  // 16 GiB: 15461882265.6
    };
    for (const Case& c : cases)
        EXPECT_EQ(pf::host_budget_from_available(c.available), c.budget) << c.available;
}

TEST(HostBudget, refresh_takes_nine_tenths_of_what_is_available_now) {
    // Available memory moves while the test runs, so bound the budget by the
    // figures read just before and after, with 5% slack for other processes.
    const uint64_t before = pf::available_host_memory();
    pf::refresh_host_ram_budget();
    const uint64_t budget = pf::host_ram_budget();
    const uint64_t after = pf::available_host_memory();
    const double high = 0.9 * static_cast<double>(std::max(before, after));
    const double low = 0.9 * static_cast<double>(std::min(before, after));
    EXPECT_GT(budget, 0u);
    EXPECT_LE(static_cast<double>(budget), high * 1.05);
    EXPECT_GE(static_cast<double>(budget), low * 0.95);
}

TEST(HostBudget, available_memory_is_within_physical_memory) {
    const uint64_t total = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                           static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t available = pf::available_host_memory();
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, total);
}

// ---- warp --------------------------------------------------------------------

// Source 100000 x 100000 in 256 x 256 blocks, target 1000 wide, one band, scale 1:
// Wwin = 1000 x 1.5 + 2 x 256 + 128 = 2140; h(r) = 1.5 r + 640.
pf::WarpSizingInput warp_input(int target_height, int threads, uint64_t host, uint64_t vram) {
    pf::WarpSizingInput in;
    in.source_width = 100000;
    in.source_height = 100000;
    in.block_width = 256;
    in.block_height = 256;
    in.target_width = 1000;
    in.target_height = target_height;
    in.band_count = 1;
    in.threads = threads;
    in.scale_x = 1.0;
    in.scale_y = 1.0;
    in.host_budget = host;
    in.free_vram = vram;
    return in;
}

TEST(WarpSizing, chunk_growth_window_and_threads) {
    // Per thread, a candidate N needs
    //   VRAM: 2140 x h(N) x 4 + N x 1000 x 4
    //   host: 8 x N x 1000 + 2140 x h(N) x 4
    // N = 1024: h = 2176, window 18626560 -> VRAM 22722560, host 26818560
    // N = 1536: h = 2944, window 25200640 -> VRAM 31344640, host 37488640
    // N = 2048: h = 3712, window 31774720 -> VRAM 39966720, host 48158720
    struct Case {
        std::string name;
        pf::WarpSizingInput in;
        int rows, count, win_w, win_h, threads;
    };
    const std::vector<Case> cases = {
        // 600 < 1024: no growth, 512 rows, 2 chunks; h(512) = 1408.
        {"short_target", warp_input(600, 8, kAmple, kAmple), 512, 2, 2140, 1408, 8},
        // Ample: grows while L + 512 <= 5000, stopping at 4608; h(4608) = 7552.
        {"ample_growth", warp_input(5000, 1, kAmple, kAmple), 4608, 2, 2140, 7552, 1},
        // Host 40e6 admits 1536 (37488640) but not 2048; ceil(5000/1536) = 4.
        {"host_limited_growth", warp_input(5000, 1, 40'000'000, kAmple), 1536, 4, 2140, 2944, 1},
        // Fit is "<=": exactly the 1536 need still fits, one byte less does not.
        {"host_exact_fit", warp_input(5000, 1, 37'488'640, kAmple), 1536, 4, 2140, 2944, 1},
        {"host_one_byte_short", warp_input(5000, 1, 37'488'639, kAmple), 1024, 5, 2140, 2176, 1},
        // Two threads double every need: 80e6 admits 1536 for both. Host threads:
        // need = 2 x 1536000 x 4 + 25200640 = 37488640 -> 80e6 / that = 2.
        {"host_limited_two_threads", warp_input(5000, 2, 80'000'000, kAmple), 1536, 4, 2140, 2944,
         2},
        // V = 0.9 x 30e6 = 27e6 admits 1024 (22722560) but not 1536; ceil(5000/1024) = 5.
        // No shrink: A' = (27e6 - 4096000) / 4 = 5726000 >= 2140 x 2176 = 4656640.
        {"vram_limited_growth", warp_input(5000, 1, kAmple, 30'000'000), 1024, 5, 2140, 2176, 1},
        // V = trunc(0.9 x 34827378) = 31344640, exactly the 1536 need: it fits. Then
        // A' = (31344640 - 6144000) / 4 = 6300160 = 2140 x 2944, so the window is not shrunk.
        {"vram_exact_fit", warp_input(5000, 1, kAmple, 34'827'378), 1536, 4, 2140, 2944, 1},
        {"vram_one_byte_short", warp_input(5000, 1, kAmple, 34'827'377), 1024, 5, 2140, 2176, 1},
        // 8 threads, L = 512: P = 512000, Mo = 2048000, window 2140 x 1408 = 3013120 px.
        // Host: need = 2 x 512000 x 4 + 3013120 x 4 = 16148480; 48445445 / that = 3.
        {"host_reduces_threads", warp_input(600, 8, 48'445'445, kAmple), 512, 2, 2140, 1408, 3},
        // V = 15300000 < Mo x T = 16384000: A = 0, no shrink;
        // threads = max(1, 15300000 / (2048000 + 12052480)) = 1.
        {"vram_below_output_slices", warp_input(600, 8, kAmple, 17'000'000), 512, 2, 2140, 1408, 1},
        // V = 9e7: A = (9e7 - 16384000) / 8 = 9202000, A' = 2300500 < 3013120 -> shrink by
        // f = sqrt(2300500 / 3013120) = 0.87378...: 2140 f = 1869.89, 1408 f = 1230.28.
        // VRAM threads: 9e7 / (2048000 + 1869 x 1230 x 4 = 11243480) = 8 (unchanged);
        // host: need = 4096000 + 9195480 = 13291480; 4e7 / that = 3.
        {"vram_shrinks_window", warp_input(600, 8, 40'000'000, 100'000'000), 512, 2, 1869, 1230, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pf::WarpSizing s = pf::size_warp(c.in);
        EXPECT_EQ(s.chunk_rows, c.rows);
        EXPECT_EQ(s.chunk_count, c.count);
        EXPECT_EQ(s.window_width, c.win_w);
        EXPECT_EQ(s.window_height, c.win_h);
        EXPECT_EQ(s.threads, c.threads);
        EXPECT_EQ(s.chunk_pixels, static_cast<uint64_t>(c.rows) * 1000);
        EXPECT_EQ(s.slice_bytes, static_cast<uint64_t>(c.rows) * 4000);
    }
}

TEST(WarpSizing, vram_budget_is_nine_tenths_truncated) {
    // 0.9 x 1005 = 904.5 -> 904; 0.9 x 1e8 = 9e7.
    EXPECT_EQ(pf::size_warp(warp_input(600, 1, kAmple, 1005)).vram_budget, 904u);
    EXPECT_EQ(pf::size_warp(warp_input(600, 1, kAmple, 100'000'000)).vram_budget, 90'000'000u);
}

TEST(WarpSizing, unusable_scales_become_one) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double sx, sy, used_x, used_y;
        int win_w, win_h;
    };
    // Target 600 rows -> L = 512. Wwin = trunc(1500 sx + 640) capped at 100000,
    // Hwin = trunc(768 sy + 640) capped at 100000.
    const std::vector<Case> cases = {
        {1500.0, 1500.0, 1.0, 1.0, 2140, 1408},
        {nan, nan, 1.0, 1.0, 2140, 1408},
        {0.0, -3.0, 1.0, 1.0, 2140, 1408},             // the range is open at 0
        {1000.0, inf, 1.0, 1.0, 2140, 1408},           // and at 1000
        {2.0, 0.5, 2.0, 0.5, 3640, 1024},              // 3000 + 640; 384 + 640
        {0.25, 0.001, 0.25, 0.001, 1015, 640},         // 375 + 640; 0.768 + 640 truncates
        {999.0, 999.0, 999.0, 999.0, 100000, 100000},  // kept, window capped by the source
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("sx=" + std::to_string(c.sx) + " sy=" + std::to_string(c.sy));
        pf::WarpSizingInput in = warp_input(600, 1, kAmple, kAmple);
        in.scale_x = c.sx;
        in.scale_y = c.sy;
        const pf::WarpSizing s = pf::size_warp(in);
        EXPECT_EQ(s.scale_x, c.used_x);
        EXPECT_EQ(s.scale_y, c.used_y);
        EXPECT_EQ(s.window_width, c.win_w);
        EXPECT_EQ(s.window_height, c.win_h);
    }
}

// ---- CPU backend cap ---------------------------------------------------------

TEST(CapRowsPerThread, gives_each_thread_about_two_chunks) {
    struct Case {
        int chunk_rows, height, unit, threads, expected;
    };
    const std::vector<Case> cases = {
        {4608, 5000, 512, 8, 512},    // ceil(5000/16) = 313 -> 512
        {9984, 10000, 256, 4, 1280},  // ceil(10000/8) = 1250 -> 1280
        {10000, 10000, 256, 8, 768},  // 625 -> 768
        {10000, 10000, 1, 3, 1667},   // ceil(10000/6) = 1667, unit 1
        {1000, 1000, 100, 1, 500},    // one thread still gets two chunks
        {256, 10000, 256, 2, 256},    // already smaller than 2560: unchanged
        {256, 100, 256, 8, 256},      // ceil(100/16) = 7 -> at least one unit
        {512, 600, 512, 8, 512},      // 38 -> 512
    };
    for (const Case& c : cases)
        EXPECT_EQ(cap_rows_per_thread(c.chunk_rows, c.height, c.unit, c.threads), c.expected)
            << c.chunk_rows << " rows, height " << c.height << ", unit " << c.unit << ", "
            << c.threads << " threads";
}

}  // namespace

// ---- the to_memory guard ---------------------------------------------------------

TEST(OutputGuard, takes_seventy_or_eight_percent_of_available_memory) {
    struct Case {
        std::string name;
        std::int64_t required;
        uint64_t available;
        bool neighbourhood;
        std::string message;  // empty: accepted
    };
    const std::string tail = " MB is safely available for output allocation (pipeline mode: ";
    const std::string advice = "). Use iter_begin() to stream chunks instead.";
    const std::int64_t one_band = 10000LL * 10000 * 4;  // 381 MB
    const std::vector<Case> cases = {
        // 0.7 x 571428572 = 400000000.4, truncated: exactly enough.
        {"standard_equal_passes", one_band, 571'428'572, false, ""},
        {"standard_one_byte_short", one_band, 571'428'571, false,
         "MemoryError: raster requires 381 MB but only 381" + tail + "standard" + advice},
        // 0.08 x 5e9 = 4e8.
        {"neighbourhood_equal_passes", one_band, 5'000'000'000, true, ""},
        {"neighbourhood_one_byte_short", one_band, 4'999'999'999, true,
         "MemoryError: raster requires 381 MB but only 381" + tail + "focal/terrain/texture" +
             advice},
        // The standard share of the same memory is far larger.
        {"standard_share_of_neighbourhood_memory", one_band, 4'999'999'999, false, ""},
        {"eighteen_texture_bands", one_band * 18, 5'000'000'000, true,
         "MemoryError: raster requires 6866 MB but only 381" + tail + "focal/terrain/texture" +
             advice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message.empty()) {
            EXPECT_NO_THROW(pf::check_output_fits(c.required, c.available, c.neighbourhood));
            continue;
        }
        try {
            pf::check_output_fits(c.required, c.available, c.neighbourhood);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}
