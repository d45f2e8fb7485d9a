#pragma once
#include <vector>

#include "chain/chain.hpp"
#include "pipelines/execution_plan.hpp"

namespace pf {

// Compiles the chain's records against the probed source. Throws the
// expression, GeoJSON and CRS errors of the steps, std::invalid_argument for a
// program the evaluator cannot run or a band the raster lacks, and the
// "Chain must contain at least one ..." error for a chain with nothing to compute.
ExecutionPlan compile_plan(const std::vector<ChainOp>& ops, const DatasetInfo& source_info,
                           bool masked = false);

// Probes the chain's source and compiles its plan, once per terminal call.
PreparedRun prepare_run(const Chain& chain);

}  // namespace pf
