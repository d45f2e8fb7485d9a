#pragma once
// Memory budgets and chunk sizing. Every pipeline streams a raster in strips of
// whole rows; before a run its driver turns the raster geometry and the memory
// that is free right now into a chunk height, a chunk count and a thread count.
// The sizing functions here are pure: the caller measures free host and device
// memory once and passes the figures in, so the rules can be tested on numbers.
//
// Arithmetic: byte counts and products are unsigned 64-bit with every int input
// widened first (negative inputs count as 0); budget fractions are taken in
// double precision and truncated; quotients are integer divisions.
#include <cstdint>

#include "common/os_memory.hpp"

namespace pf {

// 0.9 x `available_bytes`, in double precision, truncated. Split out of
// refresh_host_ram_budget so the rounding can be checked on fixed figures.
std::uint64_t host_budget_from_available(std::uint64_t available_bytes);

// Process-wide host memory budget; read by worker threads, so it is atomic.
std::uint64_t host_ram_budget();

// Recomputes host_ram_budget from available_host_memory(). Called at import and
// at the start of every run, never in between: budgets are fixed for a run.
void refresh_host_ram_budget();

// Host memory the runs going on now have reserved for their chunk buffers.
// Runs proceed side by side, each sizing its chunks from what the others left.
class HostReservation {
public:
    explicit HostReservation(std::uint64_t bytes);
    ~HostReservation();
    HostReservation(const HostReservation&) = delete;
    HostReservation& operator=(const HostReservation&) = delete;

private:
    std::uint64_t bytes_;
};

// host_ram_budget less every HostReservation alive now (never negative).
std::uint64_t host_memory_unreserved();

// Largest chunk height any sizing rule falls back to when a divisor is zero.
constexpr std::uint64_t kUnboundedRows = 2147483647;

// ---- warp pipeline -----------------------------------------------------------

struct WarpSizingInput {
    int source_width = 0;   // Ws
    int source_height = 0;  // Hs
    int block_width = 0;    // Bw
    int block_height = 0;   // Bh
    int target_width = 0;   // Wt
    int target_height = 0;  // Ht
    int band_count = 0;     // D
    int threads = 1;        // T
    // Source pixels per target pixel as measured around the target centre; a
    // value outside (0, 1000) or NaN means the measurement is unusable.
    double scale_x = 1.0;
    double scale_y = 1.0;
    std::uint64_t host_budget = 0;
    std::uint64_t free_vram = 0;
};

struct WarpSizing {
    int chunk_rows = 0;  // L target rows, a multiple of 512
    int chunk_count = 0;
    int window_width = 0;            // Wwin source columns read per chunk (after shrinking)
    int window_height = 0;           // Hwin source rows read per chunk (after shrinking)
    int threads = 0;                 // T after the VRAM and host reductions
    std::uint64_t vram_budget = 0;   // V = 0.9 x free VRAM
    std::uint64_t chunk_pixels = 0;  // P = L x Wt
    std::uint64_t slice_bytes = 0;   // P x 4
    double scale_x = 1.0;            // the scales actually used
    double scale_y = 1.0;
};

// Chunk height, source window and thread count for the warp pipeline. The
// "[Reproject] ..." line is printed by the pipeline, not here.
WarpSizing size_warp(const WarpSizingInput& in);

// ---- CPU backend -------------------------------------------------------------

// The CPU backend's cap on a chunk's band slice: host threads gain nothing from
// larger chunks, and every chunk in flight (a stream holds several) costs this
// much per band.
constexpr std::uint64_t kCpuMaxSliceBytes = std::uint64_t{16} << 20;


// The rules above are written for GPU memory and often give fewer chunks than
// threads. On the CPU backend the threads are the parallelism, so the chunk
// height is capped to give every thread about two chunks:
// min(chunk_rows, max(unit, ceil(height / 2T) rounded up to a multiple of unit)).
int cap_rows_per_thread(int chunk_rows, int height, int unit_rows, int threads);

// cap_rows_per_thread, then at most max_bytes of row_bytes rows (never below
// one unit, in whole units): the CPU backend's chunk height.
int cap_cpu_chunk_rows(int chunk_rows, int height, int unit_rows, int threads,
                       std::uint64_t row_bytes, std::uint64_t max_bytes);

}  // namespace pf
