#pragma once
#include "common/cancel_token.hpp"
#include "pipelines/execution_plan.hpp"
#include "sinks/chunk_sink.hpp"

namespace pf {

// Runs the pipeline the plan calls for, handing every finished chunk to `sinks`;
// stops with RunCancelled once `cancel` is cancelled.
void run_pipeline(const PreparedRun& run, const SinkList& sinks, bool verbose,
                  const CancelToken& cancel);

}  // namespace pf
