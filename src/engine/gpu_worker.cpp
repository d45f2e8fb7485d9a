/*
 * Builds, moves and empties the bundle of buffers one host thread works with. bind_worker_to_arena
 * and allocate_worker both release the old common section, record the shape, set up input and
 * output, let link_band_slices derive the device addresses from them, then add mask records if the
 * shape has them. They differ in who owns the host buffers: the arena, or the worker's own
 * members. The band table belongs to the worker either way. worker_arena_bytes repeats the size
 * arithmetic of the arena path, so the two must change together.
 */
#include "engine/gpu_worker.hpp"

#include <utility>

#include "common/alignment.hpp"

static_assert(sizeof(void*) == 8, "the band table holds 64-bit device pointers");

namespace pf {
namespace {

// Steps shared by both ways of building a worker, once input and output exist:
// the slice addresses, their device aliases and the device band table.
void link_band_slices(GpuWorker& worker, device::UniqueDeviceMemory& table_owner) {
    // The stride counts bytes, so addresses are stepped on a byte pointer; on a float pointer each
    // step would be four times too long.
    auto* block = reinterpret_cast<unsigned char*>(worker.input_host);
    const std::size_t bands = worker.shape.band_count;
    worker.band_host.resize(bands);
    worker.band_device.resize(bands);
    for (std::size_t i = 0; i < bands; ++i) {
        auto* slice = reinterpret_cast<float*>(block + i * worker.slice_stride);
        worker.band_host[i] = slice;
        worker.band_device[i] = static_cast<float*>(device::device_alias(slice));
    }
    worker.output_device = static_cast<float*>(device::device_alias(worker.output_host));
    const std::size_t table_bytes = bands * sizeof(float*);
    table_owner = device::make_device_memory(table_bytes);
    worker.band_table = static_cast<float**>(table_owner.get());
    // Copied only after the loop has filled band_device: the table holds the addresses the device
    // uses, not the host ones.
    device::copy(worker.band_table, worker.band_device.data(), table_bytes);
}

std::size_t mask_bytes(const WorkerShape& shape) { return shape.mask_rows * shape.mask_row_bytes; }

}  // namespace

std::size_t band_slice_stride(std::size_t slice_bytes) {
    return static_cast<std::size_t>(round_up(slice_bytes, kBandSliceAlignment));
}

// Each piece is rounded up on its own because the next one starts on a kDeviceAlignment boundary.
// With an alignment of 256, three bands of 1000 bytes and no masks, the stride is 1008, the
// input's 3024 becomes 3072 and the output's 1000 becomes 1024: 4096 in all.
std::uint64_t worker_arena_bytes(const WorkerShape& shape) {
    const std::uint64_t input =
        std::uint64_t{band_slice_stride(shape.slice_bytes)} * shape.band_count;
    return round_up(input, kDeviceAlignment) + round_up(shape.slice_bytes, kDeviceAlignment) +
           round_up(mask_bytes(shape), kDeviceAlignment);
}

// Arena pieces have no owner here, so for them the host buffer resets do nothing and only the
// pointers are dropped.
void GpuWorker::release_common_section() noexcept {
    owned_input_.reset();
    owned_output_.reset();
    owned_spans_.reset();
    owned_band_table_.reset();
    input_host = nullptr;
    output_host = nullptr;
    spans_host = nullptr;
    band_table = nullptr;
    output_device = nullptr;
    spans_device = nullptr;
    band_host.clear();
    band_device.clear();
    shape = WorkerShape{};
    slice_stride = 0;
    host_buffers_in_arena = false;
}

// Both move operations are built on this, so a new field must be added here too; a pointer swapped
// without its owner could outlive its memory.
void GpuWorker::swap(GpuWorker& other) noexcept {
    using std::swap;
    swap(input_host, other.input_host);
    swap(band_host, other.band_host);
    swap(band_device, other.band_device);
    swap(output_host, other.output_host);
    swap(output_device, other.output_device);
    swap(band_table, other.band_table);
    swap(spans_host, other.spans_host);
    swap(spans_device, other.spans_device);
    swap(stream, other.stream);
    swap(shape, other.shape);
    swap(slice_stride, other.slice_stride);
    swap(host_buffers_in_arena, other.host_buffers_in_arena);
    swap(owned_input_, other.owned_input_);
    swap(owned_output_, other.owned_output_);
    swap(owned_spans_, other.owned_spans_);
    swap(owned_band_table_, other.owned_band_table_);
}

// `shape` must not refer to worker.shape, which the release resets before `shape` is read.
void bind_worker_to_arena(GpuWorker& worker, PinnedArena& arena, const WorkerShape& shape) {
    worker.release_common_section();
    // Sizes and ownership are recorded first, so a failure part way leaves a
    // worker that releases correctly.
    worker.host_buffers_in_arena = true;
    worker.shape = shape;
    worker.slice_stride = band_slice_stride(shape.slice_bytes);

    const std::size_t input_bytes = worker.slice_stride * shape.band_count;
    worker.input_host = static_cast<float*>(arena.allocate(input_bytes, kDeviceAlignment));
    device::clear(worker.input_host, input_bytes);
    worker.output_host = static_cast<float*>(arena.allocate(shape.slice_bytes, kDeviceAlignment));
    device::clear(worker.output_host, shape.slice_bytes);
    link_band_slices(worker, worker.owned_band_table_);
    if (const std::size_t bytes = mask_bytes(shape); bytes > 0) {
        worker.spans_host = arena.allocate(bytes, kDeviceAlignment);
        device::clear(worker.spans_host, bytes);
        worker.spans_device = device::device_alias(worker.spans_host);
    }
    if (!worker.stream) worker.stream = device::make_stream();
}

void allocate_worker(GpuWorker& worker, const WorkerShape& shape) {
    worker.release_common_section();
    worker.shape = shape;
    worker.slice_stride = band_slice_stride(shape.slice_bytes);

    const std::size_t input_bytes = worker.slice_stride * shape.band_count;
    // Write-combined memory is quick to fill in order but slow for the CPU to read back.
    worker.owned_input_ =
        device::make_pinned_memory(input_bytes, device::kHostMapped | device::kHostWriteCombined);
    worker.input_host = static_cast<float*>(worker.owned_input_.get());
    device::clear(worker.input_host, input_bytes);
    // Every output pixel is written by the kernel, so the buffer is not cleared.
    worker.owned_output_ = device::make_pinned_memory(shape.slice_bytes, device::kHostMapped);
    worker.output_host = static_cast<float*>(worker.owned_output_.get());
    link_band_slices(worker, worker.owned_band_table_);
    if (const std::size_t bytes = mask_bytes(shape); bytes > 0) {
        worker.owned_spans_ = device::make_pinned_memory(bytes, device::kHostMapped);
        worker.spans_host = worker.owned_spans_.get();
        device::clear(worker.spans_host, bytes);
        worker.spans_device = device::device_alias(worker.spans_host);
    }
    // The old stream is dropped before the new one is made, so a throw from make_stream leaves the
    // worker with none.
    worker.stream.reset();
    worker.stream = device::make_stream();
}

void release_worker(GpuWorker& worker) noexcept {
    // Pipeline sections go first (each pipeline adds its section's release
    // here), then the common section, and the stream last.
    worker.release_common_section();
    worker.stream.reset();
}

}  // namespace pf
