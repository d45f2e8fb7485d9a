/*
 * Turns GDAL reads into float band slices, with the nodata and sign fixes done on the way. The
 * constructor opens the handles and settles, from the first one's bands, what conversion each
 * listed band needs; afterwards reads change nothing but the calling thread's own Reader. Control
 * runs from read_rows through read_window, which cuts the window at block-row borders, to
 * read_strip, which fills one piece at its offset in the slices. A failed GDAL read throws through
 * fail_read, and pieces finished before it stay written.
 */
#include "io/gdal_chunk_source.hpp"

#include <gdal_priv.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/quiet_gdal_errors.hpp"

namespace pf {

// The sign is restored before the nodata test because that test is built for Int8: a byte read as
// 255 becomes -1 and is then compared as -1. Values below 128 pass unchanged.
float GdalChunkSource::Finish::operator()(double value) const {
    if (signed_bytes && value >= 128) value -= 256;
    return missing(value) ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(value);
}

// The token is held by reference, so it must outlive the source. A block height below 1 is raised
// to 1 because read_window takes a remainder by it.
GdalChunkSource::GdalChunkSource(const std::string& path, const DatasetInfo& info,
                                 const std::vector<std::int32_t>& band_list, int threads,
                                 const CancelToken& cancel, bool masked)
    : path_(path),
      cancel_(cancel),
      block_height_(std::max(info.block_height, 1)),
      width_(info.width),
      pixel_interleaved_(info.pixel_interleaved()) {
    // The order of band_list is kept, so index k means the same band here, in Reader::bands, in
    // finish_ and in band_slices.
    for (std::int32_t band : band_list) band_map_.push_back(band + 1);
    // At least one reader exists even for a thread count of 0, which the front() call below relies
    // on.
    readers_.resize(static_cast<std::size_t>(std::max(threads, 1)));
    for (Reader& reader : readers_) {
        reader.dataset = open_read_only(path);
        if (!reader.dataset) throw std::runtime_error("Open failed: " + path);
        for (int number : band_map_) {
            GDALRasterBand* band = reader.dataset->GetRasterBand(number);
            if (band == nullptr)
                throw std::invalid_argument("Cannot read " + path + ": it has no band " +
                                            std::to_string(number));
            if (GDALDataTypeIsComplex(band->GetRasterDataType()))
                throw std::invalid_argument("Cannot read " + path + ": band " +
                                            std::to_string(number) + " holds complex " +
                                            GDALGetDataTypeName(band->GetRasterDataType()) +
                                            " samples; only real-valued bands are supported");
            // The pointer belongs to this reader's dataset and must not be used with another
            // thread's handle.
            reader.bands.push_back(band);
        }
    }
    // One handle is enough to work out the conversions, since all of them opened the same path.
    for (GDALRasterBand* band : readers_.front().bands) {
        Finish finish;
        finish.signed_bytes = signed_byte_band(*band);
        if (masked) {
            int has = 0;
            const double nodata = band->GetNoDataValue(&has);
            const std::int32_t type = finish.signed_bytes ? kGdalInt8 : band->GetRasterDataType();
            finish.missing = NodataMatch(has ? std::optional<double>(nodata) : std::nullopt, type);
        }
        // A single band that needs a conversion switches the whole pixel-interleaved read to
        // doubles.
        any_finish_ = any_finish_ || finish.needed();
        finish_.push_back(finish);
    }
}

// Relies on read_strip clearing GDAL's error state first; otherwise the message could come from an
// earlier call. Both row numbers are inclusive: y0 = 512 with 256 rows reads "512 to 767".
void GdalChunkSource::fail_read(int y0, int rows) const {
    const std::string why = CPLGetLastErrorMsg();
    throw std::runtime_error("Cannot read rows " + std::to_string(y0) + " to " +
                             std::to_string(y0 + rows - 1) + " of " + path_ +
                             (why.empty() ? std::string() : ": " + why));
}

void GdalChunkSource::read_rows(int thread, int y0, int rows, float* const* band_slices) {
    read_window(thread, 0, y0, width_, rows, band_slices);
}

void GdalChunkSource::read_window(int thread, int x0, int y0, int width, int rows,
                                  float* const* band_slices) {
    // GDAL's own report of a damaged block becomes this read's error, not stderr.
    const QuietGdalErrors quiet;
    // Block row by block row, so a cancelled run stops within one block's time.
    for (int done = 0; done < rows;) {
        cancel_.check_on_thread(thread);
        const int first = y0 + done;
        // The first piece may start inside a block row. With blocks 256 high, y0 = 100 and rows =
        // 400, the pieces are 156 rows (100 to 255) and then 244 (256 to 499).
        const int strip = std::min(rows - done, block_height_ - first % block_height_);
        read_strip(thread, x0, first, width, strip, band_slices, std::size_t(done) * width);
        done += strip;
    }
    // Reads start on block rows (row chunks) or move on down the raster (warp
    // windows): drop the blocks rather than let GDAL's cache grow with the raster.
    readers_[static_cast<std::size_t>(thread)].dataset->FlushCache();
}

void GdalChunkSource::read_strip(int thread, int x0, int y0, int width, int rows,
                                 float* const* band_slices, std::size_t offset) {
    Reader& reader = readers_[static_cast<std::size_t>(thread)];
    const std::size_t n = std::size_t(width) * rows;
    const int d = int(band_map_.size());
    CPLErrorReset();
    if (pixel_interleaved_) {
        // One call for every band; bands with a Finish need the samples as doubles.
        const auto deinterleave = [&](auto& buffer, GDALDataType type, auto take) {
            // The spacings below put band k of pixel j at buffer[j * d + k]; with three bands,
            // band 2 of pixel 5 is element 17. GSpacing is 64 bits wide, so the line spacing does
            // not overflow an int.
            const GSpacing size = GSpacing(sizeof(buffer[0]));
            buffer.resize(n * d);
            const CPLErr err = reader.dataset->RasterIO(
                GF_Read, x0, y0, width, rows, buffer.data(), width, rows, type, d,
                band_map_.data(), size * d, size * width * d, size, nullptr);
            if (err != CE_None) fail_read(y0, rows);
            for (int k = 0; k < d; ++k) {
                float* slice = band_slices[k] + offset;
                const auto* src = buffer.data() + k;
                for (std::size_t j = 0; j < n; ++j) slice[j] = take(k, src[j * d]);
            }
        };
        if (any_finish_)
            deinterleave(reader.exact, GDT_Float64,
                         [this](int k, double v) { return finish_[std::size_t(k)](v); });
        else
            deinterleave(reader.interleaved, GDT_Float32, [](int, float v) { return v; });
        return;
    }
    // Zero spacings make GDAL pack the samples tightly, row after row, which is the layout of a
    // slice.
    for (int k = 0; k < d; ++k) {
        const Finish& finish = finish_[std::size_t(k)];
        float* slice = band_slices[k] + offset;
        if (!finish.needed()) {
            const CPLErr err = reader.bands[k]->RasterIO(GF_Read, x0, y0, width, rows, slice,
                                                         width, rows, GDT_Float32, 0, 0, nullptr);
            if (err != CE_None) fail_read(y0, rows);
            continue;
        }
        // The buffer holds one band at a time and is overwritten by the next one that needs a
        // conversion.
        reader.exact.resize(n);
        const CPLErr err = reader.bands[k]->RasterIO(GF_Read, x0, y0, width, rows,
                                                     reader.exact.data(), width, rows,
                                                     GDT_Float64, 0, 0, nullptr);
        if (err != CE_None) fail_read(y0, rows);
        for (std::size_t j = 0; j < n; ++j) slice[j] = finish(reader.exact[j]);
    }
}

}  // namespace pf
