#pragma once
// Consecutive per-pixel steps of a chain (algebra and clip) fused into one
// stage: successive expressions are composed by substitution into one program
// per output band, and clips mask the bands in place where they stand.
#include <memory>
#include <string>
#include <vector>

#include "algebra/clip_mask.hpp"
#include "algebra/instruction.hpp"
#include "pipelines/stage.hpp"

namespace pf {

class PointwiseStage final : public Stage {
public:
    // `masked`: comparisons of a missing pixel are missing, and a clip makes the
    // outside missing (NaN) rather than 0.
    PointwiseStage(std::unique_ptr<Stage> input, bool masked);
    ~PointwiseStage() override;

    // One output band per expression; Bn is band n of the bands so far. Throws
    // invalid_expression for bad text, a band that does not exist or a program
    // the evaluator cannot run.
    void add_algebra(const std::vector<std::string>& expressions);
    // Masks every band with the polygons of `geojson`, in `crs` (empty: the
    // GeoJSON's own "crs" member, else the grid's). Returns a warning when no
    // polygon overlaps the grid, else "".
    std::string add_clip(const std::string& geojson, const std::string& crs);

    int bands_out() const override;
    const DatasetInfo& grid_out() const override { return input_->grid_out(); }
    Stage* input() const override { return input_.get(); }
    std::uint64_t row_bytes() const override;
    std::vector<std::string> band_names() const override;
    std::vector<bool> narrow(const std::vector<bool>& wanted) override;
    void read_rows(int thread, int y0, int rows, float* const* slices) override;
    void read_window(int thread, int x0, int y0, int width, int rows,
                     float* const* slices) override;

    // The programs of the stage when it is one algebra step (composed ones
    // included), else null: tells a plain band reference, and shows tests what runs.
    const std::vector<std::vector<Instruction>>* only_programs() const;
    bool has_clip() const;

private:
    struct Step;
    void prepare() override;
    void run(int thread, int x0, int y0, int width, int rows, float* const* slices);

    std::unique_ptr<Stage> input_;
    bool masked_;
    std::vector<std::unique_ptr<Step>> steps_;
    std::vector<bool> input_wanted_;
    BandBuffers inputs_;
    std::vector<BandBuffers> between_;  // results of inner program steps
    std::vector<ThreadBuffer> spans_;   // staged span rows, per thread
};

// `outer` with every band it loads replaced by that band's program in `inner`:
// the two steps as one program.
std::vector<Instruction> substitute_bands(const std::vector<Instruction>& outer,
                                          const std::vector<std::vector<Instruction>>& inner);

}  // namespace pf
