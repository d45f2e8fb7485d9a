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
#include "engine/gpu_worker.hpp"

namespace pf {

// 0.9 x `available_bytes`, in double precision, truncated. Split out of
// refresh_host_ram_budget so the rounding can be checked on fixed figures.
std::uint64_t host_budget_from_available(std::uint64_t available_bytes);

// Process-wide host memory budget; read by worker threads, so it is atomic.
std::uint64_t host_ram_budget();

// Recomputes host_ram_budget from available_host_memory(). Called at import and
// at the start of every run, never in between: budgets are fixed for a run.
void refresh_host_ram_budget();

// Largest chunk height any sizing rule falls back to when a divisor is zero.
constexpr std::uint64_t kUnboundedRows = 2147483647;

// ---- standard pipeline -------------------------------------------------------

struct StandardSizingInput {
    int width = 0;         // W
    int height = 0;        // Ht
    int block_height = 1;  // H, the source block (tile or strip) height
    int band_count = 0;    // D, bands the program reads
    int threads = 1;       // T
    bool remote = false;   // S3 source: reads are block fetches, no per-thread split
    // Bytes of the clip mask record a worker stages per chunk row; 0 when the
    // plan does not clip.
    std::uint64_t mask_row_bytes = 0;
    std::uint64_t host_budget = 0;  // host_ram_budget at the start of the run
    std::uint64_t free_vram = 0;    // free device memory at the start of the run
    int mask_rows_per_launch = 1;   // most mask rows a worker stages at a time
    // Largest band slice (W x rows x 4 bytes) a chunk may have; 0 for no cap.
    std::uint64_t max_slice_bytes = 0;
};

// The CPU backend's cap on a chunk's band slice: host threads gain nothing from
// larger chunks, and every chunk in flight (a stream holds several) costs this
// much per band.
constexpr std::uint64_t kCpuMaxSliceBytes = std::uint64_t{16} << 20;

struct StandardSizing {
    int chunk_rows = 0;  // L
    int chunk_count = 0;
    std::uint64_t slice_bytes = 0;   // M = W x L x 4, one band of one chunk
    std::uint64_t slice_stride = 0;  // M rounded up to 16 so every band slice stays 16-byte aligned
    WorkerShape worker_shape;        // what each worker holds
    std::uint64_t worker_bytes = 0;  // pinned bytes one worker carves from the arena
    std::uint64_t arena_bytes = 0;   // threads x worker_bytes
    int threads = 0;                 // T, never reduced here
};

// Chunk height, count and pinned arena size for the standard pipeline. Local
// files aim at about two chunks per thread; remote sources take the largest
// strip the budgets allow.
StandardSizing size_standard(const StandardSizingInput& in);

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

// ---- neighbourhood pipeline --------------------------------------------------

struct NeighbourhoodSizingInput {
    int width = 0;         // W
    int height = 0;        // Ht
    int block_height = 1;  // e
    int threads = 1;       // T
    int halo = 1;          // R, rows of context above and below each chunk
    int out_bands = 1;     // t, at least 1
    std::uint64_t host_budget = 0;
    std::uint64_t free_vram = 0;
};

struct NeighbourhoodSizing {
    int chunk_rows = 0;
    int chunk_count = 0;
    std::uint64_t input_band_bytes = 0;  // I = (rows + 2R) x W x 4, one haloed input band
    std::uint64_t chunk_pixels = 0;      // P = rows x W
    int threads = 0;                     // T after the VRAM reduction
};

// Chunk height and thread count for the neighbourhood pipeline. The search
// stops on the first candidate a budget rejects and keeps that candidate.
NeighbourhoodSizing size_neighbourhood(const NeighbourhoodSizingInput& in);

// ---- zonal pipeline ----------------------------------------------------------

struct ZonalSizingInput {
    int width = 0;         // W
    int height = 0;        // Ht
    int block_height = 1;  // c
    std::uint64_t host_budget = 0;
};

struct ZonalSizing {
    int chunk_rows = 0;
    int chunk_count = 0;
};

// Chunk height for the single-threaded zonal pipeline; host memory only.
ZonalSizing size_zonal(const ZonalSizingInput& in);

// ---- temporal pipeline -------------------------------------------------------

struct TemporalSizingInput {
    int scenes = 0;        // S
    int width = 0;         // W of the first scene
    int height = 0;        // Ht of the first scene
    int block_height = 1;  // m of the first scene
    std::uint64_t host_budget = 0;
    std::uint64_t free_vram = 0;
};

struct TemporalSizing {
    int chunk_rows = 0;  // never below one block
    int chunk_count = 0;
};

// Chunk height for the single-threaded temporal pipeline.
TemporalSizing size_temporal(const TemporalSizingInput& in);

// ---- CPU backend -------------------------------------------------------------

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
