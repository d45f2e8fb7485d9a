#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/dataset_probe.hpp"
#include "neighbourhood/focal_options.hpp"
#include "neighbourhood/glcm_options.hpp"
#include "neighbourhood/terrain_options.hpp"
#include "warp/reprojection_planning.hpp"

namespace pf {

// Kind of a recorded operation; 1 is unassigned.
enum class OpKind : std::int32_t {
    algebra = 0,
    clip = 2,
    reproject = 3,
    focal = 4,
    terrain = 5,
    texture = 6,
    zonal_stats = 7,
};

// One recorded operation: its kind and one parameter block per kind. A recording
// fills only its own block; the others keep their defaults.
struct ChainOp {
    OpKind kind = OpKind::algebra;
    std::string expression;
    std::string clip_geojson;
    ReprojectParams reproject_params;
    FocalParams focal_params;
    TerrainParams terrain_params;
    GlcmParams texture_params;
    std::string zonal_geojson;
    std::vector<std::string> zonal_stats_names;
    std::int32_t zonal_band = 1;
};

// The lazy description of a computation over one raster. Immutable: every
// recording method returns a new chain and leaves the receiver as it was, so
// chains can share prefixes and be handed to other threads freely.
class Chain {
public:
    // Throws std::invalid_argument for a path with a NUL byte. `keep_alive`, when
    // given, is held by this chain and every chain made from it (the in-memory
    // file a temporal result lives in is released with the last of them).
    // `masked`: source pixels equal to their band's nodata value enter as NaN,
    // and every step treats NaN as a missing pixel.
    explicit Chain(std::string path, std::shared_ptr<const void> keep_alive = nullptr,
                   bool masked = false);

    const std::string& path() const { return path_; }
    bool masked() const { return masked_; }
    const std::vector<ChainOp>& ops() const { return ops_; }
    // True for a chain over a file that lives only in this process's memory.
    bool in_process_memory() const { return keep_alive_ != nullptr; }

    // This chain with one more operation.
    Chain with_op(ChainOp op) const;

    Chain algebra(const std::string& expression) const;
    Chain clip(const std::string& geojson) const;
    // Only the exact name "nearest" selects nearest neighbour; the extent counts
    // as given when te_xmin or te_xmax is non-zero (NaN included). Resolutions
    // of 0 (both) are derived from the source. Throws std::invalid_argument for a
    // negative or non-finite resolution, for only one of the two given, and for
    // an extent that is not finite or not ordered min < max on both axes.
    Chain reproject(const std::string& target_crs, double res_x, double res_y,
                    const std::string& resampling, double nodata, double te_xmin, double te_ymin,
                    double te_xmax, double te_ymax) const;

    // Validate their options now (std::runtime_error with the option's message).
    Chain focal(const std::string& stat, std::int32_t radius, const std::string& shape,
                bool clamp_border) const;
    Chain texture(const std::vector<std::string>& features, std::int32_t window,
                  std::int32_t levels, const std::string& direction_mode, bool log_scale,
                  double val_min, double val_max) const;
    // Probes the source now, for its ground cell size (the probe's error when it
    // cannot be opened).
    Chain terrain(const std::vector<std::string>& metrics, const std::string& unit,
                  double sun_azimuth, double sun_altitude, const std::string& method) const;

private:
    std::string path_;
    std::shared_ptr<const void> keep_alive_;
    bool masked_ = false;
    std::vector<ChainOp> ops_;
};

// The grid the chain's output will have: the first reproject step's target grid,
// else the probed source.
DatasetInfo output_grid(const Chain& chain);
// The same from the already probed source.
DatasetInfo output_grid(const Chain& chain, const DatasetInfo& source);

}  // namespace pf
