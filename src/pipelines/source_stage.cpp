/*
 * Puts a raster reader at the start of a stage chain. narrow() records which bands the later
 * stages want, prepare() opens the reader for just those bands, and each read passes the caller's
 * own slices on to it, so this stage holds no pixel buffers. narrow() has to run before start(),
 * because the reader is opened with the band list as it stands at that moment.
 */
#include "pipelines/source_stage.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "io/raster_source.hpp"
#include "io/s3_location.hpp"

namespace pf {
namespace {

class SourceStage final : public Stage {
public:
    SourceStage(std::string path, DatasetInfo info, bool masked)
        : path_(std::move(path)), info_(std::move(info)), masked_(masked) {}

    int bands_out() const override { return info_.band_count; }
    const DatasetInfo& grid_out() const override { return info_; }
    // A block height below 1 is raised to 1, so chunk sizing gets a positive unit.
    int row_unit() const override { return std::max(1, info_.block_height); }
    std::uint64_t row_bytes() const override { return 0; }  // it fills its consumer's slices
    bool remote() const override { return is_s3_path(path_); }
    std::vector<std::string> band_names() const override {
        std::vector<std::string> names;
        for (int b = 1; b <= info_.band_count; ++b) names.push_back("B" + std::to_string(b));
        return names;
    }
    const std::string& path() const { return path_; }

    // Marks become ascending zero-based indices: {true, false, true} gives {0, 2}, the bands named
    // B1 and B3. The result is empty because a source has no input to narrow.
    std::vector<bool> narrow(const std::vector<bool>& wanted) override {
        band_list_.clear();
        for (std::size_t b = 0; b < wanted.size(); ++b)
            if (wanted[b]) band_list_.push_back(std::int32_t(b));
        return {};
    }

    void prepare() override {
        reader_ = open_raster_source(path_, info_, band_list_, context_->threads,
                                     *context_->cancel, masked_);
        // One pointer table per host thread, so that parallel reads do not overwrite each other's
        // slices.
        listed_.assign(std::size_t(context_->threads),
                       std::vector<float*>(band_list_.size(), nullptr));
    }

    void read_rows(int thread, int y0, int rows, float* const* slices) override {
        // With no band wanted there is nothing to fill, so the reader is not called.
        if (band_list_.empty()) return;
        reader_->read_rows(thread, y0, rows, listed(thread, slices));
    }

    void read_window(int thread, int x0, int y0, int width, int rows,
                     float* const* slices) override {
        if (band_list_.empty()) return;
        reader_->read_window(thread, x0, y0, width, rows, listed(thread, slices));
    }

private:
    // The reader fills the listed bands' slices, in list order.
    float* const* listed(int thread, float* const* slices) {
        // For the list {0, 2}, out[0] is slices[0] and out[1] is slices[2]. The table is reused,
        // so the pointers hold only until this thread's next read.
        std::vector<float*>& out = listed_[std::size_t(thread)];
        for (std::size_t k = 0; k < band_list_.size(); ++k) out[k] = slices[band_list_[k]];
        return out.data();
    }

    std::string path_;
    DatasetInfo info_;
    bool masked_;
    std::vector<std::int32_t> band_list_;
    std::unique_ptr<RasterSource> reader_;
    std::vector<std::vector<float*>> listed_;
};

}  // namespace

std::unique_ptr<Stage> make_source_stage(const std::string& path, const DatasetInfo& info,
                                         bool masked) {
    return std::make_unique<SourceStage>(path, info, masked);
}

// The returned pointer refers to the stage's own string and must not outlive the stage.
const std::string* source_path(const Stage& stage) {
    const auto* source = dynamic_cast<const SourceStage*>(&stage);
    return source ? &source->path() : nullptr;
}

}  // namespace pf
