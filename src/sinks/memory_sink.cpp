/*
 * Assembles chunks into one whole raster, whose size and band count are read once, when the sink
 * is made.
 */
#include "sinks/memory_sink.hpp"

#include <cstring>

namespace pf {

ChunkSink make_memory_sink(const std::shared_ptr<RasterResult>& result) {
    const std::size_t plane = std::size_t(result->width) * result->height;
    const std::int32_t bands = result->bands;
    return [result, plane, bands](std::int32_t width, std::int32_t height, const float* data,
                                  std::int32_t y_offset) {
        const std::size_t chunk_plane = std::size_t(width) * height;
        // In a 100 x 50 raster, a 10-row chunk at y_offset 20 writes band 1 from index 5000 + 2000
        // = 7000.
        for (std::int32_t b = 0; b < bands; ++b)
            std::memcpy(result->data.data() + b * plane + std::size_t(y_offset) * width,
                        data + b * chunk_plane, chunk_plane * sizeof(float));
    };
}

}  // namespace pf
