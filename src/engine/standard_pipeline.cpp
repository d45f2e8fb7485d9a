/*
 * Evaluates a plan's algebra program over a raster in chunks of whole rows. run_engine_standard
 * takes the run lock, sizes the chunks from the host and device memory budgets, and gives each
 * host thread its own worker and its own dataset handles. One thread then carries a chunk through
 * reading, optional clip staging, the kernels, stream synchronisation and delivery. The lock has
 * to come first, because the arena and the caches are shared between runs.
 */
#include "engine/standard_pipeline.hpp"

#include <gdal_priv.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "algebra/algebra_kernels.hpp"
#include "algebra/clip_mask.hpp"
#include "engine/chunk_delivery.hpp"
#include "engine/device.hpp"
#include "engine/gpu_worker.hpp"
#include "engine/memory_budget.hpp"
#include "engine/parallel_chunks.hpp"
#include "engine/pinned_arena.hpp"
#include "engine/pipeline_caches.hpp"
#include "engine/run_lock.hpp"

namespace pf {
namespace {

// One thread's read handle on the source and its handles of the listed bands.
struct SourceReader {
    GdalDatasetPtr dataset;
    std::vector<GDALRasterBand*> bands;
    std::vector<float> interleaved;  // pixel-interleaved reads land here first
};

// The device copy of the algebra program, freed with the run.
struct DeviceProgram {
    // Stays null, with a count of 0, for an empty program.
    Instruction* instructions = nullptr;
    int count = 0;
    explicit DeviceProgram(const std::vector<Instruction>& program) : count(int(program.size())) {
        if (program.empty()) return;
        const std::size_t bytes = program.size() * sizeof(Instruction);
        instructions = static_cast<Instruction*>(device::device_alloc(bytes));
        device::copy(instructions, program.data(), bytes);
    }
    ~DeviceProgram() { device::device_free(instructions); }
    DeviceProgram(const DeviceProgram&) = delete;
    DeviceProgram& operator=(const DeviceProgram&) = delete;
};

// Workers bound to the arena; the arena keeps its memory for the next run,
// everything else a worker holds goes with the run.
struct BoundWorkers {
    std::vector<GpuWorker> workers;
    ~BoundWorkers() {
        for (GpuWorker& w : workers) release_worker(w);
    }
};

// Reads rows y0 .. y0 + rows - 1 of the listed bands into the worker's slices.
// A read GDAL refuses leaves zeros rather than the previous chunk's pixels.
void read_chunk(SourceReader& reader, const GpuWorker& worker, const std::vector<int>& band_map,
                bool pixel_interleaved, int width, int y0, int rows) {
    // The cast widens before the multiplication, so a large chunk's pixel count is not computed in
    // int.
    const std::size_t n = std::size_t(width) * rows;
    const int d = int(band_map.size());
    reader.dataset->AdviseRead(0, y0, width, rows, width, rows, GDT_Float32, d, nullptr, nullptr);
    if (pixel_interleaved) {
        reader.interleaved.resize(n * d);
        // Spacings are in bytes. With d = 3 and width = 100 they are 12 between pixels, 1200
        // between lines and 4 between bands, so band k of pixel j is float j * 3 + k, which the
        // loop below picks apart.
        const CPLErr err = reader.dataset->RasterIO(
            GF_Read, 0, y0, width, rows, reader.interleaved.data(), width, rows, GDT_Float32, d,
            const_cast<int*>(band_map.data()), GSpacing(d) * 4, GSpacing(width) * d * 4, 4, nullptr);
        if (err != CE_None) std::fill(reader.interleaved.begin(), reader.interleaved.end(), 0.0f);
        for (int k = 0; k < d; ++k) {
            float* slice = worker.band_host[k];
            const float* src = reader.interleaved.data() + k;
            for (std::size_t j = 0; j < n; ++j) slice[j] = src[j * d];
        }
        return;
    }
    // Band-separate files are read straight into the slices, and a band that fails is zeroed
    // without touching the others.
    for (int k = 0; k < d; ++k) {
        const CPLErr err = reader.bands[k]->RasterIO(GF_Read, 0, y0, width, rows, worker.band_host[k],
                                                     width, rows, GDT_Float32, 0, 0, nullptr);
        if (err != CE_None) std::memset(worker.band_host[k], 0, n * sizeof(float));
    }
}

// Copies the clip runs of the chunk's rows into the worker's span rows; rows
// no polygon touches keep a zero count.
void stage_clip_spans(const ClipSpans& spans, const GpuWorker& worker, int y0, int rows) {
    auto* rows_out = static_cast<GpuSpanRow*>(worker.spans_host);
    for (int r = 0; r < rows; ++r) {
        // Spans are keyed by raster row, the worker's rows by position in the chunk: row 2 of a
        // chunk with y0 = 512 looks up key 514.
        const auto found = spans.find(y0 + r);
        // The zero must be written each time, since the buffer may still hold the rows of this
        // worker's previous chunk.
        if (found == spans.end())
            rows_out[r].span_count = 0;
        else
            std::memcpy(&rows_out[r], &found->second, sizeof(GpuSpanRow));
    }
}

}  // namespace

void run_engine_standard(const std::string& path, ExecutionPlan& plan, bool verbose) {
    if (plan.has_reproject)
        throw std::runtime_error("run_engine_warp: reprojection is not available yet");

    // Declared first and so destroyed last: the workers, readers and device program are released
    // while the run slot is still held.
    const PipelineRunLock run_lock;
    GDALAllRegister();
    release_other_caches(PipelineKind::standard);
    // Refreshed after the release above, so that the budget can count whatever the other caches
    // gave back.
    refresh_host_ram_budget();
    const int threads = std::max(1, omp_get_max_threads());

    const DatasetInfo info = probe_dataset(path);
    const int width = info.width, height = info.height;
    const int band_count = int(plan.band_list.size());

    StandardSizingInput in;
    in.width = width;
    in.height = height;
    in.block_height = info.block_height;
    in.band_count = band_count;
    in.threads = threads;
    in.remote = false;
    in.clip = plan.has_clip;
    in.host_budget = host_ram_budget();
    in.free_vram = device::free_device_memory();
    const StandardSizing size = size_standard(in);

    PinnedArena& arena = process_arena();
    // The arena gets its full size and is reset before any worker is bound, because the workers'
    // slices are carved out of it.
    arena.reserve(size.arena_bytes);
    arena.reset();
    BoundWorkers bound;
    bound.workers.resize(threads);
    for (GpuWorker& w : bound.workers)
        bind_worker_to_arena(w, arena, size.slice_bytes, band_count,
                             plan.has_clip ? size.chunk_rows : 0);

    std::vector<int> band_map;
    // GDAL numbers bands from 1, the plan from 0: a band list of 0 and 2 becomes 1 and 3.
    for (std::int32_t b : plan.band_list) band_map.push_back(b + 1);
    // A GDAL dataset handle must not be used by two threads at once, so each thread opens its own.
    std::vector<SourceReader> readers(threads);
    for (SourceReader& r : readers) {
        r.dataset = open_read_only(path);
        if (!r.dataset) throw std::runtime_error("Open failed: " + path);
        for (int b : band_map) r.bands.push_back(r.dataset->GetRasterBand(b));
    }
    const DeviceProgram program(plan.program);

    ChunkProgress progress(verbose, size.chunk_count);
    progress.start();
    for_each_chunk_parallel(size.chunk_count, threads, [&](int chunk, int thread) {
        GpuWorker& worker = bound.workers[thread];
        // With height 1000 and chunk_rows 300, chunk 3 starts at row 900 and min() cuts it to 100
        // rows.
        const int y0 = chunk * size.chunk_rows;
        const int rows = std::min(size.chunk_rows, height - y0);
        const std::uint64_t n = std::uint64_t(width) * rows;
        read_chunk(readers[thread], worker, band_map, info.pixel_interleaved(), width, y0, rows);
        if (plan.has_clip) stage_clip_spans(plan.clip_spans, worker, y0, rows);
        // Both kernels go to the same stream, which keeps the mask behind the algebra whose output
        // it edits.
        launch_raster_algebra(program.instructions, program.count, worker.band_table,
                              worker.output_device, n, worker.stream);
        if (plan.has_clip)
            launch_apply_mask(worker.output_device, n, width,
                              static_cast<const GpuSpanRow*>(worker.spans_device), worker.stream);
        // The output is complete only once the stream has drained, and the thread's next chunk
        // reuses the same slices, so delivery sits between the two.
        device::stream_synchronize(worker.stream);
        deliver_chunk(plan, width, rows, worker.output_host, y0);
        progress.chunk_done();
    });
    progress.finish();
}

}  // namespace pf
