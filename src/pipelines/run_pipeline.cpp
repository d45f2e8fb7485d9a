/*
 * Picks the engine for a prepared run from the steps its plan holds.
 */
#include "pipelines/run_pipeline.hpp"

#include <stdexcept>

#include "pipelines/neighbourhood_pipeline.hpp"
#include "pipelines/standard_pipeline.hpp"
#include "pipelines/warp_pipeline.hpp"

namespace pf {

void run_pipeline(const PreparedRun& run, const SinkList& sinks, bool verbose,
                  const CancelToken& cancel) {
    // Tested before reprojection, so a plan with both goes to the focal engine.
    if (run.plan.has_neighbourhood()) return run_engine_focal(run, sinks, verbose, cancel);
    if (run.plan.reproject) return run_engine_warp(run, sinks, verbose, cancel);
    run_engine_standard(run, sinks, verbose, cancel);
}

}  // namespace pf
