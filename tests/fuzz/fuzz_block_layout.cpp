// Block geometry through select_blocks, block_shape, block_plane,
// check_block_sizes and scatter_block: every decoded block is scattered into
// window slices of exactly the window's size, so a write outside is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "io/block_layout.hpp"
#include "io/dataset_probe.hpp"
#include "fuzz_reader.hpp"

// Builds a raster description, a window and a band list from the input bytes, then takes them
// through block selection, shape, plane and scatter. Sizes, flags and block lists are drawn
// independently, so they may contradict each other as in a damaged file. A refusal by exception is
// an accepted outcome, while an index, shape or plane out of range traps. The order of the reads
// defines the input format, so changing it gives saved inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader in{data, size};
    pf::DatasetInfo info;
    info.width = std::int32_t(in.take(2) % 2000);
    info.height = std::int32_t(in.take(2) % 2000);
    info.band_count = std::int32_t(in.take(1) % 5);
    info.block_width = std::int32_t(in.take(1)) - 8;  // a few negative and zero sizes too
    info.block_height = std::int32_t(in.take(1)) - 8;
    const std::uint32_t flags = in.take(1);
    info.tiled = flags & 1;
    // Set apart from tiled, so the two can disagree.
    info.stored_as_tiles = flags & 2;
    info.interleave = flags & 4 ? "PIXEL" : "BAND";
    info.compression = flags & 8 ? "DEFLATE" : "NONE";
    info.rows_per_strip = info.tiled ? 1 : info.block_height;
    info.data_type = 1;  // Byte
    info.file_size = in.take(3);
    pf::PixelWindow window;
    // The 16-bit cast makes the upper half negative: 0xFFF0 becomes -16, a window starting left of
    // the raster.
    window.x0 = std::int32_t(std::int16_t(in.take(2)));
    window.y0 = std::int32_t(std::int16_t(in.take(2)));
    window.width = std::int32_t(in.take(1));
    window.rows = std::int32_t(in.take(1));
    std::vector<std::int32_t> bands;
    // Bands run from 0 to 5 while band_count is at most 4, so missing and repeated bands both
    // occur.
    for (std::uint32_t n = in.take(1) % 4, k = 0; k < n; ++k)
        bands.push_back(std::int32_t(in.take(1) % 6));

    // Lists of the length the geometry asks for (or shorter, as a damaged file's).
    const std::int64_t bw = info.tiled ? info.block_width : info.width;
    const std::int64_t bh = info.tiled ? info.block_height : info.rows_per_strip;
    // Both are divisors below, so zero has to leave here.
    if (bw <= 0 || bh <= 0) return 0;
    // Rounded up: 200 x 100 in 64 x 64 blocks gives 4 * 2 = 8, and 24 for three separately stored
    // bands.
    const std::int64_t blocks = ((info.width + bw - 1) / bw) * ((info.height + bh - 1) / bh) *
                                (info.pixel_interleaved() ? 1 : std::max(info.band_count, 1));
    if (blocks > 4096) return 0;
    const std::int64_t listed = flags & 16 ? blocks / 2 : blocks;
    auto& offsets = info.tiled ? info.tile_offsets : info.strip_offsets;
    auto& counts = info.tiled ? info.tile_byte_counts : info.strip_byte_counts;
    for (std::int64_t i = 0; i < listed; ++i) {
        offsets.push_back(in.take(2));
        counts.push_back(in.take(2));
    }
    // A refusal does not end the case: select_blocks must also cope with lists this check rejects.
    try {
        pf::check_block_sizes("fuzz.tif", info);
    } catch (const std::runtime_error&) {
    }

    std::vector<pf::BlockRequest> requests;
    try {
        requests = pf::select_blocks(info, bands, window);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    std::vector<std::vector<float>> slices(
        bands.size(), std::vector<float>(std::size_t(window.width) * window.rows));
    // These point into slices, which must not be resized from here on.
    std::vector<float*> pointers;
    for (auto& slice : slices) pointers.push_back(slice.data());
    for (const pf::BlockRequest& r : requests) {
        if (r.block_index >= std::uint64_t(listed)) __builtin_trap();  // past the lists
        const pf::BlockShape shape = pf::block_shape(info, r.block_index);
        if (shape.width < 0 || shape.rows < 0 || shape.samples < 1) __builtin_trap();
        const std::int32_t plane = pf::block_plane(info, r.block_index);
        // The minimum of 1 allows plane 0 when band_count is 0.
        if (plane < 0 || plane >= std::max(info.band_count, 1)) __builtin_trap();
        // Exactly the block's size, so a memory checker sees a read past it; the value 1 is never
        // checked.
        std::vector<float> decoded(std::size_t(shape.width) * shape.rows * shape.samples, 1.f);
        pf::scatter_block(info, r.block_index, decoded.data(), bands, window, pointers.data());
    }
    return 0;
}
