#pragma once
#include <gdal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/dataset_probe.hpp"

namespace pf {

// How a result is written. The engine computes in float32; GDAL converts each
// value to `type` (rounded to nearest and clamped to the type's range).
struct OutputOptions {
    GDALDataType type = GDT_Float32;
    // Checked KEY, VALUE pairs (parse_creation_options), upper-case keys.
    std::vector<std::pair<std::string, std::string>> creation;
    bool cog = false;                // a Cloud Optimized GeoTIFF, with overviews
    std::optional<double> nodata;    // the value missing (NaN) pixels are written as
};

// "Byte", "UInt16", "Int16", "UInt32", "Int32", "Float32", "Float64" in
// any case, or numpy's names ("uint8", "float32", ...). Throws
// std::invalid_argument listing them.
GDALDataType output_type_by_name(const std::string& name);

// "KEY=VALUE" texts, checked by key: COMPRESS (DEFLATE, ZSTD, LZW, NONE),
// PREDICTOR (1, 2, 3), ZLEVEL (1-12, DEFLATE), ZSTD_LEVEL (1-22), BIGTIFF (YES,
// NO, IF_NEEDED, IF_SAFER), TILED (YES, NO), BLOCKSIZE, BLOCKXSIZE, BLOCKYSIZE
// (multiples of 16). Throws std::invalid_argument naming the item and, for an
// unknown key, the valid ones.
std::vector<std::pair<std::string, std::string>> parse_creation_options(
    const std::vector<std::string>& items);

// The checks that need the whole set: the predictor against the type, levels
// against the compression, TILED=NO against a COG. Throws std::invalid_argument.
void check_output_options(const OutputOptions& options);

// Creates the GeoTIFF of `grid`'s size and georeferencing with `bands` bands of
// options.type, with the defaults below unless options.creation says otherwise:
// tiled 512 x 512, DEFLATE with the floating-point predictor (horizontal
// differencing for integer types), BIGTIFF=IF_SAFER. A COG is first written in
// this layout (ZSTD level 1) and laid out by finish_geotiff_output. Throws
// "Cannot create output: " + path.
GDALDatasetH create_geotiff_output(const std::string& path, const DatasetInfo& grid, int bands,
                                   const OutputOptions& options = {});

// Takes the rows of one output GeoTIFF from any thread, in any order. Writes go
// under the process-wide output lock (GDAL handles are not safe for concurrent
// writes), and each band of tiles is compressed and written out as soon as all
// its rows have arrived, so finished tiles never pile up in GDAL's block cache
// to be compressed at close.
class GeoTiffWriter {
public:
    // `path` names the file in messages. NaN pixels are written as `nodata` when
    // given; in an integer band without one, as the type's default_nodata, and
    // counted (nan_pixels).
    GeoTiffWriter(GDALDatasetH dataset, std::string path, std::optional<double> nodata = {});

    // Rows y_offset .. y_offset + rows - 1 of every band: the dataset's band
    // count of planes of rows x width floats, one after another. Throws
    // "Cannot write output: " + path when GDAL refuses.
    void write_rows(std::int32_t width, std::int32_t rows, const float* data,
                    std::int32_t y_offset);

    // NaN pixels written as the default nodata of an integer band.
    std::int64_t nan_pixels() const { return nan_pixels_; }

private:
    void flush_tile_row(int tile_row);

    GDALDatasetH dataset_;
    std::string path_;
    int bands_;
    int height_;
    int tile_height_;
    bool integer_;
    bool count_nan_ = false;
    std::optional<double> nodata_;
    std::vector<int> rows_written_;  // per row of tiles; guarded by the output lock
    // One plane with NaN replaced (guarded likewise): in float when the nodata
    // value is a float, in double when it is not (a large 32-bit integer).
    std::vector<float> converted_float_;
    std::vector<double> converted_;
    std::int64_t nan_pixels_ = 0;
};

// Closes the dataset and reports whether everything reached the file: GDAL
// writes cached blocks at close, so a full disk may only show here.
bool close_geotiff_output(GDALDatasetH dataset);

// The value gdal_calc.py gives missing pixels of a type when none is chosen.
double default_nodata(GDALDataType type);

// Whether `value` is one `type` stores exactly.
bool nodata_fits(double value, GDALDataType type);

// For a COG: lays the closed GeoTIFF at `written` out as a Cloud Optimized
// GeoTIFF at `path` (GDAL's COG driver: overviews, tiles after the headers),
// with the options' compression. Otherwise nothing. Throws "Cannot write
// output: " + path with GDAL's reason.
void finish_geotiff_output(const std::string& written, const std::string& path,
                           const OutputOptions& options);

}  // namespace pf
