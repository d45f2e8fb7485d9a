#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/nodata_match.hpp"

namespace pf {

struct DatasetInfo;

// How a GeoTIFF stores its blocks: compression, predictor and sample type.
struct BlockCoding {
    std::string compression = "NONE";  // the IMAGE_STRUCTURE COMPRESSION item
    std::int32_t predictor = 1;        // 1 none, 2 horizontal differencing, 3 floating point
    std::int32_t data_type = 0;        // GDALDataType of the samples
    // Per sample of a pixel (one entry for a band-separate block): samples
    // equal to their band's nodata decode to NaN. Empty: none do.
    std::vector<NodataMatch> missing;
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

// Bytes of one block once decoded: rows of width x samples samples of
// `bits_per_sample` bits, each row starting on a byte.
std::uint64_t decoded_block_bytes(const BlockShape& shape, std::int32_t bits_per_sample);

// The most stored bytes a block of `decoded` bytes is read from: all of them
// for uncompressed blocks, and for compressed ones libtiff's allowance of ten
// times the block plus 4 KiB, well past any codec's worst case. Bytes a
// block's count lists beyond this are never read, as libtiff ignores them.
std::uint64_t stored_bytes_limit(const std::string& compression, std::uint64_t decoded);

// The most bytes `stored` bytes can decode to under `compression` (NONE,
// PACKBITS, DEFLATE, ZSTD, LZW); 0 for codecs whose expansion has no bound.
std::uint64_t decoded_bytes_limit(const std::string& compression, std::uint64_t stored);

// Where one sample of a decoded block's pixels goes: pixel (r, c) of the
// region to dst[(r - r0) * row_step + (c - c0) * pixel_step].
struct SampleTarget {
    std::int32_t sample = 0;  // which sample of a pixel (0 for a band-separate block)
    float* dst = nullptr;
    std::ptrdiff_t pixel_step = 1;
    std::ptrdiff_t row_step = 0;
};

// Columns c0 .. c1 - 1 of block rows r0 .. r1 - 1, and where their samples go.
struct BlockPlacement {
    std::int32_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
    std::vector<SampleTarget> targets;
    // The window leaves out some of the block's pixels inside the raster:
    // a neighbouring window may read the block again.
    bool partial = false;
};

// The two halves of decoding, for callers that keep inflated blocks.
// inflate_block: the block's samples as stored, prediction not yet undone,
// in `bytes` (resized to the block), or `data` itself when the block is not
// compressed. Returns where they are. A stream that decodes to more than the
// block gives the block's bytes and the rest is ignored, as libtiff does.
const std::uint8_t* inflate_block(const std::uint8_t* data, std::size_t size,
                                  const BlockShape& shape, const BlockCoding& coding,
                                  std::vector<std::uint8_t>& bytes);
// convert_block: only the placement's rows and the targets' samples of an
// inflated block (left as it is), each the exact float value of its sample
// (Float64 rounded to float), or NaN where `coding.missing` says so;
// horizontal differencing is undone and samples converted in the same pass.
// `scratch` holds convert_scratch_bytes(shape, coding) bytes.
void convert_block(const std::uint8_t* inflated, const BlockShape& shape,
                   const BlockCoding& coding, std::uint8_t* scratch,
                   const BlockPlacement& placement);
std::size_t convert_scratch_bytes(const BlockShape& shape, const BlockCoding& coding);

// Both halves: one stored block decoded straight into its targets. `bytes` is
// scratch the caller keeps between calls. Throws std::runtime_error with the
// reason (no path: the caller adds it) when the stream is corrupt or decodes
// to less than the block, or the predictor is not 1, 2 or 3 as the type allows.
void decode_block_to(const std::uint8_t* data, std::size_t size, const BlockShape& shape,
                     const BlockCoding& coding, std::vector<std::uint8_t>& bytes,
                     const BlockPlacement& placement);

// decode_block_to for the whole block: width x rows x samples floats in stored
// order, in `out`.
void decode_block(const std::uint8_t* data, std::size_t size, const BlockShape& shape,
                  const BlockCoding& coding, std::vector<std::uint8_t>& bytes,
                  std::vector<float>& out);

}  // namespace pf
