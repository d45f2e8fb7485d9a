#pragma once
// The buffers and stream one host worker thread uses for one chunk at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/device.hpp"
#include "engine/pinned_arena.hpp"

namespace pf {

// Band slices sit this far apart so every slice is 16-byte aligned for the
// evaluator's vector loads, whatever the slice size.
constexpr std::size_t kBandSliceAlignment = 16;

// Distance between consecutive band slices: `slice_bytes` rounded up to 16.
std::size_t band_slice_stride(std::size_t slice_bytes);

// What the common section of a worker holds: `band_count` input slices and one
// output slice of `slice_bytes` each, and `mask_rows` mask records of
// `mask_row_bytes` each (the clip's span rows; none when the plan has no clip).
struct WorkerShape {
    std::size_t slice_bytes = 0;
    std::size_t band_count = 0;
    std::size_t mask_rows = 0;
    std::size_t mask_row_bytes = 0;
};

// Arena bytes one bind_worker_to_arena call consumes at most, padding included;
// the arena is sized from this.
std::uint64_t worker_arena_bytes(const WorkerShape& shape);

// One worker thread's bundle. Move-only: what the worker allocated itself is
// owned by the Unique members and freed with the worker; pieces of a
// PinnedArena belong to the arena. A default-constructed worker holds nothing.
struct GpuWorker {
    // Common section, used by every pipeline.
    float* input_host = nullptr;      // band_count slices, slice_stride apart (mapped)
    std::vector<float*> band_host;    // host address of each band slice
    std::vector<float*> band_device;  // device alias of each band slice
    float* output_host = nullptr;     // slice_bytes for the kernel's result (mapped)
    float* output_device = nullptr;   // device alias of output_host
    float** band_table = nullptr;     // device copy of band_device, the algebra kernel's bands
    void* spans_host = nullptr;       // mask_rows mask records (mapped), or null
    void* spans_device = nullptr;     // device alias of spans_host
    device::UniqueStream stream;      // every copy and launch of this worker goes here

    // What the common section was made for.
    WorkerShape shape;
    std::size_t slice_stride = 0;
    // True when the three host buffers are pieces of a PinnedArena.
    bool host_buffers_in_arena = false;

    GpuWorker() = default;
    GpuWorker(GpuWorker&& other) noexcept { swap(other); }
    GpuWorker& operator=(GpuWorker&& other) noexcept {
        GpuWorker gone(std::move(other));
        swap(gone);
        return *this;
    }

    // Frees the common section (or forgets arena pieces); the stream stays.
    void release_common_section() noexcept;
    void swap(GpuWorker& other) noexcept;

private:
    friend void bind_worker_to_arena(GpuWorker&, PinnedArena&, const WorkerShape&);
    friend void allocate_worker(GpuWorker&, const WorkerShape&);
    device::UniquePinnedMemory owned_input_;
    device::UniquePinnedMemory owned_output_;
    device::UniquePinnedMemory owned_spans_;
    device::UniqueDeviceMemory owned_band_table_;
};

// Standard pipeline: carves the worker's host buffers out of `arena` (zeroed),
// builds the device band table and creates a stream if the worker has none.
// A common section the worker already holds is released first; the stream is kept.
void bind_worker_to_arena(GpuWorker& worker, PinnedArena& arena, const WorkerShape& shape);

// Other pipelines: the same bundle with the worker's own page-locked
// allocations (input mapped + write-combined and zeroed, output and spans
// mapped; spans zeroed) and always a fresh stream. Whatever the worker's common
// section held before is released first.
void allocate_worker(GpuWorker& worker, const WorkerShape& shape);

// Frees everything the worker holds and leaves it as freshly constructed;
// safe to call again.
void release_worker(GpuWorker& worker) noexcept;

}  // namespace pf
