#include "io/block_chunk_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "io/block_layout.hpp"
#include "io/range_fetcher.hpp"

namespace pf {
namespace {

// A local file's blocks, each with one positional read (safe from any thread).
void read_file_blocks(int file, std::vector<BlockRequest>& requests) {
    for (BlockRequest& r : requests) {
        r.data.resize(r.byte_count);
        std::uint64_t done = 0;
        while (done < r.byte_count) {
            const ssize_t got =
                ::pread(file, r.data.data() + done, r.byte_count - done, off_t(r.offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += std::uint64_t(got);
        }
        r.status = done == r.byte_count ? 0 : 1;
        if (r.status != 0) {
            r.error = done < r.byte_count && errno != 0 ? std::strerror(errno)
                                                        : "the file ends inside the block";
            r.data.clear();
        }
    }
}

// Room for a row of blocks across the raster per thread: the blocks the edges
// of the windows in flight cut through.
std::uint64_t inflated_cache_capacity(const DatasetInfo& info,
                                      const std::vector<std::int32_t>& band_list, int threads) {
    const std::uint64_t block = decoded_block_bytes(block_shape(info, 0), sample_bits(info));
    const std::uint64_t across =
        info.tiled ? (std::uint64_t(info.width) + info.block_width - 1) / info.block_width : 1;
    const std::uint64_t planes = info.pixel_interleaved() ? 1 : band_list.size();
    return block * across * planes * std::uint64_t(std::max(threads, 1));
}

}  // namespace

BlockChunkSource::BlockChunkSource(const std::string& path, const DatasetInfo& info,
                                   const std::vector<std::int32_t>& band_list, int threads,
                                   const CancelToken& cancel, bool masked)
    : path_(path),
      info_(info),
      band_list_(band_list),
      bits_(sample_bits(info)),
      remote_(is_s3_path(path)),
      cancel_(cancel),
      inflated_(inflated_cache_capacity(info, band_list, threads)),
      scratch_(static_cast<std::size_t>(std::max(threads, 1))) {
    if (remote_) {
        settings_ = s3_settings_from_path(path);
    } else {
        file_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file_ < 0) throw std::runtime_error("Open failed: " + path);
    }
    for (const std::int32_t band : band_list)
        if (band < 0 || band >= info.band_count)
            throw std::invalid_argument("Cannot read " + path + ": it has no band " +
                                        std::to_string(band + 1));
    // A pixel-interleaved block holds every band, a band-separate one its plane's.
    const auto nodata_of = [&](std::int32_t band) {
        return masked && std::size_t(band) < info.nodata.size()
                   ? NodataMatch(info.nodata[std::size_t(band)], info.data_type)
                   : NodataMatch();
    };
    const bool interleaved = info.pixel_interleaved();
    for (std::int32_t plane = 0; plane < (interleaved ? 1 : info.band_count); ++plane) {
        BlockCoding coding{info.compression, info.predictor, info.data_type, {}};
        if (interleaved)
            for (std::int32_t band = 0; band < info.band_count; ++band)
                coding.missing.push_back(nodata_of(band));
        else
            coding.missing.push_back(nodata_of(plane));
        const bool any = std::any_of(coding.missing.begin(), coding.missing.end(),
                                     [](const NodataMatch& m) { return m.active(); });
        if (!any) coding.missing.clear();
        codings_.push_back(std::move(coding));
    }
}

BlockChunkSource::~BlockChunkSource() {
    if (file_ >= 0) ::close(file_);
}

void BlockChunkSource::read_rows(int thread, int y0, int rows, float* const* band_slices) {
    read_window(thread, 0, y0, info_.width, rows, band_slices);
}

void BlockChunkSource::read_window(int thread, int x0, int y0, int width, int rows,
                                   float* const* band_slices) {
    cancel_.check_on_thread(thread);
    const PixelWindow window{x0, y0, width, rows};
    std::vector<BlockRequest> requests = select_blocks(info_, band_list_, window);
    // The blocks cover every pixel of a window inside the raster; pixels past
    // its edge, or under a block with nothing stored, read as 0.
    const bool inside =
        x0 >= 0 && y0 >= 0 && x0 + width <= info_.width && y0 + rows <= info_.height;
    const bool sparse = std::any_of(requests.begin(), requests.end(),
                                    [](const BlockRequest& r) { return r.byte_count == 0; });
    if (!inside || sparse)
        for (std::size_t k = 0; k < band_list_.size(); ++k)
            std::memset(band_slices[k], 0, std::size_t(width) * rows * sizeof(float));
    // A block that cannot be had fails the read: lost pixels never read as 0.
    const auto fail = [&](const BlockRequest& r, const std::string& why) {
        throw std::runtime_error("Cannot read rows " + std::to_string(y0) + " to " +
                                 std::to_string(y0 + rows - 1) + " of " + path_ + ": block " +
                                 std::to_string(r.block_index) + " " + why);
    };
    for (BlockRequest& r : requests) {
        // Only the bytes a block can use are read; one that would run past the
        // end of the file is refused before anything is sized from its count.
        const BlockShape shape = block_shape(info_, r.block_index);
        const std::uint64_t usable =
            stored_bytes_limit(info_.compression, decoded_block_bytes(shape, bits_));
        r.byte_count = std::min(r.byte_count, usable);
        if (info_.file_size != 0 &&
            (r.offset > info_.file_size || r.byte_count > info_.file_size - r.offset))
            fail(r, "could not be read: the file ends inside the block");
    }
    // Blocks an earlier window kept are not fetched again.
    std::vector<std::pair<std::uint64_t, InflatedBlockCache::Block>> kept;
    std::vector<BlockRequest> fetched;
    for (BlockRequest& r : requests) {
        if (r.byte_count != 0)
            if (InflatedBlockCache::Block block = inflated_.find(r.block_index)) {
                kept.emplace_back(r.block_index, std::move(block));
                continue;
            }
        fetched.push_back(std::move(r));
    }
    Scratch& scratch = scratch_[static_cast<std::size_t>(thread)];
    for (std::size_t i = 0; i < fetched.size() && i < scratch.stored.size(); ++i)
        fetched[i].data = std::move(scratch.stored[i]);
    if (remote_) {
        // A cancelled run (Ctrl-C seen by thread 0) aborts the transfers in progress.
        fetch_block_ranges(fetched, settings_,
                           [this, thread] { return cancel_.stop_requested(thread); });
    } else {
        errno = 0;
        read_file_blocks(file_, fetched);
    }
    cancel_.check_on_thread(thread);

    // Only the window's rows and columns of the listed bands are converted,
    // straight into the slices.
    const auto convert = [&](std::uint64_t index, const std::uint8_t* inflated,
                             const BlockPlacement& placement) {
        const BlockShape shape = block_shape(info_, index);
        const BlockCoding& coding = codings_[std::size_t(block_plane(info_, index))];
        scratch.rows.resize(convert_scratch_bytes(shape, coding));
        convert_block(inflated, shape, coding, scratch.rows.data(), placement);
    };
    for (const auto& [index, block] : kept)
        convert(index, block->data(), place_block(info_, index, band_list_, window, band_slices));
    for (BlockRequest& r : fetched) {
        if (r.status != 0) fail(r, "could not be read: " + (r.error.empty() ? "no data" : r.error));
        if (r.data.empty()) continue;
        const std::size_t plane = std::size_t(block_plane(info_, r.block_index));
        if (plane >= codings_.size()) fail(r, "lies outside the raster's bands");
        const BlockPlacement placement =
            place_block(info_, r.block_index, band_list_, window, band_slices);
        if (placement.targets.empty()) continue;
        // A block the window cuts through is inflated into a buffer of its own
        // and kept for the neighbouring window; the rest reuse the thread's.
        std::vector<std::uint8_t> own = placement.partial ? inflated_.spare()
                                                          : std::vector<std::uint8_t>();
        std::vector<std::uint8_t>& bytes = placement.partial ? own : scratch.bytes;
        const std::uint8_t* inflated = nullptr;
        try {
            inflated = inflate_block(r.data.data(), r.data.size(),
                                     block_shape(info_, r.block_index), codings_[plane], bytes);
            convert(r.block_index, inflated, placement);
        } catch (const std::runtime_error& e) {
            fail(r, std::string("cannot be decoded: ") + e.what());
        }
        if (placement.partial)
            inflated_.keep(r.block_index,
                           inflated == r.data.data() ? std::move(r.data) : std::move(own));
    }
    // Kept up to a bound: a window of many blocks (a warp's) would otherwise
    // hold them all between its reads.
    constexpr std::size_t kStoredBytes = std::size_t(32) << 20;
    scratch.stored.clear();
    std::size_t held = 0;
    for (BlockRequest& r : fetched) {
        held += r.data.capacity();
        if (held > kStoredBytes) break;
        scratch.stored.push_back(std::move(r.data));
    }
}

}  // namespace pf
