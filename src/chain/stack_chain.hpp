#pragma once
// A series of scenes of one area, one per acquisition time, reduced over time
// into one raster that continues as an ordinary chain.
#include <cstdint>
#include <string>
#include <vector>

#include "chain/chain.hpp"
#include "io/dataset_probe.hpp"

namespace pf {

class StackChain {
public:
    // Probes every scene; throws "open_stack: empty file list", the probe's
    // "Cannot open: <path>", or the size mismatch message naming the first
    // scene whose size differs from scene 0's.
    // `masked`: as for a Chain, each scene's nodata pixels are missing (NaN), and
    // the reductions skip them.
    static StackChain open(const std::vector<std::string>& files, bool masked = false);

    const std::vector<std::string>& files() const { return files_; }
    const std::vector<ChainOp>& ops() const { return ops_; }

    // Steps applied to every scene before the reduction (a reprojection puts
    // every scene on scene 0's reprojected grid).
    StackChain algebra(const std::vector<std::string>& expressions) const;
    StackChain clip(const std::string& geojson, const std::string& crs = "") const;
    StackChain reproject(const std::string& target_crs, double res_x, double res_y,
                         const std::string& resampling, double nodata) const;

    // A chain whose source is the reduction of every band of the scenes' result;
    // nothing is computed until that chain runs. A list of ops gives each op's
    // bands in turn, all from one read of the stack, with the same t0, t1 and
    // time_values. Negative t0 and t1 count from the last scene, as Python's
    // indices do (-1 is the last). Throws what temporal_op_names throws,
    // std::out_of_range for t0 or t1 outside -S .. S-1, and
    // std::invalid_argument for time_values of another length than the scenes
    // or not finite (naming the first such position). Empty time_values mean
    // 0 .. S-1.
    Chain temporal(const TemporalOpNames& op, std::int32_t t0, std::int32_t t1,
                   const std::vector<double>& time_values) const;

private:
    StackChain with_op(const Chain& recorded) const;

    std::vector<std::string> files_;
    std::vector<ChainOp> ops_;
    bool masked_ = false;
};

// The TemporalOp code of an operation name, or the unknown-op error.
std::int32_t temporal_op_code(const std::string& op);

// The names of the reductions `op` asks for, in order. Throws
// "StackChain::temporal: unknown op '<op>'" (for a list, every unknown name
// with its position), listing the operations, and std::invalid_argument for an
// empty list or a name given twice.
std::vector<std::string> temporal_op_names(const TemporalOpNames& op);

// Checks a reduction as recorded (scene indices already counted from the
// start): at least one file, a known op, t0 and t1 scenes of the stack, one
// finite time value per scene, and every scene step's own checks. Throws what
// StackChain::temporal throws for the same fault.
void check_stack_reduction(const StackReduction& stack);

}  // namespace pf
