/*
 * Builds the linked stages that compute a chain's raster. A file, or a stack of scenes joined by a
 * temporal stage, gives the first stage; add_steps then passes it from builder to builder, each
 * taking ownership of the last stage and returning the new end, so a step is checked against the
 * grid and bands it really receives. StepSetting travels alongside with the mask flag, the
 * warnings and the reprojected grids that a stack's scenes share. compile_plan drives this, then
 * labels the plan, chooses the delivered bands and settles the nodata value.
 */
#include "chain/plan_compiler.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <ogr_spatialref.h>

#include "chain/stack_chain.hpp"
#include "pipelines/neighbourhood_stages.hpp"
#include "pipelines/pointwise_stage.hpp"
#include "pipelines/reproject_stage.hpp"
#include "pipelines/source_stage.hpp"
#include "pipelines/temporal_stage.hpp"

namespace pf {
namespace {

// A container of rasters (a netCDF file with several variables, say) has no
// bands of its own: refused before any read, naming what can be opened instead.
void require_raster_bands(const DatasetInfo& source, const std::string& path) {
    // A file with bands passes even if it has subdatasets too; they are only listed in the
    // refusal.
    if (source.band_count > 0) return;
    std::string message = "Cannot read " + path + ": it has no raster bands";
    if (!source.subdatasets.empty()) {
        message += "; open one of its subdatasets instead:";
        // At most ten names are listed and the rest counted: 25 subdatasets give ten names and
        // "(and 15 more)", exactly ten give no suffix.
        const std::size_t shown = std::min<std::size_t>(source.subdatasets.size(), 10);
        for (std::size_t i = 0; i < shown; ++i) message += " " + source.subdatasets[i];
        if (shown < source.subdatasets.size())
            message += " (and " + std::to_string(source.subdatasets.size() - shown) + " more)";
    }
    throw std::invalid_argument(message);
}

// 0-based index of `band` (1-based) among the input's bands, or the refusal.
int input_band(const char* step, std::int32_t band, const Stage& input) {
    // Steps count bands from 1, stages from 0: with a three-band input, 1 to 3 become 0 to 2,
    // while 0 and 4 are refused.
    if (band < 1 || band > input.bands_out())
        throw std::invalid_argument(std::string(step) + ": band " + std::to_string(band) +
                                    " does not exist (its input has " +
                                    std::to_string(input.bands_out()) + " bands)");
    return band - 1;
}

// How the steps of one source are compiled: masked or not, and the grids its
// reprojections land on (a stack's scenes all land on the first scene's).
struct StepSetting {
    bool masked = false;
    std::vector<DatasetInfo>* reprojected_grids = nullptr;  // filled by the first scene
    std::size_t reprojections = 0;                            // of this source so far
    std::vector<std::string>* warnings = nullptr;             // the plan's
};

using StepBuilder = std::unique_ptr<Stage> (*)(std::unique_ptr<Stage>, const ChainOp&,
                                               StepSetting&);

// Per-pixel steps join the pointwise stage just before them.
PointwiseStage& pointwise_stage_at(std::unique_ptr<Stage>& last, bool masked) {
    // Only the stage directly before is looked at, so algebra, clip, reproject, algebra gives one
    // pointwise stage on each side of the reprojection. `last` is a reference, so wrapping it here
    // also moves the caller's pointer to the new end; either way it holds a PointwiseStage by the
    // time of the static_cast.
    if (!dynamic_cast<PointwiseStage*>(last.get()))
        last = std::make_unique<PointwiseStage>(std::move(last), masked);
    return static_cast<PointwiseStage&>(*last);
}

std::unique_ptr<Stage> build_algebra(std::unique_ptr<Stage> last, const ChainOp& op,
                                     StepSetting& setting) {
    pointwise_stage_at(last, setting.masked).add_algebra(op.expressions);
    return last;
}

std::unique_ptr<Stage> build_clip(std::unique_ptr<Stage> last, const ChainOp& op,
                                  StepSetting& setting) {
    // A warning does not stop the compilation: it is collected for the plan, and an empty text
    // means there is none.
    std::string warning =
        pointwise_stage_at(last, setting.masked).add_clip(op.clip_geojson, op.clip_crs);
    if (!warning.empty()) setting.warnings->push_back(std::move(warning));
    return last;
}

std::unique_ptr<Stage> build_reproject(std::unique_ptr<Stage> last, const ChainOp& op,
                                       StepSetting& setting) {
    // The first scene finds its count equal to the list's size and appends a grid; later scenes
    // start again from 0 and find the grids already there. With two reprojections, scene 0 adds
    // grids[0] and grids[1], and scene 1 reuses both in the same order, whatever its own grid is.
    std::vector<DatasetInfo>& grids = *setting.reprojected_grids;
    const std::size_t index = setting.reprojections++;
    if (index == grids.size())
        grids.push_back(compute_reprojected_grid(last->grid_out(), op.reproject_params));
    return std::make_unique<ReprojectStage>(std::move(last), op.reproject_params, grids[index],
                                            setting.masked);
}

std::unique_ptr<Stage> build_focal(std::unique_ptr<Stage> last, const ChainOp& op,
                                   StepSetting& setting) {
    return make_focal_stage(std::move(last), op.focal_params, setting.masked);
}

std::unique_ptr<Stage> build_terrain(std::unique_ptr<Stage> last, const ChainOp& op,
                                     StepSetting& setting) {
    // Band and options are settled while `last` still owns the input: the return statement moves
    // it away, after which neither its bands nor its grid can be asked for.
    const int band = input_band("terrain", op.band, *last);
    // The metrics measure the cells of the grid at this step.
    TerrainParams params;
    const TerrainParams& t = op.terrain_params;
    parse_terrain_options(params, t.metrics, t.unit, t.sun_azimuth, t.sun_altitude, t.method,
                          last->grid_out());
    return make_terrain_stage(std::move(last), params, band, setting.masked);
}

std::unique_ptr<Stage> build_texture(std::unique_ptr<Stage> last, const ChainOp& op,
                                     StepSetting& setting) {
    // Checked before `last` is moved into the new stage, as for terrain.
    const int band = input_band("texture", op.band, *last);
    return make_texture_stage(std::move(last), op.texture_params, band, setting.masked);
}

// One line per step kind.
const std::map<OpKind, StepBuilder>& step_builders() {
    // Built on the first call and shared by later ones. A kind with no entry here is refused by
    // add_steps when a chain holds it.
    static const std::map<OpKind, StepBuilder> builders = {
        {OpKind::algebra, build_algebra}, {OpKind::clip, build_clip},
        {OpKind::reproject, build_reproject}, {OpKind::focal, build_focal},
        {OpKind::terrain, build_terrain}, {OpKind::texture, build_texture},
    };
    return builders;
}

// `setting` is a copy, so the reprojection count starts afresh for each source, while the grids
// and warnings behind its pointers are shared with the caller.
std::unique_ptr<Stage> add_steps(std::unique_ptr<Stage> last, const std::vector<ChainOp>& ops,
                                 StepSetting setting) {
    for (const ChainOp& op : ops) {
        const auto builder = step_builders().find(op.kind);
        if (builder == step_builders().end())
            throw std::invalid_argument("Chain holds a step of unknown kind " +
                                        std::to_string(std::int32_t(op.kind)));
        last = builder->second(std::move(last), op, setting);
    }
    return last;
}

std::unique_ptr<Stage> file_source(const std::string& path, bool masked) {
    // One probe serves both the check and the source stage.
    const DatasetInfo info = probe_dataset(path);
    require_raster_bands(info, path);
    return make_source_stage(path, info, masked);
}

// Scenes are reduced pixel by pixel: unless the stack is reprojected onto one
// grid, every scene must lie on scene 0's grid, not merely have its size.
void require_same_grid(const DatasetInfo& scene, const DatasetInfo& first, std::size_t index) {
    OGRSpatialReference a, b;
    const bool a_has = a.importFromWkt(scene.projection_wkt.c_str()) == OGRERR_NONE;
    const bool b_has = b.importFromWkt(first.projection_wkt.c_str()) == OGRERR_NONE;
    // Two scenes without a readable CRS count as alike, one with and one without do not; IsSame is
    // asked only when both were imported.
    bool same = a_has == b_has && (!a_has || a.IsSame(&b));
    // Origins (terms 0 and 3) may differ by a millionth of the pixel width, 0.00003 for 30 m
    // pixels. The pixel size and rotation terms get a far tighter limit, since an error in them
    // grows with every column or row: 0.00000003 for a 30 m term, and never less than 1e-9, so
    // that zero rotation terms have some tolerance too.
    const double tolerance = 1e-6 * std::max(std::abs(first.geotransform[1]), 1e-12);
    for (int k = 0; k < 6 && same; ++k)
        same = std::abs(scene.geotransform[k] - first.geotransform[k]) <=
               (k == 0 || k == 3 ? tolerance : 1e-9 * std::max(1.0, std::abs(first.geotransform[k])));
    if (same) return;
    const auto name = [](const OGRSpatialReference& srs, bool has) {
        return std::string(has && srs.GetName() ? srs.GetName() : "no CRS");
    };
    std::ostringstream origin;
    // The stream's default of six digits would print an origin of 500000.25 as 500000 and could
    // hide the very difference being reported.
    origin.precision(12);
    origin << "origin (" << scene.geotransform[0] << ", " << scene.geotransform[3] << "), pixel "
           << scene.geotransform[1] << " x " << scene.geotransform[5] << " in " << name(a, a_has)
           << "; scene 0: origin (" << first.geotransform[0] << ", " << first.geotransform[3]
           << "), pixel " << first.geotransform[1] << " x " << first.geotransform[5] << " in "
           << name(b, b_has);
    throw std::invalid_argument("open_stack: scene " + std::to_string(index) +
                                " lies on another grid than scene 0 (" + origin.str() +
                                "); reproject the stack onto one grid first");
}

// Each scene with its own steps, on the first scene's grid, then the reduction.
std::unique_ptr<Stage> stack_source(const StackReduction& stack, bool masked,
                                    std::vector<std::string>* warnings) {
    // Shared by all scenes of this stack, and separate from the list compile_plan keeps for the
    // steps after the reduction.
    std::vector<DatasetInfo> grids;
    std::vector<std::unique_ptr<Stage>> scenes;
    // Without an algebra step each scene contributes its first band (a scene of
    // one band as it is, without copying it).
    std::vector<ChainOp> first_band = stack.scene_ops;
    // The band reference goes last, so it picks band 1 of what the scene's other steps give. The
    // step is recorded on a throwaway chain, from which only the op is taken. When the scenes have
    // an algebra step, this list stays equal to scene_ops.
    if (std::none_of(first_band.begin(), first_band.end(),
                     [](const ChainOp& op) { return op.kind == OpKind::algebra; }))
        first_band.push_back(Chain("").algebra({"B1"}).ops().back());
    const bool reprojected =
        std::any_of(stack.scene_ops.begin(), stack.scene_ops.end(),
                    [](const ChainOp& op) { return op.kind == OpKind::reproject; });
    // Scene 0's grid as read, before any step. It is copied because the source stage is moved into
    // add_steps below; `scenes.size()` is still the current scene's index at the comparison, as
    // the scene is not yet added.
    std::optional<DatasetInfo> first_grid;
    for (const std::string& file : stack.files) {
        std::unique_ptr<Stage> source = file_source(file, masked);
        if (!first_grid) first_grid = source->grid_out();
        else if (!reprojected) require_same_grid(source->grid_out(), *first_grid, scenes.size());
        StepSetting setting{masked, &grids, 0, warnings};
        // Decided by the bands of the file itself, and before `source` is moved away.
        const std::vector<ChainOp>& ops = source->bands_out() > 1 ? first_band : stack.scene_ops;
        scenes.push_back(add_steps(std::move(source), ops, setting));
        const Stage& first = *scenes.front();
        const Stage& scene = *scenes.back();
        // Checked after the steps, since the reduction pairs the scenes pixel by pixel and band by
        // band. Scene 0 is compared with itself and passes.
        if (scene.grid_out().width != first.grid_out().width ||
            scene.grid_out().height != first.grid_out().height ||
            scene.bands_out() != first.bands_out())
            throw std::invalid_argument(
                "open_stack: scene " + std::to_string(scenes.size() - 1) + " gives " +
                std::to_string(scene.bands_out()) + " bands of " +
                std::to_string(scene.grid_out().width) + "x" +
                std::to_string(scene.grid_out().height) + ", scene 0 " +
                std::to_string(first.bands_out()) + " bands of " +
                std::to_string(first.grid_out().width) + "x" +
                std::to_string(first.grid_out().height));
    }
    // Names and codes are kept in the same order, so the n-th name belongs to the n-th operation.
    TemporalParams params;
    params.names = temporal_op_names(stack.op);
    for (const std::string& name : params.names) params.ops.push_back(temporal_op_code(name));
    params.t0 = stack.t0;
    params.t1 = stack.t1;
    params.time_values = stack.time_values;
    return make_temporal_stage(std::move(scenes), std::move(params), masked);
}

// The reprojection whose bands `last` delivers as they are (itself, or plain
// band references of it), so its outside value is the result's nodata.
const ReprojectStage* reprojection_delivered(const Stage& last) {
    if (const auto* warp = dynamic_cast<const ReprojectStage*>(&last)) return warp;
    const auto* pointwise = dynamic_cast<const PointwiseStage*>(&last);
    // A clip changes pixels outside its shape, so the reprojection's outside value would no longer
    // describe the result.
    if (!pointwise || pointwise->has_clip()) return nullptr;
    const auto* programs = pointwise->only_programs();
    if (!programs) return nullptr;
    // Each output must be a single band load: B2 alone qualifies, B1 + B2 needs more than one
    // instruction and does not, and one such output is enough to rule out the whole stage.
    for (const auto& program : *programs)
        if (program.size() != 1 || program[0].op != LOAD_BAND) return nullptr;
    return dynamic_cast<const ReprojectStage*>(pointwise->input());
}

}  // namespace

StagePlan compile_plan(const Chain& chain, std::optional<int> only_band) {
    StagePlan plan;
    plan.masked = chain.masked();
    // Reprojections after the source are counted from 0 against this list, so each computes its
    // grid from the stage before it.
    std::vector<DatasetInfo> grids;
    std::unique_ptr<Stage> source =
        chain.stack() ? stack_source(*chain.stack(), chain.masked(), &plan.warnings)
                      : file_source(chain.path(), chain.masked());
    plan.last = add_steps(std::move(source), chain.ops(),
                          StepSetting{chain.masked(), &grids, 0, &plan.warnings});
    for (const ChainOp& op : chain.ops())
        plan.label += (plan.label.empty() ? "" : ", ") + std::string(op_kind_name(op.kind));
    // The reduction comes first in the label because it runs before the chain's own steps. A stack
    // reduced by mean and std with no further step reads "temporal mean+std", without a trailing
    // comma.
    if (chain.stack()) {
        std::string ops;
        for (const std::string& name : temporal_op_names(chain.stack()->op))
            ops += (ops.empty() ? "" : "+") + name;
        plan.label = "temporal " + ops + (plan.label.empty() ? "" : ", ") + plan.label;
    }
    if (plan.label.empty()) plan.label = "copy";
    // Counted before the stages are narrowed, so the range check and its message refer to all
    // bands of the result.
    const int bands = plan.last->bands_out();
    plan.delivered = all_bands(bands);
    if (only_band) {
        if (*only_band < 1 || *only_band > bands)
            throw std::invalid_argument("zonal_stats: band " + std::to_string(*only_band) +
                                        " does not exist (the result has " +
                                        std::to_string(bands) + " bands)");
        // One flag per result band: band 3 of 4 gives false, false, true, false.
        plan.delivered.assign(std::size_t(bands), false);
        plan.delivered[std::size_t(*only_band - 1)] = true;
    }
    // Runs once the flags are final, as the stages are told here which bands will be delivered.
    narrow_stages(*plan.last, plan.delivered);
    // Saved results are tagged: NaN marks a masked chain's missing pixels; a
    // reprojection's outside value is the nodata of its own result.
    if (plan.masked)
        plan.nodata = std::numeric_limits<double>::quiet_NaN();
    else if (const ReprojectStage* warp = reprojection_delivered(*plan.last))
        plan.nodata = warp->params().nodata;
    return plan;
}

}  // namespace pf
