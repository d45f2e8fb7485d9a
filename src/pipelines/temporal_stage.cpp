#include "pipelines/temporal_stage.hpp"

#include <algorithm>
#include <numeric>

#include "temporal/temporal_kernels.hpp"
#include "temporal/temporal_math.hpp"

namespace pf {
namespace {

class TemporalStage final : public Stage {
public:
    TemporalStage(std::vector<std::unique_ptr<Stage>> scenes, TemporalParams params, bool masked)
        : scenes_(std::move(scenes)), params_(std::move(params)), masked_(masked) {}

    int bands_out() const override { return scenes_.front()->bands_out(); }
    const DatasetInfo& grid_out() const override { return scenes_.front()->grid_out(); }
    int row_unit() const override { return scenes_.front()->row_unit(); }
    bool remote() const override { return scenes_.front()->remote(); }
    std::vector<std::string> band_names() const override {
        std::vector<std::string> names;
        for (const std::string& name : scenes_.front()->band_names())
            names.push_back(params_.name + "(" + name + ")");
        return names;
    }
    std::uint64_t row_bytes() const override {
        std::uint64_t bytes = 0;
        for (const auto& scene : scenes_)
            bytes += scene->row_bytes() + std::uint64_t(grid_out().width) * 4 * wanted_count();
        return bytes;
    }

    std::vector<bool> narrow(const std::vector<bool>& wanted) override {
        wanted_ = wanted;
        for (const auto& scene : scenes_) narrow_stages(*scene, wanted);
        return {};
    }

    void prepare() override {
        const int threads = context_->threads;
        const int S = int(scenes_.size());
        for (const auto& scene : scenes_) scene->start(*context_);
        scene_rows_.clear();
        scene_rows_.resize(std::size_t(S));
        for (BandBuffers& rows : scene_rows_) rows.resize(threads, bands_out());
        tables_.clear();
        tables_.resize(std::size_t(threads));
        // The trend's x: the time values centred on their mean.
        const double mean =
            std::accumulate(params_.time_values.begin(), params_.time_values.end(), 0.0) / S;
        centred_ = device::make_pinned_memory(std::size_t(S) * sizeof(double), device::kHostMapped);
        auto* centred = static_cast<double*>(centred_.get());
        sxx_ = 0;
        for (int s = 0; s < S; ++s) {
            centred[s] = params_.time_values[std::size_t(s)] - mean;
            sxx_ += centred[s] * centred[s];
        }
    }

    void read_rows(int thread, int y0, int rows, float* const* slices) override {
        read_window(thread, 0, y0, grid_out().width, rows, slices);
    }

    void read_window(int thread, int x0, int y0, int width, int rows,
                     float* const* slices) override {
        const device::Stream stream = Stage::stream(thread);
        const std::size_t S = scenes_.size(), pixels = std::size_t(width) * rows;
        std::vector<float* const*> scene_slices(S);
        for (std::size_t s = 0; s < S; ++s) {
            scene_slices[s] = scene_rows_[s].slices(thread, pixels, wanted_, stream);
            scenes_[s]->read_window(thread, x0, y0, width, rows, scene_slices[s]);
        }
        auto* table = static_cast<const float**>(tables_[std::size_t(thread)].bytes(
            S * sizeof(float*) * std::size_t(bands_out()), stream));
        const int op = params_.op | (masked_ ? kTemporalSkipMissing : 0);
        const auto* x = static_cast<const double*>(device::device_alias(centred_.get()));
        for (int b = 0; b < bands_out(); ++b) {
            if (!slices[b]) continue;
            const float** band_table = table + std::size_t(b) * S;
            for (std::size_t s = 0; s < S; ++s)
                band_table[s] = static_cast<const float*>(device::device_alias(scene_slices[s][b]));
            launch_temporal(static_cast<const float* const*>(device::device_alias(band_table)),
                            static_cast<float*>(device::device_alias(slices[b])), pixels, int(S),
                            op, params_.t0, params_.t1, x, sxx_, stream);
        }
    }

private:
    int wanted_count() const { return int(std::count(wanted_.begin(), wanted_.end(), true)); }

    std::vector<std::unique_ptr<Stage>> scenes_;
    TemporalParams params_;
    bool masked_;
    std::vector<bool> wanted_;
    std::vector<BandBuffers> scene_rows_;
    std::vector<ThreadBuffer> tables_;
    device::UniquePinnedMemory centred_;
    double sxx_ = 0;
};

}  // namespace

std::unique_ptr<Stage> make_temporal_stage(std::vector<std::unique_ptr<Stage>> scenes,
                                           TemporalParams params, bool masked) {
    return std::make_unique<TemporalStage>(std::move(scenes), std::move(params), masked);
}

}  // namespace pf
