/*
 * Runs an algebra program and an optional clip over a raster on its own grid. Chunk height and
 * worker memory are settled first; then each host thread reads a chunk into its worker's band
 * slices, launches the operators on them, waits for the stream and delivers the output slice.
 * Reader and operators are built once and shared by the threads, while each thread index has its
 * own worker.
 */
#include "pipelines/standard_pipeline.hpp"

#include <optional>

#include "algebra/pointwise_operators.hpp"
#include "engine/device.hpp"
#include "engine/memory_budget.hpp"
#include "engine/pipeline_run.hpp"
#include "io/raster_source.hpp"
#include "io/s3_location.hpp"

namespace pf {
namespace {

// Gathers the run's shape and the memory now free, and leaves the choice of chunk rows, worker
// shape and arena size to size_standard().
StandardSizing size_run(const PreparedRun& run, int threads) {
    StandardSizingInput in;
    in.width = run.source.width;
    in.height = run.window_rows();
    in.block_height = run.source.block_height;
    in.remote = is_s3_path(run.path);
    in.band_count = int(run.plan.algebra.band_list.size());
    in.threads = threads;
    // Without a clip the mask counts as zero bytes per row, so it takes no share of the budget.
    in.mask_row_bytes = run.plan.clip ? ClipOperator::kRowBytes : 0;
    in.mask_rows_per_launch = ClipOperator::kRowsPerLaunch;
    in.host_budget = host_ram_budget();
    in.free_vram = device::free_device_memory();
    if (device::active_backend() == device::Backend::cpu) in.max_slice_bytes = kCpuMaxSliceBytes;
    return size_standard(in);
}

}  // namespace

void run_engine_standard(const PreparedRun& run, const SinkList& sinks, bool verbose,
                         const CancelToken& cancel) {
    PipelineRun pipeline(PipelineKind::standard, verbose, cancel);
    const int threads = pipeline.threads();
    const StandardSizing size = size_run(run, threads);
    std::vector<GpuWorker> workers =
        bind_arena_workers(threads, size.worker_shape, size.arena_bytes);
    const std::unique_ptr<RasterSource> source = open_raster_source(
        run.path, run.source, run.plan.algebra.band_list, threads, cancel, run.plan.masked);
    const AlgebraOperator algebra(run.plan.algebra.program);
    const std::optional<ClipOperator> clip(
        run.plan.clip ? std::optional<ClipOperator>(std::in_place, *run.plan.clip, run.plan.masked)
                      : std::nullopt);
    const int width = run.source.width;

    // The count and the row spans below use the same range and chunk height, so they have to be
    // changed together.
    const int chunks = chunks_in(run.row_begin, run.end_row(), size.chunk_rows);
    pipeline.for_each_chunk(chunks, threads, [&](int chunk, int thread) {
        const GpuWorker& worker = workers[thread];
        const ChunkRows rows = rows_of_chunk(chunk, size.chunk_rows, run.row_begin, run.end_row());
        source->read_rows(thread, rows.y0, rows.rows, worker.band_host.data());
        algebra.launch(worker, std::uint64_t(width) * rows.rows);
        if (clip) clip->launch(worker, width, rows.y0, rows.rows);
        // Sinks read the output slice on the host, and the thread's next chunk reuses the same
        // slices, so the work must be complete before delivery.
        device::stream_synchronize(worker.stream.get());
        sinks.deliver(width, rows.rows, worker.output_host, rows.y0);
    });
}

}  // namespace pf
