/*
 * Runs a plan that reprojects its source, chunk by chunk on the output grid. Sizing comes first,
 * because the chunk height, thread count and source window it settles shape both the cached
 * workers and the warper. Each host thread then warps a chunk's bands into its worker's band
 * slices, launches the algebra and any clip on them, waits for the stream and delivers the output.
 * The workers stay in the pipeline cache, so a later run of the same shape can take them over.
 */
#include "pipelines/warp_pipeline.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "algebra/pointwise_operators.hpp"
#include "engine/device.hpp"
#include "engine/memory_budget.hpp"
#include "engine/pipeline_caches.hpp"
#include "engine/pipeline_run.hpp"
#include "pipelines/chunk_warper.hpp"

namespace pf {
namespace {

constexpr int kWarpRowUnit = 512;  // warp chunks are whole multiples of 512 target rows

// Sizes fixed for the whole run: width and height are those of the output grid, while chunk_count
// covers only the rows the run asks for.
struct Geometry {
    int width, height, bands, chunk_rows, chunk_count, threads;
    WarpWindowEstimate window;
};

Geometry size_run(const PreparedRun& run, int threads, bool verbose) {
    const DatasetInfo& grid = run.output_grid();
    Geometry g{};
    g.width = grid.width;
    g.height = grid.height;
    g.bands = int(run.plan.algebra.band_list.size());
    g.window = estimate_warp_window(run, threads, verbose);
    // The estimate has the last word on the thread count, so workers, warper and chunk loop all
    // use g.threads and not the number the pipeline offered.
    g.threads = g.window.threads;
    g.chunk_rows = g.window.chunk_rows;
    // The CPU backend has a further limit on the bytes of one band slice, at 4 bytes per pixel.
    if (device::active_backend() == device::Backend::cpu)
        g.chunk_rows = cap_cpu_chunk_rows(g.chunk_rows, run.window_rows(), kWarpRowUnit, g.threads,
                                          std::uint64_t(g.width) * 4, kCpuMaxSliceBytes);
    // A chunk is no taller than the run: a height of 512 for a 300-row run becomes 300. The floor
    // of 1 keeps the height usable as a divisor even when the run has no rows.
    g.chunk_rows = std::max(1, std::min(g.chunk_rows, std::max(run.window_rows(), 1)));
    // Counted after every adjustment of chunk_rows, since the chunk loop cuts its spans with the
    // final height.
    g.chunk_count = chunks_in(run.row_begin, run.end_row(), g.chunk_rows);
    return g;
}

// The warp's workers: the common section's band slices receive the warped
// bands, its output slice the chain's result. Reused while the run's shape and
// resampling are those they were made for.
PipelineCache& prepare_workers(const Geometry& g, bool clip, std::int32_t resampling) {
    PipelineCache& cache = pipeline_cache(PipelineKind::warp);
    const std::uint64_t slice_bytes = std::uint64_t(g.chunk_rows) * g.width * 4;
    // Whatever changes the size or use of the buffers belongs in this key; a value left out would
    // let a run take over workers made for a different shape.
    const std::vector<std::uint64_t> key = {slice_bytes,
                                            std::uint64_t(g.bands),
                                            std::uint64_t(g.threads),
                                            std::uint64_t(clip),
                                            std::uint64_t(g.window.width),
                                            std::uint64_t(g.window.height),
                                            std::uint64_t(g.chunk_rows) * g.width,
                                            std::uint64_t(resampling)};
    // An empty config means that no finished set of workers is recorded.
    if (!cache.config.empty() && cache.config == key) return cache;
    release_cache(PipelineKind::warp);
    WorkerShape shape;
    shape.slice_bytes = slice_bytes;
    shape.band_count = std::size_t(g.bands);
    if (clip) {
        // The mask needs room for one launch's rows at most, and for fewer when the chunk itself
        // is shorter.
        shape.mask_rows = std::min<std::size_t>(g.chunk_rows, ClipOperator::kRowsPerLaunch);
        shape.mask_row_bytes = ClipOperator::kRowBytes;
    }
    cache.workers.resize(std::size_t(g.threads));
    for (GpuWorker& worker : cache.workers) allocate_worker(worker, shape);
    // Recorded only after every worker is allocated, so an allocation that throws does not leave
    // this key on an incomplete set.
    cache.config = key;
    return cache;
}

}  // namespace

void run_engine_warp(const PreparedRun& run, const SinkList& sinks, bool verbose,
                     const CancelToken& cancel) {
    const ExecutionPlan& plan = run.plan;
    PipelineRun pipeline(PipelineKind::warp, verbose, cancel);
    const Geometry g = size_run(run, pipeline.threads(), verbose);
    // The reprojection is read without a check, so only plans that have one may come here.
    PipelineCache& cache = prepare_workers(g, bool(plan.clip), plan.reproject->params.resampling);
    ChunkWarper warper(run, g.threads, g.window.width, g.window.height, cancel);
    const AlgebraOperator algebra(plan.algebra.program);
    const std::optional<ClipOperator> clip(
        plan.clip ? std::optional<ClipOperator>(std::in_place, *plan.clip, plan.masked)
                  : std::nullopt);

    pipeline.for_each_chunk(g.chunk_count, g.threads, [&](int chunk, int thread) {
        const GpuWorker& worker = cache.workers[std::size_t(thread)];
        const ChunkRows rows = rows_of_chunk(chunk, g.chunk_rows, run.row_begin, run.end_row());
        // The warped bands land in the slices the algebra takes as input, so the warp has to come
        // first.
        warper.warp_rows(thread, rows.y0, rows.rows, worker.band_host.data(), worker.stream.get());
        algebra.launch(worker, std::uint64_t(g.width) * rows.rows);
        if (clip) clip->launch(worker, g.width, rows.y0, rows.rows);
        // Delivery reads the output on the host, and this thread's next chunk overwrites it, so
        // the stream must be finished here.
        device::stream_synchronize(worker.stream.get());
        sinks.deliver(g.width, rows.rows, worker.output_host, rows.y0);
    });
}

}  // namespace pf
