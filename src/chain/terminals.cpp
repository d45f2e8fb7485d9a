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
#include "engine/chunk_progress.hpp"
#include "common/os_memory.hpp"
#include "common/paths.hpp"
#include "common/quiet_gdal_errors.hpp"
#include "io/geotiff_output.hpp"
#include "io/s3_location.hpp"
#include "io/s3_upload.hpp"
#include "pipelines/neighbourhood_stages.hpp"
#include "sinks/geotiff_sink.hpp"
#include "zonal/zone_statistics.hpp"

namespace pf {
namespace {

// The start of both memory refusals: whole mebibytes, labelled MB.
std::string requires_text(std::int64_t required) {
    return "MemoryError: raster requires " + std::to_string(std::uint64_t(required) >> 20) + " MB";
}

// A terminal never replaces a source of its own: the chain still names that file.
void refuse_overwriting_source(const Chain& chain, const std::string& target) {
    for (const std::string& source : chain.source_files()) {
        std::error_code error;
        if (std::filesystem::equivalent(source, target, error))
            throw std::invalid_argument("Cannot save to " + target +
                                        ": it is the chain's own source raster");
    }
}

void pass_on(const Warnings& found, Warnings* to) {
    if (to) to->insert(to->end(), found.begin(), found.end());
}

// The statistics every zone result carries; `stats` may name only these.
void check_statistic_names(const std::vector<std::string>& stats) {
    static const char* const kNames[] = {"count", "sum", "mean", "min", "max", "std_dev"};
    for (const std::string& name : stats) {
        if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) continue;
        std::string names;
        for (const char* known : kNames) names += (names.empty() ? "" : ", ") + std::string(known);
        throw std::invalid_argument("zonal_stats: unknown statistic '" + name +
                                    "' (statistics: " + names + ")");
    }
}

// The file a save to `path` writes: a symbolic link's final target (so the link
// stays a link), refused when it exists and is not a regular file, which a
// rename would replace (a directory, /dev/null, a FIFO).
std::string save_target(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path target = path;
    std::error_code error;
    for (int hops = 0; fs::is_symlink(fs::symlink_status(target, error)); ++hops) {
        if (hops == 40) throw std::invalid_argument("Cannot save to " + path + ": too many symbolic links");
        const fs::path next = fs::read_symlink(target, error);
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    const fs::file_status status = fs::status(target, error);
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw std::invalid_argument("Cannot save to " + path + ": " +
                                    (fs::is_directory(status) ? "it is a directory"
                                                              : "it is not a regular file"));
    return target.string();
}

// The grid of output rows row_begin .. row_end - 1 of `grid` (row_end -1, made
// the height here: to the last row), its origin moved to the window's first row.
DatasetInfo row_window(const char* terminal, const DatasetInfo& grid, int row_begin, int& row_end) {
    if (row_end < 0) row_end = grid.height;
    if (row_begin < 0 || row_begin >= row_end || row_end > grid.height)
        throw std::invalid_argument(std::string(terminal) + ": rows (" +
                                    std::to_string(row_begin) + ", " + std::to_string(row_end) +
                                    ") are not a window of the " + std::to_string(grid.height) +
                                    " output rows");
    DatasetInfo window = grid;
    window.height = row_end - row_begin;
    window.geotransform[0] += row_begin * grid.geotransform[2];
    window.geotransform[3] += row_begin * grid.geotransform[5];
    return window;
}

// A sink of window rows: `sink` is handed row numbers of the window.
ChunkSink shifted_sink(ChunkSink sink, int row_begin) {
    return [sink = std::move(sink), row_begin](std::int32_t width, std::int32_t rows,
                                               const float* data, std::int32_t y_offset) {
        sink(width, rows, data, y_offset - row_begin);
    };
}

// Adds the pixels of the statistics' zones: the plan is run over the boxes of
// groups of nearby zones only, so that a few small zones cost their area, not
// the raster's. Each zone lies wholly in one box, its rows whole. Zones that
// touch a common block of the grid share a box: a block is decoded once per box
// that reads it, and the pixels between them cost far less. A step that reads a
// halo computes whole rows (a box's columns are cut from them), so there the
// blocks are taken as wide as the grid: zones in the same rows share a box.
void gather_zones(StagePlan& plan, ZoneStatistics& statistics, bool verbose,
                  const CancelToken& cancel) {
    const DatasetInfo& grid = plan.grid();
    const int cell_width = plan.has_halo() ? grid.width : grid.block_width;
    const std::vector<GridBox> boxes =
        group_boxes(statistics.zone_boxes(), cell_width, grid.block_height);
    if (boxes.empty()) return;  // no zone has a pixel in these rows
    run_plan(
        plan, boxes,
        [&statistics](int x0, int width, int rows, const float* data, int y0) {
            statistics.add_chunk(x0, width, rows, data, y0);
        },
        verbose, cancel);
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
                                        int row_begin, int row_end, Warnings* warnings) {
    StagePlan plan = compile_plan(chain);
    pass_on(plan.warnings, warnings);
    const DatasetInfo window = row_window("to_memory", plan.grid(), row_begin, row_end);
    const std::int32_t bands = plan.bands();
    const std::int64_t required = std::int64_t(window.height) * window.width * bands * 4;
    check_output_fits(required, available_host_memory(), plan.has_halo());

    auto result = std::make_shared<RasterResult>();
    result->width = window.width;
    result->height = window.height;
    result->bands = bands;
    result->info = window;  // the window's own georeferencing
    result->proj = window.projection_wkt;
    result->nodata = plan.nodata;
    result->band_names = plan.band_names();
    std::copy(window.geotransform, window.geotransform + 6, result->geotransform);
    try {
        result->data.resize(std::size_t(required / 4));  // zeros, from the allocator
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(
            requires_text(required) +
            " but allocation failed. Use iter_begin() to stream chunks instead.");
    }
    SinkList sinks;
    sinks.add(shifted_sink(make_memory_sink(result), row_begin));
    run_plan(plan, sinks, verbose, cancel, row_begin, row_end);
    return result;
}

void save_local(const Chain& chain, const std::string& path, bool verbose,
                const CancelToken& cancel, Warnings* warnings, const OutputOptions& options,
                int row_begin, int row_end) {
    require_no_nul(path);
    check_output_options(options);
    StagePlan plan = compile_plan(chain);
    pass_on(plan.warnings, warnings);
    const DatasetInfo window = row_window("save_local", plan.grid(), row_begin, row_end);
    const std::string target = save_target(path);
    refuse_overwriting_source(chain, target);
    const int bands = plan.bands();
    // Missing pixels are written as the chosen nodata, else as the plan's when
    // the type can hold it (an integer type gets its default for NaN).
    std::optional<double> nodata = options.nodata ? options.nodata : plan.nodata;
    if (nodata && !nodata_fits(*nodata, options.type)) nodata = default_nodata(options.type);
    // The result is written beside the target and renamed over it only once it is
    // complete, so a failed run leaves whatever was at `path` as it was. A COG is
    // written once more, from a first file beside it.
    const std::string partial = partial_path_for(target);
    const std::string written = options.cog ? partial + ".first.tif" : partial;
    struct RemovePartial {
        const std::string& partial;
        const std::string& written;
        bool keep = false;
        ~RemovePartial() {
            if (written != partial) VSIUnlink(written.c_str());
            if (!keep) VSIUnlink(partial.c_str());
        }
    } remove_partial{partial, written};
    GDALDatasetH dataset = nullptr;
    try {
        const QuietGdalErrors quiet;  // the message below says it
        dataset = create_geotiff_output(written, window, bands, options);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Cannot create output: " + path);
    }
    const std::vector<std::string> names = plan.band_names();
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(dataset, b);
        GDALSetDescription(band, names[std::size_t(b - 1)].c_str());
        if (nodata) GDALSetRasterNoDataValue(band, *nodata);
    }
    try {
        GeoTiffWriter writer(dataset, path, nodata);
        SinkList sinks;
        sinks.add(shifted_sink(make_geotiff_sink(writer), row_begin));
        run_plan(plan, sinks, verbose, cancel, row_begin, row_end);
        if (writer.nan_pixels() > 0) {
            // NaN has no integer form: its pixels hold the type's default nodata,
            // which now tags the file so that they read back as missing.
            const double fallback = default_nodata(options.type);
            for (int b = 1; b <= bands; ++b)
                GDALSetRasterNoDataValue(GDALGetRasterBand(dataset, b), fallback);
            pass_on({std::to_string(writer.nan_pixels()) + " missing (NaN) pixels of " + path +
                     " are written as " + std::to_string(std::int64_t(fallback)) +
                     ", its nodata value; choose another with nodata="},
                    warnings);
        }
    } catch (...) {
        GDALClose(dataset);
        throw;
    }
    if (!close_geotiff_output(dataset)) throw std::runtime_error("Cannot write output: " + path);
    finish_geotiff_output(written, partial, options);
    if (VSIRename(partial.c_str(), target.c_str()) != 0)
        throw std::runtime_error("Cannot write output: " + path);
    remove_partial.keep = true;
}

void save_s3(const Chain& chain, const std::string& s3_path, bool verbose,
             const CancelToken& cancel, Warnings* warnings, const OutputOptions& options) {
    require_no_nul(s3_path);
    // Refused before any work: the run's result would have nowhere to go.
    check_s3_upload_target(s3_path);

    const char* tmpdir = std::getenv("TMPDIR");
    std::string name = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/pixforge_s3_XXXXXX.tif";
    const int fd = mkstemps(name.data(), 4);  // unique per call, not only per process
    if (fd < 0) throw std::runtime_error("Cannot create output: " + name);
    ::close(fd);
    struct RemoveTemporary {
        const std::string& path;
        ~RemoveTemporary() { VSIUnlink(path.c_str()); }
    } remove_temporary{name};

    save_local(chain, name, verbose, cancel, warnings, options);
    if (verbose) {
        print_message("[save_s3] Uploading " + name + " \u2192 " + s3_path + "\n");
    }
    // The error says what S3 or the connection said: status and S3 error code.
    upload_to_s3(name, s3_path);
    // A later read of the same key must see the new object, not GDAL's cached view.
    VSICurlPartialClearCache(gdal_path(s3_path).c_str());
}

std::vector<ZoneResult> zonal_stats(const Chain& chain, const std::string& geojson,
                                    const std::string& crs, const std::vector<std::string>& stats,
                                    std::int32_t band, bool verbose, const CancelToken& cancel,
                                    Warnings* warnings) {
    check_statistic_names(stats);
    StagePlan plan = compile_plan(chain, band);
    pass_on(plan.warnings, warnings);
    Zones zones = rasterize_zones(geojson, crs, plan.grid());
    if (!zones.warning.empty()) pass_on({zones.warning}, warnings);
    if (zones.shapes.empty()) return {};
    ZoneStatistics statistics(zones.shapes, 0, plan.grid().height, 0, plan.masked);
    gather_zones(plan, statistics, verbose, cancel);
    std::vector<ZoneResult> results = statistics.results();
    for (std::size_t z = 0; z < results.size(); ++z) {
        results[z].feature_id = zones.ids[z];
        results[z].properties = zones.properties[z];
    }
    return results;
}

void ZonePartials::merge(const ZonePartials& later) {
    if (later.zones.size() != zones.size())
        throw std::invalid_argument("ZonePartials.merge: partials of " +
                                    std::to_string(later.zones.size()) + " zones cannot join " +
                                    std::to_string(zones.size()) + " zones");
    for (std::size_t z = 0; z < zones.size(); ++z) zones[z].merge(later.zones[z]);
    for (const std::string& warning : later.warnings)
        if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end())
            warnings.push_back(warning);
}

std::vector<ZoneResult> ZonePartials::results() const {
    std::vector<ZoneResult> results;
    for (std::size_t z = 0; z < zones.size(); ++z) {
        results.push_back(zones[z].result(std::int32_t(z + 1)));
        results.back().feature_id = ids[z];
        results.back().properties = properties[z];
    }
    return results;
}

ZonePartials zonal_partials(const Chain& chain, const std::string& geojson, const std::string& crs,
                            const std::vector<std::string>& stats, std::int32_t band,
                            int row_begin, int row_end, const CancelToken& cancel) {
    check_statistic_names(stats);
    StagePlan plan = compile_plan(chain, band);
    ZonePartials partials;
    pass_on(plan.warnings, &partials.warnings);
    row_window("zonal_partials", plan.grid(), row_begin, row_end);  // checked; -1 made the height
    Zones zones = rasterize_zones(geojson, crs, plan.grid());
    if (!zones.warning.empty()) partials.warnings.push_back(zones.warning);
    if (zones.shapes.empty()) return partials;
    ZoneStatistics statistics(zones.shapes, row_begin, row_end, 0, plan.masked);
    gather_zones(plan, statistics, false, cancel);
    partials.zones = statistics.totals();
    partials.ids = std::move(zones.ids);
    partials.properties = std::move(zones.properties);
    return partials;
}

Chain with_resolved_ranges(const Chain& chain, const CancelToken& cancel) {
    const auto automatic = [](const ChainOp& op) {
        return op.kind == OpKind::texture && op.texture_params.val_min == 0.0f &&
               op.texture_params.val_max == 0.0f;
    };
    if (std::none_of(chain.ops().begin(), chain.ops().end(), automatic)) return chain;
    // Starting the plan (a run of no rows) measures each range as a whole run does:
    // in step order, from the file's stored statistics when it has them.
    StagePlan plan = compile_plan(chain);
    run_plan(plan, SinkList(), false, cancel, 0, 0);
    std::vector<std::pair<float, float>> ranges;  // last step first
    for (const Stage* stage = plan.last.get(); stage; stage = stage->input())
        if (const auto range = texture_range(*stage)) ranges.push_back(*range);
    Chain resolved = chain.stack()
                         ? Chain(std::make_shared<const StackReduction>(*chain.stack()),
                                 chain.masked())
                         : Chain(chain.path(), chain.masked());
    for (ChainOp op : chain.ops()) {
        if (op.kind == OpKind::texture) {
            if (ranges.empty())
                throw std::logic_error("with_resolved_ranges: a texture step has no stage");
            if (automatic(op)) {
                op.texture_params.val_min = ranges.back().first;
                op.texture_params.val_max = ranges.back().second;
            }
            ranges.pop_back();
        }
        resolved = resolved.with_op(std::move(op));
    }
    return resolved;
}

void run_into_queue(const Chain& chain, const std::shared_ptr<ChunkQueue>& queue) {
    StagePlan plan = compile_plan(chain);
    for (const std::string& warning : plan.warnings) queue->add_warning(warning);
    SinkList sinks;
    sinks.add(make_queue_sink(queue, plan.bands()));
    run_plan(plan, sinks, false, queue->run_token());
}

ResultGrid output_grid(const Chain& chain, Warnings* warnings) {
    const StagePlan plan = compile_plan(chain);
    pass_on(plan.warnings, warnings);
    ResultGrid result{plan.grid(), plan.band_names(), plan.nodata};
    result.grid.band_count = plan.bands();
    return result;
}

}  // namespace pf
