#include "pipelines/neighbourhood_pipeline.hpp"

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "algebra/pointwise_operators.hpp"
#include "engine/device.hpp"
#include "engine/memory_budget.hpp"
#include "engine/pipeline_caches.hpp"
#include "engine/pipeline_run.hpp"
#include "io/gdal_chunk_source.hpp"
#include "neighbourhood/focal_kernels.hpp"
#include "neighbourhood/glcm_kernels.hpp"
#include "neighbourhood/missing_windows.hpp"
#include "neighbourhood/terrain_kernels.hpp"
#include "pipelines/chunk_warper.hpp"
#include "pipelines/standard_pipeline.hpp"
#include "pipelines/warp_pipeline.hpp"

namespace pf {
namespace {

constexpr double kPi = 3.14159265358979323846;

// On the CPU backend a chunk's buffers (input bands, the pointwise result and
// the output planes) stay within this, whatever the budgets would allow.
constexpr std::uint64_t kCpuMaxChunkBytes = std::uint64_t{128} << 20;

// Rows of context each chunk needs above and below. Texture reads one row past
// half its window: the dy = 1 neighbour of the window's last row.
int halo_rows(const ExecutionPlan& plan) {
    if (plan.focal) return plan.focal->radius;
    if (plan.terrain) return 1;
    return plan.texture->window / 2 + 1;
}

// The pointwise steps are a plain band reference: the kernel can read the band.
bool plain_band(const ExecutionPlan& plan) {
    return !plan.clip && plan.algebra.program.size() == 1 &&
           plan.algebra.program[0].op == LOAD_BAND;
}

struct Geometry {
    int width, height, halo, bands_out, bands_in;
    int chunk_rows, chunk_count, threads;
    std::size_t slice_rows() const { return std::size_t(chunk_rows) + 2 * std::size_t(halo); }
    std::uint64_t plane_pixels() const { return std::uint64_t(chunk_rows) * width; }
};

Geometry size_run(const PreparedRun& run, int threads) {
    const ExecutionPlan& plan = run.plan;
    Geometry g{};
    const DatasetInfo& grid = run.output_grid();
    g.width = grid.width;
    g.height = grid.height;
    // Reprojected rows come in whole multiples of the warp's 512-row unit.
    const int block_height = plan.reproject ? 512 : run.source.block_height;
    g.halo = halo_rows(plan);
    g.bands_out = std::max(1, plan.output_bands);
    g.bands_in = int(plan.algebra.band_list.size());

    NeighbourhoodSizingInput in;
    in.width = g.width;
    in.height = run.window_rows();
    in.block_height = block_height;
    in.threads = threads;
    in.halo = g.halo;
    in.out_bands = g.bands_out;
    in.host_budget = host_ram_budget();
    in.free_vram = device::free_device_memory();
    const NeighbourhoodSizing size = size_neighbourhood(in);
    g.chunk_rows = size.chunk_rows;
    g.threads = size.threads;
    if (device::active_backend() == device::Backend::cpu) {
        const std::uint64_t row_bytes =
            std::uint64_t(g.width) * 4 * std::uint64_t(g.bands_in + 1 + g.bands_out);
        g.chunk_rows = cap_cpu_chunk_rows(g.chunk_rows, run.window_rows(), block_height, g.threads,
                                          row_bytes, kCpuMaxChunkBytes);
    }
    g.chunk_rows = std::max(1, std::min(g.chunk_rows, std::max(run.window_rows(), 1)));
    g.chunk_count = chunks_in(run.row_begin, run.end_row(), g.chunk_rows);
    return g;
}

// The neighbourhood pipeline's workers: the common section holds the haloed
// band slices, the pointwise result (output slice) and the clip span rows; each
// worker's output planes are an extra buffer of the cache. Kept between runs of
// the same shape.
PipelineCache& prepare_workers(const Geometry& g, bool clip) {
    PipelineCache& cache = pipeline_cache(PipelineKind::neighbourhood);
    const std::uint64_t free_mb = device::free_device_memory() >> 20;
    const std::vector<std::uint64_t> key = {std::uint64_t(g.width),     std::uint64_t(g.chunk_rows),
                                            std::uint64_t(g.halo),      std::uint64_t(g.bands_in),
                                            std::uint64_t(g.bands_out), std::uint64_t(g.threads),
                                            std::uint64_t(clip)};
    // Reused while the shape is the same and free device memory has not dropped
    // by more than 512 MB since the set was made.
    if (!cache.config.empty() &&
        std::equal(key.begin(), key.end(), cache.config.begin(), cache.config.end() - 1) &&
        free_mb + 512 >= cache.config.back())
        return cache;
    release_cache(PipelineKind::neighbourhood);
    WorkerShape shape;
    shape.slice_bytes = g.slice_rows() * std::size_t(g.width) * sizeof(float);
    shape.band_count = std::size_t(g.bands_in);
    if (clip) {
        shape.mask_rows = std::min<std::size_t>(g.slice_rows(), ClipOperator::kRowsPerLaunch);
        shape.mask_row_bytes = ClipOperator::kRowBytes;
    }
    const std::size_t plane_bytes = g.bands_out * g.plane_pixels() * sizeof(float);
    for (int t = 0; t < g.threads; ++t) {
        cache.workers.emplace_back();
        allocate_worker(cache.workers.back(), shape);
        cache.buffers.push_back(device::make_pinned_memory(plane_bytes, device::kHostMapped));
    }
    cache.config = key;
    cache.config.push_back(free_mb);
    return cache;
}

// Smallest and largest value of the chain's pointwise result (NaN skipped): the
// band's stored statistics for a plain band reference, else a pass over it.
std::pair<float, float> value_range(const PreparedRun& run, const CancelToken& cancel) {
    if (plain_band(run.plan) && !run.plan.reproject) {
        const GdalDatasetPtr dataset = open_read_only(run.path);
        const int band_slot = run.plan.algebra.program[0].band;
        GDALRasterBand* band =
            dataset ? dataset->GetRasterBand(run.plan.algebra.band_list[band_slot] + 1) : nullptr;
        int has_min = 0, has_max = 0;
        const double lo = band ? band->GetMinimum(&has_min) : 0;
        const double hi = band ? band->GetMaximum(&has_max) : 0;
        if (has_min && has_max) return {float(lo), float(hi)};
    }
    PreparedRun pointwise = run;
    pointwise.plan.focal.reset();
    pointwise.plan.terrain.reset();
    pointwise.plan.texture.reset();
    pointwise.plan.output_bands = 1;
    // The range of the whole result, whatever window is being computed.
    pointwise.row_begin = 0;
    pointwise.row_end = -1;
    std::mutex mutex;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    SinkList sinks;
    sinks.add([&](std::int32_t width, std::int32_t rows, const float* data, std::int32_t) {
        float chunk_lo = std::numeric_limits<float>::infinity();
        float chunk_hi = -chunk_lo;
        for (std::size_t i = 0, n = std::size_t(width) * rows; i < n; ++i) {
            chunk_lo = data[i] < chunk_lo ? data[i] : chunk_lo;
            chunk_hi = data[i] > chunk_hi ? data[i] : chunk_hi;
        }
        std::lock_guard<std::mutex> lock(mutex);
        lo = std::min(lo, chunk_lo);
        hi = std::max(hi, chunk_hi);
    });
    if (pointwise.plan.reproject)
        run_engine_warp(pointwise, sinks, false, cancel);
    else
        run_engine_standard(pointwise, sinks, false, cancel);
    if (!(lo <= hi)) return {0.0f, 0.0f};  // every value NaN
    return {lo, hi};
}

// Repeats row `from` of a slice of `width`-float rows over rows first .. last - 1.
void repeat_row(float* slice, int width, int from, int first, int last, device::Stream stream) {
    const std::size_t row_bytes = std::size_t(width) * sizeof(float);
    for (int row = first; row < last; ++row)
        device::copy_async(slice + std::size_t(row) * width, slice + std::size_t(from) * width,
                           row_bytes, stream);
}

}  // namespace

void run_engine_focal(const PreparedRun& run, const SinkList& sinks, bool verbose,
                      const CancelToken& cancel) {
    const ExecutionPlan& plan = run.plan;
    std::optional<std::pair<float, float>> texture_range;
    if (plan.texture && plan.texture->val_min == 0.0f && plan.texture->val_max == 0.0f)
        texture_range = value_range(run, cancel);

    PipelineRun pipeline(PipelineKind::neighbourhood, verbose, cancel);
    const Geometry g = size_run(run, pipeline.threads());
    PipelineCache& cache = prepare_workers(g, bool(plan.clip));
    // Rows of the source, or of its reprojection when the chain reprojects first.
    const std::unique_ptr<ChunkSource> source = make_grid_source(run, g.threads, verbose, cancel);
    const AlgebraOperator algebra(plan.algebra.program);
    const std::optional<ClipOperator> clip(
        plan.clip ? std::optional<ClipOperator>(std::in_place, *plan.clip, plan.masked)
                  : std::nullopt);
    const bool read_band_directly = plain_band(plan);
    const int band_slot = plan.algebra.program.empty() ? 0 : plan.algebra.program[0].band;
    std::vector<std::vector<float>> packed(std::size_t(g.threads));

    pipeline.for_each_chunk(g.chunk_count, g.threads, [&](int chunk, int thread) {
        const GpuWorker& worker = cache.workers[std::size_t(thread)];
        const device::Stream stream = worker.stream.get();
        const int W = g.width, h = g.halo;
        const ChunkRows rows = rows_of_chunk(chunk, g.chunk_rows, run.row_begin, run.end_row());
        // Slice row 0 stands for raster row y0 - h; rows the raster lacks repeat its edge.
        const int first = std::max(rows.y0 - h, 0);
        const int last = std::min(rows.y0 + rows.rows + h, g.height);
        const int offset = h - (rows.y0 - first);
        const int slice_rows = rows.rows + 2 * h;
        std::vector<float*> slices(worker.band_host.size());
        for (std::size_t k = 0; k < slices.size(); ++k)
            slices[k] = worker.band_host[k] + std::size_t(offset) * W;
        source->read_rows(thread, first, last - first, slices.data());

        // The pointwise steps run on the rows read; their result's edge rows are
        // then repeated into the halo, so a clip or expression applies there too.
        float* input = nullptr;
        const float* input_host = nullptr;
        if (read_band_directly) {
            input = worker.band_device[std::size_t(band_slot)];
            input_host = worker.band_host[std::size_t(band_slot)];
        } else {
            algebra.launch(worker, std::uint64_t(W) * std::uint64_t(slice_rows));
            if (clip) clip->launch(worker, W, first, last - first, offset);
            input = worker.output_device;
            input_host = worker.output_host;
        }
        repeat_row(input, W, offset, 0, offset, stream);
        repeat_row(input, W, offset + (last - first) - 1, offset + (last - first), slice_rows,
                   stream);

        float* planes_host = static_cast<float*>(cache.buffers[std::size_t(thread)].get());
        float* planes = static_cast<float*>(device::device_alias(planes_host));
        const std::uint64_t stride = g.plane_pixels();
        if (plan.focal) {
            launch_focal(input, planes, W, slice_rows, W, rows.rows, plan.focal->radius,
                         plan.focal->stat | (plan.masked ? kFocalSkipMissing : 0),
                         plan.focal->shape == kFocalCircle, stream);
        } else if (plan.terrain) {
            const TerrainParams& t = *plan.terrain;
            launch_terrain(input, planes, W, slice_rows, W, rows.rows, t.metric_mask, t.cell_size_x,
                           t.cell_size_y, float(t.sun_azimuth * kPi / 180.0),
                           float(t.sun_altitude * kPi / 180.0), t.method == "zevenbergen",
                           terrain_unit_code(t.unit), stride, stream);
        } else {
            const GlcmParams& t = *plan.texture;
            const float lo = texture_range ? texture_range->first : t.val_min;
            const float hi = texture_range ? texture_range->second : t.val_max;
            device::clear_async(planes, g.bands_out * stride * sizeof(float), stream);
            for (int d = 0; d < 4; ++d) {
                float* target =
                    t.average ? planes : planes + std::size_t(d) * kGlcmFeatureCount * stride;
                launch_glcm(input, target, W, slice_rows, W, rows.rows, t.window, t.levels, lo, hi,
                            GLCM_DIRECTIONS[d].dx, GLCM_DIRECTIONS[d].dy, stride, t.log_scale,
                            stream);
            }
            if (t.average) launch_glcm_avg_divide(planes, stride, kGlcmFeatureCount, 4.0f, stream);
        }
        device::stream_synchronize(stream);
        // Terrain and texture of a masked chain: a window holding a missing
        // pixel gives a missing pixel (as gdaldem's nodata rule for terrain).
        if (plan.masked && !plan.focal)
            mark_missing_windows(input_host, W, rows.rows, h,
                                 plan.terrain ? 1 : plan.texture->window / 2, planes_host, stride,
                                 g.bands_out);

        // Planes are chunk_rows x W apart; a short last chunk of several bands
        // is packed so its planes follow one another.
        const float* delivered = planes_host;
        const std::size_t chunk_pixels = std::size_t(rows.rows) * W;
        if (g.bands_out > 1 && chunk_pixels != stride) {
            std::vector<float>& buffer = packed[std::size_t(thread)];
            buffer.resize(g.bands_out * chunk_pixels);
            for (int b = 0; b < g.bands_out; ++b)
                std::memcpy(buffer.data() + b * chunk_pixels, planes_host + b * stride,
                            chunk_pixels * sizeof(float));
            delivered = buffer.data();
        }
        sinks.deliver(W, rows.rows, delivered, rows.y0);
    });
}

}  // namespace pf
