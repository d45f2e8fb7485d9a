/*
 * Reduces a stack of scenes to one band, pixel by pixel over time. For each chunk a host thread
 * reads every scene in turn and runs that scene's algebra, so all the results are in memory
 * together; one temporal launch then combines them through a table of their addresses. Workers and
 * buffers sit in the pipeline cache and are found by index, so the layout made during set-up must
 * match the arithmetic in the chunk loop. The stack must hold at least one scene, as the first
 * supplies the output grid.
 */
#include "pipelines/temporal_pipeline.hpp"

#include <algorithm>
#include <memory>
#include <numeric>

#include "algebra/pointwise_operators.hpp"
#include "engine/device.hpp"
#include "engine/memory_budget.hpp"
#include "engine/pipeline_caches.hpp"
#include "engine/pipeline_run.hpp"
#include "pipelines/chunk_warper.hpp"
#include "temporal/temporal_kernels.hpp"
#include "temporal/temporal_math.hpp"

namespace pf {
namespace {

// Every scene of a chunk is held at once: their buffers together stay within this.
constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{64} << 20;

// One scene's rows: its source (or warped source) and its algebra.
struct SceneReader {
    std::unique_ptr<ChunkSource> source;
    std::unique_ptr<AlgebraOperator> algebra;
};

}  // namespace

void run_engine_temporal(const std::vector<PreparedRun>& scenes, const TemporalParams& params,
                         const SinkList& sinks, bool verbose, const CancelToken& cancel) {
    const int S = int(scenes.size());
    const DatasetInfo& grid = scenes.front().output_grid();
    const int W = grid.width, H = grid.height;
    PipelineRun pipeline(PipelineKind::temporal, verbose, cancel);
    const int threads = pipeline.threads();

    // Each scene costs one float per input band plus one for its algebra result. Two scenes of
    // three bands each give 4 + 2 * 4 * (3 + 1) = 36 bytes per pixel.
    std::uint64_t pixel_bytes = 4;  // the result
    for (const PreparedRun& scene : scenes)
        pixel_bytes += 4 * (scene.plan.algebra.band_list.size() + 1);
    // At 36 bytes per pixel and W = 10000, 64 MiB allows 186 rows. The inner max avoids a division
    // by zero on an empty grid, and the outer one keeps at least one row when a single row exceeds
    // the limit.
    int rows = int(std::max<std::uint64_t>(1, kMaxChunkBytes / (pixel_bytes * std::max(W, 1))));
    rows = std::max(1, std::min({rows, H, cap_rows_per_thread(rows, H, 1, threads)}));
    const int chunks = chunks_in(0, H, rows);

    // Workers: one per scene per thread; buffers: per thread the result and the
    // table of the scenes' result slices, then the centred time values.
    PipelineCache& cache = pipeline_cache(PipelineKind::temporal);
    // Workers and buffers are appended below and looked up by position, so the cache has to start
    // empty.
    release_cache(PipelineKind::temporal);
    for (int t = 0; t < threads; ++t) {
        for (const PreparedRun& scene : scenes) {
            cache.workers.emplace_back();
            allocate_worker(
                cache.workers.back(),
                WorkerShape{std::size_t(rows) * W * 4, scene.plan.algebra.band_list.size(), 0, 0});
        }
        // Thread t's result is buffer 2 * t and its table buffer 2 * t + 1; the centred times come
        // after those of every thread.
        cache.buffers.push_back(
            device::make_pinned_memory(std::size_t(rows) * W * 4, device::kHostMapped));
        cache.buffers.push_back(
            device::make_pinned_memory(S * sizeof(float*), device::kHostMapped));
        auto** table = static_cast<float**>(cache.buffers.back().get());
        // Scene s on thread t uses worker t * S + s: with three scenes, scene 2 on thread 1 is
        // worker 5. The table holds device addresses because the kernel follows them, and it is
        // filled only once since the workers keep their output slices for the whole run.
        for (int s = 0; s < S; ++s) table[s] = cache.workers[std::size_t(t) * S + s].output_device;
    }
    const double mean_x =
        std::accumulate(params.time_values.begin(), params.time_values.end(), 0.0) / S;
    double sxx = 0;
    cache.buffers.push_back(device::make_pinned_memory(S * sizeof(double), device::kHostMapped));
    auto* centred = static_cast<double*>(cache.buffers.back().get());
    // Times 2000, 2001 and 2002 have mean 2001, so they become -1, 0 and 1, and sxx is 2. Both are
    // the same for every pixel and are computed once for all launches.
    for (int s = 0; s < S; ++s) {
        centred[s] = params.time_values[std::size_t(s)] - mean_x;
        sxx += centred[s] * centred[s];
    }
    const auto* centred_device = static_cast<const double*>(device::device_alias(centred));

    std::vector<SceneReader> readers(static_cast<std::size_t>(S));
    for (int s = 0; s < S; ++s) {
        const PreparedRun& scene = scenes[std::size_t(s)];
        SceneReader& reader = readers[std::size_t(s)];
        reader.source = make_grid_source(scene, threads, false, cancel);
        reader.algebra = std::make_unique<AlgebraOperator>(scene.plan.algebra.program);
    }

    pipeline.for_each_chunk(chunks, threads, [&](int chunk, int thread) {
        const ChunkRows span = rows_of_chunk(chunk, rows, H);
        const std::uint64_t n = std::uint64_t(W) * span.rows;
        for (int s = 0; s < S; ++s) {
            const GpuWorker& worker = cache.workers[std::size_t(thread) * S + s];
            readers[std::size_t(s)].source->read_rows(thread, span.y0, span.rows,
                                                      worker.band_host.data());
            readers[std::size_t(s)].algebra->launch(worker, n);
            // Each scene's worker has its own stream, and the reduction runs on the first scene's.
            // That stream does not wait for the others, so every scene must be finished here
            // before its result is read.
            device::stream_synchronize(worker.stream.get());
        }
        const GpuWorker& first = cache.workers[std::size_t(thread) * S];
        auto* output = static_cast<float*>(cache.buffers[2 * std::size_t(thread)].get());
        const auto* table = static_cast<const float* const*>(
            device::device_alias(cache.buffers[2 * std::size_t(thread) + 1].get()));
        // The pixel count n comes from this chunk's rows, which may be fewer than the buffers
        // hold. The first scene's masked setting decides for the whole stack whether missing
        // values are skipped.
        launch_temporal(table, static_cast<float*>(device::device_alias(output)), n, S,
                        params.op | (scenes.front().plan.masked ? kTemporalSkipMissing : 0),
                        params.t0, params.t1, centred_device, sxx, first.stream.get());
        device::stream_synchronize(first.stream.get());
        sinks.deliver(W, span.rows, output, span.y0);
    });
}

}  // namespace pf
