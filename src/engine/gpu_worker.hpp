#pragma once
// The buffers and stream one host worker thread uses for one chunk at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/device.hpp"
#include "engine/pinned_arena.hpp"

namespace pf {

// Bytes of one clip-mask row record (GpuSpanRow); one per chunk row.
constexpr std::size_t kSpanRowBytes = 8196;

// Band slices sit this far apart so every slice is 16-byte aligned for the
// evaluator's vector loads, whatever the slice size.
constexpr std::size_t kBandSliceAlignment = 16;

// Distance between consecutive band slices: `slice_bytes` rounded up to 16.
std::size_t band_slice_stride(std::size_t slice_bytes);

// Arena bytes one bind_worker_to_arena call consumes at most, padding included;
// the arena is sized from this.
std::uint64_t worker_arena_bytes(std::size_t slice_bytes, std::size_t band_count,
                                 std::size_t span_rows);

// A plain record: copying it copies pointers, and only release_worker frees.
// A default-constructed worker holds nothing.
struct GpuWorker {
    // Common section, used by every pipeline.
    float* input_host = nullptr;         // band_count slices, slice_stride apart (mapped)
    std::vector<float*> band_host;       // host address of each band slice
    std::vector<float*> band_device;     // device alias of each band slice
    float* output_host = nullptr;        // slice_bytes for the kernel's result (mapped)
    float* output_device = nullptr;      // device alias of output_host
    float** band_table = nullptr;        // device copy of band_device, the algebra kernel's bands
    void* spans_host = nullptr;          // span_rows GpuSpanRow records (mapped), or null
    void* spans_device = nullptr;        // device alias of spans_host
    device::Stream stream = nullptr;     // every copy and launch of this worker goes here

    // What the common section was made for.
    std::size_t slice_bytes = 0;
    std::size_t slice_stride = 0;
    std::size_t band_count = 0;
    std::size_t span_rows = 0;
    // True when the three host buffers are pieces of a PinnedArena: the arena
    // owns them and release_worker only forgets them.
    bool host_buffers_in_arena = false;
};

// Standard pipeline: carves the worker's host buffers out of `arena` (zeroed),
// builds the device band table and creates a stream if the worker has none.
// A common section the worker already holds is released first; the stream is kept.
void bind_worker_to_arena(GpuWorker& worker, PinnedArena& arena, std::size_t slice_bytes,
                          std::size_t band_count, std::size_t span_rows);

// Other pipelines: the same bundle with the worker's own page-locked
// allocations (input mapped + write-combined and zeroed, output and spans
// mapped; spans zeroed) and always a fresh stream. Whatever the worker's common
// section held before is released first.
void allocate_worker(GpuWorker& worker, std::size_t slice_bytes, std::size_t band_count,
                     std::size_t span_rows);

// Frees everything the worker holds and leaves it as freshly constructed;
// safe to call again.
void release_worker(GpuWorker& worker) noexcept;

}  // namespace pf
