/*
 * Runs a chain of stages over boxes of rows, cut into chunks that several host threads read
 * through the last stage, and hands each finished chunk to a sink with its delivered bands packed
 * as consecutive planes. The chunk height follows from the chain's bytes per row, its halo and the
 * free memory. The run context, with one stream per thread and the callback that measures a band's
 * range, has to be filled before the last stage starts, because a stage may ask for that range
 * while it prepares. Threads share the stages but write into buffers of their own.
 */
#include "pipelines/plan_run.hpp"

#include <omp.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "engine/chunk_progress.hpp"
#include "engine/memory_budget.hpp"
#include "engine/parallel_chunks.hpp"

namespace pf {
namespace {

// Rows the steps up to `stage` read around their output rows, all told.
int halo_rows(const Stage& stage) {
    // Halos add up along the chain, since each step widens what the one before must produce: a
    // texture window of 7 (halo 4) after a focal radius of 5 needs 9 extra rows on each side.
    int rows = 0;
    for (const Stage* s = &stage; s; s = s->input()) rows += s->halo();
    return rows;
}

// Bytes one output row of `stage` costs: its stages' buffers and the planes
// it is delivered into.
std::uint64_t bytes_per_row(const Stage& stage, int bands) {
    return stage.row_bytes() + std::uint64_t(stage.grid_out().width) * sizeof(float) * bands;
}

int chunk_rows_of(const Stage& stage, int bands, int rows, int threads) {
    PlanSizingInput in;
    in.width = stage.grid_out().width;
    in.rows = rows;
    in.unit_rows = stage.row_unit();
    in.threads = threads;
    in.row_bytes = bytes_per_row(stage, bands);
    in.halo_rows = halo_rows(stage);
    in.remote = stage.remote();
    in.cpu = device::active_backend() == device::Backend::cpu;
    in.host_budget = host_memory_unreserved();
    in.free_vram = in.cpu ? 0 : device::free_device_memory();
    return size_plan_chunks(in);
}

// The chunks (first row, rows) of rows first .. end - 1, `chunk_rows` high.
// When that is whole units (source blocks), the cuts fall on multiples of it
// down the grid, so two chunks never share a block row however the rows start.
std::vector<std::pair<int, int>> row_chunks(int first, int end, int chunk_rows, int unit) {
    // With 512-row chunks and 256-row units, rows 300 to 1199 become (300, 212), (512, 512) and
    // (1024, 176). A chunk height that isn't whole units just steps on from `first`. The height
    // must be positive, as zero would count as aligned and divide by zero.
    const bool aligned = chunk_rows % std::max(unit, 1) == 0;
    std::vector<std::pair<int, int>> chunks;
    for (int y0 = first; y0 < end;) {
        const int next =
            std::min(end, aligned ? (y0 / chunk_rows + 1) * chunk_rows : y0 + chunk_rows);
        chunks.emplace_back(y0, next - y0);
        y0 = next;
    }
    return chunks;
}

// Calls step(chunk, thread) for every chunk of `chunks` on `threads` host threads.
template <class Step>
void for_each_box_chunk(const std::vector<GridBox>& chunks, int threads, ChunkProgress& progress,
                        const CancelToken& cancel, const Step& step) {
    progress.start();
    for_each_chunk_parallel(
        int(chunks.size()), threads,
        [&](int chunk, int thread) {
            cancel.check_on_thread(thread);
            step(chunks[std::size_t(chunk)], thread);
            progress.chunk_done();
        },
        // The calling thread, out of chunks, still polls for Ctrl-C; the
        // others' kernels then stop within their next check.
        [&] { cancel.stop_requested(0); });
    // The idle poll above ignores its answer, so this check is what ends a run cancelled during
    // its last chunks, before progress is reported as finished.
    cancel.check();
    progress.finish();
}

// The planes one thread's chunks are delivered in.
struct DeliveryPlanes {
    // Both are indexed by thread; a slice list has an entry per band of the last stage, null where
    // the band isn't delivered.
    std::vector<ThreadBuffer> buffers;
    std::vector<std::vector<float*>> slices;
};

}  // namespace

bool StagePlan::has_halo() const { return halo_rows(*last) > 0; }

std::vector<std::string> StagePlan::band_names() const {
    const std::vector<std::string> all = last->band_names();
    std::vector<std::string> names;
    // An unnamed band is numbered by its place among all bands, not among the delivered ones: if
    // only the third is delivered, it is "B3".
    for (std::size_t b = 0; b < delivered.size(); ++b)
        if (delivered[b]) names.push_back(b < all.size() ? all[b] : "B" + std::to_string(b + 1));
    return names;
}

int StagePlan::bands() const { return int(std::count(delivered.begin(), delivered.end(), true)); }

int plan_chunk_rows(const StagePlan& plan, int rows, int threads) {
    return chunk_rows_of(*plan.last, plan.bands(), rows, threads);
}

void run_plan(StagePlan& plan, const SinkList& sinks, bool verbose, const CancelToken& cancel,
              int row_begin, int row_end) {
    const DatasetInfo& grid = plan.grid();
    // A negative `row_end` means the grid's last row. An empty range leaves no box, so the stages
    // start but nothing is delivered.
    if (row_end < 0) row_end = grid.height;
    std::vector<GridBox> rows;
    if (row_end > row_begin) rows.push_back(GridBox{0, row_begin, grid.width, row_end - row_begin});
    run_plan(
        plan, rows,
        [&sinks](int, int width, int n, const float* data, int y0) {
            sinks.deliver(width, n, data, y0);
        },
        verbose, cancel);
}

void run_plan(StagePlan& plan, const std::vector<GridBox>& boxes, const BoxSink& sink, bool verbose,
              const CancelToken& cancel) {
    refresh_host_ram_budget();
    Stage& last = *plan.last;
    const int full_width = last.grid_out().width;

    RunContext context;
    context.threads = std::max(1, omp_get_max_threads());
    context.cancel = &cancel;
    context.verbose = verbose;
    // A thread's index picks its stream, so one synchronise per chunk waits for all the work that
    // chunk queued.
    for (int t = 0; t < context.threads; ++t) context.streams.push_back(device::make_stream());
    const int threads = context.threads;

    // A texture step's range: one pass over its input band before the run.
    context.value_range = [&](Stage& stage, int band) {
        std::vector<bool> one(std::size_t(stage.bands_out()), false);
        one[std::size_t(band)] = true;
        const int height = stage.grid_out().height, w = stage.grid_out().width;
        const int rows = chunk_rows_of(stage, 1, height, threads);
        std::vector<ThreadBuffer> buffers(static_cast<std::size_t>(threads));
        std::vector<std::vector<float*>> slices(std::size_t(threads),
                                                std::vector<float*>(one.size(), nullptr));
        std::mutex mutex;
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        ChunkProgress quiet(false, 0);
        std::vector<GridBox> chunks;
        // The pass covers the whole grid even if the run asks for a few rows, so the range doesn't
        // depend on the boxes.
        for (const auto& [y0, n] : row_chunks(0, height, rows, stage.row_unit()))
            chunks.push_back({0, y0, w, n});
        for_each_box_chunk(chunks, threads, quiet, cancel, [&](const GridBox& chunk, int t) {
            const device::Stream stream = context.stream(t);
            float* values = buffers[std::size_t(t)].floats(std::size_t(w) * chunk.rows, stream);
            slices[std::size_t(t)][std::size_t(band)] = values;
            stage.read_rows(t, chunk.y0, chunk.rows, slices[std::size_t(t)].data());
            // The loop below reads the values on the host, so the queued work must have finished.
            device::stream_synchronize(stream);
            float chunk_lo = std::numeric_limits<float>::infinity(), chunk_hi = -chunk_lo;
            for (std::size_t i = 0, count = std::size_t(w) * chunk.rows; i < count; ++i) {
                // The operand order matters: a comparison with NaN is false and keeps the old
                // bound, so 3, NaN, 1 gives 1 and 3.
                chunk_lo = values[i] < chunk_lo ? values[i] : chunk_lo;  // NaN is skipped
                chunk_hi = values[i] > chunk_hi ? values[i] : chunk_hi;
            }
            std::lock_guard<std::mutex> lock(mutex);
            lo = std::min(lo, chunk_lo);
            hi = std::max(hi, chunk_hi);
        });
        // The bounds start inverted, at plus and minus infinity, and stay so if no value was
        // comparable.
        if (!(lo <= hi)) return std::pair<float, float>{0.0f, 0.0f};  // every value NaN
        return std::pair<float, float>{lo, hi};
    };

    last.start(context);
    int rows_total = 0;
    for (const GridBox& box : boxes) rows_total += box.rows;
    const int chunk_rows = plan_chunk_rows(plan, rows_total, threads);
    const int bands = plan.bands();
    // The product is taken in 64 bits: 8 threads of 256 rows at 40,000 bytes come to 81,920,000
    // bytes.
    const HostReservation reservation(std::uint64_t(threads) * chunk_rows *
                                      bytes_per_row(last, bands));

    DeliveryPlanes planes;
    planes.buffers.resize(std::size_t(threads));
    planes.slices.assign(std::size_t(threads), std::vector<float*>(plan.delivered.size(), nullptr));
    std::vector<GridBox> chunks;
    // Boxes are cut one by one, so a chunk never spans two of them.
    for (const GridBox& box : boxes)
        if (box.width > 0)
            for (const auto& [y0, n] : row_chunks(box.y0, box.y_end(), chunk_rows, last.row_unit()))
                chunks.push_back({box.x0, y0, box.width, n});
    ChunkProgress progress(verbose, int(chunks.size()), plan.label);
    for_each_box_chunk(chunks, threads, progress, cancel, [&](const GridBox& chunk, int thread) {
        const device::Stream stream = context.stream(thread);
        const std::size_t plane = std::size_t(chunk.width) * chunk.rows;
        float* packed =
            planes.buffers[std::size_t(thread)].floats(plane * std::max(bands, 1), stream);
        std::vector<float*>& slices = planes.slices[std::size_t(thread)];
        // Delivered bands close up: with bands 0 and 2 of three wanted and 1,000 pixels per chunk,
        // they start at floats 0 and 1,000. When every band is wanted, this is the spacing
        // `planes_for` looks for, and the step writes here without a copy. The pointers are set
        // anew for each chunk because its height may differ.
        for (std::size_t b = 0, k = 0; b < slices.size(); ++b)
            slices[b] = plan.delivered[b] ? packed + plane * k++ : nullptr;
        if (chunk.width == full_width)
            last.read_rows(thread, chunk.y0, chunk.rows, slices.data());
        else
            last.read_window(thread, chunk.x0, chunk.y0, chunk.width, chunk.rows, slices.data());
        device::stream_synchronize(stream);
        // The thread's next chunk reuses `packed`, so the sink must be done with the data when it
        // returns. Calls come from several threads and not necessarily in row order.
        sink(chunk.x0, chunk.width, chunk.rows, packed, chunk.y0);
    });
}

}  // namespace pf
