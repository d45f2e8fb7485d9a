#include "pipelines/warp_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "algebra/pointwise_operators.hpp"
#include "engine/device.hpp"
#include "engine/memory_budget.hpp"
#include "engine/pipeline_caches.hpp"
#include "engine/pipeline_run.hpp"
#include "io/gdal_chunk_source.hpp"
#include "warp/warp_kernels.hpp"
#include "warp/warp_math.hpp"

namespace pf {
namespace {

constexpr int kLatticePoints = kWarpLatticeSide * kWarpLatticeSide;
constexpr int kWarpRowUnit = 512;  // warp chunks are whole multiples of 512 target rows

// Source pixels per target pixel around the target's centre.
std::pair<double, double> scale_estimate(const PreparedRun& run) {
    const DatasetInfo& grid = run.output_grid();
    const WarpTransform transform = create_warp_transform(run.source, grid);
    const double cx = 0.5 * grid.width, cy = 0.5 * grid.height;
    double x[3] = {cx, cx + 100, cx}, y[3] = {cy, cy, cy + 100};
    map_to_source(transform, x, y, 3);
    return {std::hypot(x[1] - x[0], y[1] - y[0]) / 100, std::hypot(x[2] - x[0], y[2] - y[0]) / 100};
}

struct Geometry {
    int width, height, bands, chunk_rows, chunk_count, threads, window_width, window_height;
};

Geometry size_run(const PreparedRun& run, int threads, bool verbose) {
    const DatasetInfo& grid = run.output_grid();
    WarpSizingInput in;
    in.source_width = run.source.width;
    in.source_height = run.source.height;
    in.block_width = run.source.block_width;
    in.block_height = run.source.block_height;
    in.target_width = grid.width;
    in.target_height = grid.height;
    in.band_count = int(run.plan.algebra.band_list.size());
    in.threads = threads;
    std::tie(in.scale_x, in.scale_y) = scale_estimate(run);
    in.host_budget = host_ram_budget();
    in.free_vram = device::free_device_memory();
    const WarpSizing size = size_warp(in);
    if (verbose) {
        std::printf("[Reproject] Using %d threads within %zu MB VRAM budget.\n", size.threads,
                    std::size_t(size.vram_budget >> 20));
        std::fflush(stdout);
    }
    Geometry g{grid.width, grid.height, in.band_count, size.chunk_rows, 0, size.threads,
               size.window_width, size.window_height};
    if (device::active_backend() == device::Backend::cpu) {
        g.chunk_rows = cap_rows_per_thread(g.chunk_rows, g.height, kWarpRowUnit, g.threads);
        const std::uint64_t rows = kCpuMaxSliceBytes / (std::uint64_t(g.width) * 4);
        g.chunk_rows = std::min<int>(
            g.chunk_rows, int(std::max<std::uint64_t>(kWarpRowUnit, rows / kWarpRowUnit * kWarpRowUnit)));
    }
    g.chunk_rows = std::max(1, std::min(g.chunk_rows, g.height));
    g.chunk_count = (g.height + g.chunk_rows - 1) / g.chunk_rows;
    return g;
}

// One worker's window store: the lattice (2 x 1024 floats) then one window
// slice per band, in page-locked memory the kernels read through its alias, and
// one float array with its texture per band, with a device table of the
// textures. Sized for windows of up to capacity_width x capacity_height.
struct WindowStore {
    int capacity_width = 0, capacity_height = 0;
};

std::size_t store_floats(int bands, int width, int height) {
    return 2 * std::size_t(kLatticePoints) + std::size_t(bands) * width * height;
}

void build_store(PipelineCache& cache, int worker, int bands, int width, int height,
                 device::TextureFilter filter) {
    cache.buffers[std::size_t(worker)] = device::make_pinned_memory(
        store_floats(bands, width, height) * sizeof(float), device::kHostMapped);
    std::vector<device::TextureObject> handles;
    for (int b = 0; b < bands; ++b) {
        const std::size_t k = std::size_t(worker) * bands + b;
        cache.textures[k].reset();
        cache.arrays[k] = device::UniqueArray(device::array_create(width, height));
        cache.textures[k] =
            device::UniqueTexture(device::texture_create(cache.arrays[k].get(), filter));
        handles.push_back(cache.textures[k].get());
    }
    const std::size_t table_bytes = std::max<std::size_t>(1, bands) * sizeof(device::TextureObject);
    cache.device_buffers[std::size_t(worker)] = device::make_device_memory(table_bytes);
    if (bands > 0)
        device::copy(cache.device_buffers[std::size_t(worker)].get(), handles.data(),
                     handles.size() * sizeof(device::TextureObject));
}

// The warp's workers, reused while the run's shape and resampling are those
// they were made for.
PipelineCache& prepare_workers(const Geometry& g, bool clip, device::TextureFilter filter) {
    PipelineCache& cache = pipeline_cache(PipelineKind::warp);
    const std::uint64_t slice_bytes = std::uint64_t(g.chunk_rows) * g.width * 4;
    const std::vector<std::uint64_t> key = {
        slice_bytes, std::uint64_t(g.bands), std::uint64_t(g.threads), std::uint64_t(clip),
        std::uint64_t(g.window_width), std::uint64_t(g.window_height),
        std::uint64_t(g.chunk_rows) * g.width, std::uint64_t(filter)};
    if (!cache.config.empty() && cache.config == key) return cache;
    release_cache(PipelineKind::warp);
    WorkerShape shape;
    shape.slice_bytes = slice_bytes;
    shape.band_count = std::size_t(g.bands);
    if (clip) {
        shape.mask_rows = std::min<std::size_t>(g.chunk_rows, ClipOperator::kRowsPerLaunch);
        shape.mask_row_bytes = ClipOperator::kRowBytes;
    }
    cache.workers.resize(std::size_t(g.threads));
    cache.buffers.resize(std::size_t(g.threads));
    cache.device_buffers.resize(std::size_t(g.threads));
    cache.arrays.resize(std::size_t(g.threads) * g.bands);
    cache.textures.resize(std::size_t(g.threads) * g.bands);
    for (int t = 0; t < g.threads; ++t) {
        allocate_worker(cache.workers[std::size_t(t)], shape);
        // One spare column and row hold the window's repeated edge (see below).
        build_store(cache, t, g.bands, g.window_width + 1, g.window_height + 1, filter);
    }
    cache.config = key;
    return cache;
}

// Spreads a window read as width x height floats into rows of width + 1 and
// repeats its last column and row into the spare ones, so a linear fetch at the
// window's edge blends with the edge itself, never with an earlier chunk's texels.
void pad_window(float* slice, int width, int height) {
    for (int row = height - 1; row >= 0; --row) {
        float* to = slice + std::size_t(row) * (width + 1);
        std::memmove(to, slice + std::size_t(row) * width, std::size_t(width) * sizeof(float));
        to[width] = to[width - 1];
    }
    std::memcpy(slice + std::size_t(height) * (width + 1),
                slice + std::size_t(height - 1) * (width + 1),
                std::size_t(width + 1) * sizeof(float));
}

}  // namespace

void run_engine_warp(const PreparedRun& run, const SinkList& sinks, bool verbose,
                     const CancelToken& cancel) {
    const ExecutionPlan& plan = run.plan;
    const ReprojectParams& params = plan.reproject->params;
    const device::TextureFilter filter = params.resampling == kResampleNearest
                                             ? device::TextureFilter::point
                                             : device::TextureFilter::linear;
    PipelineRun pipeline(PipelineKind::warp, verbose, cancel);
    const Geometry g = size_run(run, pipeline.threads(), verbose);
    PipelineCache& cache = prepare_workers(g, bool(plan.clip), filter);
    std::vector<WindowStore> stores(std::size_t(g.threads),
                                    WindowStore{g.window_width + 1, g.window_height + 1});
    std::vector<WarpTransform> transforms;
    for (int t = 0; t < g.threads; ++t)
        transforms.push_back(create_warp_transform(run.source, run.output_grid()));
    GdalChunkSource source(run.path, run.source, plan.algebra.band_list, g.threads, cancel);
    const AlgebraOperator algebra(plan.algebra.program);
    const std::optional<ClipOperator> clip(plan.clip ? std::optional<ClipOperator>(*plan.clip)
                                                     : std::nullopt);
    const float nodata = float(params.nodata);

    pipeline.for_each_chunk(g.chunk_count, g.threads, [&](int chunk, int thread) {
        const auto t = std::size_t(thread);
        const GpuWorker& worker = cache.workers[t];
        const device::Stream stream = worker.stream.get();
        const ChunkRows rows = rows_of_chunk(chunk, g.chunk_rows, g.height);
        const WarpGrid grid = build_chunk_grid(transforms[t], rows.y0, rows.rows, g.width);
        const SourceWindow window = source_window_of(grid, run.source.width, run.source.height);
        // A window beyond the store's size grows the store rather than losing
        // the source pixels past it.
        WindowStore& store = stores[t];
        if (window.width + 1 > store.capacity_width || window.height + 1 > store.capacity_height) {
            store.capacity_width = std::max(store.capacity_width, window.width + 1);
            store.capacity_height = std::max(store.capacity_height, window.height + 1);
            build_store(cache, thread, g.bands, store.capacity_width, store.capacity_height,
                        filter);
        }
        auto* floats = static_cast<float*>(cache.buffers[t].get());
        float* grid_x = floats;
        float* grid_y = floats + kLatticePoints;
        for (int k = 0; k < kLatticePoints; ++k) {
            grid_x[k] = float(grid.x[k] - window.x0);  // NaN stays NaN
            grid_y[k] = float(grid.y[k] - window.y0);
        }
        const std::size_t band_floats =
            std::size_t(store.capacity_width) * std::size_t(store.capacity_height);
        std::vector<float*> slices(std::size_t(g.bands));
        for (int b = 0; b < g.bands; ++b)
            slices[std::size_t(b)] = floats + 2 * kLatticePoints + b * band_floats;
        source.read_window(thread, window.x0, window.y0, window.width, window.height,
                           slices.data());
        for (int b = 0; b < g.bands; ++b) {
            pad_window(slices[std::size_t(b)], window.width, window.height);
            device::array_copy_async(cache.arrays[t * g.bands + b].get(), slices[std::size_t(b)],
                                     std::size_t(window.width + 1) * sizeof(float),
                                     window.width + 1, window.height + 1, stream);
        }
        const auto* grid_x_device = static_cast<const float*>(device::device_alias(grid_x));
        const auto* grid_y_device = static_cast<const float*>(device::device_alias(grid_y));
        launch_warp(grid_x_device, grid_y_device,
                    static_cast<const device::TextureObject*>(cache.device_buffers[t].get()),
                    worker.band_device.empty() ? nullptr : worker.band_device[0], window.width,
                    window.height, g.width, rows.rows, g.bands, nodata,
                    worker.slice_stride / sizeof(float), stream);
        algebra.launch(worker, std::uint64_t(g.width) * rows.rows);
        if (clip) clip->launch(worker, g.width, rows.y0, rows.rows);
        device::stream_synchronize(stream);
        sinks.deliver(g.width, rows.rows, worker.output_host, rows.y0);
    });
}

}  // namespace pf
