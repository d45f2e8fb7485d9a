#include "io/raster_source.hpp"

#include "io/block_chunk_source.hpp"
#include "io/block_decoder.hpp"
#include "io/block_layout.hpp"
#include "io/gdal_chunk_source.hpp"

namespace pf {

std::unique_ptr<RasterSource> open_raster_source(const std::string& path, const DatasetInfo& info,
                                                 const std::vector<std::int32_t>& band_list,
                                                 int threads, const CancelToken& cancel,
                                                 bool masked) {
    // Block lists that promise more than the file holds are refused before the
    // run sizes anything from them, whichever reader would follow.
    check_block_sizes(path, info);
    // Each reader tells nodata from data before samples become floats, in the
    // band's own type.
    if (block_decodable(info))
        return std::make_unique<BlockChunkSource>(path, info, band_list, threads, cancel, masked);
    return std::make_unique<GdalChunkSource>(path, info, band_list, threads, cancel, masked);
}

}  // namespace pf
