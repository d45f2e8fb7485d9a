#include "pipelines/neighbourhood_stages.hpp"

#include <gdal_priv.h>

#include <algorithm>
#include <optional>

#include "engine/memory_budget.hpp"
#include "io/dataset_probe.hpp"
#include "neighbourhood/focal_kernels.hpp"
#include "neighbourhood/glcm_kernels.hpp"
#include "neighbourhood/missing_windows.hpp"
#include "neighbourhood/terrain_kernels.hpp"
#include "pipelines/source_stage.hpp"

namespace pf {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The shared part: the haloed read of the input bands a step uses.
class NeighbourhoodStage : public Stage {
public:
    NeighbourhoodStage(std::unique_ptr<Stage> input, int halo, bool masked)
        : input_(std::move(input)), halo_(halo), masked_(masked) {}

    const DatasetInfo& grid_out() const override { return input_->grid_out(); }
    Stage* input() const override { return input_.get(); }
    int halo() const override { return halo_; }
    std::uint64_t row_bytes() const override {
        const auto bands = std::count(input_wanted_.begin(), input_wanted_.end(), true);
        return std::uint64_t(bands) * grid_out().width * sizeof(float) + input_->row_bytes();
    }

    void read_rows(int thread, int y0, int rows, float* const* slices) override {
        const device::Stream stream = Stage::stream(thread);
        const int width = grid_out().width, height = grid_out().height, h = halo_;
        // Slice row 0 stands for raster row y0 - h; rows the raster lacks repeat its edge.
        const int first = std::max(y0 - h, 0);
        const int last = std::min(y0 + rows + h, height);
        const int offset = h - (y0 - first);
        const int slice_rows = rows + 2 * h;
        float* const* haloed =
            inputs_.slices(thread, std::size_t(slice_rows) * width, input_wanted_, stream);
        std::vector<float*>& shifted = shifted_[std::size_t(thread)];
        for (std::size_t b = 0; b < shifted.size(); ++b)
            shifted[b] = haloed[b] ? haloed[b] + std::size_t(offset) * width : nullptr;
        input_->read_rows(thread, first, last - first, shifted.data());
        const std::size_t row_bytes = std::size_t(width) * sizeof(float);
        for (std::size_t b = 0; b < shifted.size(); ++b) {
            if (!haloed[b]) continue;
            float* slice = static_cast<float*>(device::device_alias(haloed[b]));
            for (int row = 0; row < offset; ++row)
                device::copy_async(slice + std::size_t(row) * width,
                                   slice + std::size_t(offset) * width, row_bytes, stream);
            const int edge = offset + (last - first) - 1;
            for (int row = edge + 1; row < slice_rows; ++row)
                device::copy_async(slice + std::size_t(row) * width,
                                   slice + std::size_t(edge) * width, row_bytes, stream);
        }
        compute(thread, haloed, slice_rows, rows, slices);
    }

protected:
    // The step and its window as a refusal names them, e.g. "focal radius 5".
    virtual std::string window_name() const = 0;
    // Bytes the CPU kernel keeps for one window beyond its input slices.
    virtual std::uint64_t kernel_bytes() const { return 0; }

    // A window too large for memory is refused before anything is allocated:
    // each thread holds at least one output row's haloed input rows.
    void check_window() const {
        const auto wanted = std::count(input_wanted_.begin(), input_wanted_.end(), true);
        const std::uint64_t slices = saturating_product(
            2 * std::uint64_t(halo_) + 1, std::uint64_t(grid_out().width) * 4 * wanted);
        const bool cpu = device::active_backend() == device::Backend::cpu;
        check_window_fits(window_name(), saturating_sum(slices, cpu ? kernel_bytes() : 0),
                          context_->threads, host_memory_unreserved());
    }

    // The output rows from the haloed input slices (slice_rows rows each).
    virtual void compute(int thread, float* const* inputs, int slice_rows, int rows,
                         float* const* slices) = 0;

    void prepare() override {
        check_window();
        inputs_.resize(context_->threads, input_->bands_out());
        shifted_.assign(std::size_t(context_->threads),
                        std::vector<float*>(std::size_t(input_->bands_out()), nullptr));
        planes_.clear();
        planes_.resize(std::size_t(context_->threads));
    }

    // For steps that write their bands as planes `stride` apart: the caller's
    // slices when they lie so (every band wanted), else the thread's own planes,
    // copied out by deliver_planes.
    float* planes_for(int thread, int rows, float* const* slices) {
        const std::size_t stride = std::size_t(rows) * grid_out().width;
        bool spaced = true;
        for (int b = 0; b < bands_out() && spaced; ++b)
            spaced = slices[b] && slices[b] == slices[0] + b * stride;
        if (spaced) return slices[0];
        return planes_[std::size_t(thread)].floats(stride * bands_out(), Stage::stream(thread));
    }
    void deliver_planes(int thread, const float* planes, int rows, float* const* slices) {
        const std::size_t stride = std::size_t(rows) * grid_out().width;
        if (planes == slices[0]) return;
        for (int b = 0; b < bands_out(); ++b)
            if (slices[b])
                device::copy_async(device::device_alias(slices[b]),
                                   device::device_alias(const_cast<float*>(planes) + b * stride),
                                   stride * sizeof(float), Stage::stream(thread));
    }

    std::unique_ptr<Stage> input_;
    int halo_;
    bool masked_;
    std::vector<bool> input_wanted_;
    BandBuffers inputs_;
    std::vector<std::vector<float*>> shifted_;
    std::vector<ThreadBuffer> planes_;
};

class FocalStage final : public NeighbourhoodStage {
public:
    FocalStage(std::unique_ptr<Stage> input, const FocalParams& params, bool masked)
        : NeighbourhoodStage(std::move(input), params.radius, masked), params_(params) {}

    int bands_out() const override { return input_->bands_out(); }
    std::vector<bool> narrow(const std::vector<bool>& wanted) override {
        input_wanted_ = wanted;
        return wanted;
    }

private:
    std::string window_name() const override {
        return "focal radius " + std::to_string(params_.radius);
    }
    // The CPU kernel's ring of 2 r + 1 padded input rows, and per window cell its
    // entry in the cell list and the median's bins.
    std::uint64_t kernel_bytes() const override {
        const std::uint64_t side = 2 * std::uint64_t(params_.radius) + 1;
        return saturating_sum(saturating_product(side, (grid_out().width + side) * sizeof(float)),
                              saturating_product(side, side * 24));
    }

    void compute(int thread, float* const* inputs, int slice_rows, int rows,
                 float* const* slices) override {
        const int width = grid_out().width;
        // A large window's kernel runs for long: it asks the run's token as it
        // goes and stops early once cancelled, leaving rows that must not be
        // delivered, hence the check after it.
        const CancelToken& cancel = *context_->cancel;
        const std::function<bool()> stop = [&cancel, thread] {
            return cancel.stop_requested(thread);
        };
        for (int b = 0; b < bands_out(); ++b) {
            if (!slices[b]) continue;
            launch_focal(static_cast<const float*>(device::device_alias(inputs[b])),
                         static_cast<float*>(device::device_alias(slices[b])), width, slice_rows,
                         width, rows, params_.radius,
                         params_.stat | (masked_ ? kFocalSkipMissing : 0),
                         params_.shape == kFocalCircle, Stage::stream(thread), stop);
            cancel.check();
        }
    }

    FocalParams params_;
};

// Terrain and texture: one band in, their planes out.
class OneBandStage : public NeighbourhoodStage {
public:
    OneBandStage(std::unique_ptr<Stage> input, int halo, int band, int radius, bool masked)
        : NeighbourhoodStage(std::move(input), halo, masked), band_(band), radius_(radius) {}

    std::vector<bool> narrow(const std::vector<bool>&) override {
        input_wanted_.assign(std::size_t(input_->bands_out()), false);
        input_wanted_[std::size_t(band_)] = true;
        return input_wanted_;
    }

protected:
    virtual void launch_planes(int thread, const float* input, float* planes, int slice_rows,
                               int rows) = 0;

    void compute(int thread, float* const* inputs, int slice_rows, int rows,
                 float* const* slices) override {
        const device::Stream stream = Stage::stream(thread);
        const int width = grid_out().width;
        float* planes = planes_for(thread, rows, slices);
        const float* input = inputs[band_];
        launch_planes(thread,
                      static_cast<const float*>(device::device_alias(const_cast<float*>(input))),
                      static_cast<float*>(device::device_alias(planes)), slice_rows, rows);
        // A window holding a missing pixel gives a missing pixel (gdaldem's nodata rule).
        if (masked_) {
            device::stream_synchronize(stream);
            mark_missing_windows(input, width, rows, halo_, radius_, planes,
                                 std::uint64_t(rows) * width, bands_out());
        }
        deliver_planes(thread, planes, rows, slices);
    }

    int band_;
    int radius_;  // of the window a missing pixel spoils
};

class TerrainStage final : public OneBandStage {
public:
    TerrainStage(std::unique_ptr<Stage> input, const TerrainParams& params, int band, bool masked)
        : OneBandStage(std::move(input), 1, band, 1, masked), params_(params) {}
    // One band per metric, in the order the metrics were listed.
    int bands_out() const override { return int(params_.metric_codes.size()); }
    std::vector<std::string> band_names() const override { return terrain_band_names(params_); }

private:
    std::string window_name() const override { return "terrain 3 x 3 window"; }

    void launch_planes(int thread, const float* input, float* planes, int slice_rows,
                       int rows) override {
        const int width = grid_out().width;
        const TerrainParams& t = params_;
        launch_terrain(input, planes, width, slice_rows, width, rows, t.metric_codes.data(),
                       int(t.metric_codes.size()), t.cell_size_x, t.cell_size_y,
                       float(t.sun_azimuth * kPi / 180.0), float(t.sun_altitude * kPi / 180.0),
                       t.zevenbergen, t.unit_code, std::uint64_t(rows) * width,
                       Stage::stream(thread));
    }

    TerrainParams params_;
};

class TextureStage final : public OneBandStage {
public:
    // Texture reads one row past half its window: the dy = 1 neighbour of the
    // window's last row.
    TextureStage(std::unique_ptr<Stage> input, const GlcmParams& params, int band, bool masked)
        : OneBandStage(std::move(input), params.window / 2 + 1, band, params.window / 2, masked),
          params_(params) {
        // The features asked for, in their order: the kernels write feature k
        // to plane feature_planes_.planes[k] of each direction's group and
        // skip the features not asked for.
        const std::vector<int> chosen = glcm_feature_indices(params_);
        feature_count_ = int(chosen.size());
        for (std::int8_t& plane : feature_planes_.planes) plane = -1;
        for (int j = 0; j < feature_count_; ++j)
            feature_planes_.planes[chosen[std::size_t(j)]] = std::int8_t(j);
    }
    std::vector<std::string> band_names() const override { return texture_band_names(params_); }
    int bands_out() const override { return params_.average ? feature_count_ : 4 * feature_count_; }
    // The quantisation range, once the stage has started.
    const std::pair<float, float>& range() const { return range_; }

private:
    std::string window_name() const override {
        return "texture window " + std::to_string(params_.window);
    }
    // The CPU kernel's tables over a window's 2 w^2 pair counts (4 + 4 bytes
    // each) and a level for every input pixel of its slice.
    std::uint64_t kernel_bytes() const override {
        const std::uint64_t w = std::uint64_t(params_.window);
        return 16 * w * w + (2 * std::uint64_t(halo_) + 1) * std::uint64_t(grid_out().width);
    }

    void prepare() override {
        NeighbourhoodStage::prepare();
        range_ = {params_.val_min, params_.val_max};
        if (params_.val_min == 0.0f && params_.val_max == 0.0f) range_ = measured_range();
    }

    // The band's stored statistics for a band read as it is, else a pass over it.
    std::pair<float, float> measured_range() {
        if (const std::string* path = source_path(*input_)) {
            const GdalDatasetPtr dataset = open_read_only(*path);
            GDALRasterBand* band = dataset ? dataset->GetRasterBand(band_ + 1) : nullptr;
            int has_min = 0, has_max = 0;
            const double lo = band ? band->GetMinimum(&has_min) : 0;
            const double hi = band ? band->GetMaximum(&has_max) : 0;
            if (has_min && has_max) return {float(lo), float(hi)};
        }
        return context_->value_range(*input_, band_);
    }

    void launch_planes(int thread, const float* input, float* planes, int slice_rows,
                       int rows) override {
        const device::Stream stream = Stage::stream(thread);
        const int width = grid_out().width;
        const std::uint64_t stride = std::uint64_t(rows) * width;
        const GlcmParams& t = params_;
        device::clear_async(planes, bands_out() * stride * sizeof(float), stream);
        for (int d = 0; d < 4; ++d) {
            float* target =
                t.average ? planes : planes + std::size_t(d) * std::size_t(feature_count_) * stride;
            launch_glcm(input, target, width, slice_rows, width, rows, t.window, t.levels,
                        range_.first, range_.second, GLCM_DIRECTIONS[d].dx, GLCM_DIRECTIONS[d].dy,
                        stride, feature_planes_, t.log_scale, stream);
        }
        if (t.average) launch_glcm_avg_divide(planes, stride, feature_count_, 4.0f, stream);
    }

    GlcmParams params_;
    GlcmPlanes feature_planes_;
    int feature_count_ = 0;
    std::pair<float, float> range_;
};

}  // namespace

std::unique_ptr<Stage> make_focal_stage(std::unique_ptr<Stage> input, const FocalParams& params,
                                        bool masked) {
    return std::make_unique<FocalStage>(std::move(input), params, masked);
}

std::unique_ptr<Stage> make_terrain_stage(std::unique_ptr<Stage> input, const TerrainParams& params,
                                          int band, bool masked) {
    return std::make_unique<TerrainStage>(std::move(input), params, band, masked);
}

std::unique_ptr<Stage> make_texture_stage(std::unique_ptr<Stage> input, const GlcmParams& params,
                                          int band, bool masked) {
    return std::make_unique<TextureStage>(std::move(input), params, band, masked);
}

std::optional<std::pair<float, float>> texture_range(const Stage& stage) {
    const auto* texture = dynamic_cast<const TextureStage*>(&stage);
    if (!texture) return std::nullopt;
    return texture->range();
}

}  // namespace pf
