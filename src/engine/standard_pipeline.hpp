#pragma once
#include <string>

#include "chain/execution_plan.hpp"

namespace pf {

// Evaluates the plan's algebra program (and clip mask) over the raster at
// `path` in chunks of whole rows on several host threads, delivering each
// finished chunk to the plan's targets. Plans that reproject go to the warp
// pipeline instead.
void run_engine_standard(const std::string& path, ExecutionPlan& plan, bool verbose);

}  // namespace pf
