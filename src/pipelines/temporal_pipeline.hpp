#pragma once
#include <vector>

#include "common/cancel_token.hpp"
#include "pipelines/execution_plan.hpp"
#include "sinks/chunk_sink.hpp"

namespace pf {

// What a temporal reduction does with the stack (codes of TemporalOp).
struct TemporalParams {
    std::int32_t op = 0;
    std::int32_t t0 = 0;
    std::int32_t t1 = 0;
    std::vector<double> time_values;  // one per scene (the trend's x)
};

// Reduces the scenes of a stack (one prepared run per scene, all on the first
// scene's output grid: each scene's algebra and reprojection applied first)
// into one band, in chunks of whole rows on several host threads, handing each
// chunk to `sinks`.
void run_engine_temporal(const std::vector<PreparedRun>& scenes, const TemporalParams& params,
                         const SinkList& sinks, bool verbose,
                         const CancelToken& cancel = CancelToken::never());

}  // namespace pf
