#pragma once
#include <gdal.h>

#include <cstdint>
#include <string>

#include "chain/chain.hpp"
#include "io/dataset_probe.hpp"

namespace pf {

// Creates a tiled 512 x 512, DEFLATE (floating-point predictor), BigTIFF Float32
// GeoTIFF of `grid`'s size and georeferencing with `bands` bands. Throws
// "Cannot create output: " + path.
GDALDatasetH create_geotiff_output(const std::string& path, const DatasetInfo& grid, int bands);

// Writes rows y_offset .. y_offset + rows - 1 of one band under the
// process-wide output lock (GDAL handles are not safe for concurrent writes).
// Throws "Cannot write output: " + the dataset's path when GDAL refuses.
void write_output_rows(GDALRasterBandH band, std::int32_t width, std::int32_t rows,
                       const float* data, std::int32_t y_offset);

// Runs the chain and writes its result to `path`. A run or a write that fails
// removes the incomplete file, so a truncated GeoTIFF never looks like a result.
void save_local(const Chain& chain, const std::string& path, bool verbose);

}  // namespace pf
