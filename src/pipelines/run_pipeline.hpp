#pragma once
#include "pipelines/execution_plan.hpp"
#include "sinks/chunk_sink.hpp"

namespace pf {

// Runs the pipeline the plan calls for, handing every finished chunk to `sinks`.
void run_pipeline(const PreparedRun& run, const SinkList& sinks, bool verbose);

}  // namespace pf
