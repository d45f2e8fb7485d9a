#pragma once
// A series of scenes of one area, one per acquisition time, reduced over time
// into one raster that continues as an ordinary chain.
#include <cstdint>
#include <string>
#include <vector>

#include "chain/chain.hpp"
#include "common/cancel_token.hpp"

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
    const std::vector<DatasetInfo>& scenes() const { return scenes_; }
    const std::vector<ChainOp>& ops() const { return ops_; }

    // Record a step applied to every scene before the reduction.
    StackChain algebra(const std::string& expression) const;
    StackChain reproject(const std::string& target_crs, double res_x, double res_y,
                         const std::string& resampling, double nodata) const;

    // Reduces the stack now (each scene's recorded steps first; a reprojection
    // puts every scene on scene 0's reprojected grid) and returns a chain over
    // the result with "B1" recorded. Throws "StackChain::temporal: unknown op
    // '<op>'", std::out_of_range for t0 or t1 outside the scenes,
    // std::invalid_argument for time_values of another length than the scenes,
    // and the memory guard's error for a result that does not fit.
    Chain temporal(const std::string& op, std::int32_t t0, std::int32_t t1,
                   const std::string& baseline, const std::vector<float>& time_values,
                   const CancelToken& cancel = CancelToken::never()) const;

private:
    std::vector<std::string> files_;
    std::vector<DatasetInfo> scenes_;
    std::vector<ChainOp> ops_;
    bool masked_ = false;
};

}  // namespace pf
