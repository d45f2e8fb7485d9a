/*
 * Maps pixel windows of a raster to the stored tiles or strips that cover them, and maps each
 * block's pixels back to places in the caller's band slices. The functions meet through one block
 * index, which counts across a row, then down, then plane by plane. select_blocks produces these
 * indices with file offsets and byte counts, block_shape gives the decoded size of one, and
 * place_block or scatter_block says where its samples land. No state is kept between calls: each
 * works out the grid afresh from the DatasetInfo, so all must be given the same one.
 */
#include "io/block_layout.hpp"

#include <gdal.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "io/dataset_probe.hpp"

namespace pf {
namespace {

// Tiles and strips share one addressing: a strip is a tile as wide as the
// raster, so a plane is `down` rows of `across` blocks and planes follow each
// other for a band-separate file.
struct BlockGrid {
    // Nominal size in pixels; the last column or row of blocks may reach past the raster.
    std::int64_t block_width = 1;
    std::int64_t block_height = 1;
    std::int64_t across = 0;
    std::int64_t down = 0;
    std::int64_t samples = 1;  // per pixel inside a block
    // Borrowed from the DatasetInfo the grid was built from, which must outlive the grid.
    const std::vector<std::uint64_t>* offsets = nullptr;
    const std::vector<std::uint64_t>* byte_counts = nullptr;

    std::uint64_t per_plane() const { return std::uint64_t(across * down); }
    // With 3 blocks across and 2 down, column 2 of row 1 in plane 1 is 2 + (1 + 1 * 2) * 3 = 11,
    // the last of 12. Nothing is range-checked, so callers clip first.
    std::uint64_t index(std::int64_t col, std::int64_t row, std::int64_t plane) const {
        return std::uint64_t(col + (row + plane * down) * across);
    }
};

// Rounds up for a non-negative a and positive b: 1000 pixels in blocks of 256 give 1255 / 256 = 4.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

BlockGrid grid_of(const DatasetInfo& info) {
    BlockGrid grid;
    if (info.tiled) {
        grid.block_width = info.block_width;
        grid.block_height = info.block_height;
        grid.offsets = &info.tile_offsets;
        grid.byte_counts = &info.tile_byte_counts;
    } else {
        grid.block_width = info.width;
        grid.block_height = info.rows_per_strip;
        grid.offsets = &info.strip_offsets;
        grid.byte_counts = &info.strip_byte_counts;
    }
    // Both sizes are divisors below and in the callers. A strip takes the raster's width, so a
    // stripped raster of zero width also ends here.
    if (grid.block_width <= 0 || grid.block_height <= 0)
        throw std::invalid_argument("the raster's block size is not positive");
    grid.across = ceil_div(std::max(info.width, 0), grid.block_width);
    grid.down = ceil_div(std::max(info.height, 0), grid.block_height);
    grid.samples = info.pixel_interleaved() ? std::max(info.band_count, 1) : 1;
    return grid;
}

// Bands count from 0. They later serve as plane numbers or as sample offsets within a pixel, where
// a bad one would address another block or read outside the pixel.
void check_bands(const DatasetInfo& info, const std::vector<std::int32_t>& band_list) {
    for (std::int32_t band : band_list)
        if (band < 0 || band >= info.band_count)
            throw std::invalid_argument("band " + std::to_string(band) + " is not in a raster of " +
                                        std::to_string(info.band_count) + " bands");
}

}  // namespace

std::vector<BlockRequest> select_blocks(const DatasetInfo& info,
                                        const std::vector<std::int32_t>& band_list,
                                        const PixelWindow& window) {
    check_bands(info, band_list);
    const BlockGrid grid = grid_of(info);
    std::vector<BlockRequest> requests;
    // Clipped to the raster: a column past the last would alias the next row's first block.
    const std::int64_t x0 = std::max(window.x0, 0);
    const std::int64_t y0 = std::max(window.y0, 0);
    // Widened before adding, so a window near the 32-bit limit cannot overflow. The ends are
    // exclusive.
    const std::int64_t x1 =
        std::min<std::int64_t>(std::int64_t(window.x0) + window.width, info.width);
    const std::int64_t y1 =
        std::min<std::int64_t>(std::int64_t(window.y0) + window.rows, info.height);
    // A window wholly outside the raster, or an empty band list, gives no requests rather than an
    // error.
    if (x0 >= x1 || y0 >= y1 || band_list.empty()) return requests;
    // The last column and row are inclusive, hence the - 1: with blocks of 256, x1 = 512 ends in
    // column 1, not 2.
    const std::int64_t col0 = x0 / grid.block_width, col1 = (x1 - 1) / grid.block_width;
    const std::int64_t row0 = y0 / grid.block_height, row1 = (y1 - 1) / grid.block_height;

    // A band listed twice is fetched once; scatter_block fills every slice that names it.
    std::vector<std::int64_t> planes;
    // One block holds every band here, so plane 0 serves whichever bands are asked for.
    if (info.pixel_interleaved()) {
        planes.push_back(0);
    } else {
        for (std::int32_t band : band_list)
            if (std::find(planes.begin(), planes.end(), band) == planes.end())
                planes.push_back(band);
    }
    // An index needs both an offset and a count. Blocks past the shorter list are left out
    // silently, while a listed block with a count of 0 is still requested.
    const std::size_t listed = std::min(grid.offsets->size(), grid.byte_counts->size());
    auto add = [&](std::uint64_t index) {
        if (index >= listed) return;
        BlockRequest request;
        request.block_index = index;
        request.offset = (*grid.offsets)[index];
        request.byte_count = (*grid.byte_counts)[index];
        requests.push_back(std::move(request));
    };
    // Tiles go position by position with their planes together; strips go plane by plane. Both run
    // through ascending rows, and strips need only column 0 because each spans the raster.
    if (info.tiled) {
        for (std::int64_t row = row0; row <= row1; ++row)
            for (std::int64_t col = col0; col <= col1; ++col)
                for (std::int64_t plane : planes) add(grid.index(col, row, plane));
    } else {
        for (std::int64_t plane : planes)
            for (std::int64_t row = row0; row <= row1; ++row) add(grid.index(0, row, plane));
    }
    return requests;
}

// Int8 is answered here, so its size does not depend on GDAL knowing the type.
std::int32_t sample_bits(const DatasetInfo& info) {
    return info.data_type == kGdalInt8 ? 8 : GDALGetDataTypeSizeBits(GDALDataType(info.data_type));
}

BlockShape block_shape(const DatasetInfo& info, std::uint64_t block_index) {
    const BlockGrid grid = grid_of(info);
    BlockShape shape;
    shape.samples = std::int32_t(grid.samples);
    // Tiles are stored full size at the edges, also a single column of them
    // addressed as strips; only a real strip is short at the bottom.
    if (info.tiled || info.stored_as_tiles) {
        shape.width = info.tiled ? info.block_width : info.width;
        shape.rows = info.tiled ? info.block_height : info.rows_per_strip;
        return shape;
    }
    // Strip number within its own plane, so each band's last strip is shortened. At height 1000
    // with 300 rows per strip, strip 3 has 1000 - 900 = 100 rows.
    const std::int64_t strip =
        std::int64_t(block_index % std::max<std::uint64_t>(grid.per_plane(), 1));
    shape.width = info.width;
    shape.rows = std::int32_t(std::max<std::int64_t>(
        std::min<std::int64_t>(grid.block_height, info.height - strip * grid.block_height), 0));
    return shape;
}

// For a band-separate file the plane is also the zero-based band; for a pixel-interleaved one it
// is always 0.
std::int32_t block_plane(const DatasetInfo& info, std::uint64_t block_index) {
    if (info.pixel_interleaved()) return 0;
    const std::uint64_t per_plane = grid_of(info).per_plane();
    return per_plane == 0 ? 0 : std::int32_t(block_index / per_plane);
}

// Compares sizes from the metadata alone, before anything is decoded, and throws at the first
// block whose stored bytes could not fill it.
void check_block_sizes(const std::string& path, const DatasetInfo& info) {
    const std::vector<std::uint64_t>& counts =
        info.tiled ? info.tile_byte_counts : info.strip_byte_counts;
    // A limit of 0 for a single byte marks a codec with no bound on expansion, for which there is
    // nothing to compare.
    if (counts.empty() || decoded_bytes_limit(info.compression, 1) == 0) return;
    // A set nbits takes precedence, since samples may be packed narrower than their data type.
    const int bits = info.nbits > 0 ? info.nbits : sample_bits(info);
    for (std::uint64_t index = 0; index < counts.size(); ++index) {
        const std::uint64_t listed = counts[index];
        if (listed == 0) continue;  // nothing stored: nothing decoded
        // A block cannot supply more bytes than the file has, so an inflated count does not raise
        // the limit. A file_size of 0 applies no cap.
        const std::uint64_t stored = info.file_size ? std::min(listed, info.file_size) : listed;
        const BlockShape shape = block_shape(info, index);
        const std::uint64_t decoded = decoded_block_bytes(shape, bits);
        if (decoded <= decoded_bytes_limit(info.compression, stored)) continue;
        throw std::runtime_error(
            "Cannot read " + path + ": block " + std::to_string(index) + " of " +
            std::to_string(shape.width) + " x " + std::to_string(shape.rows) +
            " pixels would decode to " + std::to_string(decoded) + " bytes from " +
            std::to_string(stored) + " stored bytes, more than " + info.compression +
            " can expand to; the file is damaged");
    }
}

// Here band_slices[k] belongs to band_list[k] and holds window.rows rows of window.width floats. A
// block that misses the window gives a placement with no targets.
BlockPlacement place_block(const DatasetInfo& info, std::uint64_t block_index,
                           const std::vector<std::int32_t>& band_list, const PixelWindow& window,
                           float* const* band_slices) {
    check_bands(info, band_list);
    BlockPlacement placement;
    const BlockGrid grid = grid_of(info);
    const std::uint64_t per_plane = grid.per_plane();
    if (per_plane == 0) return placement;
    const std::int64_t plane = std::int64_t(block_index / per_plane);
    const std::int64_t position = std::int64_t(block_index % per_plane);
    const std::int64_t bx0 = (position % grid.across) * grid.block_width;
    const std::int64_t by0 = (position / grid.across) * grid.block_height;

    // The block's pixels inside both the window and the raster: edge tiles are
    // stored full size and their padding must not reach the slices.
    const std::int64_t cx0 = std::max<std::int64_t>({bx0, window.x0, 0});
    const std::int64_t cy0 = std::max<std::int64_t>({by0, window.y0, 0});
    const std::int64_t cx1 = std::min<std::int64_t>(
        {bx0 + grid.block_width, std::int64_t(window.x0) + window.width, info.width});
    const std::int64_t cy1 = std::min<std::int64_t>(
        {by0 + grid.block_height, std::int64_t(window.y0) + window.rows, info.height});
    if (cx0 >= cx1 || cy0 >= cy1) return placement;
    // Now relative to the block. With blocks of 256 and a window of columns 200 to 399, block
    // column 1 covers 256 to 399, so c0 = 0 and c1 = 144.
    placement.c0 = std::int32_t(cx0 - bx0);
    placement.c1 = std::int32_t(cx1 - bx0);
    placement.r0 = std::int32_t(cy0 - by0);
    placement.r1 = std::int32_t(cy1 - by0);
    // Measured against the block clipped to the raster, so leaving out only an edge tile's padding
    // does not count as partial.
    placement.partial =
        cx0 > std::max<std::int64_t>(bx0, 0) || cy0 > std::max<std::int64_t>(by0, 0) ||
        cx1 < std::min<std::int64_t>(bx0 + grid.block_width, info.width) ||
        cy1 < std::min<std::int64_t>(by0 + grid.block_height, info.height);
    for (std::size_t k = 0; k < band_list.size(); ++k) {
        const bool interleaved = info.pixel_interleaved();
        // A band-separate block feeds just the slices of its own band; a band listed twice gets a
        // target for each slice.
        if (!interleaved && band_list[k] != plane) continue;
        SampleTarget target;
        target.sample = interleaved ? band_list[k] : 0;
        // Points at the slice cell of the first copied pixel: for a window starting at column 200
        // and a block at 256, 56 cells in. Cells of the window outside the raster are never
        // written.
        target.dst = band_slices[k] + std::size_t(cy0 - window.y0) * window.width +
                     std::size_t(cx0 - window.x0);
        target.pixel_step = 1;
        target.row_step = window.width;
        placement.targets.push_back(target);
    }
    return placement;
}

// Takes a whole block already decoded to floats in stored order, and copies out the part
// place_block selects.
void scatter_block(const DatasetInfo& info, std::uint64_t block_index, const float* decoded,
                   const std::vector<std::int32_t>& band_list, const PixelWindow& window,
                   float* const* band_slices) {
    const BlockPlacement p = place_block(info, block_index, band_list, window, band_slices);
    const BlockGrid grid = grid_of(info);
    const std::size_t samples = std::size_t(grid.samples);
    for (const SampleTarget& target : p.targets)
        for (std::int32_t r = p.r0; r < p.r1; ++r) {
            // Rows advance by the full block width even when few columns are copied. With width
            // 256, 3 samples, r = 2, c0 = 10 and sample 1, the start is (512 + 10) * 3 + 1 = 1567.
            const float* src =
                decoded + (std::size_t(r) * grid.block_width + std::size_t(p.c0)) * samples +
                std::size_t(target.sample);
            float* dst = target.dst + std::ptrdiff_t(r - p.r0) * target.row_step;
            for (std::int32_t c = 0; c < p.c1 - p.c0; ++c) dst[c] = src[std::size_t(c) * samples];
        }
}

}  // namespace pf
