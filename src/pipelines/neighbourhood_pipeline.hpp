#pragma once
#include "common/cancel_token.hpp"
#include "pipelines/execution_plan.hpp"
#include "sinks/chunk_sink.hpp"

namespace pf {

// Runs the plan's focal, terrain or texture step over the source in chunks of
// whole rows with halo rows above and below (the raster's edge rows repeated
// beyond it), on several host threads. The plan's pointwise steps (algebra,
// clip) run first on the haloed rows, so the step sees the chain's result up to
// it. Every finished chunk, the step's bands as planes, goes to `sinks`; the
// run stops with RunCancelled once `cancel` is cancelled.
void run_engine_focal(const PreparedRun& run, const SinkList& sinks, bool verbose,
                      const CancelToken& cancel = CancelToken::never());

}  // namespace pf
