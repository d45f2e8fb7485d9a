#include "chain/plan_compiler.hpp"

#include <algorithm>
#include <stdexcept>

#include "algebra/expression_compiler.hpp"

namespace pf {
namespace {

// Every band an expression loads must exist in the source, since the pipelines
// read all bands of band_list for every chunk.
void check_bands(const std::vector<Instruction>& program,
                 const std::vector<std::int32_t>& band_list, const std::string& expression,
                 std::int32_t band_count) {
    for (const Instruction& ins : program) {
        if (ins.op != LOAD_BAND) continue;
        const std::int32_t band = band_list[ins.band];
        if (band < 0 || band >= band_count)
            throw invalid_expression(expression, "band B" + std::to_string(std::int64_t(band) + 1) +
                                                     " does not exist (the raster has " +
                                                     std::to_string(band_count) + " bands)");
    }
}

// The evaluator's stack holds kAlgebraStackDepth entries and every operator
// needs two operands; a program that breaks either is refused before any
// pixel is read.
void check_stack(const std::vector<Instruction>& program, const std::string& expression) {
    const ProgramShape shape = program_shape(program);
    if (shape.underflows) throw invalid_expression(expression, "an operator is missing an operand");
    if (shape.max_depth > kAlgebraStackDepth)
        throw invalid_expression(expression, "it needs " + std::to_string(shape.max_depth) +
                                                 " stack entries, more than the evaluator's " +
                                                 std::to_string(kAlgebraStackDepth));
}

// A container of rasters (a netCDF file with several variables, say) has no
// bands of its own: refused before any read, naming what can be opened instead.
void require_raster_bands(const DatasetInfo& source, const std::string& path) {
    if (source.band_count > 0) return;
    std::string message = "Cannot read " + path + ": it has no raster bands";
    if (!source.subdatasets.empty()) {
        message += "; open one of its subdatasets instead:";
        const std::size_t shown = std::min<std::size_t>(source.subdatasets.size(), 10);
        for (std::size_t i = 0; i < shown; ++i) message += " " + source.subdatasets[i];
        if (shown < source.subdatasets.size())
            message += " (and " + std::to_string(source.subdatasets.size() - shown) + " more)";
    }
    throw std::invalid_argument(message);
}

bool is_neighbourhood(OpKind kind) {
    return kind == OpKind::focal || kind == OpKind::terrain || kind == OpKind::texture;
}

// A neighbourhood step works on the result of the pointwise steps before it,
// in one pass: one such step per chain, and nothing pointwise after it.
void check_neighbourhood_steps(const std::vector<ChainOp>& ops) {
    const auto count = std::count_if(ops.begin(), ops.end(),
                                     [](const ChainOp& op) { return is_neighbourhood(op.kind); });
    if (count > 1)
        throw std::invalid_argument(
            "A chain can hold one focal(), terrain() or texture() step; this one has " +
            std::to_string(count));
    const auto step = std::find_if(ops.begin(), ops.end(),
                                   [](const ChainOp& op) { return is_neighbourhood(op.kind); });
    if (std::any_of(step, ops.end(), [](const ChainOp& op) {
            return op.kind == OpKind::algebra || op.kind == OpKind::clip;
        }))
        throw std::invalid_argument(
            "algebra() and clip() must come before the focal(), terrain() or texture() step");
}

}  // namespace

ExecutionPlan compile_plan(const std::vector<ChainOp>& ops, const DatasetInfo& source_info,
                           bool masked) {
    check_neighbourhood_steps(ops);
    ExecutionPlan plan;
    plan.masked = masked;
    const auto first_reproject = std::find_if(
        ops.begin(), ops.end(), [](const ChainOp& op) { return op.kind == OpKind::reproject; });
    if (first_reproject != ops.end()) {
        const ReprojectParams& params = first_reproject->reproject_params;
        plan.reproject = ReprojectSection{params, compute_reprojected_grid(source_info, params)};
    }
    // Clips are rasterised on the grid the output will have.
    const DatasetInfo& grid = plan.reproject ? plan.reproject->output_info : source_info;

    bool computes = false;
    const std::string* evaluated_expression = nullptr;
    for (const ChainOp& op : ops) {
        switch (op.kind) {
            case OpKind::algebra:
                plan.algebra.program = compile_expression(op.expression, plan.algebra.band_list);
                check_bands(plan.algebra.program, plan.algebra.band_list, op.expression,
                            source_info.band_count);
                evaluated_expression = &op.expression;
                computes = true;
                break;
            case OpKind::clip:
                if (!plan.clip) plan.clip.emplace(grid.width, grid.height);
                rasterize_clip(op.clip_geojson, grid, *plan.clip);
                break;
            case OpKind::reproject:
                break;
            case OpKind::focal:
                plan.focal = op.focal_params;
                plan.output_bands = 1;
                computes = true;
                break;
            case OpKind::terrain:
                plan.terrain = op.terrain_params;
                plan.output_bands = op.terrain_params.metric_count;
                computes = true;
                break;
            case OpKind::texture:
                plan.texture = op.texture_params;
                plan.output_bands = op.texture_params.output_bands;
                computes = true;
                break;
            case OpKind::zonal_stats:
                plan.zonal = ZonalSection{op.zonal_geojson, op.zonal_stats_names, op.zonal_band};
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
    if (evaluated_expression) check_stack(plan.algebra.program, *evaluated_expression);
    // A comparison of a missing pixel is missing, not false.
    if (masked)
        for (Instruction& ins : plan.algebra.program) ins.op = missing_aware_opcode(ins.op);
    // Zonal statistics of a bare source measure its chosen band (clamped to the
    // bands it has); of a chain, a band of the chain's result.
    if (plan.zonal && !evaluated_expression && !plan.has_neighbourhood()) {
        const std::int32_t band =
            std::clamp(plan.zonal->band - 1, 0, std::max(source_info.band_count - 1, 0));
        plan.algebra.band_list = {band};
        plan.algebra.program = {Instruction{LOAD_BAND, 0.0f, 0}};
    }
    if (plan.algebra.band_list.empty()) plan.algebra.band_list.push_back(0);
    // Terrain after a reprojection measures the cells of the reprojected grid.
    if (plan.terrain && plan.reproject) {
        const TerrainParams& t = *plan.terrain;
        parse_terrain_options(*plan.terrain, t.metrics, t.unit, t.sun_azimuth, t.sun_altitude,
                              t.method, plan.reproject->output_info);
    }
    // Without an algebra step a neighbourhood step works on band 1 as it is.
    if (plan.has_neighbourhood() && !evaluated_expression)
        plan.algebra.program = {Instruction{LOAD_BAND, 0.0f, 0}};
    return plan;
}

PreparedRun prepare_run(const Chain& chain) {
    PreparedRun run;
    run.path = chain.path();
    run.source = probe_dataset(chain.path());
    require_raster_bands(run.source, run.path);
    run.plan = compile_plan(chain.ops(), run.source, chain.masked());
    return run;
}

}  // namespace pf
