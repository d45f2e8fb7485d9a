#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "io/block_decoder.hpp"
#include "io/inflated_block_cache.hpp"
#include "io/raster_source.hpp"
#include "io/s3_location.hpp"

namespace pf {

// Reads a GeoTIFF's stored blocks without GDAL: each read selects the blocks
// under its rows or window, fetches their bytes (an S3 object's in one batch of
// merged, parallel range requests; a local file's with positional reads),
// decodes them on the calling thread and converts the window's samples straight
// into the band slices. Blocks a window's edge cuts through are kept, inflated,
// for the neighbouring window. Nothing passes through GDAL's block cache.
class BlockChunkSource final : public RasterSource {
public:
    // Takes the S3 settings from the environment once, for the whole run; opens
    // a local file once for all threads. Throws "Open failed: " + path.
    // `masked`: samples equal to their band's nodata read as NaN.
    BlockChunkSource(const std::string& path, const DatasetInfo& info,
                     const std::vector<std::int32_t>& band_list, int threads,
                     const CancelToken& cancel, bool masked = false);
    ~BlockChunkSource() override;
    BlockChunkSource(const BlockChunkSource&) = delete;
    BlockChunkSource& operator=(const BlockChunkSource&) = delete;

    void read_rows(int thread, int y0, int rows, float* const* band_slices) override;
    void read_window(int thread, int x0, int y0, int width, int rows,
                     float* const* band_slices) override;

private:
    struct Scratch {
        std::vector<std::uint8_t> bytes;  // an inflated block
        std::vector<std::uint8_t> rows;   // the converter's rows
        // The stored bytes of the last window's blocks (up to 32 MB), whose
        // buffers the next window reads into: fresh ones would cost page
        // faults each time.
        std::vector<std::vector<std::uint8_t>> stored;
    };
    std::string path_;
    DatasetInfo info_;
    std::vector<BlockCoding> codings_;  // per plane: one for pixel-interleaved blocks
    std::vector<std::int32_t> band_list_;
    int bits_;  // per sample
    bool remote_;
    S3Settings settings_;
    int file_ = -1;  // a local file's descriptor
    const CancelToken& cancel_;
    InflatedBlockCache inflated_;   // blocks windows' edges cut through
    std::vector<Scratch> scratch_;  // one per host thread
};

}  // namespace pf
