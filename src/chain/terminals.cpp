#include "chain/terminals.hpp"

#include <cpl_vsi.h>

#include <new>
#include <stdexcept>
#include <string>

#include "chain/plan_compiler.hpp"
#include "common/os_memory.hpp"
#include "io/geotiff_output.hpp"
#include "pipelines/run_pipeline.hpp"
#include "sinks/geotiff_sink.hpp"

namespace pf {
namespace {

// The start of both memory refusals: whole mebibytes, labelled MB.
std::string requires_text(std::int64_t required) {
    return "MemoryError: raster requires " + std::to_string(std::uint64_t(required) >> 20) + " MB";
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

std::shared_ptr<RasterResult> to_memory(const Chain& chain, bool verbose) {
    const PreparedRun run = prepare_run(chain);
    const DatasetInfo& grid = run.output_grid();
    const std::int32_t bands = run.plan.output_bands;
    const std::int64_t required = std::int64_t(grid.height) * grid.width * bands * 4;
    check_output_fits(required, available_host_memory(), run.plan.has_neighbourhood());

    auto result = std::make_shared<RasterResult>();
    result->width = grid.width;
    result->height = grid.height;
    result->bands = bands;
    result->info = grid;
    result->proj = grid.projection_wkt;
    std::copy(grid.geotransform, grid.geotransform + 6, result->geotransform);
    try {
        result->data.assign(std::size_t(required / 4), 0.0f);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(
            requires_text(required) +
            " but allocation failed. Use iter_begin() to stream chunks instead.");
    }
    SinkList sinks;
    sinks.add(make_memory_sink(result));
    run_pipeline(run, sinks, verbose);
    return result;
}

void save_local(const Chain& chain, const std::string& path, bool verbose) {
    const PreparedRun run = prepare_run(chain);
    const int bands = run.plan.output_bands;
    GDALDatasetH dataset = create_geotiff_output(path, run.output_grid(), bands);
    try {
        SinkList sinks;
        sinks.add(make_geotiff_sink(dataset, bands));
        run_pipeline(run, sinks, verbose);
    } catch (...) {
        GDALClose(dataset);
        VSIUnlink(path.c_str());
        throw;
    }
    if (!close_geotiff_output(dataset)) {
        VSIUnlink(path.c_str());
        throw std::runtime_error("Cannot write output: " + path);
    }
}

void run_into_queue(const Chain& chain, const std::shared_ptr<ChunkQueue>& queue) {
    const PreparedRun run = prepare_run(chain);
    SinkList sinks;
    sinks.add(make_queue_sink(queue, run.plan.output_bands));
    run_pipeline(run, sinks, false);
}

}  // namespace pf
