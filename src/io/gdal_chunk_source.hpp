#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "io/chunk_source.hpp"
#include "io/dataset_probe.hpp"

class GDALRasterBand;

namespace pf {

// Reads a local raster through GDAL, one read-only handle per host thread so
// reads proceed in parallel. Pixel-interleaved files are read in one call for
// all bands and split; band-separate files band by band, straight into the slices.
class GdalChunkSource final : public ChunkSource {
public:
    // Opens `threads` handles on `path` with the bands of `band_list` (0-based).
    // Throws "Open failed: " + path.
    GdalChunkSource(const std::string& path, const DatasetInfo& info,
                    const std::vector<std::int32_t>& band_list, int threads);

    // A read GDAL refuses leaves zeros rather than the previous chunk's pixels.
    void read_rows(int thread, int y0, int rows, float* const* band_slices) override;

private:
    struct Reader {
        GdalDatasetPtr dataset;
        std::vector<GDALRasterBand*> bands;
        std::vector<float> interleaved;  // pixel-interleaved reads land here first
    };
    std::vector<int> band_map_;  // 1-based band numbers
    int width_;
    bool pixel_interleaved_;
    std::vector<Reader> readers_;
};

}  // namespace pf
