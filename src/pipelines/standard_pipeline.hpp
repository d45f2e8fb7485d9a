#pragma once
#include "common/cancel_token.hpp"
#include "pipelines/execution_plan.hpp"
#include "sinks/chunk_sink.hpp"

namespace pf {

// Evaluates the plan's algebra program (and clip mask) over the source in
// chunks of whole rows on several host threads, handing each finished chunk to
// `sinks`; stops with RunCancelled once `cancel` is cancelled.
void run_engine_standard(const PreparedRun& run, const SinkList& sinks, bool verbose,
                         const CancelToken& cancel = CancelToken::never());

}  // namespace pf
