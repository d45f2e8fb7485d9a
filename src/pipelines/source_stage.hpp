#pragma once
// The first stage of a plan over a raster file: its bands as float32, read in
// rows or windows by the io layer's reader (only the bands the plan wants).
#include <memory>
#include <string>

#include "pipelines/stage.hpp"

namespace pf {

// `masked`: each band's nodata value is read as NaN, a missing pixel.
std::unique_ptr<Stage> make_source_stage(const std::string& path, const DatasetInfo& info,
                                         bool masked);

// The file behind a source stage, or null when `stage` reads no file directly
// (a texture step asks it for the stored statistics of a plain band).
const std::string* source_path(const Stage& stage);

}  // namespace pf
