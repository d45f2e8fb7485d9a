#include "io/raster_source.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "io/block_chunk_source.hpp"
#include "io/block_decoder.hpp"
#include "io/gdal_chunk_source.hpp"

namespace pf {
namespace {

// Reads through another source and turns each band's nodata value into NaN,
// while the rows just read are still in cache.
class MaskedSource final : public RasterSource {
public:
    MaskedSource(std::unique_ptr<RasterSource> inner, std::vector<std::optional<float>> nodata,
                 int width)
        : inner_(std::move(inner)), nodata_(std::move(nodata)), width_(width) {}

    void read_rows(int thread, int y0, int rows, float* const* band_slices) override {
        inner_->read_rows(thread, y0, rows, band_slices);
        mask(band_slices, std::size_t(width_) * rows);
    }
    void read_window(int thread, int x0, int y0, int width, int rows,
                     float* const* band_slices) override {
        inner_->read_window(thread, x0, y0, width, rows, band_slices);
        mask(band_slices, std::size_t(width) * rows);
    }

private:
    void mask(float* const* band_slices, std::size_t n) const {
        for (std::size_t k = 0; k < nodata_.size(); ++k) {
            if (!nodata_[k]) continue;
            const float missing = *nodata_[k];
            float* v = band_slices[k];
            for (std::size_t i = 0; i < n; ++i)
                v[i] = v[i] == missing ? std::numeric_limits<float>::quiet_NaN() : v[i];
        }
    }
    std::unique_ptr<RasterSource> inner_;
    std::vector<std::optional<float>> nodata_;  // per listed band; none: only NaN is missing
    int width_;
};

}  // namespace

std::unique_ptr<RasterSource> open_raster_source(const std::string& path, const DatasetInfo& info,
                                                 const std::vector<std::int32_t>& band_list,
                                                 int threads, const CancelToken& cancel,
                                                 bool masked) {
    std::unique_ptr<RasterSource> source;
    if (block_decodable(info))
        source = std::make_unique<BlockChunkSource>(path, info, band_list, threads, cancel);
    else
        source = std::make_unique<GdalChunkSource>(path, info, band_list, threads, cancel);
    if (!masked) return source;
    // Values are compared as the float they read as; a NaN nodata needs nothing.
    std::vector<std::optional<float>> nodata;
    bool any = false;
    for (const std::int32_t band : band_list) {
        std::optional<float> value;
        if (band >= 0 && std::size_t(band) < info.nodata.size() && info.nodata[band] &&
            !std::isnan(*info.nodata[band]))
            value = static_cast<float>(*info.nodata[band]);
        any = any || value.has_value();
        nodata.push_back(value);
    }
    if (!any) return source;
    return std::make_unique<MaskedSource>(std::move(source), std::move(nodata), info.width);
}

}  // namespace pf
