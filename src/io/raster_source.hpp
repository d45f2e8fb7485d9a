#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "io/chunk_source.hpp"
#include "io/dataset_probe.hpp"

namespace pf {

// A source raster read in row chunks or in windows (the warp pipeline's).
class RasterSource : public ChunkSource {
public:
    // Columns x0 .. x0 + width - 1 of rows y0 .. y0 + rows - 1 of each listed
    // band into band_slices[k] (width x rows floats, row-major). A read that
    // fails throws a runtime error naming the path: lost pixels never read as 0.
    virtual void read_window(int thread, int x0, int y0, int width, int rows,
                             float* const* band_slices) = 0;
};

// The reader for `path` (probed as `info`) and the 0-based bands of
// `band_list`, for `threads` host threads: stored blocks read and decoded
// directly for a GeoTIFF (local or in S3) whose blocks the decoder handles,
// GDAL for every other file (an S3 one through "/vsis3/"). `masked`: each
// band's nodata value (when it has one) is read as NaN, a missing pixel, where
// GDAL's nodata mask has one. Throws std::runtime_error naming `path` for a
// GeoTIFF whose block lists claim more than the file can hold.
std::unique_ptr<RasterSource> open_raster_source(const std::string& path, const DatasetInfo& info,
                                                 const std::vector<std::int32_t>& band_list,
                                                 int threads, const CancelToken& cancel,
                                                 bool masked = false);

}  // namespace pf
