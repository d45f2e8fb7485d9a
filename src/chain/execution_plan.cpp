/*
 * Folds a chain's steps into one ExecutionPlan and runs it. execute_chain probes the source, has
 * compile_plan build the plan, attaches the requested sinks and leaves the choice of pipeline to
 * run_plan. The plan has one slot per kind of step, not a list, so which step of a kind counts is
 * settled during compilation. The sinks at the end are closures that the pipeline calls with
 * finished chunks.
 */
#include "chain/execution_plan.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "algebra/expression_compiler.hpp"
#include "engine/standard_pipeline.hpp"
#include "module/chunk_queue.hpp"

namespace pf {
namespace {

std::invalid_argument expression_error(const std::string& expression, const std::string& problem) {
    return std::invalid_argument("Invalid expression '" + expression + "': " + problem);
}

// Every band an expression loads must exist in the source, since the pipelines
// read all bands of band_list for every chunk.
void check_bands(const std::vector<Instruction>& program, const std::vector<std::int32_t>& band_list,
                 const std::string& expression, std::int32_t band_count) {
    for (const Instruction& ins : program) {
        if (ins.op != LOAD_BAND) continue;
        // ins.band is a slot in band_list, not a source band. With band_list {3, 0}, slot 0 loads
        // source band 3, which the message calls B4. The message widens to 64 bits before adding
        // 1, so the largest index cannot overflow.
        const std::int32_t band = band_list[ins.band];
        if (band < 0 || band >= band_count)
            throw expression_error(expression, "band B" + std::to_string(std::int64_t(band) + 1) +
                                                   " does not exist (the raster has " +
                                                   std::to_string(band_count) + " bands)");
    }
}

// The evaluator's stack holds kAlgebraStackDepth entries and every operator
// needs two operands; a program that breaks either is refused before any
// pixel is read.
void check_stack(const std::vector<Instruction>& program, const std::string& expression) {
    const ProgramShape shape = program_shape(program);
    if (shape.underflows) throw expression_error(expression, "an operator is missing an operand");
    // A program that needs exactly kAlgebraStackDepth entries still fits.
    if (shape.max_depth > kAlgebraStackDepth)
        throw expression_error(expression, "it needs " + std::to_string(shape.max_depth) +
                                               " stack entries, more than the evaluator's " +
                                               std::to_string(kAlgebraStackDepth));
}

void run_plan(const Chain& chain, ExecutionPlan& plan, bool verbose) {
    if (plan.has_neighbourhood())
        throw std::runtime_error("run_engine_focal: the neighbourhood pipeline is not available yet");
    if (plan.has_zonal)
        throw std::runtime_error("run_engine_zonal: the zonal pipeline is not available yet");
    run_engine_standard(chain.path(), plan, verbose);
}

}  // namespace

ExecutionPlan compile_plan(const std::vector<ChainOp>& ops, const DatasetInfo& source_info) {
    ExecutionPlan plan;
    // Reprojection is settled before the main loop because a clip needs the final grid even when
    // it was recorded ahead of the reproject step.
    const auto first_reproject = std::find_if(ops.begin(), ops.end(), [](const ChainOp& op) {
        return op.kind == OpKind::reproject;
    });
    if (first_reproject != ops.end()) {
        plan.has_reproject = true;
        plan.reproject_params = first_reproject->reproject_params;
        plan.output_info = compute_reprojected_grid(source_info, plan.reproject_params);
    }
    // Clips are rasterised on the grid the output will have.
    const DatasetInfo& grid = plan.has_reproject ? plan.output_info : source_info;

    // Clip and reproject leave this false, so a chain made only of those is refused after the
    // loop.
    bool computes = false;
    // Points into ops, which outlives its use below, and follows the last algebra step so that a
    // stack error quotes the right text.
    const std::string* evaluated_expression = nullptr;
    for (const ChainOp& op : ops) {
        switch (op.kind) {
        case OpKind::algebra:
            // band_list is shared by the algebra steps, so slots are looked up in the list as it
            // stands after this compilation. The program itself is replaced each time.
            plan.program = compile_expression(op.expression, plan.band_list);
            check_bands(plan.program, plan.band_list, op.expression, source_info.band_count);
            evaluated_expression = &op.expression;
            computes = true;
            break;
        case OpKind::clip:
            plan.has_clip = true;
            rasterize_clip(op.clip_geojson, grid, plan.clip_spans);
            break;
        case OpKind::reproject:
            break;
        case OpKind::focal:
            plan.has_focal = true;
            plan.focal_params = op.focal_params;
            plan.output_band_count = 1;
            computes = true;
            break;
        case OpKind::terrain:
            plan.has_terrain = true;
            plan.terrain_params = op.terrain_params;
            // The last neighbourhood step sets the count: terrain with 3 metrics followed by focal
            // ends at 1.
            plan.output_band_count = op.terrain_params.metric_count;
            computes = true;
            break;
        case OpKind::texture:
            plan.has_texture = true;
            plan.texture_params = op.texture_params;
            plan.output_band_count = op.texture_params.output_bands;
            computes = true;
            break;
        case OpKind::zonal_stats:
            plan.has_zonal = true;
            plan.zonal_geojson = op.zonal_geojson;
            plan.zonal_stats_names = op.zonal_stats_names;
            plan.zonal_band = op.zonal_band;
            computes = true;
            break;
        default:
            break;  // unknown kinds are skipped
        }
    }
    if (!computes)
        throw std::runtime_error(
            "Chain must contain at least one algebra(), focal(), terrain(), texture(), or "
            "zonal_stats() operation.");
    // Only the program that will be evaluated is checked for depth. Because this waits for the
    // loop to end, a missing band or a clip error in a later step is reported first.
    if (evaluated_expression) check_stack(plan.program, *evaluated_expression);
    // An expression made only of constants, or a chain without algebra, loads no band. Source band
    // 0 is then listed so that band_list is never empty.
    if (plan.band_list.empty()) plan.band_list.push_back(0);
    return plan;
}

void execute_chain(const Chain& chain, GDALRasterBandH output_band,
                   const std::shared_ptr<RasterResult>& result,
                   const std::shared_ptr<ChunkQueue>& queue, bool verbose) {
    const DatasetInfo source_info = probe_dataset(chain.path());
    ExecutionPlan plan = compile_plan(chain.ops(), source_info);
    if (output_band) plan.output_band = output_band;
    if (result) plan.memory_sink = make_memory_sink(result);
    // The band count must come from the compiled plan, since the neighbourhood steps set it; the
    // queue sink uses it to size its copies.
    if (queue) plan.queue_sink = make_queue_sink(queue, plan.output_bands());
    run_plan(chain, plan, verbose);
}

// The result must already be sized for all its bands, because the sink copies without checking
// bounds. Its dimensions are read once, here, and the captured pointer keeps it alive as long as
// the sink.
ChunkSink make_memory_sink(const std::shared_ptr<RasterResult>& result) {
    const std::size_t plane = std::size_t(result->width) * result->height;
    const std::int32_t bands = result->bands;
    return [result, plane, bands](std::int32_t width, std::int32_t height, const float* data,
                                  std::int32_t y_offset) {
        const std::size_t chunk_plane = std::size_t(width) * height;
        // Planes lie one chunk apart in the source but one full raster apart in the result. For a
        // 100 x 50 result and a 10-row chunk at y_offset 20, band 1 is read from 1000 and written
        // at 5000 + 2000 = 7000. Chunks must span the full width for the row offset to hold.
        for (std::int32_t b = 0; b < bands; ++b)
            std::memcpy(result->data.data() + b * plane + std::size_t(y_offset) * width,
                        data + b * chunk_plane, chunk_plane * sizeof(float));
    };
}

// `bands` must match what the pipeline delivers, as it fixes how many floats are read: a 100 x 10
// chunk with 3 bands copies 3000.
ChunkSink make_queue_sink(const std::shared_ptr<ChunkQueue>& queue, std::int32_t bands) {
    return [queue, bands](std::int32_t width, std::int32_t height, const float* data,
                          std::int32_t y_offset) {
        Chunk chunk;
        chunk.data.assign(data, data + std::size_t(width) * height * bands);
        chunk.width = width;
        chunk.height = height;
        chunk.y_offset = y_offset;
        // A refused push means nobody will take further chunks, so the exception leaves through
        // the pipeline that called the sink.
        if (!queue->push(std::move(chunk))) throw RunCancelled();
    };
}

}  // namespace pf
