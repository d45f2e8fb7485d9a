#include "io/raster_source.hpp"

#include "io/block_chunk_source.hpp"
#include "io/block_decoder.hpp"
#include "io/gdal_chunk_source.hpp"

namespace pf {

std::unique_ptr<RasterSource> open_raster_source(const std::string& path, const DatasetInfo& info,
                                                 const std::vector<std::int32_t>& band_list,
                                                 int threads, const CancelToken& cancel) {
    if (block_decodable(info))
        return std::make_unique<BlockChunkSource>(path, info, band_list, threads, cancel);
    return std::make_unique<GdalChunkSource>(path, info, band_list, threads, cancel);
}

}  // namespace pf
