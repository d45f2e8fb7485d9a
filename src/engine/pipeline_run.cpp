/*
 * Sets up a pipeline run, splits its rows into chunks and drives them with cancellation checks and
 * progress. bind_arena_workers supplies the workers for runs on the shared arena.
 */
#include "engine/pipeline_run.hpp"

#include <omp.h>

#include <algorithm>

#include "common/alignment.hpp"
#include "engine/chunk_progress.hpp"
#include "engine/memory_budget.hpp"
#include "engine/parallel_chunks.hpp"
#include "engine/pinned_arena.hpp"

namespace pf {

// With first 10, end 110 and height 40, chunk 2 starts at 90 and gets the last 20 rows.
ChunkRows rows_of_chunk(int chunk, int chunk_height, int first, int end) {
    ChunkRows rows;
    rows.y0 = first + chunk * chunk_height;
    rows.rows = std::min(chunk_height, end - rows.y0);
    return rows;
}

int chunks_in(int first, int end, int chunk_height) {
    return end > first ? int(ceil_div(std::uint64_t(end - first), std::uint64_t(chunk_height))) : 0;
}

PipelineRun::PipelineRun(PipelineKind kind, bool verbose, const CancelToken& cancel)
    : lock_(cancel),
      verbose_(verbose),
      cancel_(cancel),
      threads_(std::max(1, omp_get_max_threads())) {
    // Other caches go first, so memory they free can count in the refreshed budget.
    release_other_caches(kind);
    refresh_host_ram_budget();
}

void PipelineRun::for_each_chunk(int chunk_count, int threads,
                                 const std::function<void(int chunk, int thread)>& step) {
    ChunkProgress progress(verbose_, chunk_count);
    progress.start();
    for_each_chunk_parallel(chunk_count, threads, [&](int chunk, int thread) {
        cancel_.check_on_thread(thread);
        step(chunk, thread);
        progress.chunk_done();
    });
    // Not reached when a chunk throws, since the exception is rethrown above.
    progress.finish();
}

std::vector<GpuWorker> bind_arena_workers(int threads, const WorkerShape& shape,
                                          std::uint64_t arena_bytes) {
    PinnedArena& arena = process_arena();
    arena.reserve(arena_bytes);
    // reserve leaves `used` alone when it keeps the region, so the reset is needed; pieces from
    // earlier runs become invalid here.
    arena.reset();
    std::vector<GpuWorker> workers(static_cast<std::size_t>(std::max(threads, 0)));
    for (GpuWorker& worker : workers) bind_worker_to_arena(worker, arena, shape);
    return workers;
}

}  // namespace pf
