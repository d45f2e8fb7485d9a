#pragma once
#include <gdal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/dataset_probe.hpp"

namespace pf {

// Creates a Float32 GeoTIFF of `grid`'s size and georeferencing with `bands`
// bands: tiled 512 x 512, DEFLATE (floating-point predictor) and BigTIFF when
// `compressed`, else GDAL's plain striped layout (for scratch files read back at
// once). Throws "Cannot create output: " + path.
GDALDatasetH create_geotiff_output(const std::string& path, const DatasetInfo& grid, int bands,
                                   bool compressed = true);

// Takes the rows of one output GeoTIFF from any thread, in any order. Writes go
// under the process-wide output lock (GDAL handles are not safe for concurrent
// writes), and each band of tiles is compressed and written out as soon as all
// its rows have arrived, so finished tiles never pile up in GDAL's block cache
// to be compressed at close.
class GeoTiffWriter {
public:
    // `path` names the file in messages.
    GeoTiffWriter(GDALDatasetH dataset, std::string path);

    // Rows y_offset .. y_offset + rows - 1 of every band: the dataset's band
    // count of planes of rows x width floats, one after another. Throws
    // "Cannot write output: " + path when GDAL refuses.
    void write_rows(std::int32_t width, std::int32_t rows, const float* data,
                    std::int32_t y_offset);

private:
    void flush_tile_row(int tile_row);

    GDALDatasetH dataset_;
    std::string path_;
    int bands_;
    int height_;
    int tile_height_;
    std::vector<int> rows_written_;  // per row of tiles; guarded by the output lock
};

// Closes the dataset and reports whether everything reached the file: GDAL
// writes cached blocks at close, so a full disk may only show here.
bool close_geotiff_output(GDALDatasetH dataset);

}  // namespace pf
