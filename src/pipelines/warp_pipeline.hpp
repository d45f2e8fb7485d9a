#pragma once
#include "common/cancel_token.hpp"
#include "pipelines/execution_plan.hpp"
#include "sinks/chunk_sink.hpp"

namespace pf {

// Runs a reprojecting plan on its output grid, in chunks of whole output rows
// on several host threads: each chunk's 32 x 32 lattice of pixel centres is
// mapped into the source, the source window under it is read and sampled
// (nearest or bilinear, by pixel centres), and the chain's algebra and clip
// run on the warped bands. Pixels with no source get the reprojection's
// nodata value. Every finished chunk goes to `sinks`.
void run_engine_warp(const PreparedRun& run, const SinkList& sinks, bool verbose,
                     const CancelToken& cancel = CancelToken::never());

}  // namespace pf
