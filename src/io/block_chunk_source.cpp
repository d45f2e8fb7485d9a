#include "io/block_chunk_source.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "io/block_layout.hpp"
#include "io/range_fetcher.hpp"

namespace pf {

BlockChunkSource::BlockChunkSource(const std::string& path, const DatasetInfo& info,
                                   const std::vector<std::int32_t>& band_list, int threads,
                                   const CancelToken& cancel)
    : path_(path),
      info_(info),
      coding_{info.compression, info.predictor, info.data_type},
      band_list_(band_list),
      settings_(s3_settings_from_path(path)),
      cancel_(cancel),
      scratch_(static_cast<std::size_t>(std::max(threads, 1))) {
    for (const std::int32_t band : band_list)
        if (band < 0 || band >= info.band_count)
            throw std::invalid_argument("Cannot read " + path + ": it has no band " +
                                        std::to_string(band + 1));
}

void BlockChunkSource::read_rows(int thread, int y0, int rows, float* const* band_slices) {
    read_window(thread, 0, y0, info_.width, rows, band_slices);
}

void BlockChunkSource::read_window(int thread, int x0, int y0, int width, int rows,
                                   float* const* band_slices) {
    cancel_.check_on_thread(thread);
    const PixelWindow window{x0, y0, width, rows};
    // Sparse blocks (nothing stored) read as 0, as GDAL reads them.
    for (std::size_t k = 0; k < band_list_.size(); ++k)
        std::memset(band_slices[k], 0, std::size_t(width) * rows * sizeof(float));
    std::vector<BlockRequest> requests = select_blocks(info_, band_list_, window);
    fetch_block_ranges(requests, settings_);
    cancel_.check_on_thread(thread);

    Scratch& scratch = scratch_[static_cast<std::size_t>(thread)];
    for (const BlockRequest& r : requests) {
        const std::string block = "block " + std::to_string(r.block_index) + " of " + path_;
        if (r.status != 0)
            throw std::runtime_error("Cannot read " + block + ": " +
                                     (r.error.empty() ? "no response" : r.error));
        if (r.data.empty()) continue;
        try {
            decode_block(r.data.data(), r.data.size(), block_shape(info_, r.block_index), coding_,
                         scratch.bytes, scratch.decoded);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("Cannot decode " + block + ": " + e.what());
        }
        scatter_block(info_, r.block_index, scratch.decoded.data(), band_list_, window,
                      band_slices);
    }
}

}  // namespace pf
