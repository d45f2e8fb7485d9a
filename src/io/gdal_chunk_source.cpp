#include "io/gdal_chunk_source.hpp"

#include <gdal_priv.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pf {

GdalChunkSource::GdalChunkSource(const std::string& path, const DatasetInfo& info,
                                 const std::vector<std::int32_t>& band_list, int threads)
    : width_(info.width), pixel_interleaved_(info.pixel_interleaved()) {
    for (std::int32_t band : band_list) band_map_.push_back(band + 1);
    readers_.resize(static_cast<std::size_t>(std::max(threads, 1)));
    for (Reader& reader : readers_) {
        reader.dataset = open_read_only(path);
        if (!reader.dataset) throw std::runtime_error("Open failed: " + path);
        for (int band : band_map_) reader.bands.push_back(reader.dataset->GetRasterBand(band));
    }
}

void GdalChunkSource::read_rows(int thread, int y0, int rows, float* const* band_slices) {
    Reader& reader = readers_[static_cast<std::size_t>(thread)];
    const std::size_t n = std::size_t(width_) * rows;
    const int d = int(band_map_.size());
    reader.dataset->AdviseRead(0, y0, width_, rows, width_, rows, GDT_Float32, d, nullptr, nullptr);
    if (pixel_interleaved_) {
        reader.interleaved.resize(n * d);
        const CPLErr err = reader.dataset->RasterIO(
            GF_Read, 0, y0, width_, rows, reader.interleaved.data(), width_, rows, GDT_Float32, d,
            band_map_.data(), GSpacing(d) * 4, GSpacing(width_) * d * 4, 4, nullptr);
        if (err != CE_None) std::fill(reader.interleaved.begin(), reader.interleaved.end(), 0.0f);
        for (int k = 0; k < d; ++k) {
            float* slice = band_slices[k];
            const float* src = reader.interleaved.data() + k;
            for (std::size_t j = 0; j < n; ++j) slice[j] = src[j * d];
        }
        return;
    }
    for (int k = 0; k < d; ++k) {
        const CPLErr err = reader.bands[k]->RasterIO(GF_Read, 0, y0, width_, rows, band_slices[k],
                                                     width_, rows, GDT_Float32, 0, 0, nullptr);
        if (err != CE_None) std::memset(band_slices[k], 0, n * sizeof(float));
    }
}

}  // namespace pf
