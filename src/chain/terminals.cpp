#include "chain/terminals.hpp"

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "chain/plan_compiler.hpp"
#include "common/os_memory.hpp"
#include "common/paths.hpp"
#include "common/quiet_gdal_errors.hpp"
#include "io/geotiff_output.hpp"
#include "io/s3_location.hpp"
#include "pipelines/run_pipeline.hpp"
#include "sinks/geotiff_sink.hpp"
#include "zonal/zone_statistics.hpp"

namespace pf {
namespace {

// The start of both memory refusals: whole mebibytes, labelled MB.
std::string requires_text(std::int64_t required) {
    return "MemoryError: raster requires " + std::to_string(std::uint64_t(required) >> 20) + " MB";
}

// A terminal never replaces its own source: the chain still names that file.
void refuse_overwriting_source(const std::string& source, const std::string& target) {
    std::error_code error;
    if (std::filesystem::equivalent(source, target, error))
        throw std::invalid_argument("Cannot save to " + target +
                                    ": it is the chain's own source raster");
}

// The nodata value a saved result is tagged with, if any: NaN for a masked
// chain (its missing pixels are NaN); for an unmasked one, the reprojection's
// outside value, but only where no later step can change it (a plain band of
// the reprojected grid); otherwise none.
std::optional<double> output_nodata(const ExecutionPlan& plan) {
    if (plan.masked) return std::numeric_limits<double>::quiet_NaN();
    const bool plain_band = plan.algebra.program.size() == 1 &&
                            plan.algebra.program[0].op == LOAD_BAND && !plan.clip &&
                            !plan.has_neighbourhood();
    if (plan.reproject && plain_band) return plan.reproject->params.nodata;
    return std::nullopt;
}

// A name beside `path` that no other save of this process uses at the same time.
std::string partial_path_for(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".pixforge-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
           ".partial";
}

}  // namespace

void check_output_fits(std::int64_t required, std::uint64_t available, bool neighbourhood) {
    const double factor = neighbourhood ? 0.08 : 0.7;
    const char* mode = neighbourhood ? "focal/terrain/texture" : "standard";
    const auto safe = static_cast<std::uint64_t>(double(available) * factor);
    if (required < 0 || std::uint64_t(required) > safe)
        throw std::runtime_error(
            requires_text(required) + " but only " + std::to_string(safe >> 20) +
            " MB is safely available for output allocation (pipeline mode: " + mode +
            "). Use iter_begin() to stream chunks instead.");
}

std::shared_ptr<RasterResult> to_memory(const Chain& chain, bool verbose, const CancelToken& cancel,
                                        int row_begin, int row_end) {
    PreparedRun run = prepare_run(chain);
    const DatasetInfo& grid = run.output_grid();
    if (row_end < 0) row_end = grid.height;
    if (row_begin < 0 || row_begin >= row_end || row_end > grid.height)
        throw std::invalid_argument("to_memory: rows (" + std::to_string(row_begin) + ", " +
                                    std::to_string(row_end) + ") are not a window of the " +
                                    std::to_string(grid.height) + " output rows");
    run.row_begin = row_begin;
    run.row_end = row_end;
    const std::int32_t bands = run.plan.output_bands;
    const std::int64_t required = std::int64_t(run.window_rows()) * grid.width * bands * 4;
    check_output_fits(required, available_host_memory(), run.plan.has_neighbourhood());

    auto result = std::make_shared<RasterResult>();
    result->width = grid.width;
    result->height = run.window_rows();
    result->bands = bands;
    result->info = grid;
    result->proj = grid.projection_wkt;
    std::copy(grid.geotransform, grid.geotransform + 6, result->geotransform);
    // The window's own georeferencing: its first row moves the origin.
    result->geotransform[0] += row_begin * grid.geotransform[2];
    result->geotransform[3] += row_begin * grid.geotransform[5];
    result->info.height = result->height;
    std::copy(result->geotransform, result->geotransform + 6, result->info.geotransform);
    try {
        result->data.resize(std::size_t(required / 4));  // zeros, from the allocator
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(
            requires_text(required) +
            " but allocation failed. Use iter_begin() to stream chunks instead.");
    }
    SinkList sinks;
    const ChunkSink memory = make_memory_sink(result);
    sinks.add([memory, row_begin](std::int32_t width, std::int32_t rows, const float* data,
                                  std::int32_t y_offset) {
        memory(width, rows, data, y_offset - row_begin);
    });
    run_pipeline(run, sinks, verbose, cancel);
    return result;
}

void save_local(const Chain& chain, const std::string& path, bool verbose,
                const CancelToken& cancel) {
    require_no_nul(path);
    const PreparedRun run = prepare_run(chain);
    refuse_overwriting_source(run.path, path);
    const int bands = run.plan.output_bands;
    // The result is written beside the target and renamed over it only once it is
    // complete, so a failed run leaves whatever was at `path` as it was.
    const std::string partial = partial_path_for(path);
    GDALDatasetH dataset = nullptr;
    try {
        const QuietGdalErrors quiet;  // the message below says it
        dataset = create_geotiff_output(partial, run.output_grid(), bands);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Cannot create output: " + path);
    }
    if (const std::optional<double> nodata = output_nodata(run.plan))
        for (int b = 1; b <= bands; ++b)
            GDALSetRasterNoDataValue(GDALGetRasterBand(dataset, b), *nodata);
    try {
        GeoTiffWriter writer(dataset, path);
        SinkList sinks;
        sinks.add(make_geotiff_sink(writer));
        run_pipeline(run, sinks, verbose, cancel);
    } catch (...) {
        GDALClose(dataset);
        VSIUnlink(partial.c_str());
        throw;
    }
    if (!close_geotiff_output(dataset)) {
        VSIUnlink(partial.c_str());
        throw std::runtime_error("Cannot write output: " + path);
    }
    if (VSIRename(partial.c_str(), path.c_str()) != 0) {
        VSIUnlink(partial.c_str());
        throw std::runtime_error("Cannot write output: " + path);
    }
}

void save_s3(const Chain& chain, const std::string& s3_path, bool verbose,
             const CancelToken& cancel) {
    static const char* const kUploadFailed =
        "S3 upload failed. Ensure the path starts with /vsis3/ and AWS credentials are valid.";
    require_no_nul(s3_path);
    // Refused before any work: the run's result would have nowhere to go.
    if (!is_s3_path(s3_path)) throw std::runtime_error(kUploadFailed);

    const char* tmpdir = std::getenv("TMPDIR");
    std::string name = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/pixforge_s3_XXXXXX.tif";
    const int fd = mkstemps(name.data(), 4);  // unique per call, not only per process
    if (fd < 0) throw std::runtime_error("Cannot create output: " + name);
    ::close(fd);
    struct RemoveTemporary {
        const std::string& path;
        ~RemoveTemporary() { VSIUnlink(path.c_str()); }
    } remove_temporary{name};

    save_local(chain, name, verbose, cancel);
    if (verbose) {
        std::printf("\n[save_s3] Uploading %s \u2192 %s\n", name.c_str(), s3_path.c_str());
        std::fflush(stdout);
    }
    point_gdal_at_s3_endpoint();
    const std::string target = gdal_path(s3_path);
    const QuietGdalErrors quiet;  // GDAL's own text may quote request details
    const bool copied = CPLCopyFile(target.c_str(), name.c_str()) == 0;
    // A later read of the same key must see the new object, not GDAL's cached view.
    VSICurlPartialClearCache(target.c_str());
    if (!copied) throw std::runtime_error(kUploadFailed);
}

std::vector<ZoneResult> zonal_stats(const Chain& chain, const std::string& geojson,
                                    const std::vector<std::string>& stats, std::int32_t band,
                                    bool verbose, const CancelToken& cancel) {
    ChainOp op;
    op.kind = OpKind::zonal_stats;
    op.zonal_geojson = geojson;
    op.zonal_stats_names = stats;
    op.zonal_band = band;
    const PreparedRun run = prepare_run(chain.with_op(op));
    std::vector<ClipShape> zones = rasterize_zones(geojson, run.output_grid());
    if (zones.empty()) return {};
    const int result_band =
        run.plan.has_neighbourhood() ? std::clamp(band - 1, 0, run.plan.output_bands - 1) : 0;
    ZoneStatistics statistics(std::move(zones), result_band, run.plan.masked);
    SinkList sinks;
    sinks.add(statistics.sink());
    run_pipeline(run, sinks, verbose, cancel);
    return statistics.results();
}

void run_into_queue(const Chain& chain, const std::shared_ptr<ChunkQueue>& queue) {
    const PreparedRun run = prepare_run(chain);
    SinkList sinks;
    sinks.add(make_queue_sink(queue, run.plan.output_bands));
    run_pipeline(run, sinks, false, queue->run_token());
}

}  // namespace pf
