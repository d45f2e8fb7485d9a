#include "io/raster_source.hpp"

#include "io/block_chunk_source.hpp"
#include "io/block_decoder.hpp"
#include "io/gdal_chunk_source.hpp"
#include "io/s3_location.hpp"

namespace pf {

std::unique_ptr<RasterSource> open_raster_source(const std::string& path, const DatasetInfo& info,
                                                 const std::vector<std::int32_t>& band_list,
                                                 int threads, const CancelToken& cancel) {
    if (is_s3_path(path)) {
        if (block_decodable(info))
            return std::make_unique<BlockChunkSource>(path, info, band_list, threads, cancel);
        point_gdal_at_s3_endpoint();
    }
    return std::make_unique<GdalChunkSource>(path, info, band_list, threads, cancel);
}

}  // namespace pf
