#pragma once
// Turns a chain into the stages that compute it: the source (a file or a
// stack's reduction), then one stage per step, consecutive per-pixel steps
// fused into one. Compiled afresh for every terminal call.
#include <optional>

#include "chain/chain.hpp"
#include "pipelines/plan_run.hpp"

namespace pf {

// Probes the sources and compiles every step against the grid and bands at its
// place in the chain. Throws the probe's error, the expression, GeoJSON and CRS
// errors of the steps and std::invalid_argument for a band a step's input lacks.
// `only_band` (1-based), when given, delivers that band of the result alone.
StagePlan compile_plan(const Chain& chain, std::optional<int> only_band = std::nullopt);

}  // namespace pf
