/*
 * Adapts a GeoTIFF writer to the chunk callback, capturing it by reference without owning it.
 */
#include "sinks/geotiff_sink.hpp"

namespace pf {

ChunkSink make_geotiff_sink(GeoTiffWriter& writer) {
    return [&writer](std::int32_t width, std::int32_t height, const float* data,
                     std::int32_t y_offset) { writer.write_rows(width, height, data, y_offset); };
}

}  // namespace pf
