#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "neighbourhood/focal_options.hpp"
#include "neighbourhood/glcm_options.hpp"
#include "neighbourhood/terrain_options.hpp"
#include "warp/reprojection_planning.hpp"

namespace pf {

// Kind of a recorded step; 1 is unassigned.
enum class OpKind : std::int32_t {
    algebra = 0,
    clip = 2,
    reproject = 3,
    focal = 4,
    terrain = 5,
    texture = 6,
};

// One recorded step: its kind and one parameter block per kind. A recording
// fills only its own block; the others keep their defaults. Each step works on
// the raster the step before it produced.
struct ChainOp {
    OpKind kind = OpKind::algebra;
    std::vector<std::string> expressions;  // algebra: one output band each
    std::string clip_geojson;              // in clip_crs, else in the CRS of the grid at this step
    std::string clip_crs;                  // the polygons' CRS as given; empty: see clip()
    ReprojectParams reproject_params;
    FocalParams focal_params;
    TerrainParams terrain_params;
    GlcmParams texture_params;
    std::int32_t band = 1;  // terrain, texture: the input band they read (1-based)
};

// One reduction's name, or a list of names giving one set of bands each.
using TemporalOpNames = std::variant<std::string, std::vector<std::string>>;

// A stack of scenes reduced over time: the source of a chain made by
// StackChain::temporal. Computed chunk by chunk when the chain runs.
struct StackReduction {
    std::vector<std::string> files;
    std::vector<ChainOp> scene_ops;  // applied to each scene before the reduction
    TemporalOpNames op;              // as given, names of temporal_ops()
    std::int32_t t0 = 0;
    std::int32_t t1 = 0;
    std::vector<double> time_values;  // one per scene
};

// The lazy description of a computation: a source (a raster file, or a stack
// reduced over time) and the steps recorded on it, in order. Immutable: every
// recording method returns a new chain and leaves the receiver as it was, so
// chains can share prefixes and be handed to other threads freely.
class Chain {
public:
    // Throws std::invalid_argument for a path with a NUL byte. `masked`: source
    // pixels equal to their band's nodata value enter as NaN, and every step
    // treats NaN as a missing pixel.
    explicit Chain(std::string path, bool masked = false);
    // A chain over a stack's reduction, which must pass check_stack_reduction.
    explicit Chain(std::shared_ptr<const StackReduction> stack, bool masked = false);

    // The source file; empty for a stack's reduction.
    const std::string& path() const { return path_; }
    const StackReduction* stack() const { return stack_.get(); }
    bool masked() const { return masked_; }
    const std::vector<ChainOp>& ops() const { return ops_; }
    // Every file the chain reads.
    std::vector<std::string> source_files() const;

    // This chain with one more step, which must pass check_step.
    Chain with_op(ChainOp op) const;

    // One output band per expression; compiled when the chain runs.
    Chain algebra(const std::vector<std::string>& expressions) const;
    // `crs`: the polygons' CRS (empty: the GeoJSON's "crs" member, else the
    // CRS of the grid at this step); checked when the chain runs.
    Chain clip(const std::string& geojson, const std::string& crs = "") const;
    // The extent counts as given when te_xmin or te_xmax is non-zero (NaN
    // included). Resolutions of 0 (both) are derived from the input grid.
    // Throws std::invalid_argument for an unknown resampling name, a negative or
    // non-finite resolution, only one of the two given, and for an extent that
    // is not finite or not ordered min < max on both axes.
    Chain reproject(const std::string& target_crs, double res_x, double res_y,
                    const std::string& resampling, double nodata, double te_xmin, double te_ymin,
                    double te_xmax, double te_ymax) const;

    // Validate their options now (std::runtime_error with the option's message;
    // std::invalid_argument for a band below 1).
    Chain focal(const std::string& stat, std::int32_t radius, const std::string& shape,
                bool clamp_border) const;
    Chain texture(const std::vector<std::string>& features, std::int32_t window,
                  std::int32_t levels, const std::string& direction_mode, bool log_scale,
                  double val_min, double val_max, std::int32_t band = 1) const;
    // A chain over a file probes it now, so a source that cannot be opened
    // fails here. Ground cell sizes come from the grid at this step when it runs.
    Chain terrain(const std::vector<std::string>& metrics, const std::string& unit,
                  double sun_azimuth, double sun_altitude, const std::string& method,
                  std::int32_t band = 1) const;

private:
    std::string path_;
    std::shared_ptr<const StackReduction> stack_;
    bool masked_ = false;
    std::vector<ChainOp> ops_;
};

// Checks a step's fields with the checks its recording method makes, so a step
// decoded from a record (a pickle) is held to what the methods accept: names
// and codes known, numbers in range and finite, the fields a method derives
// (texture's odd window, feature list and band count; reproject's has_extent)
// consistent. Throws std::invalid_argument naming the field.
void check_step(const ChainOp& op);

// Name of a step kind ("algebra", "clip", ...) as recorded and pickled.
const char* op_kind_name(OpKind kind);
// The kind of a name; std::invalid_argument listing the names otherwise.
OpKind op_kind_from_name(const std::string& name);

}  // namespace pf
