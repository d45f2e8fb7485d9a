#pragma once
// The standard pipeline's page-locked memory: one mapped, write-combined region
// handed out by bump allocation and kept between runs, so kernels read inputs
// and write results in place without staging copies.
#include <cstdint>

namespace pf {

// Owns its region: not copyable, and frees it when destroyed.
struct PinnedArena {
    void* base = nullptr;        // start of the region; null when none is held
    std::uint64_t capacity = 0;  // region size in bytes
    std::uint64_t used = 0;      // bytes handed out since the last reset

    PinnedArena() = default;
    ~PinnedArena() { release(); }
    PinnedArena(const PinnedArena&) = delete;
    PinnedArena& operator=(const PinnedArena&) = delete;

    // Returns `length` bytes starting at `used` rounded up to a multiple of
    // `alignment` (callers pass 256; the region itself starts 256-aligned), or
    // null for length 0. A request reaching past the capacity throws
    // std::runtime_error naming the position it would reach, and leaves `used`
    // as it was.
    void* allocate(std::uint64_t length, std::uint64_t alignment);

    // Makes the region at least `bytes` long: a big enough region is kept as it
    // is (`used` untouched); otherwise it is freed and exactly `bytes` are
    // allocated (mapped + write-combined), with `used` back at 0.
    void reserve(std::uint64_t bytes);

    // Starts a new run: everything handed out before is considered free.
    void reset() noexcept { used = 0; }

    // Frees the region; safe to repeat.
    void release() noexcept;
};

// The one arena of the process, owned by the standard pipeline's cache.
PinnedArena& process_arena();

}  // namespace pf
