#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class GDALDataset;
class GDALRasterBand;

namespace pf {

// What the engine knows about a raster: size, block geometry, storage and
// georeferencing, and for S3 sources the stored block lists of the direct read.
struct DatasetInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t block_width = 512;
    std::int32_t block_height = 512;
    bool tiled = false;          // blocks narrower than the raster; false for whole-width strips
    std::int32_t data_type = 0;  // GDALDataType of band 1
    std::int32_t band_count = 1;
    std::int32_t predictor = 1;
    std::string interleave = "BAND";
    std::string compression = "NONE";
    std::int32_t rows_per_strip = 1;
    double geotransform[6] = {0, 1, 0, 0, 0, -1};
    std::string projection_wkt;
    std::vector<std::uint64_t> tile_offsets;
    std::vector<std::uint64_t> tile_byte_counts;
    std::vector<std::uint64_t> strip_offsets;
    std::vector<std::uint64_t> strip_byte_counts;
    std::vector<std::string> subdatasets;  // names GDAL lists for a container of rasters
    std::vector<std::optional<double>> nodata;  // per band: GDAL's nodata value, if it has one
    bool little_endian = true;             // byte order of a TIFF's samples
    bool stored_as_tiles = false;          // TIFF tiles (edge ones stored full size), even when
                                           // one column of them is addressed as strips
    std::int32_t nbits = 0;                // the NBITS item when set (packed samples), else 0
    std::uint64_t file_size = 0;  // bytes of the file holding the block lists' blocks; 0 unknown

    // Samples of one pixel sit side by side only for exactly "PIXEL".
    bool pixel_interleaved() const { return interleave == "PIXEL"; }
};

// GDT_Int8, which GDAL names from 3.7 on; older GDAL reports such bands as Byte
// with PIXELTYPE=SIGNEDBYTE, and the probe gives them this type all the same.
constexpr std::int32_t kGdalInt8 = 14;

// GDAL's name of a data type, "Int8" included whatever GDAL's version.
const char* data_type_name(std::int32_t data_type);

// True for a band GDAL calls Byte whose samples are signed (PIXELTYPE=SIGNEDBYTE).
bool signed_byte_band(GDALRasterBand& band);

// A GDAL dataset handle closed when it goes out of scope.
struct GdalDatasetCloser {
    void operator()(GDALDataset* dataset) const;
};
using GdalDatasetPtr = std::unique_ptr<GDALDataset, GdalDatasetCloser>;

// Opens `path` ("s3://" and "/vsis3/" paths through GDAL's S3 access) read-only;
// null when GDAL cannot, with GDAL's messages in `why` when given. GDAL's own
// messages are not printed: callers report the failure with theirs.
GdalDatasetPtr open_read_only(const std::string& path, std::string* why = nullptr);

// Opens `path` read-only through GDAL, reads everything above and closes it.
// Throws "Cannot open: " + path when GDAL cannot open it, std::invalid_argument
// for a path with a NUL byte or an S3 path whose bucket name S3 would refuse.
DatasetInfo probe_dataset(const std::string& path);

}  // namespace pf
