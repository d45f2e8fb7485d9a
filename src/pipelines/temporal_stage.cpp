/*
 * Serves as the source of a plan by reducing several scene chains over time. A read pulls the same
 * window from each scene into that scene's buffers, then queues one launch per band, which writes
 * all the wanted reductions of that band. The scenes are not reachable through input(), so this
 * stage passes narrowing and starting on to them itself. Scene reads and reductions share the
 * calling thread's stream, which keeps them in order without a wait in between.
 */
#include "pipelines/temporal_stage.hpp"

#include <algorithm>

#include "temporal/temporal_kernels.hpp"
#include "temporal/temporal_math.hpp"

namespace pf {
namespace {

class TemporalStage final : public Stage {
public:
    TemporalStage(std::vector<std::unique_ptr<Stage>> scenes, TemporalParams params, bool masked)
        : scenes_(std::move(scenes)), params_(std::move(params)), masked_(masked) {}

    int bands_out() const override { return int(params_.ops.size()) * scene_bands(); }
    const DatasetInfo& grid_out() const override { return scenes_.front()->grid_out(); }
    int row_unit() const override { return scenes_.front()->row_unit(); }
    bool remote() const override { return scenes_.front()->remote(); }
    std::vector<std::string> band_names() const override {
        std::vector<std::string> names;
        // Operations form the outer loop to match the band order: two operations over B1 and B2
        // name both bands for the first operation, then both for the second.
        for (const std::string& op : params_.names)
            for (const std::string& name : scenes_.front()->band_names())
                names.push_back(op + "(" + name + ")");
        return names;
    }
    // Adds each scene's own buffers to one float per pixel for each scene band read. The count
    // comes from narrow(); before that call no band is marked and only the scenes' own bytes are
    // counted.
    std::uint64_t row_bytes() const override {
        const auto read =
            std::uint64_t(std::count(scene_wanted_.begin(), scene_wanted_.end(), true));
        std::uint64_t bytes = 0;
        for (const auto& scene : scenes_)
            bytes += scene->row_bytes() + std::uint64_t(grid_out().width) * 4 * read;
        return bytes;
    }

    // Band b of op k is output band k * B + b; a scene band is read when any
    // op wants its reduction.
    std::vector<bool> narrow(const std::vector<bool>& wanted) override {
        // With three scene bands, output band 4 is operation 1 of band 1, as 4 % 3 = 1. Marks from
        // an earlier call are cleared first.
        scene_wanted_.assign(std::size_t(scene_bands()), false);
        for (std::size_t band = 0; band < wanted.size(); ++band)
            if (wanted[band]) scene_wanted_[band % scene_wanted_.size()] = true;
        // The walk in narrow_stages() ends at this stage, so each scene's chain is walked from
        // here.
        for (const auto& scene : scenes_) narrow_stages(*scene, scene_wanted_);
        return {};
    }

    void prepare() override {
        const int S = int(scenes_.size());
        // The scenes get the same context, and with it the same stream per thread as this stage.
        for (const auto& scene : scenes_) scene->start(*context_);
        scene_rows_.clear();
        scene_rows_.resize(std::size_t(S));
        // Each scene has its own buffers because all the scenes' slices must exist at once when a
        // band is reduced.
        for (BandBuffers& rows : scene_rows_) rows.resize(context_->threads, scene_bands());
        tables_.clear();
        tables_.resize(std::size_t(context_->threads));
        times_ = device::make_pinned_memory(std::size_t(S) * sizeof(double), device::kHostMapped);
        std::copy(params_.time_values.begin(), params_.time_values.end(),
                  static_cast<double*>(times_.get()));
    }

    void read_rows(int thread, int y0, int rows, float* const* slices) override {
        read_window(thread, 0, y0, grid_out().width, rows, slices);
    }

    // Each scene's rows are read once; one launch per band then computes every
    // wanted reduction of that band from them.
    void read_window(int thread, int x0, int y0, int width, int rows,
                     float* const* slices) override {
        // The qualified call is needed because the local variable hides the member function of the
        // same name.
        const device::Stream stream = Stage::stream(thread);
        const std::size_t S = scenes_.size(), pixels = std::size_t(width) * rows;
        const int bands = scene_bands();
        std::vector<float* const*> scene_slices(S);
        for (std::size_t s = 0; s < S; ++s) {
            scene_slices[s] = scene_rows_[s].slices(thread, pixels, scene_wanted_, stream);
            scenes_[s]->read_window(thread, x0, y0, width, rows, scene_slices[s]);
        }
        // Every band gets its own S entries. Launches are only queued here, so filling one table
        // again for the next band could change addresses that an earlier launch has yet to read.
        auto* table = static_cast<const float**>(
            tables_[std::size_t(thread)].bytes(S * sizeof(float*) * std::size_t(bands), stream));
        const auto* x = static_cast<const double*>(device::device_alias(times_.get()));
        for (int b = 0; b < bands; ++b) {
            TemporalOutputs outputs;
            // A null slice marks a reduction nobody wants; the others are packed together with
            // their operation codes.
            for (std::size_t k = 0; k < params_.ops.size(); ++k)
                if (float* out = slices[k * std::size_t(bands) + std::size_t(b)]) {
                    outputs.op[outputs.count] = params_.ops[k];
                    outputs.out[outputs.count++] = static_cast<float*>(device::device_alias(out));
                }
            // A band with no wanted reduction was not read either, and its scene slices are null,
            // so it is skipped before its table is filled.
            if (outputs.count == 0) continue;
            const float** band_table = table + std::size_t(b) * S;
            for (std::size_t s = 0; s < S; ++s)
                band_table[s] = static_cast<const float*>(device::device_alias(scene_slices[s][b]));
            // Nothing waits for this launch: the caller synchronises the stream before using the
            // slices, and before this thread's next read overwrites the tables and scene rows.
            launch_temporal(static_cast<const float* const*>(device::device_alias(band_table)),
                            outputs, pixels, int(S), params_.t0, params_.t1, x, masked_, stream);
        }
    }

private:
    // The first scene stands for all of them, here and for the grid, row unit and names, so the
    // stack must not be empty.
    int scene_bands() const { return scenes_.front()->bands_out(); }

    std::vector<std::unique_ptr<Stage>> scenes_;
    TemporalParams params_;
    bool masked_;
    std::vector<bool> scene_wanted_;
    std::vector<BandBuffers> scene_rows_;
    std::vector<ThreadBuffer> tables_;
    device::UniquePinnedMemory times_;
};

}  // namespace

std::unique_ptr<Stage> make_temporal_stage(std::vector<std::unique_ptr<Stage>> scenes,
                                           TemporalParams params, bool masked) {
    return std::make_unique<TemporalStage>(std::move(scenes), std::move(params), masked);
}

}  // namespace pf
