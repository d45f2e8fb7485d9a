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
#include <new>
#include <string>
#include <vector>

namespace {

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

// ---- a plan's chunks ---------------------------------------------------------

TEST(PlanChunks, two_chunks_a_thread_within_budgets_and_caps) {
    constexpr uint64_t MiB = uint64_t{1} << 20;
    struct Case {
        const char* name;
        pf::PlanSizingInput in;
        int expected;
    };
    // NDVI of 8192 wide: 3 slices of 32 KiB a row.
    pf::PlanSizingInput ndvi{8192, 8192, 512, 2, 3 * 32768, 0, false, true, kAmple, 0};
    pf::PlanSizingInput focal = ndvi;  // the same rows with a halo
    focal.halo_rows = 2;
    pf::PlanSizingInput wide_halo = focal;  // a radius-500 window
    wide_halo.halo_rows = 1000;
    pf::PlanSizingInput wide_halo_tight = wide_halo;  // 100 MiB / (2 x 2 x 96 KiB) = 266
    wide_halo_tight.host_budget = 100 * MiB;
    pf::PlanSizingInput remote = ndvi;
    remote.remote = true;
    pf::PlanSizingInput tight = ndvi;  // 2 threads x 2 chunks x 96 KiB x rows <= 100 MiB
    tight.host_budget = 100 * MiB;
    pf::PlanSizingInput gpu = ndvi;  // 0.9 x 2000 MiB / (2 x 2 x 96 KiB) = 4800 -> 4608
    gpu.cpu = false;
    gpu.free_vram = 2000 * MiB;
    pf::PlanSizingInput short_window = ndvi;
    short_window.rows = 300;
    pf::PlanSizingInput odd_unit = ndvi;  // 16 MiB / 32 KiB = 512 -> 500
    odd_unit.unit_rows = 100;
    const std::vector<Case> cases = {
        {"slice cap: 16 MiB / 32 KiB", ndvi, 512},
        {"halo: 32 MiB / 96 KiB = 341 -> one unit", focal, 512},
        {"halo of 1000 rows: 4 x 1000 -> 4096, then 8192 / 4 = 2048", wide_halo, 2048},
        {"a halo's floor stays within the budget: one unit", wide_halo_tight, 512},
        {"remote: no per-thread cap, the slice cap still", remote, 512},
        {"host budget: 100 MiB / 384 KiB = 266 -> one unit", tight, 512},
        {"GPU: the device budget alone", gpu, 4608},
        {"never more rows than the window", short_window, 300},
        {"whole units", odd_unit, 500},
    };
    for (const Case& c : cases) EXPECT_EQ(pf::size_plan_chunks(c.in), c.expected) << c.name;
    pf::PlanSizingInput per_thread = focal;  // 10000 rows, 4 threads: ceil(10000 / 8) = 1250
    per_thread.rows = 10000;
    per_thread.threads = 4;
    per_thread.unit_rows = 256;
    per_thread.row_bytes = 16384;  // 32 MiB / 16 KiB = 2048: the thread cap binds, 1280
    EXPECT_EQ(pf::size_plan_chunks(per_thread), 1280);
    pf::PlanSizingInput ample_gpu = per_thread;
    ample_gpu.cpu = false;
    ample_gpu.free_vram = kAmple;
    EXPECT_EQ(pf::size_plan_chunks(ample_gpu), 10000);  // no CPU caps: the whole window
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

// A neighbourhood step's window is weighed before anything is allocated: the
// threads' least holding against the budget, in saturating arithmetic so an
// absurd window cannot wrap around to a small figure.
TEST(WindowBudget, windows_beyond_the_host_budget_are_refused_naming_them) {
    const std::uint64_t MiB = std::uint64_t{1} << 20;
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::string window;
        std::uint64_t per_thread;
        int threads;
        std::uint64_t budget;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"exactly_the_budget", "focal radius 5", 100 * MiB, 2, 200 * MiB, ""},
        {"one_byte_over", "focal radius 5", 100 * MiB, 2, 200 * MiB - 1,
         "focal radius 5 needs 200 MB of host memory (2 threads x 100 MB), more than the 200 MB "
         "budget; use a smaller window"},
        {"threads_multiply", "texture window 4001", 3 * MiB + 1, 8, 20 * MiB,
         "texture window 4001 needs 25 MB of host memory (8 threads x 4 MB), more than the 20 MB "
         "budget; use a smaller window"},
        {"no_thread_counts_as_one", "terrain 3 x 3 window", 10 * MiB, 0, 10 * MiB, ""},
        {"product_saturates", "focal radius 1000000", huge / 2 + 1, 4, huge - 1,
         "focal radius 1000000 needs 17592186044416 MB of host memory (4 threads x "
         "8796093022208 MB), more than the 17592186044416 MB budget; use a smaller window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            pf::check_window_fits(c.window, c.per_thread, c.threads, c.budget);
            EXPECT_EQ(c.message, "") << "accepted";
        } catch (const std::bad_alloc& error) {  // MemoryError in Python
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_EQ(pf::saturating_product(huge / 3, 4), huge);
    EXPECT_EQ(pf::saturating_product(std::uint64_t{1} << 31, std::uint64_t{1} << 31),
              std::uint64_t{1} << 62);
    EXPECT_EQ(pf::saturating_sum(huge - 1, 2), huge);
    EXPECT_EQ(pf::saturating_sum(huge - 2, 1), huge - 1);
}
