#pragma once
// Steps that read a window of rows around each output row: focal statistics
// (every band), terrain metrics and GLCM texture (one band in, their bands out).
// Each reads its input's rows with a halo above and below; rows beyond the
// raster repeat its edge row, as columns beyond it repeat the edge column.
#include <memory>
#include <optional>
#include <utility>

#include "neighbourhood/focal_options.hpp"
#include "neighbourhood/glcm_options.hpp"
#include "neighbourhood/terrain_options.hpp"
#include "pipelines/stage.hpp"

namespace pf {

// `masked`: focal statistics use a window's valid pixels; terrain and texture
// are missing where their window holds a missing pixel.
std::unique_ptr<Stage> make_focal_stage(std::unique_ptr<Stage> input, const FocalParams& params,
                                        bool masked);
// `band` is 0-based; `params` carries the ground cell sizes of the input's grid.
std::unique_ptr<Stage> make_terrain_stage(std::unique_ptr<Stage> input,
                                          const TerrainParams& params, int band, bool masked);
// With val_min = val_max = 0 the quantisation range is the input band's value
// range over the whole raster, measured before the run.
std::unique_ptr<Stage> make_texture_stage(std::unique_ptr<Stage> input, const GlcmParams& params,
                                          int band, bool masked);
// The range a started texture stage quantises over (the one it measured, for
// val_min = val_max = 0); nothing for any other stage.
std::optional<std::pair<float, float>> texture_range(const Stage& stage);

}  // namespace pf
