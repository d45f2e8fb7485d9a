/*
 * Runs a chain into one raster held in host memory. The plan and output grid give the size in
 * bytes, which must pass check_output_fits before anything is allocated; the result then gets its
 * georeferencing and zeroed pixels, and execute_chain is handed it to fill. Both refusals, by
 * limit and by failed allocation, point to streaming instead.
 */
#include "chain/results.hpp"

#include <new>
#include <stdexcept>
#include <string>

#include "chain/execution_plan.hpp"
#include "engine/memory_budget.hpp"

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
    // With 16384 MiB available the limit is 11468 MB, or 1310 MB with a neighbourhood step; a size
    // exactly at the limit passes.
    const auto safe = static_cast<std::uint64_t>(double(available) * factor);
    if (required < 0 || std::uint64_t(required) > safe)
        throw std::runtime_error(requires_text(required) + " but only " +
                                 std::to_string(safe >> 20) +
                                 " MB is safely available for output allocation (pipeline mode: " +
                                 mode + "). Use iter_begin() to stream chunks instead.");
}

std::shared_ptr<RasterResult> to_memory(const Chain& chain, bool verbose) {
    const ExecutionPlan plan = compile_plan(chain.ops(), probe_dataset(chain.path()));
    const DatasetInfo grid = output_grid(chain);
    const std::int32_t bands = plan.output_bands();
    // Four bytes per float value, multiplied in 64 bits from the first factor on: 20000 x 20000 x
    // 3 bands is 4.8 billion bytes, too many for 32 bits.
    const std::int64_t required = std::int64_t(grid.height) * grid.width * bands * 4;
    check_output_fits(required, available_host_memory(), plan.has_neighbourhood());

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
        throw std::runtime_error(requires_text(required) +
                                 " but allocation failed. Use iter_begin() to stream chunks instead.");
    }
    execute_chain(chain, nullptr, result, nullptr, verbose);
    return result;
}

}  // namespace pf
