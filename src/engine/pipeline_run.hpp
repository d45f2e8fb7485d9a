#pragma once
// The set-up every row pipeline shares, in one place: one run at a time, the
// other pipelines' caches released, the host budget refreshed, the thread
// count, the chunk loop on the host threads with progress, and workers bound
// to the pinned arena.
#include <cstdint>
#include <functional>
#include <vector>

#include "common/cancel_token.hpp"
#include "engine/gpu_worker.hpp"
#include "engine/pipeline_caches.hpp"
#include "engine/run_lock.hpp"

namespace pf {

// Rows y0 .. y0 + rows - 1 of one chunk.
struct ChunkRows {
    int y0 = 0;
    int rows = 0;
};

// The rows of chunk `chunk` when rows first .. end - 1 are cut into chunks of
// `chunk_height` rows (the last one shorter), and how many chunks that makes.
ChunkRows rows_of_chunk(int chunk, int chunk_height, int first, int end);
int chunks_in(int first, int end, int chunk_height);
inline ChunkRows rows_of_chunk(int chunk, int chunk_height, int height) {
    return rows_of_chunk(chunk, chunk_height, 0, height);
}

class PipelineRun {
public:
    // Waits for (or refuses, see PipelineRunLock) the process's run slot, then
    // releases every other pipeline's cache and refreshes the host budget. The
    // run stops with RunCancelled once `cancel` is cancelled.
    PipelineRun(PipelineKind kind, bool verbose, const CancelToken& cancel);

    // Host threads the run may use (the OpenMP maximum, at least 1).
    int threads() const { return threads_; }

    // Runs step(chunk, thread) for every chunk on `threads` host threads,
    // dynamic schedule, reporting progress when verbose. The first failure (or
    // the cancellation) stops the other threads at their next chunk and is
    // rethrown here.
    void for_each_chunk(int chunk_count, int threads,
                        const std::function<void(int chunk, int thread)>& step);

private:
    PipelineRunLock lock_;
    bool verbose_;
    const CancelToken& cancel_;
    int threads_;
};

// `threads` workers with the given shape carved out of the process arena,
// which is grown to `arena_bytes` if needed and reset. The workers' band tables
// and streams go with them; the arena keeps its memory for the next run.
std::vector<GpuWorker> bind_arena_workers(int threads, const WorkerShape& shape,
                                          std::uint64_t arena_bytes);

}  // namespace pf
