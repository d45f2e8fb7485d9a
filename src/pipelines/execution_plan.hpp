#pragma once
// What a pipeline runs: the compiled, validated form of one execution of a
// chain, one section per operation family, and the prepared run that carries
// it with the probed source.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "algebra/clip_mask.hpp"
#include "algebra/instruction.hpp"
#include "io/dataset_probe.hpp"
#include "neighbourhood/focal_options.hpp"
#include "neighbourhood/glcm_options.hpp"
#include "neighbourhood/terrain_options.hpp"
#include "warp/reprojection_planning.hpp"

namespace pf {

// The last expression's program; band_list holds the source bands (0-based) of
// every expression, in the order the program's slots use. Never empty in a
// compiled plan: a plan without band references reads band 1.
struct AlgebraSection {
    std::vector<Instruction> program;
    std::vector<std::int32_t> band_list;
};

// The first reproject step and the grid it produces.
struct ReprojectSection {
    ReprojectParams params;
    DatasetInfo output_info;
};

struct ZonalSection {
    std::string geojson;
    std::vector<std::string> stats;
    std::int32_t band = 1;
};

struct ExecutionPlan {
    AlgebraSection algebra;
    std::optional<ClipShape> clip;  // the clip polygons, on the output grid
    std::optional<ReprojectSection> reproject;
    std::optional<FocalParams> focal;
    std::optional<TerrainParams> terrain;
    std::optional<GlcmParams> texture;
    std::optional<ZonalSection> zonal;
    // Bands every finished chunk carries: the last neighbourhood step's, else 1.
    std::int32_t output_bands = 1;
    // Missing pixels are NaN: sources read nodata as NaN, and every step skips
    // or propagates NaN as a missing pixel (the chain was opened masked).
    bool masked = false;

    bool has_neighbourhood() const { return focal || terrain || texture; }
};

// One terminal call's view of its chain, made once: the source probed, the plan
// compiled (clips rasterised) and the output grid known.
struct PreparedRun {
    std::string path;
    DatasetInfo source;
    ExecutionPlan plan;

    // Output rows row_begin .. row_end - 1 are computed (row_end -1: to the
    // last row); a window costs what its rows (and their halos) cost.
    int row_begin = 0;
    int row_end = -1;

    // The reprojected grid when the plan reprojects, else the source's.
    const DatasetInfo& output_grid() const {
        return plan.reproject ? plan.reproject->output_info : source;
    }
    int end_row() const { return row_end < 0 ? output_grid().height : row_end; }
    int window_rows() const { return end_row() - row_begin; }
};

}  // namespace pf
