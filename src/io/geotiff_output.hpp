#pragma once
#include <gdal.h>

#include <cstdint>
#include <string>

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

// Closes the dataset and reports whether everything reached the file: GDAL
// writes cached blocks at close, so a full disk may only show here.
bool close_geotiff_output(GDALDatasetH dataset);

}  // namespace pf
