#include "engine/gpu_worker.hpp"

static_assert(sizeof(void*) == 8, "the band table holds 64-bit device pointers");

namespace pf {

namespace {

constexpr std::uint64_t kArenaAlignment = 256;

std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
    return (value + step - 1) / step * step;
}

// Frees (or, for arena pieces, forgets) the common section's buffers; the
// stream and the pipeline sections are left alone.
void release_common_section(GpuWorker& worker) noexcept {
    if (!worker.host_buffers_in_arena) {
        device::host_free(worker.input_host);
        device::host_free(worker.output_host);
        device::host_free(worker.spans_host);
    }
    device::device_free(worker.band_table);
    worker.input_host = nullptr;
    worker.output_host = nullptr;
    worker.spans_host = nullptr;
    worker.band_table = nullptr;
    worker.output_device = nullptr;
    worker.spans_device = nullptr;
    worker.band_host.clear();
    worker.band_device.clear();
    worker.slice_bytes = 0;
    worker.slice_stride = 0;
    worker.band_count = 0;
    worker.span_rows = 0;
    worker.host_buffers_in_arena = false;
}

// Steps shared by both ways of building a worker, once input and output exist:
// the slice addresses, their device aliases and the device band table.
void link_band_slices(GpuWorker& worker) {
    auto* block = reinterpret_cast<unsigned char*>(worker.input_host);
    worker.band_host.resize(worker.band_count);
    worker.band_device.resize(worker.band_count);
    for (std::size_t i = 0; i < worker.band_count; ++i) {
        auto* slice = reinterpret_cast<float*>(block + i * worker.slice_stride);
        worker.band_host[i] = slice;
        worker.band_device[i] = static_cast<float*>(device::device_alias(slice));
    }
    worker.output_device = static_cast<float*>(device::device_alias(worker.output_host));
    const std::size_t table_bytes = worker.band_count * sizeof(float*);
    worker.band_table = static_cast<float**>(device::device_alloc(table_bytes));
    device::copy(worker.band_table, worker.band_device.data(), table_bytes);
}

}  // namespace

std::size_t band_slice_stride(std::size_t slice_bytes) {
    return static_cast<std::size_t>(round_up(slice_bytes, kBandSliceAlignment));
}

std::uint64_t worker_arena_bytes(std::size_t slice_bytes, std::size_t band_count,
                                 std::size_t span_rows) {
    const std::uint64_t input = std::uint64_t{band_slice_stride(slice_bytes)} * band_count;
    const std::uint64_t spans = std::uint64_t{span_rows} * kSpanRowBytes;
    return round_up(input, kArenaAlignment) + round_up(slice_bytes, kArenaAlignment) +
           round_up(spans, kArenaAlignment);
}

void bind_worker_to_arena(GpuWorker& worker, PinnedArena& arena, std::size_t slice_bytes,
                          std::size_t band_count, std::size_t span_rows) {
    release_common_section(worker);
    // Sizes and ownership are recorded first, so a failure part way leaves a
    // worker that release_worker cleans up correctly.
    worker.host_buffers_in_arena = true;
    worker.slice_bytes = slice_bytes;
    worker.slice_stride = band_slice_stride(slice_bytes);
    worker.band_count = band_count;
    worker.span_rows = span_rows;

    const std::size_t input_bytes = worker.slice_stride * band_count;
    worker.input_host = static_cast<float*>(arena.allocate(input_bytes, kArenaAlignment));
    device::clear(worker.input_host, input_bytes);
    worker.output_host = static_cast<float*>(arena.allocate(slice_bytes, kArenaAlignment));
    device::clear(worker.output_host, slice_bytes);
    link_band_slices(worker);
    if (span_rows > 0) {
        const std::size_t spans_bytes = span_rows * kSpanRowBytes;
        worker.spans_host = arena.allocate(spans_bytes, kArenaAlignment);
        device::clear(worker.spans_host, spans_bytes);
        worker.spans_device = device::device_alias(worker.spans_host);
    }
    if (worker.stream == nullptr) worker.stream = device::stream_create();
}

void allocate_worker(GpuWorker& worker, std::size_t slice_bytes, std::size_t band_count,
                     std::size_t span_rows) {
    release_common_section(worker);
    worker.slice_bytes = slice_bytes;
    worker.slice_stride = band_slice_stride(slice_bytes);
    worker.band_count = band_count;
    worker.span_rows = span_rows;

    const std::size_t input_bytes = worker.slice_stride * band_count;
    worker.input_host = static_cast<float*>(
        device::host_alloc(input_bytes, device::kHostMapped | device::kHostWriteCombined));
    device::clear(worker.input_host, input_bytes);
    // Every output pixel is written by the kernel, so the buffer is not cleared.
    worker.output_host = static_cast<float*>(device::host_alloc(slice_bytes, device::kHostMapped));
    link_band_slices(worker);
    if (span_rows > 0) {
        const std::size_t spans_bytes = span_rows * kSpanRowBytes;
        worker.spans_host = device::host_alloc(spans_bytes, device::kHostMapped);
        device::clear(worker.spans_host, spans_bytes);
        worker.spans_device = device::device_alias(worker.spans_host);
    }
    device::stream_destroy(worker.stream);
    worker.stream = nullptr;
    worker.stream = device::stream_create();
}

void release_worker(GpuWorker& worker) noexcept {
    // Pipeline sections go first, in the order warp, neighbourhood, zonal,
    // temporal; each pipeline adds its section's release here. Then the common
    // section, and the stream last.
    release_common_section(worker);
    device::stream_destroy(worker.stream);
    worker.stream = nullptr;
}

}  // namespace pf
