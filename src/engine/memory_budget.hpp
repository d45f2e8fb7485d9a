#pragma once
// Memory budgets and chunk sizing. Every run streams a raster in strips of
// whole rows; before it starts, the driver turns the plan's geometry and the
// memory that is free right now into a chunk height. The sizing functions here
// are pure: the caller measures free host and device memory once and passes the
// figures in, so the rules can be tested on numbers.
//
// Arithmetic: byte counts and products are unsigned 64-bit with every int input
// widened first (negative inputs count as 0); budget fractions are taken in
// double precision and truncated; quotients are integer divisions.
#include <cstdint>
#include <new>
#include <string>

#include "common/os_memory.hpp"

namespace pf {

// 0.9 x `available_bytes`, in double precision, truncated. Split out of
// refresh_host_ram_budget so the rounding can be checked on fixed figures.
std::uint64_t host_budget_from_available(std::uint64_t available_bytes);

// A refusal for want of memory, with its reason: a std::bad_alloc, which the
// Python module raises as MemoryError with this text.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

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

// Largest chunk height the sizing gives.
constexpr std::uint64_t kUnboundedRows = 2147483647;

// ---- a plan's chunks ---------------------------------------------------------

struct PlanSizingInput {
    int width = 0;                  // of the output grid
    int rows = 0;                   // output rows the run computes
    int unit_rows = 1;              // chunks are whole multiples of this
    int threads = 1;                // host threads of the run
    std::uint64_t row_bytes = 0;    // buffer bytes one output row costs, all stages
    int halo_rows = 0;              // rows its stages read around their output rows, all told
    bool remote = false;            // the source is read by ranged requests
    bool cpu = true;                // the CPU backend runs the kernels
    std::uint64_t host_budget = 0;  // host memory no other run holds
    std::uint64_t free_vram = 0;    // free device memory (CUDA backend)
};

// The CPU backend keeps a chunk's buffers within kCpuMaxChunkBytes, each band
// slice of a chunk without a halo within kCpuMaxSliceBytes, and the buffers of
// a chunk with a halo within kCpuHaloChunkBytes: host threads gain nothing
// from larger chunks, and every chunk in flight costs this much. A chunk with
// a halo is still kCpuHaloShare times its halo rows high (memory allowing),
// so that rows read twice stay a small share of the work.
constexpr std::uint64_t kCpuMaxChunkBytes = std::uint64_t{128} << 20;
constexpr std::uint64_t kCpuMaxSliceBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kCpuHaloChunkBytes = std::uint64_t{32} << 20;
constexpr std::uint64_t kCpuHaloShare = 4;

// Chunk height of a run: about two chunks in flight per thread within the
// budget (and 0.9 of free device memory on the GPU), in whole units. On the
// CPU, host threads are the parallelism: every thread gets about two chunks
// (a remote source excepted: fewer, larger requests read it faster) and a
// chunk stays within the CPU caps above. Never above `rows`, never below 1.
int size_plan_chunks(const PlanSizingInput& in);

// ---- a neighbourhood step's window -------------------------------------------

// Throws OutOfMemory "<window> needs <n> MB of host memory (<t> threads x <m>
// MB), more than the <b> MB budget; use a smaller window" when `threads` times
// `bytes_per_thread` exceeds `host_budget`. `bytes_per_thread` is what one
// thread holds for the window however short its chunks: the haloed input rows
// of one output row (mapped host memory on either backend) and, on the CPU
// backend, the kernel's own buffers. `window` names the step and its window,
// e.g. "focal radius 1000000".
void check_window_fits(const std::string& window, std::uint64_t bytes_per_thread, int threads,
                       std::uint64_t host_budget);

// a * b and a + b, or 2^64 - 1 where they overflow.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b);

}  // namespace pf
