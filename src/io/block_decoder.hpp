#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pf {

struct DatasetInfo;

// How a GeoTIFF stores its blocks: compression, predictor and sample type.
struct BlockCoding {
    std::string compression = "NONE";  // the IMAGE_STRUCTURE COMPRESSION item
    std::int32_t predictor = 1;        // 1 none, 2 horizontal differencing, 3 floating point
    std::int32_t data_type = 0;        // GDALDataType of the samples
};

// The size of one stored block once decoded.
struct BlockShape {
    std::int32_t width =
        0;  // samples per row per band: the tile width, or the raster width for a strip
    std::int32_t rows = 0;  // the tile height, or the rows of this strip (fewer for the last one)
    std::int32_t samples = 1;  // samples per pixel: the band count when pixel-interleaved, else 1
};

// True when decode_block handles the dataset's blocks: a little-endian GeoTIFF
// with block lists, compression NONE, DEFLATE, ZSTD or PACKBITS, samples of
// Byte, Int8, UInt16, Int16, UInt32, Int32, Float32 or Float64 at their natural
// width, and a predictor the sample type allows (2 on integers, 3 on floats).
// Anything else is read through GDAL.
bool block_decodable(const DatasetInfo& info);

// Decodes one stored block into width x rows x samples floats, in stored order,
// each the exact float value of its sample (Float64 rounded to float). `bytes`
// is scratch the caller keeps between calls. Throws std::runtime_error with the
// reason (no path: the caller adds it) when the stream is corrupt, would
// decode to more than the block's size, or decodes to less.
void decode_block(const std::uint8_t* data, std::size_t size, const BlockShape& shape,
                  const BlockCoding& coding, std::vector<std::uint8_t>& bytes,
                  std::vector<float>& out);

}  // namespace pf
