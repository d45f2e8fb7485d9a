#pragma once
// A reduction over time as the source of a plan: every band of a stack of
// co-registered scenes (each scene's own stages first) reduced chunk by chunk,
// every requested reduction from one read of the scenes.
#include <memory>
#include <string>
#include <vector>

#include "pipelines/stage.hpp"

namespace pf {

// What a temporal reduction does with the stack.
struct TemporalParams {
    std::vector<std::string> names;  // the operations' names, for the bands' names
    std::vector<std::int32_t> ops;   // their TemporalOp codes, distinct, in band order
    std::int32_t t0 = 0;
    std::int32_t t1 = 0;
    std::vector<double> time_values;  // one per scene (the trend's x)
};

// `scenes`: the last stage of each scene's plan, all on the same grid with the
// same bands B. The stage's bands are each op's B reductions in turn.
// `masked`: the reductions skip missing (NaN) scenes.
std::unique_ptr<Stage> make_temporal_stage(std::vector<std::unique_ptr<Stage>> scenes,
                                           TemporalParams params, bool masked);

}  // namespace pf
