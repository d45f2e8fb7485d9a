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
    // nothing is computed until that chain runs. Throws "StackChain::temporal:
    // unknown op '<op>'" (listing the operations), std::out_of_range for t0 or
    // t1 outside the scenes, and std::invalid_argument for time_values of
    // another length than the scenes.
    Chain temporal(const std::string& op, std::int32_t t0, std::int32_t t1,
                   const std::vector<float>& time_values) const;

private:
    StackChain with_op(const Chain& recorded) const;

    std::vector<std::string> files_;
    std::vector<ChainOp> ops_;
    bool masked_ = false;
};

// The TemporalOp code of an operation name, or the unknown-op error.
std::int32_t temporal_op_code(const std::string& op);

}  // namespace pf
