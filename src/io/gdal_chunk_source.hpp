#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "io/dataset_probe.hpp"
#include "io/nodata_match.hpp"
#include "io/raster_source.hpp"

class GDALRasterBand;

namespace pf {

// Reads a local raster through GDAL, one read-only handle per host thread so
// reads proceed in parallel. Pixel-interleaved files are read in one call for
// all bands and split; band-separate files band by band, straight into the slices.
class GdalChunkSource final : public RasterSource {
public:
    // Opens `threads` handles on `path` with the bands of `band_list` (0-based);
    // reads stop with RunCancelled between blocks once `cancel` is cancelled.
    // `masked`: samples equal to their band's nodata read as NaN. Throws
    // "Open failed: " + path, and std::invalid_argument for a band with
    // complex samples (their imaginary part has no place in a float band).
    GdalChunkSource(const std::string& path, const DatasetInfo& info,
                    const std::vector<std::int32_t>& band_list, int threads,
                    const CancelToken& cancel, bool masked = false);

    // A block GDAL cannot read or decode fails the read with a runtime error
    // naming the file and the rows: a damaged file never reads as zeros.
    void read_rows(int thread, int y0, int rows, float* const* band_slices) override;

    void read_window(int thread, int x0, int y0, int width, int rows,
                     float* const* band_slices) override;

private:
    [[noreturn]] void fail_read(int y0, int rows) const;
    void read_strip(int thread, int x0, int y0, int width, int rows, float* const* band_slices,
                    std::size_t offset);

    // What a listed band's samples need on their way to floats: signed bytes
    // that an older GDAL reads as unsigned, and the nodata test in the band's
    // own type. Such bands are read as doubles, which hold every sample exactly.
    struct Finish {
        bool signed_bytes = false;
        NodataMatch missing;
        bool needed() const { return signed_bytes || missing.active(); }
        float operator()(double value) const;
    };
    struct Reader {
        GdalDatasetPtr dataset;
        std::vector<GDALRasterBand*> bands;
        std::vector<float> interleaved;  // pixel-interleaved reads land here first
        std::vector<double> exact;       // reads of bands with a Finish
    };
    std::string path_;
    const CancelToken& cancel_;
    int block_height_;
    std::vector<int> band_map_;  // 1-based band numbers
    std::vector<Finish> finish_;  // per listed band
    bool any_finish_ = false;
    int width_;
    bool pixel_interleaved_;
    std::vector<Reader> readers_;
};

}  // namespace pf
