#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "io/block_decoder.hpp"
#include "io/range_fetcher.hpp"

namespace pf {

struct DatasetInfo;

// Columns x0 .. x0 + width - 1 of rows y0 .. y0 + rows - 1 of a raster.
struct PixelWindow {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t width = 0;
    std::int32_t rows = 0;
};

// The stored blocks that cover `window` for the listed bands (0-based), with
// their offsets and byte counts from the dataset's block lists: tiles by tile
// row then column (one request per listed band's plane for a band-separate
// file), strips by listed band then strip number. A file probed as not tiled
// is addressed by its strip lists. Indices past the end of a list are skipped.
std::vector<BlockRequest> select_blocks(const DatasetInfo& info,
                                        const std::vector<std::int32_t>& band_list,
                                        const PixelWindow& window);

// Bits of one stored sample at its type's natural width (8 for Int8, which
// GDAL versions before 3.7 name as Byte with a signed flag).
std::int32_t sample_bits(const DatasetInfo& info);

// Decoded size of block `block_index` (the last strip of a plane is shorter).
BlockShape block_shape(const DatasetInfo& info, std::uint64_t block_index);

// The band plane block `block_index` belongs to: 0 for pixel-interleaved files.
std::int32_t block_plane(const DatasetInfo& info, std::uint64_t block_index);

// Refuses, before any buffer is sized from them, block lists that claim what
// the file cannot hold: a block that decodes to more bytes than its codec can
// make from the stored bytes it lists (never more than the file's size). The
// message names `path`, the block and both sizes. Files whose codec has no
// such bound, and files without block lists, pass.
void check_block_sizes(const std::string& path, const DatasetInfo& info);

// Where the samples of block `block_index` that fall inside `window` go:
// band_slices[k] (window.width x window.rows floats, row-major) for each entry
// k of `band_list` the block holds. Columns past the raster's width, and the
// padding of edge tiles, are left out. No targets when nothing falls inside.
BlockPlacement place_block(const DatasetInfo& info, std::uint64_t block_index,
                           const std::vector<std::int32_t>& band_list, const PixelWindow& window,
                           float* const* band_slices);

// Copies the samples of a decoded block that fall inside `window` into
// band_slices[k] (window.width x window.rows floats, row-major) for each entry k
// of `band_list`. Columns past the raster's width are never written.
void scatter_block(const DatasetInfo& info, std::uint64_t block_index, const float* decoded,
                   const std::vector<std::int32_t>& band_list, const PixelWindow& window,
                   float* const* band_slices);

}  // namespace pf
