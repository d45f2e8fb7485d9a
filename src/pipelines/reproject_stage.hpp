#pragma once
// A reprojection step: every band of its input resampled onto a target grid
// from textures of the source windows each chunk's rows need.
#include <memory>

#include "pipelines/stage.hpp"
#include "warp/reprojection_planning.hpp"

namespace pf {

class ReprojectStage final : public Stage {
public:
    // Output pixels without a source value get `params.nodata`; when `masked`
    // they are NaN, and NaN source pixels are missing ones the resampling leaves
    // out, as gdalwarp leaves out nodata. `target` is the grid to warp onto
    // (compute_reprojected_grid of the input's grid and `params`, or a grid
    // shared with other scenes).
    ReprojectStage(std::unique_ptr<Stage> input, const ReprojectParams& params, DatasetInfo target,
                   bool masked);
    ~ReprojectStage() override;

    int bands_out() const override { return input_->bands_out(); }
    const DatasetInfo& grid_out() const override { return target_; }
    Stage* input() const override { return input_.get(); }
    int row_unit() const override { return 512; }  // the warp's chunks are whole 512-row units
    std::uint64_t row_bytes() const override;
    std::vector<bool> narrow(const std::vector<bool>& wanted) override;
    void read_rows(int thread, int y0, int rows, float* const* slices) override;

    const ReprojectParams& params() const { return params_; }

private:
    struct Store;
    void prepare() override;

    std::unique_ptr<Stage> input_;
    ReprojectParams params_;
    DatasetInfo target_;
    float nodata_;
    bool masked_;
    std::vector<int> bands_;  // the wanted bands, in order
    std::vector<WarpTransform> transforms_;
    std::vector<std::unique_ptr<Store>> stores_;
    std::vector<std::vector<float*>> windows_;  // per thread: the input slices handed out
};

}  // namespace pf
